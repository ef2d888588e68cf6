// An in-process store for north_bench_alone: shf_get_key_value() answered
// from a table in memory, so that a refresh's cost is the library's work
// plus a store call of known, small cost.
#ifndef NORTH_BENCH_ALONE_STORE_H
#define NORTH_BENCH_ALONE_STORE_H

#include <cstdint>

namespace bench
{

// Publishes a point (replacing one of the same key).
void memory_store_put(const char *key, std::uint8_t flag, std::uint32_t word, const char *text0,
                      const char *text1);

} // namespace bench

#endif // NORTH_BENCH_ALONE_STORE_H
