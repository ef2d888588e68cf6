// The fourteen data type codes of dataType and northDataType, one row each.
// Parsing (which keys a dataType needs), refresh, read-out and comparison
// all read this table; codes 4/10 and 6/14 share a row by construction.
#ifndef NORTH_SRC_DATA_TYPE_H
#define NORTH_SRC_DATA_TYPE_H

#include <cstdint>

namespace north {

// What a value cell holds.
enum class cell_form : std::uint8_t { none, u8, i8, u16, i16, u32, i32, f32, text, u64, i64, f64 };

// When the dead zone applies, and which keys the parser reads for it:
//   integer: "enableBit" is read; dead zone when enableBit is 0 and the
//            upload mode is 2
//   real:    no "enableBit"; dead zone when the upload mode is 2
//   none:    neither (code 1, text, unknown codes)
enum class filter_rule : std::uint8_t { none, integer, real };

struct data_type_row {
    cell_form form;
    filter_rule filter;
};

constexpr int upload_mode_dead_zone = 2;

namespace detail {
constexpr data_type_row no_type{cell_form::none, filter_rule::none};
constexpr data_type_row u8_unfiltered{cell_form::u8, filter_rule::none};
constexpr data_type_row u8{cell_form::u8, filter_rule::integer};
constexpr data_type_row i8{cell_form::i8, filter_rule::integer};
constexpr data_type_row u16{cell_form::u16, filter_rule::integer};
constexpr data_type_row i16{cell_form::i16, filter_rule::integer};
constexpr data_type_row u32{cell_form::u32, filter_rule::integer};
constexpr data_type_row i32{cell_form::i32, filter_rule::integer};
constexpr data_type_row f32{cell_form::f32, filter_rule::real};
constexpr data_type_row text{cell_form::text, filter_rule::none};
constexpr data_type_row u64{cell_form::u64, filter_rule::integer};
constexpr data_type_row i64{cell_form::i64, filter_rule::integer};
constexpr data_type_row f64{cell_form::f64, filter_rule::real};

// Indexed by code; 0 stands for every code outside 1 to 14.
constexpr data_type_row rows[15] = {
    no_type,        // -
    u8_unfiltered,  // 1 BIT
    u8,             // 2 BYTE
    i8,             // 3 SINT
    u16,            // 4 WORD
    i16,            // 5 INT
    u32,            // 6 DWORD
    i32,            // 7 DINT
    f32,            // 8 FLOAT
    text,           // 9 STRING
    u16,            // 10 BCD, as WORD
    u64,            // 11 ULONG
    i64,            // 12 LONG
    f64,            // 13 DOUBLE
    u32,            // 14 BCD32, as DWORD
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
