// Mapping tables for the benchmarks: their JSON text, and zero-filled entry
// slots with room for the argument record of any protocol kind.
#ifndef NORTH_BENCH_TABLES_H
#define NORTH_BENCH_TABLES_H

#include <cstddef>
#include <string>
#include <vector>

#include "north.h"

namespace bench
{

// Text of a table of `count` Modbus slave objects. The data types, upload
// modes and enable bits vary from object to object, so that every rule of
// the entry parser (enableBit read or not, deadZonePercent read or not) is
// taken as in a real table.
std::string modbus_table(std::size_t count);

// Text of a table of `count` objects of every protocol kind in turn (1 to
// 10); kind_of_object(i) is the kind of object i.
std::string mixed_table(std::size_t count);
north_protocol_kind kind_of_object(std::size_t index);

// Zero-filled entries, each with args pointing at a zero-filled record of
// its kind, as a service prepares them before parsing; OPC UA records get
// the idType that the service sets.
class prepared_entries
{
  public:
    explicit prepared_entries(const std::vector<north_protocol_kind> &kinds);
    mapping_table_entry *entry(std::size_t index) { return &entries_[index]; }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<mapping_table_entry> entries_;
    std::vector<std::max_align_t> records_;
};

// The objects of a loaded table, in order (borrowed from `table`).
std::vector<const json_t *> objects_of(const json_t *table);

} // namespace bench

#endif // NORTH_BENCH_TABLES_H
