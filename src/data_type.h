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

// What a numeric cell form does with store texts, for the dead zone and for
// the service. Text cells have none: their buffers and valueLen are the
// refresh's and read-out's own business.
struct number_ops {
    // Converts a store text into the form; writes only the form's bytes.
    // The texts of one refresh share one radix_check.
    void (*store)(mapping_table_value &cell, const char *text, radix_check &radix);
    // A refresh's cells: value[0] takes text 0; value[1] takes text 1
    // unless `filtered` and the dead zone holds it back. The dead zone
    // judges the new value in the cell's own form, cut or rounded exactly
    // as it would be stored.
    void (*refresh)(mapping_table_entry &entry, bool filtered, const char *text0,
                    const char *text1);
    // The cell as compare_dead_zone() sees it.
    double (*for_dead_zone)(const mapping_table_value &cell);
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

constexpr int upload_mode_dead_zone = 2;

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

    // The low bits of atoll's result; signed forms read them back as two's
    // complement (300 -> 44 in 8 bits, 200 -> -56 signed).
    static void store(mapping_table_value &cell, const char *text, radix_check &)
    {
        save(cell, static_cast<bits>(decimal_atoll(text)));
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
    // 64-bit values round to the nearest double, ties to even.
    static double for_dead_zone(const mapping_table_value &cell)
    {
        return static_cast<double>(load<T>(cell));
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
    // atof's double, rounded to the nearest float for the 32-bit form.
    static void store(mapping_table_value &cell, const char *text, radix_check &radix)
    {
        save(cell, static_cast<F>(decimal_atof(text, radix)));
    }
    static double for_dead_zone(const mapping_table_value &cell)
    {
        return static_cast<double>(load<F>(cell));
    }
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

// One function per form, so that the conversions and the dead zone's
// widening are inlined rather than called through the row.
template <typename Form>
void refresh_cells(mapping_table_entry &entry, bool filtered, const char *text0, const char *text1)
{
    radix_check radix;
    Form::store(entry.value[0], text0, radix);
    mapping_table_value fresh = entry.value[1]; // a narrow form keeps the other bytes
    Form::store(fresh, text1, radix);
    if (filtered && compare_dead_zone(Form::for_dead_zone(entry.value[1]),
                                      Form::for_dead_zone(fresh), entry.deadZonePercent) == 0)
        return;
    entry.value[1] = fresh;
}

template <typename Form>
inline constexpr number_ops ops{&Form::store, &refresh_cells<Form>, &Form::for_dead_zone,
                                &Form::read_out, &Form::differs};

constexpr data_type_row no_type{cell_form::none, filter_rule::none, nullptr};
constexpr data_type_row u8_unfiltered{cell_form::u8, filter_rule::none,
                                      &ops<integer_form<std::uint8_t>>};
constexpr data_type_row u8{cell_form::u8, filter_rule::integer, &ops<integer_form<std::uint8_t>>};
constexpr data_type_row i8{cell_form::i8, filter_rule::integer, &ops<integer_form<std::int8_t>>};
constexpr data_type_row u16{cell_form::u16, filter_rule::integer,
                            &ops<integer_form<std::uint16_t>>};
constexpr data_type_row i16{cell_form::i16, filter_rule::integer, &ops<integer_form<std::int16_t>>};
constexpr data_type_row u32{cell_form::u32, filter_rule::integer,
                            &ops<integer_form<std::uint32_t>>};
constexpr data_type_row i32{cell_form::i32, filter_rule::integer, &ops<integer_form<std::int32_t>>};
constexpr data_type_row f32{cell_form::f32, filter_rule::real, &ops<real_form<float>>};
constexpr data_type_row text{cell_form::text, filter_rule::none, nullptr};
constexpr data_type_row u64{cell_form::u64, filter_rule::integer,
                            &ops<integer_form<std::uint64_t>>};
constexpr data_type_row i64{cell_form::i64, filter_rule::integer, &ops<integer_form<std::int64_t>>};
constexpr data_type_row f64{cell_form::f64, filter_rule::real, &ops<real_form<double>>};

// Indexed by code; 0 stands for every code outside 1 to 14.
constexpr data_type_row rows[15] = {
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
} // namespace detail

constexpr const data_type_row &data_type_of(std::int32_t code)
{
    return (code >= 1 && code <= 14) ? detail::rows[code] : detail::rows[0];
}

// The dead-zone condition of a code for the entry's upload settings.
constexpr bool dead_zone_applies(const data_type_row &row, std::int32_t upload_mode,
                                 std::int32_t enable_bit)
{
    switch (row.filter) {
    case filter_rule::integer: return upload_mode == upload_mode_dead_zone && enable_bit == 0;
    case filter_rule::real: return upload_mode == upload_mode_dead_zone;
    case filter_rule::none: return false;
    }
    return false;
}

} // namespace north

#endif // NORTH_SRC_DATA_TYPE_H
