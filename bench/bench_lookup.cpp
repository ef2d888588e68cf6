// Lookup: find_mapping_table_by_name() of the last of N entries, against
// the same intrusive list walked with strcmp by hand (a list's floor), and
// against a strcmp loop over an array of pointers to the same names (what
// a service could keep beside its list). The entries are allocated one by
// one, as a service allocates them, and the array points at their own name
// fields, so every walk reads the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "north.h"

#include "counting.h"

namespace
{

// N entries of controllers of 100 points each, linked in order.
class entry_list
{
  public:
    explicit entry_list(std::size_t count)
    {
        north_link *tail = &head_;
        for (std::size_t i = 0; i < count; ++i) {
            auto *e =
                static_cast<mapping_table_entry *>(std::calloc(1, sizeof(mapping_table_entry)));
            if (e == nullptr)
                std::abort();
            std::snprintf(e->ctrlName, sizeof e->ctrlName, "plc%03zu", i / 100);
            std::snprintf(e->measureName, sizeof e->measureName, "point%06zu", i);
            tail->next = &e->next;
            tail = &e->next;
            entries_.push_back(e);
        }
    }
    ~entry_list()
    {
        for (mapping_table_entry *e : entries_)
            std::free(e);
    }
    entry_list(const entry_list &) = delete;
    entry_list &operator=(const entry_list &) = delete;

    const north_link *head() const { return &head_; }
    const std::vector<mapping_table_entry *> &entries() const { return entries_; }

  private:
    north_link head_{nullptr};
    std::vector<mapping_table_entry *> entries_;
};

// One list per size, shared by the benchmarks: every walk reads the very
// same entries, at the same addresses (which decide strcmp's paths).
const entry_list &list_of(long count)
{
    static std::map<long, std::unique_ptr<entry_list>> lists;
    std::unique_ptr<entry_list> &list = lists[count];
    if (!list)
        list = std::make_unique<entry_list>(static_cast<std::size_t>(count));
    return *list;
}

// Under callgrind: the instructions of a few lookups (bench/counting.h).
template <typename Lookup>
void count_lookups(const char *name, const benchmark::State &state, Lookup lookup)
{
    const std::vector<std::size_t> times(state.range(0) >= 10000 ? 10 : 100, 0);
    bench::count_instructions(bench::run_name(name, state.range(0)), times, [&](std::size_t) {
        benchmark::ClobberMemory(); // each lookup is made, none is hoisted
        return lookup() ? 1 : 0;
    });
}

void BM_find_by_name(benchmark::State &state)
{
    const entry_list &list = list_of(state.range(0));
    const mapping_table_entry *last = list.entries().back();
    // Copies, so that no comparison can stop at a shared address.
    const std::string ctrl = last->ctrlName, measure = last->measureName;
    const mapping_table_entry *found = nullptr;
    count_lookups("BM_find_by_name", state, [&] {
        return find_mapping_table_by_name(list.head(), ctrl.c_str(), measure.c_str()) != last;
    });
    for (auto _ : state) {
        found = find_mapping_table_by_name(list.head(), ctrl.c_str(), measure.c_str());
        benchmark::DoNotOptimize(found);
    }
    if (found != last)
        state.SkipWithError("the last entry was not found");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The list walk written by hand: the caller's own loop over its list, a
// real call as the library's is (noipa: not inlined, not hoisted).
__attribute__((noipa)) const mapping_table_entry *list_strcmp(const north_link *head,
                                                              const char *ctrl, const char *measure)
{
    for (const north_link *link = head->next; link != nullptr; link = link->next) {
        const mapping_table_entry *e = NORTH_CONST_ENTRY_OF(link);
        if (std::strcmp(e->ctrlName, ctrl) == 0 && std::strcmp(e->measureName, measure) == 0)
            return e;
    }
    return nullptr;
}

void BM_list_strcmp(benchmark::State &state)
{
    const entry_list &list = list_of(state.range(0));
    const mapping_table_entry *last = list.entries().back();
    const std::string ctrl = last->ctrlName, measure = last->measureName;
    const mapping_table_entry *found = nullptr;
    count_lookups("BM_list_strcmp", state,
                  [&] { return list_strcmp(list.head(), ctrl.c_str(), measure.c_str()) != last; });
    for (auto _ : state) {
        found = list_strcmp(list.head(), ctrl.c_str(), measure.c_str());
        benchmark::DoNotOptimize(found);
    }
    if (found != last)
        state.SkipWithError("the last entry was not found");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

__attribute__((noipa)) const void *array_strcmp(const char *const *ctrl, const char *const *measure,
                                                std::size_t n, const char *want_ctrl,
                                                const char *want_measure)
{
    for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(ctrl[i], want_ctrl) == 0 && std::strcmp(measure[i], want_measure) == 0)
            return ctrl[i];
    return nullptr;
}

void BM_array_strcmp(benchmark::State &state)
{
    const entry_list &list = list_of(state.range(0));
    std::vector<const char *> ctrl, measure;
    for (const mapping_table_entry *e : list.entries()) {
        ctrl.push_back(e->ctrlName);
        measure.push_back(e->measureName);
    }
    const mapping_table_entry *last = list.entries().back();
    const std::string want_ctrl = last->ctrlName, want_measure = last->measureName;
    const void *found = nullptr;
    count_lookups("BM_array_strcmp", state, [&] {
        return array_strcmp(ctrl.data(), measure.data(), ctrl.size(), want_ctrl.c_str(),
                            want_measure.c_str()) != last->ctrlName;
    });
    for (auto _ : state) {
        found = array_strcmp(ctrl.data(), measure.data(), ctrl.size(), want_ctrl.c_str(),
                             want_measure.c_str());
        benchmark::DoNotOptimize(found);
    }
    if (found != last->ctrlName)
        state.SkipWithError("the last name was not found");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_find_by_name)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_list_strcmp)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_array_strcmp)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
