// Refresh, library work alone: update_mapping_table_value() against the
// in-process store, beside a refresh written the obvious way against the
// same store, and beside the store call with its two frees on its own.
// The report subtracts the last from the first two: what remains is the
// work of each refresh besides the store.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <common.h>
#include <shared_hash_file.h>

#include "../points.h"
#include "store.h"

namespace
{

struct point_set {
    std::vector<mapping_table_entry> entries;
    std::vector<std::string> keys;
    std::vector<std::size_t> order;
};

// The points of `code`, published in the in-process store.
point_set publish(int code)
{
    point_set set{bench::refresh_entries(code, bench::refresh_points),
                  {},
                  bench::shuffled(bench::refresh_points)};
    for (std::size_t i = 0; i < set.entries.size(); ++i) {
        set.keys.push_back(bench::key_of(set.entries[i]));
        const bench::point_texts texts = bench::texts_of(code, i);
        bench::memory_store_put(set.keys.back().c_str(), static_cast<std::uint8_t>(i & 0xff),
                                static_cast<std::uint32_t>(i), texts.text0.c_str(),
                                texts.text1.c_str());
    }
    return set;
}

// The refresh of a numeric point as one would first write it: a formatted
// key, the libc conversions, the dead-zone rule. Not inlined, so that it is
// a call like update_mapping_table_value().
__attribute__((noinline)) int obvious_refresh(mapping_table_entry *e)
{
    char key[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation" // the cut at 255 bytes is the key rule
    std::snprintf(key, sizeof key, "%s.%s", e->ctrlName, e->measureName);
#pragma GCC diagnostic pop
    store_value_header header = {};
    char *texts[2] = {nullptr, nullptr};
    if (shf_get_key_value(key, &header, texts) != 0)
        return -1;
    e->storeFlag = header.flag;
    e->storeWord = header.word;
    const bool filtered = e->measureUploadType == 2 && e->enableBit == 0;
    switch (e->northDataType) {
    case NORTH_TYPE_DINT: {
        e->value[0].i32 = static_cast<int32_t>(std::atoll(texts[0]));
        const auto v = static_cast<int32_t>(std::atoll(texts[1]));
        if (!filtered || compare_dead_zone(e->value[1].i32, v, e->deadZonePercent))
            e->value[1].i32 = v;
        break;
    }
    case NORTH_TYPE_DOUBLE: {
        e->value[0].f64 = std::atof(texts[0]);
        const double v = std::atof(texts[1]);
        if (!filtered || compare_dead_zone(e->value[1].f64, v, e->deadZonePercent))
            e->value[1].f64 = v;
        break;
    }
    default: break;
    }
    std::free(texts[0]);
    std::free(texts[1]);
    return 0;
}

template <typename Refresh> void refresh_each(benchmark::State &state, Refresh refresh)
{
    point_set set = publish(static_cast<int>(state.range(0)));
    const std::size_t n = set.order.size();
    std::size_t i = 0;
    int failures = 0;
    // One untimed pass first: text cells get their buffers, pages are
    // mapped, and the loop times the steady state.
    for (std::size_t index : set.order)
        failures += refresh(&set.entries[index]);
    for (auto _ : state) {
        failures += refresh(&set.entries[set.order[i]]);
        if (++i == n)
            i = 0;
    }
    if (failures != 0)
        state.SkipWithError("a refresh failed");
    bench::free_text_cells(set.entries);
}

void BM_alone_refresh(benchmark::State &state)
{
    refresh_each(state, [](mapping_table_entry *e) { return update_mapping_table_value(e); });
}

void BM_alone_obvious_refresh(benchmark::State &state)
{
    refresh_each(state, obvious_refresh);
}

// The store's share of both: the call under the same keys in the same
// order, and the two frees.
void BM_alone_store(benchmark::State &state)
{
    point_set set = publish(static_cast<int>(state.range(0)));
    const std::size_t n = set.order.size();
    std::size_t i = 0;
    int failures = 0;
    const auto read = [&](std::size_t index) {
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = shf_get_key_value(set.keys[index].c_str(), &header, texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc;
    };
    for (std::size_t index : set.order)
        failures += read(index);
    for (auto _ : state) {
        failures += read(set.order[i]);
        if (++i == n)
            i = 0;
    }
    if (failures != 0)
        state.SkipWithError("a store read failed");
}

} // namespace

BENCHMARK(BM_alone_refresh)->Arg(NORTH_TYPE_DINT)->Arg(NORTH_TYPE_DOUBLE)->Arg(NORTH_TYPE_STRING);
BENCHMARK(BM_alone_obvious_refresh)->Arg(NORTH_TYPE_DINT)->Arg(NORTH_TYPE_DOUBLE);
BENCHMARK(BM_alone_store)->Arg(NORTH_TYPE_DINT)->Arg(NORTH_TYPE_DOUBLE)->Arg(NORTH_TYPE_STRING);
