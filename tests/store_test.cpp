// The host shared store on LMDB, across processes: what a writer publishes
// a forked reader sees, whole records only, a map grown by another process
// is followed, a forked child never uses its parent's environment, dead
// readers are cleared, and failures are reported with nothing handed out.
// Raw LMDB is used only in helper processes that never open the store.

#include <lmdb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared_hash_file.h"
#include "store_fixture.h"

namespace
{

// A record as shf_get_key_value() handed it out.
struct record {
    int rc = -1;
    bool handed_out = false;  // a text pointer was set
    // A byte-for-byte comparison with the fill pattern in get(), so even a header rewritten with
    // zeros counts as changed.
    bool header_kept = false; // the header is as it was before the call
    unsigned flag = 0;
    // The lengths are copied as the header gives them, apart from the sizes of text0 and text1, so
    // that record_is() can hold one against the other.
    std::uint32_t word = 0, length0 = 0, length1 = 0;
    std::string text0, text1;
};

// Makes one call to shf_get_key_value() and turns all its outputs into a value that owns its
// memory. The forked children and the reader threads call it too; it keeps no state between calls.
record get(const char *key)
{
    store_value_header header;
    // Filled with a pattern and not with zeros: a failing call that cleared the header would
    // otherwise look as if it had left it alone.
    std::memset(&header, 0x5A, sizeof header);
    store_value_header before;
    std::memcpy(&before, &header, sizeof header);
    char *texts[2] = {nullptr, nullptr};
    record out;
    out.rc = shf_get_key_value(key, &header, texts);
    out.handed_out = texts[0] != nullptr || texts[1] != nullptr;
    out.header_kept = std::memcmp(&header, &before, sizeof header) == 0;
    // When the call fails and leaves the header untouched, these fields hold the fill pattern, so
    // they mean something only when rc is 0.
    out.flag = header.flag;
    out.word = header.word;
    out.length0 = header.text0_len;
    out.length1 = header.text1_len;
    // Copied as a C string, up to the first NUL. This relies on the call ending the text itself,
    // even where the stored bytes have no terminator.
    if (texts[0] != nullptr)
        out.text0 = texts[0];
    if (texts[1] != nullptr)
        out.text1 = texts[1];
    // The caller owns the texts and releases them with free(). A null pointer is fine here, so a
    // failed call needs no branch of its own.
    std::free(texts[0]);
    std::free(texts[1]);
    return out;
}

// Exact match of a successful read. For "21.5" the length in the header must be 5, for an empty
// text it must be 1; a text cut short by a stray NUL fails on its length even if the visible part
// agrees.
bool record_is(const record &got, unsigned flag, std::uint32_t word, const std::string &text0,
               const std::string &text1)
{
    // The lengths count the terminators.
    return got.rc == 0 && got.flag == flag && got.word == word && got.text0 == text0 &&
           got.text1 == text1 && got.length0 == text0.size() + 1 && got.length1 == text1.size() + 1;
}

// Runs `body(env, text)` on a raw LMDB environment of `dir` in a helper
// process and returns the text it made, or "failed".
template <class Body>
std::string in_raw_lmdb_process(const std::string &dir, unsigned flags, Body body)
{
    // Made before the fork, so that both processes hold the pipe.
    channel out;
    // LMDB must not have the same environment open twice in one process, and the test process
    // usually has the store open. A process of its own keeps the raw environment apart from it.
    child_process helper([&] {
        MDB_env *env = nullptr;
        std::string text;
        // The order matters: `body` runs only on an environment that opened. The mode counts only
        // for files that this open has to make.
        if (mdb_env_create(&env) != 0 || mdb_env_open(env, dir.c_str(), flags, 0664) != 0 ||
            body(env, text) != 0)
            return 1;
        // Status 1 means that LMDB or `body` failed, 2 that the pipe did. The caller sees "failed"
        // for both.
        return out.send_all(text) ? 0 : 2;
    });
    // Without this, receive_all() would wait for ever: the pipe gives end of file only once the
    // last write end is closed, and this process holds one of them.
    out.close_write_end();
    // Read to the end before waiting. A helper with more text than the pipe holds blocks in
    // write() until someone reads, and would never exit if the parent waited first.
    const std::string text = out.receive_all();
    // Text from a helper that failed is dropped, even if some of it arrived.
    return helper.wait() == 0 ? text : "failed";
}

// The pids that hold reader slots, as another process sees them.
std::set<pid_t> reader_pids(const std::string &dir)
{
    // The helper begins no transaction, so it takes no reader slot and does not show up in its own
    // listing.
    const std::string listing =
        in_raw_lmdb_process(dir, MDB_RDONLY, [](MDB_env *env, std::string &text) {
            return mdb_reader_list(
                env,
                [](const char *message, void *ctx) {
                    // LMDB calls this once per line of its table; a negative return would stop the
                    // listing. The pieces are joined here and split into lines again below.
                    static_cast<std::string *>(ctx)->append(message);
                    return 0;
                },
                &text);
        });
    std::set<pid_t> pids;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        int pid = 0;
        // Slot lines start with the pid, after blanks that %d skips. The heading, the line for an
        // empty table and the word "failed" hold no number at the start and fall through. Several
        // slots of one process become one entry in the set.
        if (std::sscanf(line.c_str(), "%d", &pid) == 1)
            pids.insert(pid);
    }
    return pids;
}

