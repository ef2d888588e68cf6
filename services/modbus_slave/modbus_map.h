// The slave's register map: the points of a kind-1 mapping table placed in
// the four Modbus areas, with an image of every area that the refresh
// keeps up to date and that requests are answered from.
#ifndef NORTH_MODBUS_MAP_H
#define NORTH_MODBUS_MAP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modbus_registers.h"
#include "north_service.h"

namespace north::modbus
{

// The four data areas (Modbus Application Protocol v1.1b3, 4.3), in the
// order of the address-type digits '0', '1', '3', '4'.
enum area : int { coils = 0, discrete_inputs = 1, input_registers = 2, holding_registers = 3 };
constexpr int area_count = 4;
constexpr std::size_t area_size = 65536; // 16-bit addresses

constexpr bool is_bit_area(int a)
{
    return a == coils || a == discrete_inputs;
}

/** A point placed in an area. */
struct map_point {
    service::table_point *point;    /**< owned by the map's table */
    const service::data_type *type; /**< its northDataType's row */
    int area;
    std::uint16_t start; /**< zero-based first address */
    std::uint16_t count; /**< addresses it takes */
    bool readable;       /**< ro, rw: its value is served; wo points read 0 */
    bool writable;       /**< rw, wo */
};

struct map_settings {
    word_order order = word_order::big;
    int cell = 1; /**< the entry cell served */
};

class register_map
{
  public:
    /**
     * Places the table's points. A point whose range does not fit its
     * data type, lies outside 0 to 65535, or overlaps one placed before it
     * in the same area is left out with one error line naming it.
     * @return the map, or nullptr when no point is left (logged)
     */
    static std::unique_ptr<register_map> build(std::unique_ptr<service::point_table> table,
                                               const map_settings &settings, const char *name);

    const std::vector<map_point> &points() const { return points_; }
    const map_settings &settings() const { return settings_; }

    /** Index into points() of the point at `address` of area `a`, or -1. */
    std::int32_t owner(int a, std::uint32_t address) const { return owner_[a][address]; }

    /** The image of a bit area (one byte per bit, 0 or 1). */
    const std::uint8_t *bits(int a) const { return bits_[a].data(); }
    /** The image of a register area. */
    const std::uint16_t *registers(int a) const { return registers_[a - input_registers].data(); }

    /**
     * Refreshes point `k` from the store (service::refresh_point(); `force`:
     * even while its store read is backing off) and re-encodes its image.
     */
    void refresh(std::size_t k, bool force = false);
    /** Re-encodes point `k` from its entry, without a refresh. */
    void encode(std::size_t k);
    /**
     * A reload's swap: the points that stay from `old` take its cells and
     * refresh state (service::carry_over()), and every point is encoded
     * again from its entry. @return how many points were carried
     */
    std::size_t carry_from(register_map &old);

  private:
    register_map() = default;

    std::unique_ptr<service::point_table> table_;
    std::vector<map_point> points_;
    map_settings settings_;
    std::array<std::vector<std::int32_t>, area_count> owner_;
    std::array<std::vector<std::uint8_t>, 2> bits_;
    std::array<std::vector<std::uint16_t>, 2> registers_;
};

} // namespace north::modbus

#endif
