// north_parse_mapping_table(): the common keys of a mapping-table object,
// then the protocol's own.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>

#include "common.h"
#include "config/keys.h"
#include "config/protocols.h"
#include "data_type.h"
#include "log.h"
#include "north.h"

namespace north::config
{

namespace
{

// Row conditions here receive the mapping_table_entry itself, because north_parse_mapping_table()
// hands entry, not entry->args, to read_rows(). The cast is unchecked, so these helpers do not fit
// a protocol's own table.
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
    // All three fields must be settled before this runs. If the enableBit row was skipped, nothing
    // was written there and the test sees what the entry held before the parse.
    const mapping_table_entry &entry = entry_of(record);
    return dead_zone_applies(data_type_of(entry.dataType), entry.measureUploadType,
                             entry.enableBit);
}

// Row order carries meaning: dataType must precede enableBit, and dataType, measureUploadType and
// enableBit must precede deadZonePercent, since the conditions look at fields already stored.
constexpr key_row entry_rows[] = {
    copy_row("ctrlName", offsetof(mapping_table_entry, ctrlName), 256, "  ctrlName:")
        .noted("Controller (acquisition-side device) of the point"),
    copy_row("measureName", offsetof(mapping_table_entry, measureName), 256, "  measureName:")
        .noted("Measure point of the controller; ctrlName.measureName is its store key"),
    code_row("dataType", offsetof(mapping_table_entry, dataType), prase_dataType, "  dataType:")
        .noted("Data type on the acquisition side; decides whether enableBit and "
               "deadZonePercent are read"),
    code_row("measureUploadType", offsetof(mapping_table_entry, measureUploadType), prase_sendType,
             "  measureUploadType ")
        .with_prefix("json_mapping_table ")
        .noted("Upload mode; in dead-zone mode value[1] takes only values that leave the dead "
               "zone"),
    number_row("enableBit", offsetof(mapping_table_entry, enableBit), "  enableBit ")
        .only_when(reads_enable_bit)
        .noted("Integer data types: non-zero exempts the point from the dead zone"),
    real_row("deadZonePercent", offsetof(mapping_table_entry, deadZonePercent),
             "  deadZonePercent ")
        .only_when(reads_dead_zone)
        .noted("Dead-zone width in per cent of the last value, as a text"),
    code_row("northDataType", offsetof(mapping_table_entry, northDataType), prase_dataType,
             "  northDataType:")
        .noted("Data type the service exposes; fixes what the value cells hold"),
    code_row("readWrite", offsetof(mapping_table_entry, readWrite), prase_permission,
             "  readWrite ")
        .noted("Access to the point"),
};

} // namespace

// Gives out the very table the parser walks, so a key added there shows up here too.
span<const key_row> common_rows()
{
    return entry_rows;
}

} // namespace north::config

// The caller points entry->args at the record type of kind beforehand, since the protocol step
// writes through it. A failure leaves the fields stored so far in place; nothing is rolled back.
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
    // A kind with no row in the protocol table is no failure: the common keys are stored and
    // entry->args is left alone.
    const protocol *row = protocol_of(kind);
    if (row == nullptr)
        return 0;
    return parse_protocol_args(*row, object, entry) == 0 ? 0 : -1;
}