using store = store_dir;

// The two processes take turns: the child reads the old values, the parent replaces them, the
// child reads again. Each CHILD_CHECK has its own code, so the exit status tells which step
// failed.
TEST_F(store, forked_reader_sees_what_the_writer_publishes_and_each_read_is_fresh)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(north_store_put("PLC1.temp", 3, 77, "21.5", "21.0"), 0);
    ASSERT_EQ(north_store_put("PLC1.text", 255, 0xFFFFFFFFu, "abc", "hello"), 0);
    ASSERT_EQ(north_store_put("PLC1.empty", 0, 0, "", ""), 0);

    channel to_child, to_parent;
    child_process reader([&] {
        CHILD_CHECK(record_is(get("PLC1.temp"), 3, 77, "21.5", "21.0"), 1);
        // The largest values of flag and word, to show that neither is cut or sign-extended on the
        // way.
        CHILD_CHECK(record_is(get("PLC1.text"), 255, 0xFFFFFFFFu, "abc", "hello"), 2);
        CHILD_CHECK(record_is(get("PLC1.empty"), 0, 0, "", ""), 3);
        const record missing = get("PLC2.temp");
        // A missing key must leave the caller's header and text pointers as they were, not only
        // return an error.
        CHILD_CHECK(missing.rc == MDB_NOTFOUND && !missing.handed_out && missing.header_kept, 4);
        CHILD_CHECK(to_parent.send('r'), 5);
        // The child has already read PLC1.temp in this process. Waiting here until the parent has
        // replaced it makes the next read prove that no old snapshot is kept from one call to the
        // next.
        CHILD_CHECK(to_child.receive() == 'w', 6);
        CHILD_CHECK(record_is(get("PLC1.temp"), 4, 78, "22.25", "22"), 7);
        CHILD_CHECK(record_is(get("PLC2.temp"), 1, 1, "x", "y"), 8);
        return 0;
    });
    ASSERT_TRUE(reader.started());
    to_parent.close_write_end(); // a dead child then reads as end of file
    ASSERT_EQ(to_parent.receive(), 'r');
    ASSERT_EQ(north_store_put("PLC1.temp", 4, 78, "22.25", "22"), 0);
    ASSERT_EQ(north_store_put("PLC2.temp", 1, 1, "x", "y"), 0);
    // Sent only after both puts have returned, so the child's second round of reads cannot come
    // before them.
    ASSERT_TRUE(to_child.send('w'));
    EXPECT_EQ(reader.wait(), 0);
}

// The platform's write calls, as the services' write hook uses them: the
// set replaces header and texts, the delete removes, and a delete of a
// record that is not there counts as done; bad arguments fail.
TEST_F(store, platform_set_replaces_and_delete_removes_an_absent_record_too)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(shf_set_key_value("PLC1.w", 1, 2, "10", "11"), 0);
    EXPECT_TRUE(record_is(get("PLC1.w"), 1, 2, "10", "11"));
    ASSERT_EQ(shf_set_key_value("PLC1.w", 3, 4, "a longer text", ""), 0);
    EXPECT_TRUE(record_is(get("PLC1.w"), 3, 4, "a longer text", ""));
    EXPECT_EQ(shf_del_key_value("PLC1.w"), 0);
    EXPECT_EQ(get("PLC1.w").rc, MDB_NOTFOUND);
    EXPECT_EQ(shf_del_key_value("PLC1.w"), 0);
    EXPECT_NE(shf_set_key_value("", 0, 0, "x", "x"), 0);
    EXPECT_NE(shf_set_key_value("PLC1.w", 0, 0, nullptr, "x"), 0);
    EXPECT_NE(shf_del_key_value(nullptr), 0);
}

// What the writer below publishes in its n-th round: lengths, texts and
// header all derive from n, so any mix of two rounds shows.
struct round_record {
    unsigned flag;
    std::uint32_t word;
    std::string text0, text1;
};

// Depends on n alone, so a reader can rebuild the whole record from the word it got. For n = 27:
// flag 27, text0 is 28 times 'b' (1 + 27 % 40, and 'a' + 1), text1 is "27######" (27 % 7 = 6). The
// two lengths change from each round to the next.
round_record round_of(std::uint32_t n)
{
    return {n & 0xFF, n, std::string(1 + n % 40, static_cast<char>('a' + n % 26)),
            std::to_string(n) + std::string(n % 7, '#')};
}

