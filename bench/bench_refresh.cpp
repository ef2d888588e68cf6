// Refresh through the LMDB host store, and the host store itself:
//  - update_mapping_table_value() of 1k, 10k and 100k points of code 7,
//    13 (both text mixes) and 9 against two baselines, same keys, same
//    order: the store's own shf_get_key_value() and the two frees (the
//    bare read), and the same read under a precomputed key that writes
//    each value into the same entries as the refresh does (the same
//    conversions, dead-zone call and text copies: a refresh that keeps
//    its keys);
//  - the floor of a code 7 refresh: LMDB used directly with one renew,
//    get and reset, the header copied, both texts converted straight from
//    the stored bytes, the dead-zone compare;
//  - shf_get_key_value() against LMDB used directly: renew a read
//    transaction, get, reset, copy the two texts out with malloc.
// Arguments: code, walk order (bench::walk_order: key order or shuffled),
// points, text mix (bench::text_mix). Both stores hold every benchmark's
// points (100k of each code and mix) and live in scratch directories on
// tmpfs, never in the default store location. Every benchmark first walks
// all its points once, so that text buffers exist and pages are mapped:
// the loops time the steady state. NORTH_BENCH_MOST_POINTS fills the
// stores with fewer points (the instruction counts need 10k at most);
// benchmarks of more points then skip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lmdb.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common.h"
#include "host/host_log.h"
#include "host/host_store.h"
#include "north.h"
#include "shared_hash_file.h"

#include "counting.h"
#include "decimal.h"
#include "points.h"

namespace
{

// The points' codes and text mixes.
struct point_kind {
    int code;
    bench::text_mix mix;
};
constexpr point_kind kinds[] = {{NORTH_TYPE_DINT, bench::mixed_reals},
                                {NORTH_TYPE_DOUBLE, bench::mixed_reals},
                                {NORTH_TYPE_DOUBLE, bench::half_exact},
                                {NORTH_TYPE_STRING, bench::mixed_reals}};

// Points of each kind in the stores: most_refresh_points, or fewer when
// NORTH_BENCH_MOST_POINTS says so.
std::size_t stored_points()
{
    const char *most = std::getenv("NORTH_BENCH_MOST_POINTS");
    const std::size_t n = most != nullptr ? std::strtoul(most, nullptr, 10) : 0;
    return n != 0 && n < bench::most_refresh_points ? n : bench::most_refresh_points;
}

// Room for both stores' records (each about 80 bytes with LMDB's node and
// page overhead) with plenty to spare.
constexpr std::size_t map_size = std::size_t{1} << 30;

std::string make_scratch_dir(const char *what)
{
    const char *base = std::getenv("NORTH_BENCH_TMPFS");
    std::string path =
        std::string(base != nullptr ? base : "/dev/shm") + "/north-bench-" + what + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr)
        std::abort();
    return path;
}

void remove_dir(const std::string &path)
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// The same records in the host store and in a plain LMDB environment laid
// out as the host store lays its records out: the 13-byte header, then the
// two texts.
class stores
{
  public:
    stores() : host_dir_(make_scratch_dir("store")), lmdb_dir_(make_scratch_dir("lmdb"))
    {
        int rc = fill();
        if (rc != 0)
            error_ += north_store_strerror(rc);
    }
    ~stores()
    {
        north_store_close();
        mdb_txn_abort(reader_);
        mdb_env_close(env_);
        remove_dir(host_dir_);
        remove_dir(lmdb_dir_);
    }

    // Why the stores could not be set up; empty when they were.
    const std::string &error() const { return error_; }

    // LMDB directly, as a store reader written for one process would read.
    int plain_get(const char *key, std::size_t length, store_value_header *header, char **texts)
    {
        if (mdb_txn_renew(reader_) != 0)
            return -1;
        MDB_val name{length, const_cast<char *>(key)};
        MDB_val value{};
        int rc = mdb_get(reader_, dbi_, &name, &value);
        if (rc == 0) {
            const char *bytes = static_cast<const char *>(value.mv_data);
            std::memcpy(header, bytes, sizeof *header);
            texts[0] = copy_out(bytes + sizeof *header, header->text0_len);
            texts[1] = copy_out(bytes + sizeof *header + header->text0_len, header->text1_len);
        }
        mdb_txn_reset(reader_);
        return rc;
    }

