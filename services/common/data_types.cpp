// The data-type table and what reads it: the read-out of a point into one
// uniform value and the text of a written value.
#include "data_types.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>

namespace north::service
{

namespace
{

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// The header's names, by code.
#define NORTH_SERVICE_NAME_OF(type) #type,
constexpr const char *type_names[] = {NORTH_DATA_TYPES(NORTH_SERVICE_NAME_OF)};
#undef NORTH_SERVICE_NAME_OF

constexpr data_type row(std::int32_t code, type_kind kind, int bits, bool is_signed,
                        int registers, std::int64_t min, std::int64_t max)
{
    return {code, type_names[code - 1], kind, bits, is_signed, registers, min, max};
}

// Register counts: one 16-bit register for the 8- and 16-bit forms, two
// for the 32-bit forms, four for the 64-bit forms; STRING takes its range.
constexpr data_type table[] = {
    row(NORTH_TYPE_BIT, type_kind::bit, 8, false, 1, 0, 1),
    row(NORTH_TYPE_BYTE, type_kind::integer, 8, false, 1, 0, 255),
    row(NORTH_TYPE_SINT, type_kind::integer, 8, true, 1, -128, 127),
    row(NORTH_TYPE_WORD, type_kind::integer, 16, false, 1, 0, 65535),
    row(NORTH_TYPE_INT, type_kind::integer, 16, true, 1, -32768, 32767),
    row(NORTH_TYPE_DWORD, type_kind::integer, 32, false, 2, 0, 4294967295LL),
    row(NORTH_TYPE_DINT, type_kind::integer, 32, true, 2, -2147483648LL, 2147483647LL),
    row(NORTH_TYPE_FLOAT, type_kind::real, 32, true, 2, 0, 0),
    row(NORTH_TYPE_STRING, type_kind::text, 0, false, 0, 0, 0),
    row(NORTH_TYPE_BCD, type_kind::bcd, 16, false, 1, 0, 9999),
    row(NORTH_TYPE_ULONG, type_kind::integer, 64, false, 4, i64_min, i64_max),
    row(NORTH_TYPE_LONG, type_kind::integer, 64, true, 4, i64_min, i64_max),
    row(NORTH_TYPE_DOUBLE, type_kind::real, 64, true, 4, 0, 0),
    row(NORTH_TYPE_BCD32, type_kind::bcd, 32, false, 2, 0, 99999999),
};
static_assert(one_row_per_type(table), "a row per type of NORTH_DATA_TYPES, in code order");

} // namespace

const data_type *data_type_of(std::int32_t code)
{
    if (code < 1 || code > NORTH_DATA_TYPE_COUNT)
        return nullptr;
    return &table[code - 1];
}

point_value read_point(const mapping_table_entry &entry, int cell)
{
    point_value out;
    const data_type *type = data_type_of(entry.northDataType);
    if (type == nullptr)
        return out;
    switch (type->kind) {
    case type_kind::real:
        out.form = point_value::shape::real;
        get_old_mapping_table_value(&entry, cell, nullptr, &out.real, nullptr);
        break;
    case type_kind::text:
        out.form = point_value::shape::text;
        // No buffer before the first successful refresh: the empty text.
        if (entry.value[cell != 0].text != nullptr) {
            out.text.assign(entry.valueLen + 1, '\0');
            get_old_mapping_table_value(&entry, cell, nullptr, nullptr, out.text.data());
            out.text.resize(std::strlen(out.text.c_str()));
        }
        break;
    default: get_old_mapping_table_value(&entry, cell, &out.integer, nullptr, nullptr); break;
    }
    return out;
}

int value_text(const data_type &type, const point_value &value, std::string &text)
{
    char buffer[64];
    switch (type.kind) {
    case type_kind::text:
        if (value.form != point_value::shape::text)
            return -1;
        text = value.text;
        return 0;
    case type_kind::real:
        if (value.form != point_value::shape::real)
            return -1;
        // NaN is no value the points can hold: the change check counts a
        // cell holding it as changed against itself, so it would report
        // at every refresh, and its sign and payload are lost in the
        // text. The infinities read back as themselves and stay. A
        // finite double beyond a float's range would arrive as one.
        if (std::isnan(value.real) ||
            (type.bits == 32 && std::isfinite(value.real) &&
             std::fabs(value.real) > static_cast<double>(std::numeric_limits<float>::max())))
            return -1;
        // 9 and 17 significant digits bring a float and a double back
        // exactly through the refresh's atof.
        std::snprintf(buffer, sizeof buffer, "%.*g", type.bits == 32 ? 9 : 17,
                      type.bits == 32 ? static_cast<double>(static_cast<float>(value.real))
                                      : value.real);
        text = buffer;
        return 0;
    default:
        if (value.form != point_value::shape::integer || value.integer < type.min ||
            value.integer > type.max)
            return -1;
        // "%" PRId64 of ULONG's 64 bits is the signed text that atoll
        // reads back into the same bits.
        std::snprintf(buffer, sizeof buffer, "%" PRId64, value.integer);
        text = buffer;
        return 0;
    }
}

} // namespace north::service
