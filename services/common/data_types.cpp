// The data-type table and what reads it: the read-out of a point into one
// uniform value, the register encoder and decoder, and the text of a
// written value.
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

// Register counts: one 16-bit register for the 8- and 16-bit forms, two
// for the 32-bit forms, four for the 64-bit forms; STRING takes its range.
constexpr data_type table[] = {
    {NORTH_TYPE_BIT, "BIT", type_kind::bit, 8, false, 1, 0, 1},
    {NORTH_TYPE_BYTE, "BYTE", type_kind::integer, 8, false, 1, 0, 255},
    {NORTH_TYPE_SINT, "SINT", type_kind::integer, 8, true, 1, -128, 127},
    {NORTH_TYPE_WORD, "WORD", type_kind::integer, 16, false, 1, 0, 65535},
    {NORTH_TYPE_INT, "INT", type_kind::integer, 16, true, 1, -32768, 32767},
    {NORTH_TYPE_DWORD, "DWORD", type_kind::integer, 32, false, 2, 0, 4294967295LL},
    {NORTH_TYPE_DINT, "DINT", type_kind::integer, 32, true, 2, -2147483648LL, 2147483647LL},
    {NORTH_TYPE_FLOAT, "FLOAT", type_kind::real, 32, true, 2, 0, 0},
    {NORTH_TYPE_STRING, "STRING", type_kind::text, 0, false, 0, 0, 0},
    {NORTH_TYPE_BCD, "BCD", type_kind::bcd, 16, false, 1, 0, 9999},
    {NORTH_TYPE_ULONG, "ULONG", type_kind::integer, 64, false, 4, i64_min, i64_max},
    {NORTH_TYPE_LONG, "LONG", type_kind::integer, 64, true, 4, i64_min, i64_max},
    {NORTH_TYPE_DOUBLE, "DOUBLE", type_kind::real, 64, true, 4, 0, 0},
    {NORTH_TYPE_BCD32, "BCD32", type_kind::bcd, 32, false, 2, 0, 99999999},
};
static_assert(sizeof table / sizeof table[0] == 14, "one row per data type code");

// Packed BCD: decimal digit k in nibble k, counted from the low end.
std::uint64_t to_bcd(std::int64_t value, int digits)
{
    std::uint64_t packed = 0;
    for (int k = 0; k < digits; ++k, value /= 10)
        packed |= static_cast<std::uint64_t>(value % 10) << (4 * k);
    return packed;
}

int from_bcd(std::uint64_t packed, int digits, std::int64_t &value)
{
    std::int64_t decimal = 0;
    for (int k = digits - 1; k >= 0; --k) {
        const unsigned nibble = (packed >> (4 * k)) & 0xF;
        if (nibble > 9)
            return -1;
        decimal = decimal * 10 + nibble;
    }
    value = decimal;
    return 0;
}

// A value of `words` 16-bit words, the most significant first in `big`.
void put_words(std::uint64_t bits, std::size_t words, word_order order, std::uint16_t *out)
{
    for (std::size_t k = 0; k < words; ++k) {
        const std::size_t shift = 16 * (order == word_order::big ? words - 1 - k : k);
        out[k] = static_cast<std::uint16_t>(bits >> shift);
    }
}

std::uint64_t get_words(const std::uint16_t *in, std::size_t words, word_order order)
{
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < words; ++k) {
        const std::size_t shift = 16 * (order == word_order::big ? words - 1 - k : k);
        bits |= static_cast<std::uint64_t>(in[k]) << shift;
    }
    return bits;
}

// The low `bits` bits of `raw`, read back as the row's signedness.
std::int64_t widen(const data_type &type, std::uint64_t raw)
{
    if (type.bits >= 64)
        return static_cast<std::int64_t>(raw);
    const std::uint64_t mask = (std::uint64_t{1} << type.bits) - 1;
    raw &= mask;
    if (type.is_signed && (raw >> (type.bits - 1)) != 0)
        return static_cast<std::int64_t>(raw | ~mask);
    return static_cast<std::int64_t>(raw);
}

} // namespace

const data_type *data_type_of(std::int32_t code)
{
    if (code < 1 || code > 14)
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

void encode_registers(const data_type &type, const point_value &value, word_order order,
                      std::uint16_t *registers, std::size_t count)
{
    const std::size_t words =
        type.registers == 0 ? count : static_cast<std::size_t>(type.registers);
    if (count < words)
        return;
    std::uint64_t bits = 0;
    switch (type.kind) {
    case type_kind::bit: bits = value.integer != 0 ? 1 : 0; break;
    case type_kind::integer: bits = static_cast<std::uint64_t>(value.integer); break;
    case type_kind::bcd: {
        const int digits = type.bits / 4;
        bits = value.integer >= type.min && value.integer <= type.max
                   ? to_bcd(value.integer, digits)
                   : ~std::uint64_t{0}; // no BCD value has a nibble 0xF
        break;
    }
    case type_kind::real:
        if (type.bits == 32) {
            const float f = static_cast<float>(value.real);
            std::uint32_t raw;
            std::memcpy(&raw, &f, sizeof raw);
            bits = raw;
        } else {
            std::memcpy(&bits, &value.real, sizeof bits);
        }
        break;
    case type_kind::text:
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = 2 * k;
            const auto byte = [&](std::size_t i) -> std::uint16_t {
                return i < value.text.size() ? static_cast<unsigned char>(value.text[i]) : 0;
            };
            registers[k] = static_cast<std::uint16_t>(byte(at) << 8 | byte(at + 1));
        }
        return;
    }
    // The 8- and 16-bit forms fill one register; signed ones are
    // sign-extended to 16 bits by the cut of the 64-bit integer.
    put_words(bits, words, order, registers);
}

int decode_registers(const data_type &type, const std::uint16_t *registers, std::size_t count,
                     word_order order, point_value &value)
{
    const std::size_t words =
        type.registers == 0 ? count : static_cast<std::size_t>(type.registers);
    if (count < words)
        return -1;
    value = point_value{};
    switch (type.kind) {
    case type_kind::text:
        value.form = point_value::shape::text;
        for (std::size_t k = 0; k < 2 * count; ++k) {
            const char c = static_cast<char>(registers[k / 2] >> (k % 2 == 0 ? 8 : 0));
            if (c == '\0')
                break;
            value.text += c;
        }
        return 0;
    case type_kind::real: {
        value.form = point_value::shape::real;
        const std::uint64_t bits = get_words(registers, words, order);
        if (type.bits == 32) {
            const auto raw = static_cast<std::uint32_t>(bits);
            float f;
            std::memcpy(&f, &raw, sizeof f);
            value.real = f;
        } else {
            std::memcpy(&value.real, &bits, sizeof bits);
        }
        return 0;
    }
    case type_kind::bcd:
        return from_bcd(get_words(registers, words, order), type.bits / 4, value.integer);
    case type_kind::bit: value.integer = registers[0]; return 0;
    case type_kind::integer: break;
    }
    // A one-register form is read as 16 bits: a SINT register must hold the
    // sign extension of its byte, which the range check then asks for.
    const std::uint64_t bits = get_words(registers, words, order);
    if (words == 1)
        value.integer =
            type.is_signed ? static_cast<std::int16_t>(bits) : static_cast<std::int64_t>(bits);
    else
        value.integer = widen(type, bits);
    return 0;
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
