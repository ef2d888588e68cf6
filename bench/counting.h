// Instruction counts beside the timings. Under callgrind (bench/report.py
// runs the programs so for the rows that show instructions) a benchmark
// counts the instructions of its step over the first counted_points
// points of its walk and dumps them under its run name; elsewhere the
// calls below cost one test. Instructions are repeatable on a machine that
// others load, where times move.
#ifndef NORTH_BENCH_COUNTING_H
#define NORTH_BENCH_COUNTING_H

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

namespace bench
{

constexpr std::size_t counted_points = 1000;

// Google Benchmark's run name of a benchmark with one or two arguments.
inline std::string run_name(const char *benchmark, long a)
{
    return std::string(benchmark) + "/" + std::to_string(a);
}
inline std::string run_name(const char *benchmark, long a, long b)
{
    return run_name(benchmark, a) + "/" + std::to_string(b);
}

// Runs `step(index)` for the first counted_points indices of `order` with
// callgrind collecting, then dumps the counts as `name` and the number of points: once per name, as
// Google Benchmark calls a benchmark more than once. Callgrind runs with
// --collect-atstart=no, so nothing else is counted.
template <typename Step>
void count_instructions(const std::string &name, const std::vector<std::size_t> &order, Step step)
{
    if (!RUNNING_ON_VALGRIND)
        return;
    static std::set<std::string> dumped;
    if (!dumped.insert(name).second)
        return;
    const std::size_t n = order.size() < counted_points ? order.size() : counted_points;
    int failures = 0;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (std::size_t k = 0; k < n; ++k)
        failures += step(order[k]);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string label =
        name + " points=" + std::to_string(n) + (failures != 0 ? " failed" : "");
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

} // namespace bench

#endif // NORTH_BENCH_COUNTING_H
