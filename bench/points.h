// Points for the refresh benchmarks: entries, their store texts, and the
// shuffled order in which a service's refreshes meet them.
#ifndef NORTH_BENCH_POINTS_H
#define NORTH_BENCH_POINTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "north.h"

namespace bench
{

// Number of points the refresh benchmarks walk.
constexpr std::size_t refresh_points = 10000;

// The two texts the acquisition side publishes for point `index` of a
// point of northDataType `code`. Integers are plain decimals; reals are
// printed in turn as %.2f, %f, %.6g and %.17g, the forms acquisition
// programs write; text points hold short status texts.
struct point_texts {
    std::string text0;
    std::string text1;
};
point_texts texts_of(int code, std::size_t index);

// `count` entries of northDataType `code`, named plcNNN.cCC_pointNNNNNN,
// dead-zone filtered with 1 % (upload mode 2, enableBit 0) for numeric
// codes: the refresh then always asks compare_dead_zone.
std::vector<mapping_table_entry> refresh_entries(int code, std::size_t count);

// Store key of an entry, "ctrlName.measureName".
std::string key_of(const mapping_table_entry &entry);

// 0 to count - 1 in an order shuffled by a fixed seed.
std::vector<std::size_t> shuffled(std::size_t count);

// The two orders in which the refresh benchmarks walk their points, their
// second argument: key order (the entries are made in the store's key
// order, so neighbours share pages of the store), or shuffled, where
// every step misses the caches on both sides.
enum walk_order : int { key_order = 0, shuffled_order = 1 };
std::vector<std::size_t> walk(walk_order order, std::size_t count);

// Frees the text cells of code-9 entries.
void free_text_cells(std::vector<mapping_table_entry> &entries);

} // namespace bench

#endif // NORTH_BENCH_POINTS_H
