// Any text -> north_parse_mapping_table() for every protocol kind.
//
// The input is loaded as JSON (any value, not only objects); an array is a
// mapping table, and each of its elements is parsed as well. Every parse
// runs on a zero-filled entry and a zero-filled record of exactly the
// kind's size on the heap, so a write past the record is caught. After
// each parse:
//  - the result is 0 or -1
//  - every text field of the entry and the record is NUL-terminated
//  - the entry's fields that parsing never writes are still zero and
//    `args` still points at the record
//  - kind 8 and kinds outside 1 to 10 left the record untouched
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "north.h"

#include "fuzz_support.h"

namespace
{

struct kind_case {
    north_protocol_kind kind;
    std::size_t record_size;
    int opcua_id_type; // kind 3: the idType the service sets before parsing
};

constexpr kind_case kinds[] = {
    {NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args), 0},
    {NORTH_PROTO_IEC_SERVER, sizeof(iec_server_args), 0},
    {NORTH_PROTO_OPCUA_SERVER, sizeof(opcua_server_args), 0},
    {NORTH_PROTO_OPCUA_SERVER, sizeof(opcua_server_args), 1},
    {NORTH_PROTO_SL651, sizeof(sl651_args), 0},
    {NORTH_PROTO_HJ212_CLIENT, sizeof(hj212_client_args), 0},
    {NORTH_PROTO_BACNET_SERVER, sizeof(bacnet_server_args), 0},
    {NORTH_PROTO_DNP3, sizeof(dnp3_args), 0},
    {NORTH_PROTO_NONE, sizeof(snmp_agent_args), 0},
    {NORTH_PROTO_IEC61850_SERVER, sizeof(iec61850_server_args), 0},
    {NORTH_PROTO_SNMP_AGENT, sizeof(snmp_agent_args), 0},
    // No parser: the record must stay as it was.
    {0, sizeof(iec61850_server_args), 0},
    {11, sizeof(iec61850_server_args), 0},
    {-1, sizeof(iec61850_server_args), 0},
};

bool has_parser(north_protocol_kind kind)
{
    return kind >= 1 && kind <= 10 && kind != NORTH_PROTO_NONE;
}

template <std::size_t N> void check_terminated(const char (&field)[N], const char *what)
{
    fuzz_check(std::memchr(field, '\0', N) != nullptr, what);
}

void check_record_texts(north_protocol_kind kind, const void *record)
{
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE:
        check_terminated(static_cast<const modbus_slave_args *>(record)->startMapAddrText,
                         "startMapAddrText unterminated");
        break;
    case NORTH_PROTO_OPCUA_SERVER: {
        const auto *args = static_cast<const opcua_server_args *>(record);
        check_terminated(args->nodeId, "nodeId unterminated");
        check_terminated(args->stringId, "stringId unterminated");
        break;
    }
    case NORTH_PROTO_HJ212_CLIENT: {
        const auto *args = static_cast<const hj212_client_args *>(record);
        check_terminated(args->encode, "encode unterminated");
        check_terminated(args->block, "block unterminated");
        break;
    }
    case NORTH_PROTO_IEC61850_SERVER: {
        const auto *args = static_cast<const iec61850_server_args *>(record);
        check_terminated(args->daRef, "daRef unterminated");
        check_terminated(args->doRef, "doRef unterminated");
        check_terminated(args->dataSetName, "dataSetName unterminated");
        break;
    }
    case NORTH_PROTO_SNMP_AGENT:
        check_terminated(static_cast<const snmp_agent_args *>(record)->oid, "oid unterminated");
        break;
    default: break;
    }
}

bool all_zero(const void *bytes, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

void parse_one(const json_t *object, const kind_case &c)
{
    auto *entry = static_cast<mapping_table_entry *>(std::calloc(1, sizeof(mapping_table_entry)));
    void *record = std::calloc(1, c.record_size);
    if (c.kind == NORTH_PROTO_OPCUA_SERVER)
        static_cast<opcua_server_args *>(record)->idType = c.opcua_id_type;
    entry->args = record;

    const int result = north_parse_mapping_table(c.kind, object, entry);

    fuzz_check(result == 0 || result == -1, "result neither 0 nor -1");
    check_terminated(entry->ctrlName, "ctrlName unterminated");
    check_terminated(entry->measureName, "measureName unterminated");
    fuzz_check(entry->args == record, "args changed");
    fuzz_check(entry->storeFlag == 0 && entry->storeWord == 0 && entry->valueLen == 0 &&
                   all_zero(entry->value, sizeof entry->value) && entry->next.next == nullptr,
               "parsing wrote a field it does not own");
    if (has_parser(c.kind))
        check_record_texts(c.kind, record);
    else
        fuzz_check(all_zero(record, c.record_size), "a kind without a parser wrote the record");

    std::free(record);
    std::free(entry);
}

void parse_all_kinds(const json_t *object)
{
    for (const kind_case &c : kinds)
        parse_one(object, c);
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
