#include "modbus_request.h"

#include <modbus/modbus.h>

namespace north::modbus
{

namespace
{

// Each refusal and its exception code (Modbus Application Protocol v1.1b3,
// 7: 01 ILLEGAL FUNCTION, 02 ILLEGAL DATA ADDRESS, 03 ILLEGAL DATA VALUE,
// 0B GATEWAY TARGET DEVICE FAILED TO RESPOND).
enum class refusal {
    none,
    function,
    quantity,
    shape,
    address,
    read_only,
    part_of_point,
    value,
    unpublished
};

std::uint8_t exception_of(refusal r)
{
    static const struct {
        refusal which;
        std::uint8_t code;
    } rows[] = {
        {refusal::function, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {refusal::quantity, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},        // count out of bounds
        {refusal::shape, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},           // PDU misfits its function
        {refusal::address, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},       // an address no point maps
        {refusal::read_only, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},     // a write to an ro point
        {refusal::part_of_point, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS}, // part of a point
        {refusal::value, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},           // outside the type's range
        {refusal::unpublished, MODBUS_EXCEPTION_GATEWAY_TARGET},         // --unpublished exception
    };
    for (const auto &row : rows)
        if (row.which == r)
            return row.code;
    return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

enum class op { read_bits, read_registers, write_bit, write_register, write_bits, write_registers };

// The functions served: each names its area, its operation and the most
// items one request may carry (v1.1b3, 6.1 to 6.12).
struct function_row {
    std::uint8_t code;
    int area;
    op operation;
    std::uint16_t max_items;
};

// serve() takes the area and the item limit from the row, so functions that share an operation
// differ only in their data. The single writes do not consult max_items, as their item count is
// fixed at 1.
constexpr function_row functions[] = {
    {MODBUS_FC_READ_COILS, coils, op::read_bits, MODBUS_MAX_READ_BITS},
    {MODBUS_FC_READ_DISCRETE_INPUTS, discrete_inputs, op::read_bits, MODBUS_MAX_READ_BITS},
    {MODBUS_FC_READ_HOLDING_REGISTERS, holding_registers, op::read_registers,
     MODBUS_MAX_READ_REGISTERS},
    {MODBUS_FC_READ_INPUT_REGISTERS, input_registers, op::read_registers,
     MODBUS_MAX_READ_REGISTERS},
    {MODBUS_FC_WRITE_SINGLE_COIL, coils, op::write_bit, 1},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, holding_registers, op::write_register, 1},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, coils, op::write_bits, MODBUS_MAX_WRITE_BITS},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, holding_registers, op::write_registers,
     MODBUS_MAX_WRITE_REGISTERS},
};

// Modbus sends the high byte first: 0x01 0x2C reads as 300. The caller must have made sure that
// two bytes are there.
std::uint16_t word_at(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put_word(std::vector<std::uint8_t> &out, std::uint16_t w)
{
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
}

// The answer's header: the request's transaction id and unit id; the
// length field is set by finish().
void start_answer(const std::uint8_t *frame, std::vector<std::uint8_t> &out)
{
    out.assign(frame, frame + mbap_size);
}

// The length field counts what follows it, so the first six bytes are taken off: a 9-byte
// exception answer carries length 3. It must run after the last byte is appended.
void finish(std::vector<std::uint8_t> &out)
{
    const std::size_t length = out.size() - 6;
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length);
}

// Every address of [start, start + n) is mapped in area `a`.
refusal check_mapped(const register_map &map, int a, std::uint32_t start, std::uint32_t n)
{
    // The sum is taken in 32 bits and cannot wrap: start 65535 with n 2 gives 65537 and is
    // refused. This also keeps the owner() lookups below inside the area.
    if (start + n > area_size)
        return refusal::address;
    for (std::uint32_t address = start; address < start + n; ++address)
        if (map.owner(a, address) < 0)
            return refusal::address;
    return refusal::none;
}

// Every readable point that [start, start + n) of area `a` covers (all
// mapped) has been published: a refresh of it has succeeded.
refusal check_published(const register_map &map, int a, std::uint32_t start, std::uint32_t n)
{
    for (std::uint32_t address = start; address < start + n;) {
        const map_point &p = map.points()[map.owner(a, address)];
        if (p.readable && !p.point->state.published)
            return refusal::unpublished;
        address = std::uint32_t{p.start} + p.count;
    }
    return refusal::none;
}

// A write of [start, start + n) in area `a`: every address mapped, every
// point it touches writable and covered whole.
refusal check_writable(const register_map &map, int a, std::uint32_t start, std::uint32_t n)
{
    // Has to come first, as an unmapped address has owner -1, which must not index points().
    if (const refusal r = check_mapped(map, a, start, n); r != refusal::none)
        return r;
    for (std::uint32_t address = start; address < start + n;) {
        const map_point &p = map.points()[map.owner(a, address)];
        if (!p.writable)
            return refusal::read_only;
        // With a point on 10 to 11, a write of 11 alone fails on the left side and a write of 10
        // alone on the right, so a value of several registers is never half replaced.
        if (p.start < start || std::uint32_t{p.start} + p.count > start + n)
            return refusal::part_of_point;
        // Jumps to the first address after the point, so each point is examined once.
        address = std::uint32_t{p.start} + p.count;
    }
    return refusal::none;
}

// The text of each point that the write covers; the values are in
// `registers` (register areas) or `bits`, indexed from `start`.
refusal collect_writes(const register_map &map, int a, std::uint32_t start, std::uint32_t n,
                       const std::uint16_t *registers, const std::uint8_t *bits,
                       std::vector<accepted_write> &writes)
{
    for (std::uint32_t address = start; address < start + n;) {
        const auto k = static_cast<std::size_t>(map.owner(a, address));
        const map_point &p = map.points()[k];
        service::point_value value;
        if (is_bit_area(a)) {
            value.integer = bits[address - start];
        } else if (decode_registers(*p.type, registers + (address - start), p.count,
                                             map.settings().order, value) != 0) {
            return refusal::value;
        }
        std::string text;
        if (service::value_text(*p.type, value, text) != 0)
            return refusal::value;
        writes.push_back({k, std::move(text)});
        address = std::uint32_t{p.start} + p.count;
    }
    return refusal::none;
}

// The request's PDU after the function code: a size that is not what the
// function carries (a short body, a byte count that disagrees with the
// data) is refused with 03, as the standard's state diagrams do for a PDU
// that fails its checks (v1.1b3, 6); the connection stays.
struct pdu {
    const std::uint8_t *data;
    std::size_t size;
};

// Result of one function: a refusal, or the answer's PDU already in `out`.
refusal serve(const register_map &map, const request_settings &settings, const function_row &f,
              pdu in, request_result &out)
{
    const bool multiple = f.operation == op::write_bits || f.operation == op::write_registers;
    if (in.size < 4 || (!multiple && in.size != 4))
        return refusal::shape;
    const std::uint16_t start = word_at(in.data);
    const std::uint16_t value_or_count = word_at(in.data + 2);
    std::vector<std::uint8_t> &answer = out.answer;

    switch (f.operation) {
    case op::read_bits:
    case op::read_registers: {
        const std::uint16_t n = value_or_count;
        if (n < 1 || n > f.max_items)
            return refusal::quantity;
        if (const refusal r = check_mapped(map, f.area, start, n); r != refusal::none)
            return r;
        if (settings.unpublished_exception)
            if (const refusal r = check_published(map, f.area, start, n); r != refusal::none)
                return r;
        answer.push_back(f.code);
        if (f.operation == op::read_bits) {
            // Bits packed eight to a byte, the first in the low bit (6.1).
            answer.push_back(static_cast<std::uint8_t>((n + 7) / 8));
            const std::uint8_t *bits = map.bits(f.area) + start;
            for (std::uint16_t k = 0; k < n; k += 8) {
                std::uint8_t byte = 0;
                for (std::uint16_t b = 0; b < 8 && k + b < n; ++b)
                    byte |= static_cast<std::uint8_t>(bits[k + b] << b);
                answer.push_back(byte);
            }
        } else {
            answer.push_back(static_cast<std::uint8_t>(2 * n));
            const std::uint16_t *registers = map.registers(f.area) + start;
            for (std::uint16_t k = 0; k < n; ++k)
                put_word(answer, registers[k]);
        }
        return refusal::none;
    }
    case op::write_bit: {
        // 0xFF00 is on, 0x0000 off; any other value is refused (6.5).
        if (value_or_count != 0xFF00 && value_or_count != 0x0000)
            return refusal::quantity;
        if (const refusal r = check_writable(map, f.area, start, 1); r != refusal::none)
            return r;
        const std::uint8_t bit = value_or_count != 0;
        if (const refusal r = collect_writes(map, f.area, start, 1, nullptr, &bit, out.writes);
            r != refusal::none)
            return r;
        break;
    }
    case op::write_register: {
        if (const refusal r = check_writable(map, f.area, start, 1); r != refusal::none)
            return r;
        if (const refusal r =
                collect_writes(map, f.area, start, 1, &value_or_count, nullptr, out.writes);
            r != refusal::none)
            return r;
        break;
    }
    case op::write_bits:
    case op::write_registers: {
        if (in.size < 5)
            return refusal::shape;
        const std::uint16_t n = value_or_count;
        const std::size_t bytes = in.data[4];
        if (in.size != 5 + bytes)
            return refusal::shape;
        const std::size_t expected =
            f.operation == op::write_bits ? (std::size_t{n} + 7) / 8 : std::size_t{n} * 2;
        if (n < 1 || n > f.max_items || bytes != expected)
            return refusal::quantity;
        if (const refusal r = check_writable(map, f.area, start, n); r != refusal::none)
            return r;
        const std::uint8_t *values = in.data + 5;
        std::vector<std::uint16_t> registers;
        std::vector<std::uint8_t> bits;
        if (f.operation == op::write_bits) {
            for (std::uint16_t k = 0; k < n; ++k)
                bits.push_back((values[k / 8] >> (k % 8)) & 1);
        } else {
            for (std::uint16_t k = 0; k < n; ++k)
                registers.push_back(word_at(values + 2 * k));
        }
        if (const refusal r =
                collect_writes(map, f.area, start, n, registers.data(), bits.data(), out.writes);
            r != refusal::none)
            return r;
        // The answer of a multiple write: its function, start and count.
        answer.push_back(f.code);
        answer.insert(answer.end(), in.data, in.data + 4);
        return refusal::none;
    }
    }
    // The answer of a single write echoes the request (6.5, 6.6).
    answer.push_back(f.code);
    answer.insert(answer.end(), in.data, in.data + 4);
    return refusal::none;
}

} // namespace