    // The least a code 7 refresh must do: one snapshot of the record, the
    // header copied out (it lies unaligned), both texts converted where
    // they lie (the host store's writer stores their terminators), the
    // dead-zone compare.
    int floor_refresh(const char *key, std::size_t length, mapping_table_entry &e)
    {
        if (mdb_txn_renew(reader_) != 0)
            return -1;
        MDB_val name{length, const_cast<char *>(key)};
        MDB_val value{};
        const int rc = mdb_get(reader_, dbi_, &name, &value);
        if (rc == 0) {
            const char *bytes = static_cast<const char *>(value.mv_data);
            store_value_header header;
            std::memcpy(&header, bytes, sizeof header);
            const char *text0 = bytes + sizeof header;
            e.storeFlag = header.flag;
            e.storeWord = header.word;
            e.value[0].i32 = static_cast<std::int32_t>(north::decimal_atoll(text0));
            const auto fresh =
                static_cast<std::int32_t>(north::decimal_atoll(text0 + header.text0_len));
            if (compare_dead_zone(e.value[1].i32, fresh, e.deadZonePercent) != 0)
                e.value[1].i32 = fresh;
        }
        mdb_txn_reset(reader_);
        return rc;
    }

  private:
    // Both stores are written through LMDB in one transaction each (the
    // host store's file as north_store_put() lays it out), which takes a
    // second for 400k records where a commit per north_store_put() would
    // take many; the host store is opened on its file afterwards.
    int fill()
    {
        error_ = "LMDB environments: ";
        MDB_env *host = nullptr;
        int rc = fill_env(&host, host_dir_);
        mdb_env_close(host);
        if (rc != 0 || (rc = fill_env(&env_, lmdb_dir_)) != 0)
            return rc;
        error_ = "north_store_open_existing: ";
        if ((rc = north_store_open_existing(host_dir_.c_str())) != 0)
            return rc;
        error_ = "LMDB reader: ";
        if ((rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_)) != 0)
            return rc;
        mdb_txn_reset(reader_);
        error_.clear();
        return 0;
    }

    int fill_env(MDB_env **env, const std::string &dir)
    {
        int rc;
        if ((rc = mdb_env_create(env)) != 0 || (rc = mdb_env_set_mapsize(*env, map_size)) != 0 ||
            (rc = mdb_env_open(*env, dir.c_str(), MDB_NOTLS | MDB_NOSYNC, 0664)) != 0)
            return rc;
        MDB_txn *txn = nullptr;
        if ((rc = mdb_txn_begin(*env, nullptr, 0, &txn)) != 0 ||
            (rc = mdb_dbi_open(txn, nullptr, 0, &dbi_)) != 0)
            return rc;
        for (const point_kind &kind : kinds) {
            const auto entries = bench::refresh_entries(kind.code, stored_points(), kind.mix);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const bench::point_texts t = bench::texts_of(kind.code, i, kind.mix);
                if ((rc = put_plain(txn, bench::key_of(entries[i]),
                                    static_cast<std::uint8_t>(i & 0xff),
                                    static_cast<std::uint32_t>(i), t)) != 0) {
                    mdb_txn_abort(txn);
                    return rc;
                }
            }
        }
        return mdb_txn_commit(txn);
    }

    int put_plain(MDB_txn *txn, const std::string &key, std::uint8_t flag, std::uint32_t word,
                  const bench::point_texts &t)
    {
        // The header, then each text with its terminator, counted in its
        // length, as north_store_put() stores it.
        store_value_header header{flag, word, static_cast<std::uint32_t>(t.text0.size() + 1),
                                  static_cast<std::uint32_t>(t.text1.size() + 1)};
        std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
        bytes.append(t.text0.c_str(), t.text0.size() + 1);
        bytes.append(t.text1.c_str(), t.text1.size() + 1);
        MDB_val name{key.size(), const_cast<char *>(key.data())};
        MDB_val value{bytes.size(), bytes.data()};
        return mdb_put(txn, dbi_, &name, &value, 0);
    }

    static char *copy_out(const char *bytes, std::size_t length)
    {
        char *text = static_cast<char *>(std::malloc(length + 1));
        std::memcpy(text, bytes, length);
        text[length] = '\0';
        return text;
    }

    std::string host_dir_, lmdb_dir_, error_;
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *reader_ = nullptr;
};

