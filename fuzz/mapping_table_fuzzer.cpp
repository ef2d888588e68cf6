// Any text -> north_parse_mapping_table() for every protocol kind.
//
// The input is loaded as JSON (any value, not only objects); an array is a
// mapping table, and each of its elements is parsed as well. Every parse
// runs on a zero-filled entry and a zero-filled record of exactly the
// kind's size on the heap, so a write past the record is caught. The kinds,
// their record sizes and text fields come from the protocol table. After
// each parse:
//  - the result is 0 or -1
//  - every text field of the entry and the record is NUL-terminated
//  - the entry's fields that parsing never writes are still zero and
//    `args` still points at the record
//  - a kind without a record, and kinds outside the table, left the
//    record untouched
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/protocols.h"
#include "north.h"

#include "fuzz_support.h"

namespace
{

using north::config::protocol;

template <std::size_t N> void check_terminated(const char (&field)[N], const char *what)
{
    fuzz_check(std::memchr(field, '\0', N) != nullptr, what);
}

// The failure line names the unterminated field.
void check_record_texts(const protocol &row, const void *record)
{
    north::config::for_each_text_field(row, [record](const north::config::text_field &field) {
        const char *text = static_cast<const char *>(record) + field.offset;
        fuzz_check(std::memchr(text, '\0', field.size) != nullptr, field.name);
    });
}

bool all_zero(const void *bytes, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// One parse of `kind`, whose row is `row` (nullptr: a kind outside the
// table). `opcua_id_type`: the idType the OPC UA service sets first.
void parse_one(const json_t *object, north_protocol_kind kind, const protocol *row,
               int opcua_id_type = 0)
{
    const bool has_record = row != nullptr && row->record_size != 0;
    const std::size_t record_size = has_record ? row->record_size : sizeof(north_any_args);
    auto *entry = static_cast<mapping_table_entry *>(std::calloc(1, sizeof(mapping_table_entry)));
    void *record = std::calloc(1, record_size);
    if (kind == NORTH_PROTO_OPCUA_SERVER)
        static_cast<opcua_server_args *>(record)->idType = opcua_id_type;
    entry->args = record;

    const int result = north_parse_mapping_table(kind, object, entry);

    fuzz_check(result == 0 || result == -1, "result neither 0 nor -1");
    check_terminated(entry->ctrlName, "ctrlName unterminated");
    check_terminated(entry->measureName, "measureName unterminated");
    fuzz_check(entry->args == record, "args changed");
    fuzz_check(entry->storeFlag == 0 && entry->storeWord == 0 && entry->valueLen == 0 &&
                   all_zero(entry->value, sizeof entry->value) && entry->next.next == nullptr,
               "parsing wrote a field it does not own");
    if (has_record)
        check_record_texts(*row, record);
    else
        fuzz_check(all_zero(record, record_size), "a kind without a parser wrote the record");

    std::free(record);
    std::free(entry);
}

void parse_all_kinds(const json_t *object)
{
    const auto rows = north::config::protocols();
    for (const protocol &row : rows) {
        parse_one(object, row.kind, &row);
        if (row.kind == NORTH_PROTO_OPCUA_SERVER)
            parse_one(object, row.kind, &row, 1); // idType 1: a numeric identifier
    }
    // No parser: the record must stay as it was.
    for (north_protocol_kind kind : {0, rows[rows.size() - 1].kind + 1, -1})
        parse_one(object, kind, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    json_error_t error;
    json_t *root = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, &error);
    if (root == nullptr)
        return 0;
    parse_all_kinds(root);
    // A mapping table is an array of objects; a handful of them is enough
    // to reach every path, and keeps one input cheap.
    if (json_is_array(root)) {
        const std::size_t n = json_array_size(root);
        for (std::size_t i = 0; i < n && i < 16; ++i)
            parse_all_kinds(json_array_get(root, i));
    }
    json_decref(root);
    return 0;
}
