// The fourteen data type codes of dataType and northDataType, one row each.
// Parsing (which keys a dataType needs), refresh, read-out and comparison
// all read this table; codes 4/10 and 6/14 share a row by construction.
#ifndef NORTH_SRC_DATA_TYPE_H
#define NORTH_SRC_DATA_TYPE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common.h"
#include "decimal.h"
#include "north.h"

namespace north
{

// What a value cell holds.
enum class cell_form : std::uint8_t { none, u8, i8, u16, i16, u32, i32, f32, text, u64, i64, f64 };

// When the dead zone applies, and which keys the parser reads for it:
//   integer: "enableBit" is read; dead zone when enableBit is 0 and the
//            upload mode is 2
//   real:    no "enableBit"; dead zone when the upload mode is 2
//   none:    neither (code 1, text, unknown codes)
enum class filter_rule : std::uint8_t { none, integer, real };

// The dead-zone condition of a rule for the entry's upload settings.
constexpr bool dead_zone_applies(filter_rule rule, std::int32_t upload_mode,
                                 std::int32_t enable_bit)
{
    switch (rule) {
    case filter_rule::integer: return upload_mode == NORTH_UPLOAD_DEAD_ZONE && enable_bit == 0;
    case filter_rule::real: return upload_mode == NORTH_UPLOAD_DEAD_ZONE;
    case filter_rule::none: return false;
    }
    return false;
}

// What a numeric cell form does with store texts, for the dead zone and for
// the service. Text cells have none: their buffers and valueLen are the
// refresh's and read-out's own business.
struct number_ops {
    // A refresh's cells: value[0] takes text 0; value[1] takes text 1
    // unless the row's dead zone applies to the entry and holds it back.
    // The dead zone judges the new value in the cell's own form, cut or
    // rounded exactly as it would be stored. Each writes only the form's
    // bytes of its cell.
    void (*refresh)(mapping_table_entry &entry, const char *text0, const char *text1);
    // Writes *int_out for integer forms, *real_out for floating ones.
    void (*read_out)(const mapping_table_value &cell, std::int64_t *int_out, double *real_out);
    // Whether the candidate (*int_value or *real_value, by form) differs.
    bool (*differs)(const mapping_table_value &cell, const std::int64_t *int_value,
                    const double *real_value);
};

struct data_type_row {
    cell_form form;
    filter_rule filter;
    const number_ops *number; // null for text and unknown codes
};

namespace detail
{

// A form occupies the first bytes of the cell; copying keeps the others as
// they were and sidesteps reading a union member that was not written.
template <typename T> T load(const mapping_table_value &cell)
{
    T value;
    std::memcpy(&value, &cell, sizeof value);
    return value;
}

template <typename T> void save(mapping_table_value &cell, T value)
{
    std::memcpy(&cell, &value, sizeof value);
}

template <typename T> struct integer_form {
    using bits = std::make_unsigned_t<T>;
    using stored = bits;

    // The low bits of atoll's result; signed forms read them back as two's
    // complement (300 -> 44 in 8 bits, 200 -> -56 signed). The unsigned
    // 64-bit form also takes the decimals above 2^63 - 1 that atoll cannot.
    static bits convert(const char *text, radix_check &)
    {
        if constexpr (std::is_same_v<T, std::uint64_t>)
            return decimal_atoull(text);
        else
            return static_cast<bits>(decimal_atoll(text));
    }
    // Unsigned forms widen with zeros, signed ones with their sign, and the
    // unsigned 64-bit form keeps its bits (2^63 and above read negative).
    static std::int64_t widen(const mapping_table_value &cell)
    {
        if constexpr (std::is_same_v<T, std::uint64_t>)
            return load<std::int64_t>(cell);
        else
            return static_cast<std::int64_t>(load<T>(cell));
    }
    // As compare_dead_zone() sees the stored bits: 64-bit values round to
    // the nearest double, ties to even.
    static double judged(bits value)
    {
        T as_form;
        std::memcpy(&as_form, &value, sizeof as_form);
        return static_cast<double>(as_form);
    }
    static void read_out(const mapping_table_value &cell, std::int64_t *int_out, double *)
    {
        *int_out = widen(cell);
    }
    // The candidate is not cut to the form: one outside its range differs.
    static bool differs(const mapping_table_value &cell, const std::int64_t *int_value,
                        const double *)
    {
        return *int_value != widen(cell);
    }
};

template <typename F> struct real_form {
    using stored = F;

    // atof's double, rounded to the nearest float for the 32-bit form.
    static F convert(const char *text, radix_check &radix)
    {
        return static_cast<F>(decimal_atof(text, radix));
    }
    static double judged(F value) { return static_cast<double>(value); }
    static void read_out(const mapping_table_value &cell, std::int64_t *, double *real_out)
    {
        *real_out = static_cast<double>(load<F>(cell));
    }
    // The candidate is rounded to the form first. Unchanged only when both
    // ordered comparisons hold: +0 equals -0, and a NaN on either side
    // always differs, NaN against NaN included.
    static bool differs(const mapping_table_value &cell, const std::int64_t *,
                        const double *real_value)
    {
        const F old_value = load<F>(cell);
        const F candidate = static_cast<F>(*real_value);
        return !(old_value >= candidate && old_value <= candidate);
    }
};

// One function per form and rule, so that the conversions, the dead
// zone's condition and its widening are inlined rather than called
// through the row.
template <typename Form, filter_rule Rule>
void refresh_cells(mapping_table_entry &entry, const char *text0, const char *text1)
{
    radix_check radix;
    save(entry.value[0], Form::convert(text0, radix));
    const typename Form::stored fresh = Form::convert(text1, radix);
    if (dead_zone_applies(Rule, entry.measureUploadType, entry.enableBit) &&
        compare_dead_zone(Form::judged(load<typename Form::stored>(entry.value[1])),
                          Form::judged(fresh), entry.deadZonePercent) == 0)
        return;
    save(entry.value[1], fresh); // a narrow form keeps the other bytes
}

template <typename Form, filter_rule Rule>
inline constexpr number_ops ops{&refresh_cells<Form, Rule>, &Form::read_out, &Form::differs};

// A numeric row: its rule and its functions from one place.
template <typename Form, filter_rule Rule> constexpr data_type_row number_row(cell_form form)
{
    return {form, Rule, &ops<Form, Rule>};
}
template <typename T> constexpr data_type_row integer_row(cell_form form)
{
    return number_row<integer_form<T>, filter_rule::integer>(form);
}
template <typename F> constexpr data_type_row real_row(cell_form form)
{
    return number_row<real_form<F>, filter_rule::real>(form);
}

constexpr data_type_row no_type{cell_form::none, filter_rule::none, nullptr};
constexpr data_type_row u8_unfiltered =
    number_row<integer_form<std::uint8_t>, filter_rule::none>(cell_form::u8);
constexpr data_type_row u8 = integer_row<std::uint8_t>(cell_form::u8);
constexpr data_type_row i8 = integer_row<std::int8_t>(cell_form::i8);
constexpr data_type_row u16 = integer_row<std::uint16_t>(cell_form::u16);
constexpr data_type_row i16 = integer_row<std::int16_t>(cell_form::i16);
constexpr data_type_row u32 = integer_row<std::uint32_t>(cell_form::u32);
constexpr data_type_row i32 = integer_row<std::int32_t>(cell_form::i32);
constexpr data_type_row f32 = real_row<float>(cell_form::f32);
constexpr data_type_row text{cell_form::text, filter_rule::none, nullptr};
constexpr data_type_row u64 = integer_row<std::uint64_t>(cell_form::u64);
constexpr data_type_row i64 = integer_row<std::int64_t>(cell_form::i64);
constexpr data_type_row f64 = real_row<double>(cell_form::f64);

// The list of north.h names every code once, in order: tables built from
// it (the host platform's names, the tool's) then have a row per code.
constexpr bool listed_once_in_order()
{
#define NORTH_CODE_OF(name) NORTH_TYPE_##name,
    constexpr int codes[] = {NORTH_DATA_TYPES(NORTH_CODE_OF)};
#undef NORTH_CODE_OF
    if (sizeof codes / sizeof codes[0] != NORTH_DATA_TYPE_COUNT)
        return false;
    for (int i = 0; i < NORTH_DATA_TYPE_COUNT; ++i)
        if (codes[i] != i + 1)
            return false;
    return true;
}
static_assert(listed_once_in_order(), "NORTH_DATA_TYPES lists codes 1 to NORTH_DATA_TYPE_COUNT");

// Indexed by code; 0 stands for every code outside 1 to 14.
constexpr data_type_row rows[] = {
    no_type,       // -
    u8_unfiltered, // 1 BIT
    u8,            // 2 BYTE
    i8,            // 3 SINT
    u16,           // 4 WORD
    i16,           // 5 INT
    u32,           // 6 DWORD
    i32,           // 7 DINT
    f32,           // 8 FLOAT
    text,          // 9 STRING
    u16,           // 10 BCD, as WORD
    u64,           // 11 ULONG
    i64,           // 12 LONG
    f64,           // 13 DOUBLE
    u32,           // 14 BCD32, as DWORD
};
static_assert(sizeof rows / sizeof rows[0] == NORTH_DATA_TYPE_COUNT + 1,
              "a row per data type code, and row 0");
} // namespace detail

constexpr const data_type_row &data_type_of(std::int32_t code)
{
    return (code >= 1 && code <= NORTH_DATA_TYPE_COUNT) ? detail::rows[code] : detail::rows[0];
}

// The dead-zone condition of a code for the entry's upload settings.
constexpr bool dead_zone_applies(const data_type_row &row, std::int32_t upload_mode,
                                 std::int32_t enable_bit)
{
    return dead_zone_applies(row.filter, upload_mode, enable_bit);
}

} // namespace north

#endif // NORTH_SRC_DATA_TYPE_H
