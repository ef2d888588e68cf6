// Disabled debug line: one echo line at the call site with debug off,
// against the same line with debug on, written to a sink that drops it.
#define NORTH_LOG_SOURCE "config"

#include <benchmark/benchmark.h>

#include "host/host_log.h"
#include <log.h>

namespace
{

void discard(void *, int, const char *, const char *, long, const char *) {}

// The echo of a stored name, as the entry parser writes it.
void echo_line(benchmark::State &state, int threshold)
{
    north_host_log_set_threshold(threshold);
    north_host_log_set_sink(discard, nullptr);
    const char *name = "plc001";
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        NORTH_DEBUG("  ctrlName:%s", name);
    }
    north_host_log_set_sink(nullptr, nullptr);
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
}

void BM_debug_line_off(benchmark::State &state)
{
    echo_line(state, ZLOG_LEVEL_ERROR);
}

void BM_debug_line_on_discarded(benchmark::State &state)
{
    echo_line(state, ZLOG_LEVEL_DEBUG);
}

} // namespace

BENCHMARK(BM_debug_line_off);
BENCHMARK(BM_debug_line_on_discarded);
