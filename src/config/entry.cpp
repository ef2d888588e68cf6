// north_parse_mapping_table(): the common keys of a mapping-table object,
// then the protocol's own.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>

#include "../../include/north.h"
#include "../../platform/common.h"
#include "../data_type.h"
#include "../log.h"
#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

namespace
{

const mapping_table_entry &entry_of(const void *record)
{
    return *static_cast<const mapping_table_entry *>(record);
}

// "enableBit" belongs to the integer data types (code 1 excepted).
bool reads_enable_bit(const void *record)
{
    return data_type_of(entry_of(record).dataType).filter == filter_rule::integer;
}

// "deadZonePercent" is needed exactly when the refresh would filter: the
// dead-zone condition of the acquisition-side data type.
bool reads_dead_zone(const void *record)
{
    const mapping_table_entry &entry = entry_of(record);
    return dead_zone_applies(data_type_of(entry.dataType), entry.measureUploadType,
                             entry.enableBit);
}

} // namespace

constexpr key_row entry_rows[] = {
    copy_row("ctrlName", offsetof(mapping_table_entry, ctrlName), 256, "  ctrlName:%s"),
    copy_row("measureName", offsetof(mapping_table_entry, measureName), 256, "  measureName:%s"),
    code_row("dataType", offsetof(mapping_table_entry, dataType), prase_dataType, "  dataType:%s",
             true),
    code_row("measureUploadType", offsetof(mapping_table_entry, measureUploadType), prase_sendType,
             "  measureUploadType %s", true)
        .with_prefix("json_mapping_table "),
    number_row("enableBit", offsetof(mapping_table_entry, enableBit), "  enableBit %d")
        .only_when(reads_enable_bit),
    real_row("deadZonePercent", offsetof(mapping_table_entry, deadZonePercent),
             "  deadZonePercent %0.2f")
        .only_when(reads_dead_zone),
    code_row("northDataType", offsetof(mapping_table_entry, northDataType), prase_dataType,
             "  northDataType:%s", true),
    code_row("readWrite", offsetof(mapping_table_entry, readWrite), prase_permission,
             "  readWrite %s", true),
};
static_assert(echo_formats_fit(entry_rows));

namespace
{

constexpr protocol_parser parsers[] = {
    nullptr,                    // 0
    parse_modbus_slave_args,    // 1
    parse_iec_server_args,      // 2
    parse_opcua_server_args,    // 3
    parse_sl651_args,           // 4
    parse_hj212_client_args,    // 5
    parse_bacnet_server_args,   // 6
    parse_dnp3_args,            // 7
    nullptr,                    // 8: common keys only
    parse_iec61850_server_args, // 9
    parse_snmp_agent_args,      // 10
};

} // namespace

protocol_parser parser_of(north_protocol_kind kind)
{
    constexpr auto count = static_cast<north_protocol_kind>(sizeof parsers / sizeof parsers[0]);
    return (kind >= 0 && kind < count) ? parsers[kind] : nullptr;
}

} // namespace north::config

extern "C" NORTH_EXPORT int north_parse_mapping_table(north_protocol_kind kind,
                                                      const json_t *object,
                                                      mapping_table_entry *entry)
{
    using namespace north::config;
    if (object == nullptr || entry == nullptr) {
        NORTH_ERROR("args is null");
        return -1;
    }
    const key_reader reader(object, __func__);
    if (read_rows(reader, entry, entry_rows) != 0)
        return -1;
    const protocol_parser parse = parser_of(kind);
    if (parse == nullptr)
        return 0;
    return parse(object, entry) == 0 ? 0 : -1;
}
