// north schema: a JSON Schema (draft 2020-12) of one mapping-table object
// of a protocol, generated from the key tables the parsers walk, so that
// editors check and complete tables by the rules the library applies.
//
// JSON Schema cannot tell 1.0 from 1, while the parsers read every JSON
// real as 0; conditions on a number key ("enableBit" 0, "transformType" 3)
// therefore follow the value for integers and non-integral reals, and an
// integral real such as 1.0 is judged by its value.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.h"
#include "north_internal.h"
#include "protocols.h"
#include "tool.h"
#include "vocabulary.h"

namespace north::tool
{

namespace
{

using config::key_row;
using config::key_type;
using config::store_as;

json_t *string_array(const std::vector<std::string> &items)
{
    json_t *array = json_array();
    for (const auto &item : items)
        json_array_append_new(array, json_string(item.c_str()));
    return array;
}

std::vector<std::string> names_of(name_table rows)
{
    std::vector<std::string> names;
    for (const auto &row : rows)
        names.emplace_back(row.name);
    return names;
}

std::vector<std::string> names_where(const std::vector<name_code> &rows, bool (*keep)(int code))
{
    std::vector<std::string> names;
    for (const auto &row : rows)
        if (keep(row.code))
            names.emplace_back(row.name);
    return names;
}

json_t *type_of(key_type type)
{
    json_t *schema = json_object();
    json_object_set_new(schema, "type", json_string(type == key_type::text ? "string" : "number"));
    if (type == key_type::number)
        json_object_set_new(schema, "description",
                            json_string("Give an integer: the parser reads every JSON real as 0, "
                                        "1.0 included, and keeps the low 32 bits of an integer"));
    return schema;
}

// {"required": [key], "properties": {key: constraint}}: the key is there
// and meets `constraint` (an absent key would meet any "properties").
json_t *key_is(const char *key, json_t *constraint)
{
    json_t *schema = json_object();
    json_object_set_new(schema, "required", string_array({key}));
    json_t *properties = json_object();
    json_object_set_new(properties, key, constraint);
    json_object_set_new(schema, "properties", properties);
    return schema;
}

json_t *one_of_names(const std::vector<std::string> &names)
{
    json_t *schema = json_object();
    json_object_set_new(schema, "enum", string_array(names));
    return schema;
}

json_t *all_of(std::initializer_list<json_t *> parts)
{
    json_t *schema = json_object();
    json_t *list = json_array();
    for (json_t *part : parts)
        json_array_append_new(list, part);
    json_object_set_new(schema, "allOf", list);
    return schema;
}

json_t *any_of(std::initializer_list<json_t *> parts)
{
    json_t *schema = json_object();
    json_t *list = json_array();
    for (json_t *part : parts)
        json_array_append_new(list, part);
    json_object_set_new(schema, "anyOf", list);
    return schema;
}

// A number key's value read as the parsers read it: the low 32 bits of
// the integer, a non-integral real as 0.
constexpr double two_to_32 = 4294967296.0;

json_t *reads_zero()
{
    json_t *multiple = json_object();
    json_object_set_new(multiple, "multipleOf", json_real(two_to_32));
    json_t *integral = json_object();
    json_object_set_new(integral, "multipleOf", json_integer(1));
    json_t *fraction = json_object();
    json_object_set_new(fraction, "not", integral);
    return any_of({multiple, fraction});
}

json_t *reads_non_zero()
{
    json_t *schema = json_object();
    json_object_set_new(schema, "multipleOf", json_integer(1));
    json_t *multiple = json_object();
    json_object_set_new(multiple, "multipleOf", json_real(two_to_32));
    json_object_set_new(schema, "not", multiple);
    return schema;
}

json_t *reads_value(json_int_t value)
{
    json_t *schema = json_object();
    json_object_set_new(schema, "const", json_integer(value));
    return schema;
}

bool integer_code(int code)
{
    return data_type_of(code).filter == filter_rule::integer;
}
bool real_code(int code)
{
    return data_type_of(code).filter == filter_rule::real;
}
bool dead_zone_mode(int code)
{
    return code == NORTH_UPLOAD_DEAD_ZONE;
}

// When the parsers read a conditional key: the JSON Schema form of each
// row's `when`, by key. The rules are those of entry.cpp, iec_server.cpp
// and iec61850_server.cpp; a conditional row without one here stops the
// schema, so a new condition cannot slip out of it unnoticed.
struct condition_row {
    const char *key;
    json_t *(*condition)();
};

json_t *integer_data_type()
{
    return key_is("dataType", one_of_names(names_where(data_type_names(), integer_code)));
}

json_t *dead_zone_needed()
{
    auto dead_zone = [] {
        return key_is("measureUploadType",
                      one_of_names(names_where(upload_mode_names(), dead_zone_mode)));
    };
    json_t *integer = all_of({integer_data_type(), dead_zone(), key_is("enableBit", reads_zero())});
    json_t *real = all_of(
        {key_is("dataType", one_of_names(names_where(data_type_names(), real_code))), dead_zone()});
    return any_of({integer, real});
}

json_t *bit_range()
{
    return key_is("transformType", reads_value(3));
}
json_t *in_data_set()
{
    return key_is("addDataSet", reads_non_zero());
}

const condition_row conditions[] = {
    {"enableBit", integer_data_type}, {"deadZonePercent", dead_zone_needed},
    {"startBit", bit_range},          {"endBit", bit_range},
    {"dataSetName", in_data_set},
};

json_t *condition_of(const char *key)
{
    for (const auto &row : conditions)
        if (std::strcmp(row.key, key) == 0)
            return row.condition();
    throw tool_error(exit_failed, std::string("no schema condition for the key ") + key);
}

// Names a common text key takes, from the linked platform. They only
// offer completions, since the parse goes on with code 0. The protocols'
// own names are in their key rows.
struct named_key {
    const char *key;
    std::vector<std::string> (*names)();
};

std::vector<std::string> all_data_types()
{
    return names_where(data_type_names(), [](int) { return true; });
}
std::vector<std::string> all_upload_modes()
{
    return names_where(upload_mode_names(), [](int) { return true; });
}
std::vector<std::string> all_access()
{
    return names_where(access_names(), [](int) { return true; });
}
const named_key named_keys[] = {
    {"dataType", all_data_types},
    {"measureUploadType", all_upload_modes},
    {"northDataType", all_data_types},
    {"readWrite", all_access},
};

// "^[0134]": the address type bytes the platform gives a function code.
std::string modbus_address_pattern()
{
    std::string types;
    for (int byte = 0x21; byte < 0x7f; ++byte)
        if (get_mb_funcode_by_addr_type(byte) != -1) {
            if (!std::isalnum(byte))
                types += '\\';
            types += static_cast<char>(byte);
        }
    return "^[" + types + "]";
}

struct key_spec {
    const char *key;
    key_type type;
    bool conditional;
    std::size_t kept; // bytes a copied text keeps, 0 when not copied
    const char *note;
    const name_table *names; // a closed list is the parser's own: it refuses others
    bool closed;
};

class schema_builder
{
  public:
    explicit schema_builder(const protocol &kind) : kind_(kind) {}

