// Read-out and change check, per northDataType: get_old_mapping_table_value()
// and check_mapping_table_value_update() against a plain load and compare
// of the cell, written inline as a service would for its own types.
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "common.h"
#include "north.h"

namespace
{

constexpr int which = 1;
constexpr const char *text_value = "running";

// An entry of `code` whose cells hold a value of that code.
mapping_table_entry entry_of(int code)
{
    mapping_table_entry e{};
    e.northDataType = code;
    // Each text cell gets a buffer of its own. The entry is returned by value with plain pointers,
    // so of all its copies just one may go to free_entry().
    for (mapping_table_value &cell : e.value) {
        switch (code) {
        case NORTH_TYPE_FLOAT: cell.f32 = 23.45f; break;
        case NORTH_TYPE_DOUBLE: cell.f64 = 1013.25; break;
        case NORTH_TYPE_STRING:
            cell.text = static_cast<char *>(std::malloc(std::strlen(text_value) + 1));
            std::strcpy(cell.text, text_value);
            break;
        default: cell.u64 = 0x8877665544332211ull; break; // every width sees a value
        }
    }
    // The length leaves out the terminator: 7 for "running". It is set for every code, though the
    // plain functions below read it for text only.
    e.valueLen = static_cast<uint32_t>(std::strlen(text_value));
    return e;
}

void free_entry(mapping_table_entry &e)
{
    // Only text cells own memory. For the other codes the cell holds a number, whose bits must
    // never reach free().
    if (e.northDataType == NORTH_TYPE_STRING) {
        std::free(e.value[0].text);
        std::free(e.value[1].text);
    }
}

// The service's own read of a cell whose type it knows.
inline void plain_read(const mapping_table_entry &e, int cell, int64_t *i, double *d, char *t)
{
    const mapping_table_value &c = e.value[cell != 0];
    // Each case writes one of the three outputs and leaves the others alone, which is why the
    // callers start i and d at zero.
    switch (e.northDataType) {
    case 1:
    case 2: *i = c.u8; break;
    case 3: *i = c.i8; break;
    case 4:
    case 10: *i = c.u16; break;
    case 5: *i = c.i16; break;
    case 6:
    case 14: *i = c.u32; break;
    case 7: *i = c.i32; break;
    case 8: *d = c.f32; break;
    // The bound counts the terminator: with valueLen 7, strlcpy may write 8 bytes, well within the
    // callers' 64.
    case 9: strlcpy(t, c.text, e.valueLen + 1); break;
    case 11:
    case 12: *i = c.i64; break;
    case 13: *d = c.f64; break;
    default: break;
    }
}

inline int plain_differs(const mapping_table_entry &e, int cell, const int64_t *i, const double *d,
                         const char *t)
{
    const mapping_table_value &c = e.value[cell != 0];
    switch (e.northDataType) {
    case 1:
    // The cell is widened and the candidate is not cut: 273 (0x111) differs from a cell of 17
    // (0x11), although their low bytes agree.
    case 2: return *i != c.u8;
    case 3: return *i != c.i8;
    case 4:
    case 10: return *i != c.u16;
    case 5: return *i != c.i16;
    case 6:
    case 14: return *i != c.u32;
    case 7: return *i != c.i32;
    // The candidate is narrowed to float first; otherwise 23.45 would differ from a cell holding
    // 23.45f. A NaN on either side fails both comparisons and so counts as a change.
    case 8: return !(c.f32 >= static_cast<float>(*d) && c.f32 <= static_cast<float>(*d));
    // Only the first valueLen characters count: against "running", the candidate "running fast" is
    // no change. A null candidate is no change either.
    case 9: return t != nullptr && std::strncmp(c.text, t, e.valueLen) != 0;
    case 11:
    case 12: return *i != c.i64;
    case 13: return !(c.f64 >= *d && c.f64 <= *d);
    default: return 0;
    }
}

void BM_read_out(benchmark::State &state)
{
    mapping_table_entry e = entry_of(static_cast<int>(state.range(0)));
    int64_t i = 0;
    double d = 0;
    char t[64];
    for (auto _ : state) {
        // Makes the compiler assume that the entry may have changed, so the read is made anew in
        // each iteration instead of being moved out of the loop.
        benchmark::DoNotOptimize(&e);
        get_old_mapping_table_value(&e, which, &i, &d, t);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(t);
    }
    free_entry(e);
}

void BM_read_out_plain(benchmark::State &state)
{
    mapping_table_entry e = entry_of(static_cast<int>(state.range(0)));
    int64_t i = 0;
    double d = 0;
    char t[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&e);
        plain_read(e, which, &i, &d, t);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(t);
    }
    free_entry(e);
}

// Candidates that differ from the cells, so every comparison runs whole.
void BM_change_check(benchmark::State &state)
{
    mapping_table_entry e = entry_of(static_cast<int>(state.range(0)));
    const int64_t i = 42;
    const double d = 42.5;
    // Equal to the cell's "running" up to the seventh character, where the terminator meets the g,
    // so the comparison has to go to its last character.
    const char *t = "runnin";
    int changed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&e);
        changed += check_mapping_table_value_update(&e, which, &i, &d, t);
    }
    // The sum is used once, after the loop, so the checks cannot be dropped as dead code and the
    // loop carries no extra store.
    benchmark::DoNotOptimize(changed);
    free_entry(e);
}

void BM_change_check_plain(benchmark::State &state)
{
    mapping_table_entry e = entry_of(static_cast<int>(state.range(0)));
    const int64_t i = 42;
    const double d = 42.5;
    const char *t = "runnin";
    int changed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&e);
        changed += plain_differs(e, which, &i, &d, t);
    }
    benchmark::DoNotOptimize(changed);
    free_entry(e);
}

} // namespace

// The argument is the northDataType, 1 to 14 with both ends included, the same codes that the
// plain switches handle.
BENCHMARK(BM_read_out)->DenseRange(1, 14);
BENCHMARK(BM_read_out_plain)->DenseRange(1, 14);
BENCHMARK(BM_change_check)->DenseRange(1, 14);
BENCHMARK(BM_change_check_plain)->DenseRange(1, 14);
