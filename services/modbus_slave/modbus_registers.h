// The registers of a point's value: one encoder and one decoder over the
// data-type table of services/common (its register counts), so that every
// type is encoded by its row. Only the Modbus slave has registers.
#ifndef NORTH_MODBUS_REGISTERS_H
#define NORTH_MODBUS_REGISTERS_H

#include <cstddef>
#include <cstdint>

#include "north_service.h"

namespace north::modbus
{

using service::data_type;
using service::point_value;

/** Multi-register values: which 16-bit word goes first. */
enum class word_order {
    big,   /**< the most significant word first (the Modbus convention) */
    little /**< the least significant word first */
};

/**
 * Encodes `value` of type `type` into `count` 16-bit registers.
 * count is type.registers (STRING: any count; its bytes two per register,
 * the first byte high, NUL-padded, cut to the range).
 * Values that cannot be encoded: a BCD outside 0 to 9999 (BCD32: 0 to
 * 99999999) gives all nibbles 0xF (0xFFFF, 0xFFFFFFFF), a pattern that no
 * BCD value has; a BIT other than 0 gives 1.
 */
void encode_registers(const data_type &type, const point_value &value, word_order order,
                      std::uint16_t *registers, std::size_t count);

/**
 * Decodes `count` registers (as written by a master) into a value of
 * `type`: the inverse of encode_registers(). STRING stops at the first
 * NUL. @return 0, or -1 when the registers hold no value of the type (a
 * nibble above 9 in BCD).
 */
int decode_registers(const data_type &type, const std::uint16_t *registers, std::size_t count,
                     word_order order, point_value &value);

} // namespace north::modbus

#endif