long frame_size(const std::uint8_t *data, std::size_t size)
{
    // The protocol id and the length field are judged as soon as they are
    // in: a bad header closes at once rather than waiting for a unit id.
    if (size < mbap_size - 1)
        return 0;
    const std::uint16_t protocol = word_at(data + 2);
    const std::uint16_t length = word_at(data + 4);
    if (protocol != 0 || length < 2 || length > max_length_field)
        return -1;
    const std::size_t total = 6 + std::size_t{length};
    return size < total ? 0 : static_cast<long>(total);
}

// `frame` must reach at least to its function code and must not point into `out`, which is
// overwritten before the function code is read.
void exception_answer(const std::uint8_t *frame, std::uint8_t code, std::vector<std::uint8_t> &out)
{
    start_answer(frame, out);
    // The high bit marks an exception: function 0x03 is answered as 0x83.
    out.push_back(static_cast<std::uint8_t>(frame[mbap_size] | 0x80));
    out.push_back(code);
    finish(out);
}

void handle_request(const register_map &map, const request_settings &settings,
                    const std::uint8_t *frame, std::size_t size, request_result &out)
{
    out.result = outcome::answer;
    out.answer.clear();
    out.writes.clear();
    const long whole = frame_size(frame, size);
    if (whole <= 0 || static_cast<std::size_t>(whole) != size) {
        out.result = outcome::close;
        return;
    }
    if (settings.unit_id >= 0 && frame[6] != settings.unit_id && frame[6] != 0xFF) {
        out.result = outcome::ignore;
        return;
    }
    const std::uint8_t code = frame[mbap_size];
    const function_row *f = nullptr;
    for (const auto &row : functions)
        if (row.code == code)
            f = &row;
    if (f == nullptr) {
        exception_answer(frame, exception_of(refusal::function), out.answer);
        return;
    }
    start_answer(frame, out.answer);
    const pdu in{frame + mbap_size + 1, size - mbap_size - 1};
    const refusal r = serve(map, settings, *f, in, out);
    if (r != refusal::none) {
        out.writes.clear();
        exception_answer(frame, exception_of(r), out.answer);
        return;
    }
    finish(out.answer);
}

} // namespace north::modbus
