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

// Number of points the in-process refresh benchmarks (alone/) walk.
constexpr std::size_t refresh_points = 10000;

// The sizes of the refresh benchmarks through the host store, their third
// argument: a service of 1k points refreshes within the caches, one of
// 100k (59 MB of entries) from memory.
constexpr std::size_t refresh_sizes[] = {1000, 10000, 100000};
constexpr std::size_t most_refresh_points = 100000;

// How the texts of real points are printed, a refresh benchmark's
// `mix` argument. mixed_reals: in turn as %.2f, %f, %.6g and %.17g, the
// forms acquisition programs write; half_exact: every other text as
// %.17g (the exact long division's case), the others as before.
enum text_mix : int { mixed_reals = 0, half_exact = 1 };

// The two texts the acquisition side publishes for point `index` of a
// point of northDataType `code`. Integers are plain decimals; reals are
// printed as `mix` says; text points hold short status texts.
struct point_texts {
    std::string text0;
    std::string text1;
};
point_texts texts_of(int code, std::size_t index, text_mix mix = mixed_reals);

// `count` entries of northDataType `code`, named plcNNN.cCC_pointNNNNNN
// (plcNNN.cCCh_pointNNNNNN for half_exact), dead-zone filtered with 1 %
// (upload mode 2, enableBit 0) for numeric codes: the refresh then always
// asks compare_dead_zone.
std::vector<mapping_table_entry> refresh_entries(int code, std::size_t count,
                                                 text_mix mix = mixed_reals);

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
