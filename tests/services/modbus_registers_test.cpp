// The Modbus slave's register encoder and decoder: each data type in each
// word order, encoded and decoded back.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_registers.h"
#include "point_values.h"

namespace ns = north::service;
namespace nm = north::modbus;
using regs = std::vector<std::uint16_t>;

namespace
{

using north::service::testing::integer;
using north::service::testing::real;
using north::service::testing::text;

// Registers as text, so that a failed comparison prints readable words. Each takes four digits, a
// space and the closing zero: six of the eight characters.
std::string hex(const regs &r)
{
    std::string out;
    char word[8];
    for (auto w : r) {
        std::snprintf(word, sizeof word, "%04x ", w);
        out += word;
    }
    return out;
}

} // namespace

struct encoding_case {
    std::int32_t code;
    ns::point_value value;
    nm::word_order order;
    // Its length is also the size of the range handed to the encoder, which decides how much of a
    // text fits.
    regs registers;
    bool round_trip; // decoding the registers gives the value back
};

TEST(registers, encode_each_type_and_decode_it_back)
{
    const auto big = nm::word_order::big, little = nm::word_order::little;
    // Little order reverses the registers, not the octets within one: 0x12345678 becomes 5678
    // 1234. BCD holds a decimal digit per nibble, so 1234 reads 0x1234, and a number that does not
    // fit gives ffff, which is no valid BCD. Texts put two characters in a register, the first in
    // the high octet, and fill up with zeros.
    const encoding_case cases[] = {
        {NORTH_TYPE_BIT, integer(1), big, {1}, true},
        {NORTH_TYPE_BIT, integer(5), big, {1}, false}, // any non-zero bit reads 1
        {NORTH_TYPE_BYTE, integer(200), big, {0x00c8}, true},
        {NORTH_TYPE_SINT, integer(-56), big, {0xffc8}, true}, // sign-extended
        {NORTH_TYPE_WORD, integer(65535), little, {0xffff}, true},
        {NORTH_TYPE_INT, integer(-2), big, {0xfffe}, true},
        {NORTH_TYPE_DWORD, integer(0x12345678), big, {0x1234, 0x5678}, true},
        {NORTH_TYPE_DWORD, integer(0x12345678), little, {0x5678, 0x1234}, true},
        {NORTH_TYPE_DINT, integer(-2), big, {0xffff, 0xfffe}, true},
        {NORTH_TYPE_DINT, integer(-2), little, {0xfffe, 0xffff}, true},
        {NORTH_TYPE_FLOAT, real(1.5), big, {0x3fc0, 0x0000}, true},
        {NORTH_TYPE_FLOAT, real(-1.5), little, {0x0000, 0xbfc0}, true},
        {NORTH_TYPE_BCD, integer(1234), big, {0x1234}, true},
        {NORTH_TYPE_BCD, integer(10000), big, {0xffff}, false}, // beyond four digits
        {NORTH_TYPE_BCD, integer(-1), big, {0xffff}, false},
        {NORTH_TYPE_BCD32, integer(12345678), big, {0x1234, 0x5678}, true},
        {NORTH_TYPE_BCD32, integer(12345678), little, {0x5678, 0x1234}, true},
        {NORTH_TYPE_BCD32, integer(100000000), big, {0xffff, 0xffff}, false},
        {NORTH_TYPE_ULONG,
         integer(0x0102030405060708),
         big,
         {0x0102, 0x0304, 0x0506, 0x0708},
         true},
        {NORTH_TYPE_ULONG,
         integer(0x0102030405060708),
         little,
         {0x0708, 0x0506, 0x0304, 0x0102},
         true},
        {NORTH_TYPE_ULONG, integer(-1), big, {0xffff, 0xffff, 0xffff, 0xffff}, true},
        {NORTH_TYPE_LONG, integer(-2), big, {0xffff, 0xffff, 0xffff, 0xfffe}, true},
        {NORTH_TYPE_DOUBLE, real(1.0), big, {0x3ff0, 0, 0, 0}, true},
        {NORTH_TYPE_DOUBLE, real(1.0), little, {0, 0, 0, 0x3ff0}, true},
        {NORTH_TYPE_STRING, text("abc"), big, {0x6162, 0x6300, 0x0000}, true},
        {NORTH_TYPE_STRING, text("abcdefg"), big, {0x6162, 0x6364}, false}, // cut to the range
        {NORTH_TYPE_STRING, text(""), little, {0, 0}, true},
    };
    for (const auto &c : cases) {
        // Dereferenced at once, so each code in the cases needs a row in the type table.
        const ns::data_type &type = *ns::data_type_of(c.code);
        const std::string name = std::string(type.name) + " " + hex(c.registers);
        // Filled with a pattern no case expects, so that a register the encoder leaves alone shows
        // up, such as the zero padding after "abc".
        regs out(c.registers.size(), 0x5a5a);
        nm::encode_registers(type, c.value, c.order, out.data(), out.size());
        EXPECT_EQ(hex(out), hex(c.registers)) << name;
        // Here the encoder has lost the value, as with a BIT of 5 sent as 1, and decoding could
        // not return it.
        if (!c.round_trip)
            continue;
        ns::point_value back;
        ASSERT_EQ(nm::decode_registers(type, c.registers.data(), c.registers.size(), c.order, back),
                  0)
            << name;
        // All four fields are compared, those the form does not use as well: a decoded real must
        // leave the integer and the text at their defaults.
        EXPECT_EQ(back.form, c.value.form) << name;
        EXPECT_EQ(back.integer, c.value.integer) << name;
        // Exact comparison works because 1.5, -1.5 and 1.0 have exact binary forms, in a FLOAT
        // too.
        EXPECT_EQ(back.real, c.value.real) << name;
        EXPECT_EQ(back.text, c.value.text) << name;
    }
}

TEST(registers, decode_refuses_nibbles_above_nine_in_bcd)
{
    ns::point_value value;
    // Only the third digit, a, is wrong, with valid digits on both sides.
    const regs bcd = {0x12a4};
    EXPECT_EQ(nm::decode_registers(*ns::data_type_of(NORTH_TYPE_BCD), bcd.data(), 1,
                                   nm::word_order::big, value),
              -1);
    // The bad nibble is the very last of eight, so a check that stopped at the first register
    // would miss it.
    const regs bcd32 = {0x0000, 0x000f};
    EXPECT_EQ(nm::decode_registers(*ns::data_type_of(NORTH_TYPE_BCD32), bcd32.data(), 2,
                                   nm::word_order::big, value),
              -1);
}