    json_ptr build()
    {
        add_rows(config::common_rows());
        add_rows(kind_.rows);
        for (const auto &custom : kind_.custom_keys)
            keys_.push_back(
                {custom.key, custom.type, false, 0, custom.note, custom.names, custom.closed});

        json_ptr schema(json_object());
        json_t *root = schema.get();
        json_object_set_new(root, "$schema",
                            json_string("https://json-schema.org/draft/2020-12/schema"));
        json_object_set_new(
            root, "title",
            json_string((std::string("libnorth mapping-table object: ") + kind_.title + " (" +
                         kind_.name + ", kind " + std::to_string(kind_.kind) + ")")
                            .c_str()));
        json_object_set_new(root, "type", json_string("object"));
        json_t *properties = json_object();
        json_t *required = json_array();
        json_t *rules = json_array();
        for (const auto &spec : keys_) {
            json_object_set_new(properties, spec.key, property(spec));
            if (!spec.conditional) {
                json_array_append_new(required, json_string(spec.key));
                continue;
            }
            // A conditional key is read, and so typed, only when its
            // condition holds; otherwise the parser ignores it.
            json_t *rule = json_object();
            json_object_set_new(rule, "if", condition_of(spec.key));
            json_object_set_new(rule, "then", key_is(spec.key, type_of(spec.type)));
            json_array_append_new(rules, rule);
        }
        json_object_set_new(root, "properties", properties);
        json_object_set_new(root, "required", required);
        if (json_array_size(rules) > 0)
            json_object_set_new(root, "allOf", rules);
        else
            json_decref(rules);
        return schema;
    }

  private:
    void add_rows(span<const key_row> rows)
    {
        for (const auto &row : rows) {
            if (row.how == store_as::derived) // computed, not read
                continue;
            const key_type type = row.how == store_as::number ? key_type::number : key_type::text;
            keys_.push_back({row.key, type, row.when != nullptr,
                             row.how == store_as::copy ? row.size - 1 : 0, row.note, row.names,
                             false});
        }
    }

    json_t *property(const key_spec &spec) const
    {
        json_t *schema = spec.conditional ? json_object() : type_of(spec.type);
        std::string text = spec.note != nullptr ? spec.note : "";
        if (spec.kept > 0)
            text += "; at most " + std::to_string(spec.kept) + " bytes are kept";
        if (!text.empty())
            json_object_set_new(schema, "description", json_string(text.c_str()));
        for (const auto &named : named_keys)
            if (std::strcmp(named.key, spec.key) == 0)
                json_object_set_new(schema, "examples", string_array(named.names()));
        if (spec.names != nullptr)
            json_object_set_new(schema, spec.closed ? "enum" : "examples",
                                string_array(names_of(*spec.names)));
        if (kind_.kind == NORTH_PROTO_MODBUS_SLAVE && std::strcmp(spec.key, "startMapAddr") == 0)
            json_object_set_new(schema, "pattern", json_string(modbus_address_pattern().c_str()));
        return schema;
    }

    const protocol &kind_;
    std::vector<key_spec> keys_;
};

} // namespace

void add_schema_command(CLI::App &app, command_table &commands, const tool_options &)
{
    auto protocol_name = std::make_shared<std::string>();
    CLI::App *schema = app.add_subcommand(
        "schema", "Print the JSON Schema of one mapping-table object of a protocol");
    add_protocol_option(schema, *protocol_name, "Protocol by name or kind number")->required();
    schema->footer(
        "The schema (draft 2020-12) is generated from the parsers' own key tables:\n"
        "required keys, JSON types, when enableBit and deadZonePercent are read, and\n"
        "the SL651, BACnet and common data class names. A table is an array of such\n"
        "objects: {\"type\": \"array\", \"items\": {\"$ref\": \"modbus_slave.schema.json\"}}.\n\n"
        "Example:\n  north schema --protocol modbus_slave > modbus_slave.schema.json");
    commands.add(schema, [protocol_name] {
        print_json(schema_builder(*find_protocol(*protocol_name)).build().get());
        return exit_ok;
    });
}

} // namespace north::tool