TEST_F(store, readers_never_see_a_torn_record_while_a_writer_rewrites_it)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    // This seed is not what round_of(0) gives, which would be "a" and "0". A reader that met it
    // would count it as torn, so no reader may start before round 1 is in the store.
    ASSERT_EQ(north_store_put("PLC1.busy", 0, 0, "", ""), 0);
    // Declared before the child process, so on an early return the child is killed first and the
    // pipes close after it.
    channel started, stop;
    child_process writer([&] {
        for (std::uint32_t n = 1;; ++n) {
            const round_record r = round_of(n);
            CHILD_CHECK(north_store_put("PLC1.busy", static_cast<std::uint8_t>(r.flag), r.word,
                                        r.text0.c_str(), r.text1.c_str()) == 0,
                        1);
            // Sent in the first round only; a byte in every round would fill the pipe and block
            // the writer.
            if (n == 1)
                CHILD_CHECK(started.send('s'), 2);
            // Polls without blocking, so the writer keeps rewriting at full speed until the parent
            // sends a byte.
            if (stop.ready())
                return 0;
        }
    });
    started.close_write_end();
    // From here on the store holds a record that round_of() made.
    ASSERT_EQ(started.receive(), 's');

    constexpr int threads = 2, reads = 5000;
    std::atomic<int> torn{0}, failed{0};
    // Each thread inserts into its own set only, and the sets are compared after the joins, so
    // they need no lock.
    std::set<std::uint32_t> seen[threads];
    std::vector<std::thread> readers;
    // On a busy machine 5000 reads can all fall in one time slice of the
    // writer's: each reader goes on until it has seen the writer move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&, t] {
            // At least 5000 reads, then more until two different rounds were seen or the deadline
            // has passed. Failed reads count in i but add nothing to the set, so a reader whose
            // reads all fail stops at the deadline.
            for (int i = 0;
                 i < reads || (seen[t].size() < 2 && std::chrono::steady_clock::now() < deadline);
                 ++i) {
                const record got = get("PLC1.busy");
                // Counted apart from torn records: after a failure the word is no round number and
                // there is nothing to compare.
                if (got.rc != 0) {
                    ++failed;
                    continue;
                }
                // The word picks the round and the other fields must all belong to it. A record
                // with the word of one round and a text of another fails here.
                const round_record want = round_of(got.word);
                if (!record_is(got, want.flag, want.word, want.text0, want.text1))
                    ++torn;
                seen[t].insert(got.word);
            }
        });
    for (auto &reader : readers)
        reader.join();
    // Sent after the joins, so the writer is still at work during the last read of either thread.
    ASSERT_TRUE(stop.send('x'));
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    for (int t = 0; t < threads; ++t)
        EXPECT_GT(seen[t].size(), 1u) << "thread " << t << " saw the writer's progress";
}