stores &the_stores()
{
    static stores s;
    return s;
}

// A point's store key, precomputed: 32 bytes each, one array, so that a
// baseline's key costs it as little as a key can.
struct key_text {
    char text[32];
    std::size_t length;
};

struct point_set {
    std::vector<mapping_table_entry> entries;
    std::vector<key_text> keys;
    std::vector<std::size_t> order;
    std::size_t stored = 0; // points of its kind in the stores
};

// Arguments: code, walk order, points, text mix.
point_set points_of(const benchmark::State &state)
{
    const int code = static_cast<int>(state.range(0));
    const auto order = static_cast<bench::walk_order>(state.range(1));
    const auto points = static_cast<std::size_t>(state.range(2));
    const auto mix = static_cast<bench::text_mix>(state.range(3));
    point_set set{bench::refresh_entries(code, points, mix), {}, bench::walk(order, points),
                  stored_points()};
    for (const mapping_table_entry &e : set.entries) {
        const std::string key = bench::key_of(e);
        key_text k{};
        if (key.size() >= sizeof k.text)
            std::abort();
        std::memcpy(k.text, key.c_str(), key.size() + 1);
        k.length = key.size();
        set.keys.push_back(k);
    }
    return set;
}

// Runs `step(index)` over the points in the walk's order, once untimed,
// then counted (under callgrind only) and timed; `step` returns 0 on
// success.
template <typename Step>
void walk(benchmark::State &state, const char *name, const point_set &set, Step step)
{
    if (!the_stores().error().empty()) {
        state.SkipWithError(the_stores().error().c_str());
        return;
    }
    if (set.entries.size() > set.stored) {
        state.SkipWithError("more points than the stores hold (NORTH_BENCH_MOST_POINTS)");
        return;
    }
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    int failures = 0;
    for (std::size_t index : set.order)
        failures += step(index);
    bench::count_instructions(bench::run_name(name, state.range(0), state.range(1)) + "/" +
                                  std::to_string(state.range(2)) + "/" +
                                  std::to_string(state.range(3)),
                              set.order, step);
    const std::size_t n = set.order.size();
    std::size_t i = 0;
    for (auto _ : state) {
        failures += step(set.order[i]);
        if (++i == n)
            i = 0;
    }
    if (failures != 0)
        state.SkipWithError("a read from the store failed");
}

void BM_refresh_store(benchmark::State &state)
{
    point_set set = points_of(state);
    walk(state, "BM_refresh_store", set,
         [&](std::size_t i) { return update_mapping_table_value(&set.entries[i]); });
    bench::free_text_cells(set.entries);
}

