// Kind 2, IEC 60870-5 server: ASDU address, type id, IOA and an optional
// bit-range transformation.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>

#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

namespace
{

constexpr std::int32_t transform_bit_range = 3;

// Decides from the record, not from the JSON, so transformType must be stored before a row with
// this condition is reached.
bool bit_range(const void *record)
{
    return static_cast<const iec_server_args *>(record)->transformType == transform_bit_range;
}

} // namespace

// transformType stands ahead of the bit rows because bit_range() reads it. With transformType 1
// the keys startBit and endBit are not looked up, so their absence is no error and both fields
// keep their earlier contents.
constexpr key_row iec_rows[] = {
    number_row("asduAddr", offsetof(iec_server_args, asduAddr), "    asduAddr %d"),
    number_row("typeId", offsetof(iec_server_args, typeId), "    typeId %d"),
    number_row("startIOA", offsetof(iec_server_args, startIOA), "    startIOA %d"),
    number_row("transformType", offsetof(iec_server_args, transformType), "    transformType %d"),
    number_row("startBit", offsetof(iec_server_args, startBit), "    startBit %d")
        .only_when(bit_range),
    number_row("endBit", offsetof(iec_server_args, endBit), "    endBit %d").only_when(bit_range),
};
static_assert(echo_formats_fit(iec_rows));

int parse_iec_server_args(const json_t *object, mapping_table_entry *entry)
{
    return read_rows(key_reader(object, __func__), entry->args, iec_rows);
}

} // namespace north::config