TEST_F(store, readers_follow_a_map_that_another_process_grew)
{
    constexpr std::size_t small_map = std::size_t(1) << 20;
    ASSERT_EQ(north_store_open_sized(dir().c_str(), small_map), 0);
    ASSERT_EQ(north_store_put("PLC1.first", 1, 1, "1", "1"), 0);

    // 24 texts of 64 KiB double the map, 24 more double it again.
    const std::string big(64 * 1024, 'b');
    // 24 × 64 KiB is 1.5 MiB, more than the first map of 1 MiB; 48 of them are 3 MiB, more than
    // twice that map. Each phase therefore needs a growth of its own.
    constexpr int half = 24;
    const auto big_key = [](int i) { return "PLC1.big" + std::to_string(i); };
    // The word is the index, so a record found under the wrong key shows, although all the big
    // texts are alike.
    const auto big_is_there = [&](int i) {
        return record_is(get(big_key(i).c_str()), 2, static_cast<std::uint32_t>(i), big, "x");
    };
    channel to_child, to_parent;
    child_process reader([&] {
        // First growth: two threads whose read transactions date from
        // before it meet the grown map at once.
        std::mutex lock;
        std::condition_variable changed;
        int ready = 0;
        bool go = false;
        // The threads count their failures here because CHILD_CHECK works by returning from the
        // function around it, which in a thread would not reach the child's exit status.
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                // This read gives the thread a transaction on the small map, before the parent
                // adds the big records.
                bad += !record_is(get("PLC1.first"), 1, 1, "1", "1");
                {
                    // The lock is held only for the rendezvous. It is released before the reads
                    // below, so that both threads can meet the grown map at the same time.
                    std::unique_lock<std::mutex> hold(lock);
                    ++ready;
                    changed.notify_all();
                    changed.wait(hold, [&] { return go; });
                }
                for (int i = 0; i < half; ++i)
                    bad += !big_is_there(i);
            });
        {
            std::unique_lock<std::mutex> hold(lock);
            // Both threads must have read before the parent hears 'r'; otherwise the map could
            // grow before their first read and the case would not be tested.
            changed.wait(hold, [&] { return ready == 2; });
        }
        CHILD_CHECK(to_parent.send('r'), 1);
        CHILD_CHECK(to_child.receive() == 'g', 2);
        {
            // Set under the lock, so a thread that has just found go false cannot miss the
            // notification that follows.
            std::lock_guard<std::mutex> hold(lock);
            go = true;
        }
        changed.notify_all();
        for (auto &thread : threads)
            thread.join();
        // Looked at after the joins, when both counts are complete.
        CHILD_CHECK(bad.load() == 0, 3);

        // Second growth: this thread's first read begins its transaction
        // on the map opened before both.
        CHILD_CHECK(to_parent.send('r'), 4);
        CHILD_CHECK(to_child.receive() == 'g', 5);
        // The parent writes this key last in the second phase, so finding it shows that the reader
        // sees the store after both growths.
        CHILD_CHECK(record_is(get("PLC1.last"), 3, 3, "end", "end"), 6);
        // All 48 records, those of the first growth included, must be readable through the new
        // map.
        for (int i = 0; i < 2 * half; ++i)
            CHILD_CHECK(big_is_there(i), 7);
        return 0;
    });
    to_parent.close_write_end();
    // Phase 0 writes records 0 to 23, phase 1 writes 24 to 47. Each waits for the child's 'r', so
    // no growth starts before the child is ready for it.
    for (int phase = 0; phase < 2; ++phase) {
        ASSERT_EQ(to_parent.receive(), 'r') << "phase " << phase;
        for (int i = phase * half; i < (phase + 1) * half; ++i)
            ASSERT_EQ(north_store_put(big_key(i).c_str(), 2, static_cast<std::uint32_t>(i),
                                      big.c_str(), "x"),
                      0)
                << big_key(i);
        if (phase == 1) {
            ASSERT_EQ(north_store_put("PLC1.last", 3, 3, "end", "end"), 0);
        }
        ASSERT_TRUE(to_child.send('g'));
    }
    EXPECT_EQ(reader.wait(), 0);
    // The process that grew the map reads back the last big record, number 47.
    EXPECT_TRUE(big_is_there(2 * half - 1));
}

TEST_F(store, a_forked_child_reads_through_its_own_environment_and_dead_readers_are_cleared)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(north_store_put("PLC1.temp", 1, 2, "3", "4"), 0);
    ASSERT_TRUE(record_is(get("PLC1.temp"), 1, 2, "3", "4")); // the parent holds a slot

    // Nothing is ever sent on `hold`, and its write end stays open in this process, so both
    // children block in receive() with their reader slots still taken.
    channel to_parent, hold;
    child_process child([&] {
        CHILD_CHECK(record_is(get("PLC1.temp"), 1, 2, "3", "4"), 1);
        CHILD_CHECK(to_parent.send('r'), 2);
        hold.receive(); // until killed
        return 0;
    });
    to_parent.close_write_end();
    // The child reports after its read, so its slot is in the table before it is listed.
    ASSERT_EQ(to_parent.receive(), 'r');

    // Had the child used the environment it inherited, it would have read
    // through the parent's slot and hold none of its own.
    std::set<pid_t> pids = reader_pids(dir());
    EXPECT_EQ(pids.count(getpid()), 1u) << "the parent's slot is intact";
    EXPECT_EQ(pids.count(child.pid()), 1u) << "the child has a slot of its own";

    // A reader that dies without closing leaves its slot behind until some
    // process clears stale slots; opening the store does. (The holder keeps
    // the store open meanwhile: LMDB resets the whole reader table when
    // the opening process is the only one.)
    channel holder_ready;
    child_process holder([&] {
        CHILD_CHECK(record_is(get("PLC1.temp"), 1, 2, "3", "4"), 1);
        CHILD_CHECK(holder_ready.send('r'), 2);
        hold.receive(); // until killed
        return 0;
    });
    holder_ready.close_write_end();
    ASSERT_EQ(holder_ready.receive(), 'r');
    const pid_t dead = child.pid();
    // SIGKILL lets the child run no cleanup, so it cannot give its slot back.
    EXPECT_EQ(child.kill_and_wait(), 128 + SIGKILL);
    // The raw helper opens the environment without asking LMDB to check for dead readers, so
    // looking at the table does not change it.
    EXPECT_EQ(reader_pids(dir()).count(dead), 1u) << "the dead reader's slot is still there";
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    // This read makes sure that the parent holds a slot after the reopening, which the last check
    // below expects.
    ASSERT_TRUE(record_is(get("PLC1.temp"), 1, 2, "3", "4"));
    pids = reader_pids(dir());
    EXPECT_EQ(pids.count(dead), 0u);
    EXPECT_EQ(pids.count(holder.pid()), 1u);
    EXPECT_EQ(pids.count(getpid()), 1u);
}

