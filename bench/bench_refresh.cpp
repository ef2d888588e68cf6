// Refresh through the LMDB host store, and the host store itself:
//  - update_mapping_table_value() of 10k points of code 7, 13 and 9
//    against the store's own shf_get_key_value() and the two frees, same
//    keys, same order;
//  - the floor of a code 7 refresh: LMDB used directly with one renew,
//    get and reset, the header copied, both texts converted straight from
//    the stored bytes, the dead-zone compare;
//  - shf_get_key_value() against LMDB used directly: renew a read
//    transaction, get, reset, copy the two texts out with malloc.
// The second argument is the walk order (bench::walk_order): key order or
// shuffled. Both stores live in scratch directories on tmpfs, never in the
// default store location. Every benchmark first walks all its points once,
// so that text buffers exist and pages are mapped: the loops time the
// steady state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lmdb.h>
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

constexpr int codes[] = {NORTH_TYPE_DINT, NORTH_TYPE_DOUBLE, NORTH_TYPE_STRING};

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
    int plain_get(const std::string &key, store_value_header *header, char **texts)
    {
        if (mdb_txn_renew(reader_) != 0)
            return -1;
        MDB_val name{key.size(), const_cast<char *>(key.data())};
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
    int floor_refresh(const std::string &key, mapping_table_entry &e)
    {
        if (mdb_txn_renew(reader_) != 0)
            return -1;
        MDB_val name{key.size(), const_cast<char *>(key.data())};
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
    int fill()
    {
        error_ = "north_store_open: ";
        int rc = north_store_open(host_dir_.c_str());
        if (rc != 0)
            return rc;
        error_ = "LMDB environment: ";
        if ((rc = mdb_env_create(&env_)) != 0 ||
            (rc = mdb_env_set_mapsize(env_, NORTH_HOST_STORE_MAP_SIZE)) != 0 ||
            (rc = mdb_env_open(env_, lmdb_dir_.c_str(), MDB_NOTLS | MDB_NOSYNC, 0664)) != 0)
            return rc;
        MDB_txn *txn = nullptr;
        if ((rc = mdb_txn_begin(env_, nullptr, 0, &txn)) != 0 ||
            (rc = mdb_dbi_open(txn, nullptr, 0, &dbi_)) != 0)
            return rc;
        for (int code : codes) {
            const auto entries = bench::refresh_entries(code, bench::refresh_points);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const std::string key = bench::key_of(entries[i]);
                const bench::point_texts t = bench::texts_of(code, i);
                const auto flag = static_cast<std::uint8_t>(i & 0xff);
                const auto word = static_cast<std::uint32_t>(i);
                error_ = "north_store_put: ";
                if ((rc = north_store_put(key.c_str(), flag, word, t.text0.c_str(),
                                          t.text1.c_str())) != 0)
                    return rc;
                error_ = "mdb_put: ";
                if ((rc = put_plain(txn, key, flag, word, t)) != 0)
                    return rc;
            }
        }
        error_ = "LMDB reader: ";
        if ((rc = mdb_txn_commit(txn)) != 0 ||
            (rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_)) != 0)
            return rc;
        mdb_txn_reset(reader_);
        error_.clear();
        return 0;
    }

    int put_plain(MDB_txn *txn, const std::string &key, std::uint8_t flag, std::uint32_t word,
                  const bench::point_texts &t)
    {
        // Each text with its terminator, counted in its length, as
        // north_store_put() stores it.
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

struct point_set {
    std::vector<mapping_table_entry> entries;
    std::vector<std::string> keys;
    std::vector<std::size_t> order;
};

point_set points_of(const benchmark::State &state)
{
    const int code = static_cast<int>(state.range(0));
    const auto order = static_cast<bench::walk_order>(state.range(1));
    point_set set{bench::refresh_entries(code, bench::refresh_points),
                  {},
                  bench::walk(order, bench::refresh_points)};
    for (const mapping_table_entry &e : set.entries)
        set.keys.push_back(bench::key_of(e));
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
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    int failures = 0;
    for (std::size_t index : set.order)
        failures += step(index);
    bench::count_instructions(bench::run_name(name, state.range(0), state.range(1)), set.order,
                              step);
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
        const int rc = shf_get_key_value(set.keys[i].c_str(), &header, texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc != 0;
    });
}

void BM_refresh_floor(benchmark::State &state)
{
    point_set set = points_of(state);
    walk(state, "BM_refresh_floor", set, [&](std::size_t i) {
        return the_stores().floor_refresh(set.keys[i], set.entries[i]) != 0;
    });
}

void BM_lmdb_get_copy(benchmark::State &state)
{
    const point_set set = points_of(state);
    walk(state, "BM_lmdb_get_copy", set, [&](std::size_t i) {
        store_value_header header = {};
        char *texts[2] = {nullptr, nullptr};
        const int rc = the_stores().plain_get(set.keys[i], &header, texts);
        benchmark::DoNotOptimize(header);
        std::free(texts[0]);
        std::free(texts[1]);
        return rc != 0;
    });
}

// Every code in both walk orders.
void codes_and_orders(benchmark::internal::Benchmark *b)
{
    for (int code : codes)
        for (int order : {bench::key_order, bench::shuffled_order})
            b->Args({code, order});
}

void code_7_both_orders(benchmark::internal::Benchmark *b)
{
    for (int order : {bench::key_order, bench::shuffled_order})
        b->Args({NORTH_TYPE_DINT, order});
}

} // namespace

BENCHMARK(BM_refresh_store)->Apply(codes_and_orders);
BENCHMARK(BM_store_get_free)->Apply(codes_and_orders);
BENCHMARK(BM_refresh_floor)->Apply(code_7_both_orders);
BENCHMARK(BM_lmdb_get_copy)->Apply(code_7_both_orders);
