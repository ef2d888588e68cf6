#include "modbus_registers.h"

#include <cstring>

namespace north::modbus
{

namespace
{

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

void encode_registers(const data_type &type, const point_value &value, word_order order,
                      std::uint16_t *registers, std::size_t count)
{
    const std::size_t words =
        type.registers == 0 ? count : static_cast<std::size_t>(type.registers);
    if (count < words)
        return;
    std::uint64_t bits = 0;
    switch (type.kind) {
    case service::type_kind::bit: bits = value.integer != 0 ? 1 : 0; break;
    case service::type_kind::integer: bits = static_cast<std::uint64_t>(value.integer); break;
    case service::type_kind::bcd: {
        const int digits = type.bits / 4;
        bits = value.integer >= type.min && value.integer <= type.max
                   ? to_bcd(value.integer, digits)
                   : ~std::uint64_t{0}; // no BCD value has a nibble 0xF
        break;
    }
    case service::type_kind::real:
        if (type.bits == 32) {
            const float f = static_cast<float>(value.real);
            std::uint32_t raw;
            std::memcpy(&raw, &f, sizeof raw);
            bits = raw;
        } else {
            std::memcpy(&bits, &value.real, sizeof bits);
        }
        break;
    case service::type_kind::text:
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
    case service::type_kind::text:
        value.form = point_value::shape::text;
        for (std::size_t k = 0; k < 2 * count; ++k) {
            const char c = static_cast<char>(registers[k / 2] >> (k % 2 == 0 ? 8 : 0));
            if (c == '\0')
                break;
            value.text += c;
        }
        return 0;
    case service::type_kind::real: {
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
    case service::type_kind::bcd:
        return from_bcd(get_words(registers, words, order), type.bits / 4, value.integer);
    case service::type_kind::bit: value.integer = registers[0]; return 0;
    case service::type_kind::integer: break;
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

} // namespace north::modbus
