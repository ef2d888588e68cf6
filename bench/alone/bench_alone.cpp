// Refresh, library work alone: update_mapping_table_value() against the
// in-process store, beside two refreshes written by hand against the same
// store (a competent one and the naive one), and beside the store call
// with its two frees on its own. The report subtracts the last from the
// others: what remains is the work of each refresh besides the store. The
// second argument is the walk order, as in bench_refresh.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common.h"
#include "shared_hash_file.h"

#include "../counting.h"
#include "../points.h"
#include "store.h"

namespace
{

struct point_set {
    std::vector<mapping_table_entry> entries;
    std::vector<std::string> keys;
    std::vector<std::size_t> order;
};

// The points of the benchmark's code, published in the in-process store,
// in the benchmark's walk order.
point_set publish(const benchmark::State &state)
{
    const int code = static_cast<int>(state.range(0));
    const auto order = static_cast<bench::walk_order>(state.range(1));
    point_set set{bench::refresh_entries(code, bench::refresh_points),
                  {},
                  bench::walk(order, bench::refresh_points)};
    for (std::size_t i = 0; i < set.entries.size(); ++i) {
        set.keys.push_back(bench::key_of(set.entries[i]));
        const bench::point_texts texts = bench::texts_of(code, i);
        bench::memory_store_put(set.keys.back().c_str(), static_cast<std::uint8_t>(i & 0xff),
                                static_cast<std::uint32_t>(i), texts.text0.c_str(),
                                texts.text1.c_str());
    }
    return set;
}

// The dead-zone rule of the numeric codes measured here, as a service
// would write it inline.
bool filtered(const mapping_table_entry *e)
{
    return e->measureUploadType == 2 && e->enableBit == 0;
}

// The refresh of a numeric point as one would first write it: a formatted
// key, atoll/atof, the dead-zone rule. Not inlined, so that it is a call
// like update_mapping_table_value().
__attribute__((noinline)) int naive_refresh(mapping_table_entry *e)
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
    switch (e->northDataType) {
    case NORTH_TYPE_DINT: {
        e->value[0].i32 = static_cast<int32_t>(std::atoll(texts[0]));
        const auto v = static_cast<int32_t>(std::atoll(texts[1]));
        if (!filtered(e) || compare_dead_zone(e->value[1].i32, v, e->deadZonePercent))
            e->value[1].i32 = v;
        break;
    }
    case NORTH_TYPE_DOUBLE: {
        e->value[0].f64 = std::atof(texts[0]);
        const double v = std::atof(texts[1]);
        if (!filtered(e) || compare_dead_zone(e->value[1].f64, v, e->deadZonePercent))
            e->value[1].f64 = v;
        break;
    }
    default: break;
    }
    std::free(texts[0]);
    std::free(texts[1]);
    return 0;
}

// The same refresh as a competent hand would write it: the key joined
// with two bounded lengths and memcpy (cut at 255 bytes), strtoll and
// strtod, the same dead-zone call.
__attribute__((noinline)) int competent_refresh(mapping_table_entry *e)
{
    char key[256];
    const std::size_t ctrl = strnlen(e->ctrlName, sizeof key - 1);
    std::memcpy(key, e->ctrlName, ctrl);
    std::size_t length = ctrl;
    if (length < sizeof key - 1)
        key[length++] = '.';
    const std::size_t measure = strnlen(e->measureName, sizeof key - 1 - length);
    std::memcpy(key + length, e->measureName, measure);
    key[length + measure] = '\0';
    store_value_header header;
    char *texts[2] = {nullptr, nullptr};
    if (shf_get_key_value(key, &header, texts) != 0)
        return -1;
    e->storeFlag = header.flag;
    e->storeWord = header.word;
    switch (e->northDataType) {
    case NORTH_TYPE_DINT: {
        e->value[0].i32 = static_cast<int32_t>(std::strtoll(texts[0], nullptr, 10));
        const auto v = static_cast<int32_t>(std::strtoll(texts[1], nullptr, 10));
        if (!filtered(e) || compare_dead_zone(e->value[1].i32, v, e->deadZonePercent))
            e->value[1].i32 = v;
        break;
    }
    case NORTH_TYPE_DOUBLE: {
        e->value[0].f64 = std::strtod(texts[0], nullptr);
        const double v = std::strtod(texts[1], nullptr);
        if (!filtered(e) || compare_dead_zone(e->value[1].f64, v, e->deadZonePercent))
            e->value[1].f64 = v;
        break;
    }
    default: break;
    }
    std::free(texts[0]);
    std::free(texts[1]);
    return 0;
}

// Walks the points once untimed (text cells get their buffers, pages are
// mapped), then counted (under callgrind only), then timed: the steady
// state.
template <typename Step>
void walk(benchmark::State &state, const char *name, const point_set &set, Step step)
{
    const std::size_t n = set.order.size();
    std::size_t i = 0;
    int failures = 0;
    for (std::size_t index : set.order)
        failures += step(index);
    bench::count_instructions(bench::run_name(name, state.range(0), state.range(1)), set.order,
                              step);
    for (auto _ : state) {
        failures += step(set.order[i]);
        if (++i == n)
            i = 0;
    }
    if (failures != 0)
        state.SkipWithError("a refresh or store read failed");
}

template <typename Refresh>
void refresh_each(benchmark::State &state, const char *name, Refresh refresh)
{
    point_set set = publish(state);
    walk(state, name, set, [&](std::size_t i) { return refresh(&set.entries[i]) != 0; });
    bench::free_text_cells(set.entries);
}

void BM_alone_refresh(benchmark::State &state)
{
    refresh_each(state, "BM_alone_refresh", update_mapping_table_value);
}

void BM_alone_competent_refresh(benchmark::State &state)
{
    refresh_each(state, "BM_alone_competent_refresh", competent_refresh);
}

void BM_alone_naive_refresh(benchmark::State &state)
{
    refresh_each(state, "BM_alone_naive_refresh", naive_refresh);
}

// The store's share of all: the call under the same keys in the same
// order, and the two frees.
void BM_alone_store(benchmark::State &state)
{
    const point_set set = publish(state);
    walk(state, "BM_alone_store", set, [&](std::size_t index) {
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = shf_get_key_value(set.keys[index].c_str(), &header, texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc != 0;
    });
}

void orders(benchmark::internal::Benchmark *b, std::initializer_list<int> codes)
{
    for (int code : codes)
        for (int order : {bench::key_order, bench::shuffled_order})
            b->Args({code, order});
}

void all_codes(benchmark::internal::Benchmark *b)
{
    orders(b, {NORTH_TYPE_DINT, NORTH_TYPE_DOUBLE, NORTH_TYPE_STRING});
}

void numeric_codes(benchmark::internal::Benchmark *b)
{
    orders(b, {NORTH_TYPE_DINT, NORTH_TYPE_DOUBLE});
}

} // namespace

BENCHMARK(BM_alone_refresh)->Apply(all_codes);
BENCHMARK(BM_alone_competent_refresh)->Apply(numeric_codes);
BENCHMARK(BM_alone_naive_refresh)->Apply(numeric_codes);
BENCHMARK(BM_alone_store)->Apply(all_codes);
