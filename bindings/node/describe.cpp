// The points and their protocol records as JSON texts for the JS face.
#include "addon.h"
#include "north_internal.h"

#include <cstring>
#include <string>

namespace north::node
{

namespace
{

// A record's fields as the library's protocol table names them (its key
// rows, and the fields a parser written as code fills): int32s and texts.
void record_object(json_out &o, north_protocol_kind kind, const void *args)
{
    o.begin();
    const config::protocol *row = args != nullptr ? config::protocol_of(kind) : nullptr;
    if (row != nullptr) {
        const auto *record = static_cast<const unsigned char *>(args);
        config::for_each_record_field(*row, [&](const config::record_field &field) {
            if (field.text) {
                o.string(field.name, reinterpret_cast<const char *>(record + field.offset));
                return;
            }
            std::int32_t v;
            std::memcpy(&v, record + field.offset, sizeof v);
            o.number(field.name, v);
        });
    }
    o.end();
}

} // namespace

void describe(json_out &o, north_protocol_kind kind, const svc::table_point &point,
              std::size_t index)
{
    const mapping_table_entry &e = point.entry;
    o.begin();
    o.number("index", static_cast<double>(index));
    o.number("object", static_cast<double>(point.object));
    o.string("ctrlName", e.ctrlName);
    o.string("measureName", e.measureName);
    char key[NORTH_STORE_KEY_SIZE];
    o.string("key", std::string(key, north_store_key(&e, key)));
    o.number("dataType", e.dataType);
    o.number("northDataType", e.northDataType);
    const svc::data_type *type = svc::data_type_of(e.northDataType);
    if (type != nullptr)
        o.string("typeName", type->name);
    else
        o.null("typeName"); // undefined in JS (index.js)
    o.number("readWrite", e.readWrite);
    o.boolean("readable", svc::point_readable(e));
    o.boolean("writable", svc::point_writable(e));
    o.number("measureUploadType", e.measureUploadType);
    o.number("enableBit", e.enableBit);
    o.number("deadZonePercent", e.deadZonePercent);
    o.key("args");
    record_object(o, kind, e.args);
    o.end();
}

// Kind 3's identifier kind is an input of the parse that no key carries:
// it is read here from the node id text, "i=" after the first ';' numeric,
// anything else a string, so that the parse splits what the text holds.
void prepare_record(north_protocol_kind kind, const json_t *object, void *args)
{
    if (kind != NORTH_PROTO_OPCUA_SERVER)
        return;
    const char *text = json_string_value(json_object_get(object, "nodeId"));
    if (text == nullptr)
        return;
    const char *semicolon = std::strchr(text, ';');
    static_cast<opcua_server_args *>(args)->idType =
        semicolon != nullptr && std::strncmp(semicolon + 1, "i=", 2) == 0 ? 1 : 0;
}

} // namespace north::node