void BM_store_get_free(benchmark::State &state)
{
    const point_set set = points_of(state);
    walk(state, "BM_store_get_free", set, [&](std::size_t i) {
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = shf_get_key_value(set.keys[i].text, &header, texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc != 0;
    });
}

// What a refresh writes into its entry, done as the library does it: the
// header's fields, both cells through the library's own conversions and
// dead-zone rule (code 7 and 13), or both texts copied into the cells'
// buffers, bounded by the buffers (code 9, the buffers made at the first
// walk).
void write_values(mapping_table_entry &e, const store_value_header &header,
                  char *const (&texts)[2])
{
    e.storeFlag = header.flag;
    e.storeWord = header.word;
    switch (e.northDataType) {
    case NORTH_TYPE_DINT: {
        e.value[0].i32 = static_cast<std::int32_t>(north::decimal_atoll(texts[0]));
        const auto fresh = static_cast<std::int32_t>(north::decimal_atoll(texts[1]));
        if (compare_dead_zone(e.value[1].i32, fresh, e.deadZonePercent) != 0)
            e.value[1].i32 = fresh;
        break;
    }
    case NORTH_TYPE_DOUBLE: {
        north::radix_check radix;
        e.value[0].f64 = north::decimal_atof(texts[0], radix);
        const double fresh = north::decimal_atof(texts[1], radix);
        if (compare_dead_zone(e.value[1].f64, fresh, e.deadZonePercent) != 0)
            e.value[1].f64 = fresh;
        break;
    }
    case NORTH_TYPE_STRING: {
        const std::uint32_t lengths[2] = {header.text0_len, header.text1_len};
        for (int which = 0; which < 2; ++which) {
            char *&cell = e.value[which].text;
            if (cell == nullptr) {
                e.valueLen = header.text0_len;
                if ((cell = static_cast<char *>(std::calloc(1, lengths[which] + 1))) == nullptr)
                    return;
            }
            const std::size_t room = malloc_usable_size(cell);
            const std::size_t bound = lengths[which] < room ? lengths[which] : room;
            if (bound == 0)
                continue;
            const std::size_t length = strnlen(texts[which], bound - 1);
            std::memcpy(cell, texts[which], length);
            cell[length] = '\0';
        }
        break;
    }
    default: break;
    }
}

void BM_store_read_write(benchmark::State &state)
{
    point_set set = points_of(state);
    walk(state, "BM_store_read_write", set, [&](std::size_t i) {
        // The fields written lie in memory at 100k points: asked for now,
        // they arrive while the store works (the library does the same).
        __builtin_prefetch(&set.entries[i].northDataType, 1);
        __builtin_prefetch(&set.entries[i].valueLen, 1);
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = shf_get_key_value(set.keys[i].text, &header, texts);
        if (rc == 0) {
            write_values(set.entries[i], header, texts);
            std::free(texts[0]);
            std::free(texts[1]);
        }
        return rc != 0;
    });
    bench::free_text_cells(set.entries);
}

void BM_refresh_floor(benchmark::State &state)
{
    point_set set = points_of(state);
    walk(state, "BM_refresh_floor", set, [&](std::size_t i) {
        return the_stores().floor_refresh(set.keys[i].text, set.keys[i].length,
                                          set.entries[i]) != 0;
    });
}

void BM_lmdb_get_copy(benchmark::State &state)
{
    const point_set set = points_of(state);
    walk(state, "BM_lmdb_get_copy", set, [&](std::size_t i) {
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = the_stores().plain_get(set.keys[i].text, set.keys[i].length, &header,
                                              texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc != 0;
    });
}

// Every code and mix, in both walk orders, at every size.
void kinds_orders_sizes(benchmark::internal::Benchmark *b)
{
    for (const point_kind &kind : kinds)
        for (int order : {bench::key_order, bench::shuffled_order})
            for (std::size_t points : bench::refresh_sizes)
                b->Args({kind.code, order, static_cast<long>(points), kind.mix});
}

void code_7_orders_sizes(benchmark::internal::Benchmark *b)
{
    for (int order : {bench::key_order, bench::shuffled_order})
        for (std::size_t points : bench::refresh_sizes)
            b->Args({NORTH_TYPE_DINT, order, static_cast<long>(points), bench::mixed_reals});
}

} // namespace

BENCHMARK(BM_refresh_store)->Apply(kinds_orders_sizes);
BENCHMARK(BM_store_get_free)->Apply(kinds_orders_sizes);
BENCHMARK(BM_store_read_write)->Apply(kinds_orders_sizes);
BENCHMARK(BM_refresh_floor)->Apply(code_7_orders_sizes);
BENCHMARK(BM_lmdb_get_copy)->Apply(code_7_orders_sizes);