TEST_F(store, records_are_read_within_their_size_and_malformed_ones_hand_out_nothing)
{
    // Records that no writer of ours makes, put there with raw LMDB.
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    // A well-formed neighbour, read again after the raw writes to show that they did not disturb
    // it.
    ASSERT_EQ(north_store_put("PLC1.good", 1, 1, "a", "b"), 0);
    const std::string written = in_raw_lmdb_process(dir(), 0, [](MDB_env *env, std::string &text) {
        // Gives the raw bytes of a header with chosen lengths; the text bytes are appended by hand
        // and need not agree with them.
        const auto header = [](std::uint32_t length0, std::uint32_t length1) {
            const store_value_header h{9, 9, length0, length1};
            std::string bytes(sizeof h, '\0');
            std::memcpy(bytes.data(), &h, sizeof h);
            return bytes;
        };
        // The lengths are set against the bytes that follow: 20 announced with 5 there, 2 with 5,
        // and 0xFFFFFFFF + 2 with 2, a sum that wraps to 1 in 32 bits and would then seem to fit.
        // The first record is shorter than a header. The last, 3 + 2 with 5 there, is consistent
        // and only lacks terminators.
        const std::pair<std::string, std::string> records[] = {
            {"bad.short", "12345"},
            {"bad.lengths_past_the_end", header(10, 10) + "abcde"},
            {"bad.bytes_past_the_lengths", header(1, 1) + "abcde"},
            {"bad.huge_lengths", header(0xFFFFFFFFu, 2) + "ab"},
            {"raw.unterminated", header(3, 2) + "abcde"},
        };
        MDB_txn *txn = nullptr;
        MDB_dbi dbi = 0;
        // A null name means the unnamed main database, the one in which the store looks for its
        // records.
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
            return 1;
        for (const auto &r : records) {
            // The key is stored without a terminator. The cast is there because MDB_val has no
            // const pointer; mdb_put() copies from it.
            MDB_val key{r.first.size(), const_cast<char *>(r.first.data())};
            MDB_val value{r.second.size(), const_cast<char *>(r.second.data())};
            if (mdb_put(txn, dbi, &key, &value, 0) != 0)
                return 1;
        }
        text = "written";
        // The result of the commit is the result of `body`, so "written" reaches the parent only
        // if the records are really in the store.
        return mdb_txn_commit(txn);
    });
    ASSERT_EQ(written, "written");
    ASSERT_TRUE(record_is(get("PLC1.good"), 1, 1, "a", "b"));
    // record_is() cannot be used here: it expects lengths that count a terminator, while these are
    // the bare 3 and 2. The reader must split the five bytes by length and end each text itself.
    const record unterminated = get("raw.unterminated");
    EXPECT_EQ(unterminated.rc, 0);
    EXPECT_EQ(unterminated.text0, "abc");
    EXPECT_EQ(unterminated.text1, "de");
    EXPECT_EQ(unterminated.length0, 3u);
    EXPECT_EQ(unterminated.length1, 2u);

    // The last two keys are not malformed records, but a missing key and an empty one have to keep
    // the same promise: an error code, no text, an untouched header.
    const struct {
        const char *key;
        int rc;
    } malformed[] = {
        {"bad.short", EBADMSG},
        {"bad.lengths_past_the_end", EBADMSG},
        {"bad.bytes_past_the_lengths", EBADMSG},
        {"bad.huge_lengths", EBADMSG},
        {"PLC1.absent", MDB_NOTFOUND},
        {"", MDB_BAD_VALSIZE},
    };
    for (const auto &c : malformed) {
        const record got = get(c.key);
        EXPECT_EQ(got.rc, c.rc) << c.key << ": " << north_store_strerror(got.rc);
        EXPECT_FALSE(got.handed_out) << c.key;
        EXPECT_TRUE(got.header_kept) << c.key;
    }
    EXPECT_STREQ(north_store_strerror(EBADMSG),
                 "malformed record: its size does not match its header");

    store_value_header header;
    char *texts[2] = {nullptr, nullptr};
    EXPECT_EQ(shf_get_key_value(nullptr, &header, texts), EINVAL);
    // The key exists, so EINVAL here can come only from the null argument.
    EXPECT_EQ(shf_get_key_value("PLC1.good", nullptr, texts), EINVAL);
    EXPECT_EQ(shf_get_key_value("PLC1.good", &header, nullptr), EINVAL);
}

