// Points as a service holds them: zero-filled entries with their protocol
// records, linked into one list; and the two cells read out in their
// uniform forms.
#ifndef NORTH_TOOLS_POINTS_H
#define NORTH_TOOLS_POINTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "north.h"
#include "protocols.h"

namespace north::tool
{

// One entry and its record, zero-filled, entry.args set for kinds with a
// record. Reused for every object by `check`, which keeps no entries.
class point
{
  public:
    explicit point(const protocol &kind);
    point(const point &) = delete;
    point &operator=(const point &) = delete;
    ~point();

    mapping_table_entry &entry() { return entry_; }
    const mapping_table_entry &entry() const { return entry_; }
    const void *record() const { return record_.get(); }

    // Zero-fills both again, frees text cells, and parses `object`.
    // @return the library's result, 0 or -1
    int parse(const json_t *object);

  private:
    void release_text_cells();

    const protocol &kind_;
    mapping_table_entry entry_{};
    std::unique_ptr<unsigned char[]> record_;
};

// The points of a table that parsed, linked in table order as a service
// links them. Owns the points and their text buffers.
class point_list
{
  public:
    explicit point_list(const protocol &kind) : kind_(kind) {}

    // Parses `object` into a new point and links it at the end.
    // @return the point, or nullptr when the parse failed (nothing linked)
    point *add(const json_t *object);

    const north_link *head() const { return &head_; }
    const std::vector<std::unique_ptr<point>> &points() const { return points_; }

  private:
    const protocol &kind_;
    std::vector<std::unique_ptr<point>> points_;
    north_link head_{};
    north_link *tail_ = &head_;
};

// A cell read out with get_old_mapping_table_value().
struct cell_value {
    enum class shape { none, integer, real, text };
    shape form = shape::none;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;
};

cell_value read_cell(const mapping_table_entry &entry, int which);

// Whether the cell now differs from `before`, as the service asks it:
// check_mapping_table_value_update() with the earlier read-out.
bool cell_changed(const mapping_table_entry &entry, int which, const cell_value &before);

// The read-out for people: integers in decimal, reals in their shortest
// exact form (a float as a float), texts quoted; "-" for a text cell that
// has no buffer yet, "?" for an unknown data type.
std::string cell_display(const mapping_table_entry &entry, const cell_value &value);

// The store key the refresh forms for the entry (north.h's north_store_key():
// ctrlName, a full stop and measureName, cut at 255 bytes).
constexpr std::size_t store_key_max = NORTH_STORE_KEY_SIZE - 1;
std::string store_key(const mapping_table_entry &entry);

// The name of a data type code ("FLOAT"), or its number.
std::string data_type_name(std::int32_t code);

} // namespace north::tool

#endif // NORTH_TOOLS_POINTS_H
