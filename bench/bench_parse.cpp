// Parse: north_parse_mapping_table() over every object of a loaded table,
// debug lines off, against json_loads() of the same table text; warm (the
// same entries parsed again and again) and first (into entries freshly
// calloc'ed, as a service starts).
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/host_log.h"

#include "tables.h"

namespace
{

// Each benchmark generates a JSON table text outside the timed loop, then times one stage on it:
// parsing the already loaded objects into entries, or json_loads() on the raw text. The loaded
// form travels in this struct, where objects[i] is parsed as kinds[i], so the two vectors must
// keep equal length and order. There is no destructor: whoever receives the struct must drop the
// reference held in table, and the object pointers must not be used after that.
struct loaded_table {
    std::string text;
    json_t *table;
    std::vector<const json_t *> objects;
    std::vector<north_protocol_kind> kinds;
};

loaded_table load(std::string text, bool mixed)
{
    loaded_table t{std::move(text), nullptr, {}, {}};
    json_error_t error;
    // The text was moved into t above, so it must be read from t.text; the parameter is moved-from
    // by now.
    t.table = json_loads(t.text.c_str(), 0, &error);
    if (t.table == nullptr)
        std::abort();
    t.objects = bench::objects_of(t.table);
    // The mixed kind is chosen from the index alone, so i has to be the object's position in the
    // table.
    for (std::size_t i = 0; i < t.objects.size(); ++i)
        t.kinds.push_back(mixed ? bench::kind_of_object(i) : NORTH_PROTO_MODBUS_SLAVE);
    return t;
}

// Uses up t: its table is released at the end, so each call needs a freshly loaded one.
void parse_all(benchmark::State &state, const loaded_table &t)
{
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    bench::prepared_entries entries(t.kinds);
    const std::size_t n = t.objects.size();
    int failures = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i)
            failures += north_parse_mapping_table(t.kinds[i], t.objects[i], entries.entry(i));
    }
    // Checked after the loop, so that the test adds nothing to the timed passes.
    if (failures != 0)
        state.SkipWithError("an object of the table did not parse");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    json_decref(t.table);
}

// A service's start, as services/common's loader makes it: each entry
// calloc'ed, the argument records in one calloc'ed block, then parsed.
// The frees are not timed, and give the memory back to the system
// (malloc_trim), so that every pass meets fresh pages as a start does.
void parse_all_fresh(benchmark::State &state, const loaded_table &t)
{
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    const std::size_t n = t.objects.size();
    std::size_t largest = 0;
    // The largest record size becomes the stride of the shared block. With sizes of 24 and 40
    // bytes the stride is 40, and entry 3 has its record at byte 120.
    for (north_protocol_kind kind : t.kinds)
        largest = std::max(largest, north_protocol_record_size(kind));
    std::vector<mapping_table_entry *> entries(n);
    int failures = 0;
    for (auto _ : state) {
        auto *records = static_cast<unsigned char *>(std::calloc(n, largest));
        // calloc may return null for a zero size, so null is a failure only when some kind has a
        // record.
        if (records == nullptr && largest != 0)
            std::abort();
        for (std::size_t i = 0; i < n; ++i) {
            auto *e =
                static_cast<mapping_table_entry *>(std::calloc(1, sizeof(mapping_table_entry)));
            if (e == nullptr)
                std::abort();
            // Kinds without a record keep the null args that calloc left.
            if (north_protocol_record_size(t.kinds[i]) != 0)
                e->args = records + i * largest;
            failures += north_parse_mapping_table(t.kinds[i], t.objects[i], e);
            entries[i] = e;
        }
        state.PauseTiming();
        for (mapping_table_entry *e : entries)
            std::free(e);
        // Frees all the argument records at once; an entry's args points into this block and must
        // never be freed by itself.
        std::free(records);
        malloc_trim(0);
        state.ResumeTiming();
    }
    if (failures != 0)
        state.SkipWithError("an object of the table did not parse");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    json_decref(t.table);
}

// n does not affect the parsing; it only scales the item rate, so that it compares with the
// per-object rate of the parse benchmarks.
void json_loads_all(benchmark::State &state, const std::string &text, std::size_t n)
{
    for (auto _ : state) {
        json_error_t error;
        json_t *table = json_loads(text.c_str(), 0, &error);
        benchmark::DoNotOptimize(table);
        // Releasing the tree is kept off the clock, so the time is that of building it.
        state.PauseTiming();
        if (table == nullptr)
            state.SkipWithError("json_loads failed");
        json_decref(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_parse_modbus(benchmark::State &state)
{
    parse_all(state, load(bench::modbus_table(static_cast<std::size_t>(state.range(0))), false));
}

void BM_parse_modbus_first(benchmark::State &state)
{
    parse_all_fresh(state,
                    load(bench::modbus_table(static_cast<std::size_t>(state.range(0))), false));
}

void BM_parse_modbus_json_loads(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    // The text is built once, before the loop, and the temporary lives until the call returns.
    json_loads_all(state, bench::modbus_table(n), n);
}

void BM_parse_mixed(benchmark::State &state)
{
    parse_all(state, load(bench::mixed_table(static_cast<std::size_t>(state.range(0))), true));
}

void BM_parse_mixed_json_loads(benchmark::State &state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    json_loads_all(state, bench::mixed_table(n), n);
}

} // namespace

BENCHMARK(BM_parse_modbus)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_modbus_first)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_modbus_json_loads)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_mixed)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_mixed_json_loads)->Arg(10000)->Unit(benchmark::kMicrosecond);