TEST_F(store, a_missing_or_unreadable_store_is_reported_at_every_read)
{
    const std::string empty_dir = root() + "/empty";
    const std::string not_lmdb = root() + "/not-lmdb";
    std::filesystem::create_directory(empty_dir);
    std::filesystem::create_directory(not_lmdb);
    // Long enough for LMDB to read its first page from, but without its magic number, so the
    // failure is MDB_INVALID and not a short file.
    std::ofstream(not_lmdb + "/data.mdb") << std::string(8192, 'x');
    const struct {
        const char *name;
        std::string dir;
        int rc;
    } cases[] = {
        {"no such directory", root() + "/absent", ENOENT},
        {"directory without a store", empty_dir, ENOENT},
        {"not an LMDB file", not_lmdb, MDB_INVALID},
    };
    for (const auto &c : cases) {
        // Drops whatever the previous round left open, so the next read has to look up the
        // location again.
        north_store_close();
        setenv(NORTH_HOST_STORE_ENV, c.dir.c_str(), 1);
        // The second attempt shows that a failed open leaves nothing behind that would change the
        // answer of the next read.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const record got = get("PLC1.temp");
            EXPECT_EQ(got.rc, c.rc) << c.name << ", attempt " << attempt;
            EXPECT_FALSE(got.handed_out) << c.name;
            EXPECT_TRUE(got.header_kept) << c.name;
        }
        // The same location passed as an argument must give the same code as the one taken from
        // the environment.
        EXPECT_EQ(north_store_open_existing(c.dir.c_str()), c.rc) << c.name;
        EXPECT_FALSE(std::filesystem::exists(root() + "/absent"))
            << c.name << ": reads make nothing";
        EXPECT_TRUE(std::filesystem::is_empty(empty_dir)) << c.name << ": no lock.mdb made";
    }
    EXPECT_STREQ(north_store_strerror(ENOENT),
                 "no store at this location (directory or data file missing)");
}

// Collects the listed keys in the order in which they come. The lambda captures nothing, so that
// it converts to a plain function pointer; the vector travels through ctx.
std::vector<std::string> keys(const char *prefix)
{
    std::vector<std::string> out;
    const int rc = north_store_list(
        prefix,
        [](void *ctx, const char *key, std::size_t len) {
            // Built from pointer and length, so a NUL byte inside a key is kept.
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(key, len);
            return 0;
        },
        &out);
    // An error becomes an entry of its own, so it also fails a comparison with an empty list.
    if (rc != 0)
        out.push_back("error " + std::to_string(rc));
    return out;
}

TEST_F(store, points_are_listed_in_key_order_by_prefix_and_deleted)
{
    // Opened at the configured location, which it makes.
    ASSERT_EQ(north_store_open(nullptr), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
    // Put in neither sorted nor reverse order, so the order of the listing cannot come from the
    // order of insertion.
    for (const char *key : {"PLC2.a", "PLC1.b", "PLC10.x", "PLC1.a"})
        ASSERT_EQ(north_store_put(key, 0, 0, key, ""), 0) << key;

    using list = std::vector<std::string>;
    // Keys sort by bytes: PLC1.b comes before PLC10.x because '.' is less than '0'. A null prefix
    // and an empty one both list everything.
    EXPECT_EQ(keys(nullptr), (list{"PLC1.a", "PLC1.b", "PLC10.x", "PLC2.a"}));
    EXPECT_EQ(keys(""), (list{"PLC1.a", "PLC1.b", "PLC10.x", "PLC2.a"}));
    // The dot belongs to the prefix; "PLC1" alone would also match PLC10.x.
    EXPECT_EQ(keys("PLC1."), (list{"PLC1.a", "PLC1.b"}));
    EXPECT_EQ(keys("PLC3"), list{});

    int calls = 0;
    // Stopping early is no error: the callback returns 1 and the list call still returns 0.
    EXPECT_EQ(north_store_list(
                  nullptr,
                  [](void *ctx, const char *, std::size_t) {
                      ++*static_cast<int *>(ctx);
                      return 1;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 1) << "a non-zero return stops the walk";

    EXPECT_EQ(north_store_delete("PLC1.a"), 0);
    // Deleting again reports that the key is gone instead of passing as success.
    EXPECT_EQ(north_store_delete("PLC1.a"), MDB_NOTFOUND);
    EXPECT_EQ(get("PLC1.a").rc, MDB_NOTFOUND);
    EXPECT_EQ(keys("PLC1."), list{"PLC1.b"});

    // The keys are collected before the walk, so it may delete them.
    EXPECT_EQ(north_store_list(
                  nullptr,
                  [](void *, const char *key, std::size_t) { return north_store_delete(key); },
                  nullptr),
              0);
    EXPECT_EQ(keys(nullptr), list{});
    EXPECT_EQ(north_store_list(nullptr, nullptr, nullptr), EINVAL);
}

// Another writer may make a key with a NUL byte in it: it is listed with
// its whole length, and removed by that length, apart from the key that
// ends at the NUL.
TEST_F(store, a_key_with_a_nul_byte_is_listed_whole_and_removed_by_its_length)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(north_store_put("A.b", 0, 0, "short", "short"), 0);
    // The length is given because the constructor without it would stop at the NUL and make "A.b",
    // the other key of this test.
    const std::string with_nul("A.b\0c", 5);
    const std::string written = in_raw_lmdb_process(dir(), 0, [&](MDB_env *env, std::string &text) {
        // Lengths 2 and 2 match the four bytes "x", NUL, "y", NUL appended below, so the record is
        // well formed and only its key is unusual.
        const store_value_header h{0, 0, 2, 2};
        std::string bytes(sizeof h, '\0');
        std::memcpy(bytes.data(), &h, sizeof h);
        bytes += std::string("x\0y\0", 4);
        MDB_txn *txn = nullptr;
        MDB_dbi dbi = 0;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
            return 1;
        MDB_val key{with_nul.size(), const_cast<char *>(with_nul.data())};
        MDB_val value{bytes.size(), bytes.data()};
        if (mdb_put(txn, dbi, &key, &value, 0) != 0)
            return 1;
        text = "written";
        return mdb_txn_commit(txn);
    });
    ASSERT_EQ(written, "written");

    using list = std::vector<std::string>;
    // The shorter key is a prefix of the longer one and therefore sorts first.
    EXPECT_EQ(keys("A."), (list{"A.b", with_nul}));
    // Only the length tells the two keys apart. A delete that took this pointer as a C string
    // would remove "A.b" and leave the longer key.
    EXPECT_EQ(north_store_delete_key(with_nul.data(), with_nul.size()), 0);
    EXPECT_EQ(keys("A."), list{"A.b"});
    EXPECT_TRUE(record_is(get("A.b"), 0, 0, "short", "short"));
    EXPECT_EQ(north_store_delete_key(with_nul.data(), with_nul.size()), MDB_NOTFOUND);
    // An empty key is refused by its size, a null pointer as an invalid argument even when a
    // length comes with it.
    EXPECT_EQ(north_store_delete_key("A.b", 0), MDB_BAD_VALSIZE);
    EXPECT_EQ(north_store_delete_key(nullptr, 3), EINVAL);
    EXPECT_EQ(north_store_delete_key("A.b", 3), 0);
    EXPECT_EQ(keys("A."), list{});
}

TEST_F(store, writes_refuse_what_no_record_can_hold)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    // LMDB's default limit for a key is 511 bytes, so these lie on either side of it.
    const std::string longest(511, 'k'), too_long(512, 'k');
    EXPECT_EQ(north_store_put(nullptr, 0, 0, "a", "b"), EINVAL);
    EXPECT_EQ(north_store_put("k", 0, 0, nullptr, "b"), EINVAL);
    EXPECT_EQ(north_store_put("k", 0, 0, "a", nullptr), EINVAL);
    EXPECT_EQ(north_store_put("", 0, 0, "a", "b"), MDB_BAD_VALSIZE);
    EXPECT_EQ(north_store_put(too_long.c_str(), 0, 0, "a", "b"), MDB_BAD_VALSIZE);
    EXPECT_EQ(north_store_delete(too_long.c_str()), MDB_BAD_VALSIZE);
    EXPECT_EQ(north_store_delete(nullptr), EINVAL);
    EXPECT_EQ(north_store_put(longest.c_str(), 0, 0, "a", "b"), 0);
    EXPECT_TRUE(record_is(get(longest.c_str()), 0, 0, "a", "b"));
}

// A batch is one commit: a record that cannot be stored leaves the store
// as it was, and a batch larger than the map grows it and is put again.
TEST_F(store, a_batch_is_published_whole_or_not_at_all)
{
    ASSERT_EQ(north_store_open_sized(dir().c_str(), std::size_t(1) << 20), 0);
    const std::string too_long(512, 'k');
    const struct {
        const char *name;
        std::vector<north_store_record> records;
        int rc;
        std::size_t failed;
    } refused[] = {
        {"a key too long",
         {{"A.a", 1, 1, "1", "1"}, {"A.b", 1, 1, "2", "2"}, {too_long.c_str(), 0, 0, "3", "3"}},
         MDB_BAD_VALSIZE,
         2},
        {"an empty key", {{"A.a", 1, 1, "1", "1"}, {"", 0, 0, "2", "2"}}, MDB_BAD_VALSIZE, 1},
        {"a NULL text", {{"A.a", 1, 1, "1", "1"}, {"A.b", 0, 0, "2", nullptr}}, EINVAL, 1},
    };
    for (const auto &c : refused) {
        std::size_t failed = 99;
        EXPECT_EQ(north_store_put_many(c.records.data(), c.records.size(), &failed), c.rc)
            << c.name;
        EXPECT_EQ(failed, c.failed) << c.name;
        EXPECT_EQ(get("A.a").rc, MDB_NOTFOUND) << c.name << ": nothing published";
    }
    EXPECT_EQ(north_store_put_many(nullptr, 0, nullptr), 0);

    // 48 texts of 64 KiB: three times the map.
    const std::string big(64 * 1024, 'b');
    std::vector<std::string> keys;
    for (int i = 0; i < 48; ++i)
        keys.push_back("A.big" + std::to_string(i));
    std::vector<north_store_record> batch;
    for (int i = 0; i < 48; ++i)
        batch.push_back({keys[i].c_str(), 2, static_cast<std::uint32_t>(i), big.c_str(), "x"});
    batch.push_back({"A.big0", 3, 3, "later", "wins"});
    ASSERT_EQ(north_store_put_many(batch.data(), batch.size(), nullptr), 0);
    for (int i = 1; i < 48; ++i)
        ASSERT_TRUE(record_is(get(keys[i].c_str()), 2, static_cast<std::uint32_t>(i), big, "x"))
            << keys[i];
    EXPECT_TRUE(record_is(get("A.big0"), 3, 3, "later", "wins"));
}

// A store made now gets the mode given, else NORTH_STORE_MODE, else 0660,
// less the umask, and a directory with search bits where the files have
// read bits; an existing store keeps its own.
TEST_F(store, new_stores_get_the_given_or_configured_mode_and_old_ones_keep_theirs)
{
    // Keeps the permission bits and drops the file type. A path that cannot be examined gives 0,
    // which no case expects.
    const auto mode_of = [](const std::string &path) {
        struct stat info {
        };
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    // A given mode of 0 leaves the choice to the environment or the default. Text that is not
    // octal, or a value above 0777, is passed over in favour of 0660. The last case depends on the
    // one before it: the mode given there still holds in this process and beats the environment.
    const struct {
        const char *name;
        const char *env; // NORTH_STORE_MODE; nullptr: unset
        int call;        // 0: north_store_open, else north_store_open_mode with `given`
        unsigned given;
        mode_t umask;
        // The directory gets a search bit for each read bit: 0604 becomes 0705, 0660 becomes 0770.
        // The umask is taken off both: with 027 they are 0640 and 0750.
        unsigned files, dir;
    } cases[] = {
        {"default", nullptr, 1, 0, 0, 0660, 0770},
        {"default less umask 027", nullptr, 1, 0, 027, 0640, 0750},
        {"environment", "0604", 1, 0, 0, 0604, 0705},
        {"environment not octal", "0x1ff", 1, 0, 0, 0660, 0770},
        {"environment out of range", "1777", 1, 0, 0, 0660, 0770},
        {"given over the environment", "0604", 1, 0640, 0, 0640, 0750},
        {"given stays for later opens", "0604", 0, 0, 0, 0640, 0750},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new directory for each case, since a store that exists would keep its mode.
        const std::string where = root() + "/made" + std::to_string(n++);
        if (c.env != nullptr)
            setenv(NORTH_HOST_STORE_MODE_ENV, c.env, 1);
        else
            unsetenv(NORTH_HOST_STORE_MODE_ENV);
        // The umask belongs to the whole process. It is put back right after the open, before an
        // ASSERT can leave the test.
        const mode_t old_umask = umask(c.umask);
        const int rc = c.call == 0 ? north_store_open(where.c_str())
                                   : north_store_open_mode(where.c_str(), c.given);
        umask(old_umask);
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(mode_of(where + "/data.mdb"), c.files) << c.name;
        EXPECT_EQ(mode_of(where + "/lock.mdb"), c.files) << c.name;
        EXPECT_EQ(mode_of(where), c.dir) << c.name;
    }

    // Made 0600, then opened by a writer that asks for 0666.
    const std::string old_store = root() + "/old";
    // With no umask, a result of 0600 can only mean that the store kept its mode, not that the
    // mask took bits away.
    const mode_t old_umask = umask(0);
    ASSERT_EQ(north_store_open_mode(old_store.c_str(), 0600), 0);
    // Closed first, so that the next call opens the files on disk anew.
    north_store_close();
    ASSERT_EQ(north_store_open_mode(old_store.c_str(), 0666), 0);
    ASSERT_EQ(north_store_put("P.a", 0, 0, "1", "1"), 0);
    umask(old_umask);
    for (const char *name : {"/data.mdb", "/lock.mdb"})
        EXPECT_EQ(mode_of(old_store + name), 0600u) << name;
    EXPECT_EQ(mode_of(old_store), 0700u);
    // TearDown() unsets only the location, so the mode has to be removed here or later tests in
    // this process would see it.
    unsetenv(NORTH_HOST_STORE_MODE_ENV);
}

TEST_F(store, a_process_that_only_read_may_start_writing)
{
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(north_store_put("PLC1.temp", 1, 1, "1", "1"), 0);
    // Without this the next read would go through the environment that was opened for writing, and
    // the change from reading to writing would not happen.
    north_store_close();

    // The first read opens the configured location read-only; the first
    // write reopens it for writing.
    EXPECT_TRUE(record_is(get("PLC1.temp"), 1, 1, "1", "1"));
    EXPECT_EQ(north_store_put("PLC1.temp", 2, 2, "2", "2"), 0);
    // Reads must go on after the reopening and see the record just written.
    EXPECT_TRUE(record_is(get("PLC1.temp"), 2, 2, "2", "2"));
}

} // namespace
