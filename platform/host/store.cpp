// Host stand-in of the gateway's shared store on LMDB: shf_get_key_value()
// for the services and the writer API of host_store.h for the acquisition
// side and the tools. The record layout is in host_store.h.
//
// Each thread keeps one read-only transaction that it renews for a read
// and resets right after: a read takes no lock, allocates nothing but the
// caller's two texts, and no snapshot outlives the call, so a reader never
// holds back the reuse of pages. The environment is opened with MDB_NOTLS,
// which ties each reader slot to that transaction instead of to the
// thread; the slot is given back when the thread ends or the store closes.
//
// What must not run while any thread of the process is inside a
// transaction (moving the map after it grew, closing or reopening the
// environment) runs as an exclusive section: it raises `exclusive`, waits
// until no thread is pinned, and the threads that arrive meanwhile wait on
// the lock. Pinning is one store and one load, both sequentially
// consistent, so either the pinning thread sees the flag or the exclusive
// section sees the pin.

#include "host/host_store.h"
#include "shared_hash_file.h"

#include <lmdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t header_size = sizeof(store_value_header);

// Reader slots in the lock file, one per reading thread of every process.
// Only the process that creates the lock file sets the number.
constexpr unsigned max_readers = 1022;

// The map doubles when full, up to a limit that leaves a 32-bit process
// address space for everything else.
constexpr std::size_t max_map_size =
    sizeof(void *) >= 8 ? std::size_t(64) << 30 : std::size_t(1) << 30;

// A reader process killed inside a transaction keeps its slot, and the
// snapshot it held keeps the file from reusing pages, until some process
// clears stale slots: every open does, and then a reader or writer at most
// this often.
constexpr long reader_check_seconds = 10;

// Readers look at the clock only every so many reads.
constexpr unsigned reads_per_clock_look = 4096;

struct thread_slot {
    MDB_txn *reader;       // reset read transaction, renewed for each read
    std::atomic<int> busy; // non-zero while inside a transaction
    unsigned reads;
    bool listed; // in store.slots, so exclusive sections see it
    thread_slot *prev;
    thread_slot *next;
};

struct store_state {
    std::mutex lock; // opening, closing, exclusive sections, the slot list
    MDB_env *env;
    MDB_dbi dbi;
    bool writable;
    // Where the open environment lives, kept so that a forked child can
    // open the same store in the same mode.
    char dir[PATH_MAX];
    std::size_t map_size;
    unsigned mode; // of the files of a store made now; 0 for the configured one
    std::atomic<bool> exclusive;
    std::atomic<long> last_reader_check;
    thread_slot *slots;
    // What a forked child inherited and must not touch, kept reachable.
    MDB_env *inherited_env;
    MDB_txn *inherited_reader;
};

store_state store{};
// Initial-exec: every read reaches its slot with one load from the thread
// pointer instead of a __tls_get_addr call. The store is linked by the
// services themselves (or loaded with the library), so its slot is in the
// static TLS block; a late dlopen() still finds room for these few bytes
// in glibc's surplus static TLS.
__attribute__((tls_model("initial-exec"))) thread_local thread_slot this_thread{};

pthread_key_t slot_key; // ends a thread's slot when the thread ends
pthread_once_t slot_key_once = PTHREAD_ONCE_INIT;
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

long coarse_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<long>(now.tv_sec);
}

// ---------------------------------------------------------------------------
// thread slots

void end_slot_locked(thread_slot &slot)
{
    if (slot.reader != nullptr) {
        mdb_txn_abort(slot.reader);
        slot.reader = nullptr;
    }
    if (!slot.listed)
        return;
    if (slot.prev != nullptr)
        slot.prev->next = slot.next;
    else
        store.slots = slot.next;
    if (slot.next != nullptr)
        slot.next->prev = slot.prev;
    slot.prev = slot.next = nullptr;
    slot.listed = false;
}

void on_thread_exit(void *slot)
{
    std::lock_guard<std::mutex> hold(store.lock);
    end_slot_locked(*static_cast<thread_slot *>(slot));
}

void make_slot_key()
{
    pthread_key_create(&slot_key, on_thread_exit);
}

void list_slot_locked(thread_slot &slot)
{
    if (slot.listed)
        return;
    pthread_once(&slot_key_once, make_slot_key);
    pthread_setspecific(slot_key, &slot);
    slot.prev = nullptr;
    slot.next = store.slots;
    if (store.slots != nullptr)
        store.slots->prev = &slot;
    store.slots = &slot;
    slot.listed = true;
}

// False while an exclusive section runs: the caller waits for its end with
// wait_exclusive() and tries again.
bool pin(thread_slot &slot)
{
    slot.busy.store(1, std::memory_order_seq_cst);
    if (!store.exclusive.load(std::memory_order_seq_cst))
        return true;
    slot.busy.store(0, std::memory_order_release);
    return false;
}

void unpin(thread_slot &slot)
{
    slot.busy.store(0, std::memory_order_release);
}

void wait_exclusive()
{
    std::lock_guard<std::mutex> hold(store.lock);
}

// Runs `op` with no thread inside a transaction. The caller holds the lock
// and is not pinned itself.
template <class Op> int exclusive_locked(Op op)
{
    store.exclusive.store(true, std::memory_order_seq_cst);
    for (thread_slot *slot = store.slots; slot != nullptr; slot = slot->next)
        while (slot->busy.load(std::memory_order_seq_cst) != 0)
            sched_yield();
    const int rc = op();
    store.exclusive.store(false, std::memory_order_release);
    return rc;
}

// ---------------------------------------------------------------------------
// the environment

void check_readers()
{
    int dead = 0;
    mdb_reader_check(store.env, &dead);
}

// Called by pinned threads.
void check_readers_if_due()
{
    const long now = coarse_seconds();
    long last = store.last_reader_check.load(std::memory_order_relaxed);
    if (now - last < reader_check_seconds)
        return;
    if (store.last_reader_check.compare_exchange_strong(last, now, std::memory_order_relaxed))
        check_readers();
}

void close_locked()
{
    for (thread_slot *slot = store.slots; slot != nullptr;) {
        thread_slot *next = slot->next;
        end_slot_locked(*slot);
        slot = next;
    }
    if (store.env != nullptr)
        mdb_env_close(store.env);
    store.env = nullptr;
    store.dbi = 0;
    store.writable = false;
}

void before_fork()
{
    store.lock.lock();
}
void after_fork_in_parent()
{
    store.lock.unlock();
}

// LMDB forbids using an environment in a forked child, and closing it there
// would free reader slots that the parent's transactions still own. The
// inherited handles are abandoned as they are; the next call opens the
// store afresh at the directory and in the mode of the parent.
void after_fork_in_child()
{
    store.inherited_env = store.env;
    store.inherited_reader = this_thread.reader;
    store.env = nullptr;
    store.slots = nullptr;
    this_thread.reader = nullptr;
    this_thread.listed = false;
    this_thread.busy.store(0, std::memory_order_relaxed);
    this_thread.prev = this_thread.next = nullptr;
    store.exclusive.store(false, std::memory_order_relaxed);
    store.lock.unlock();
}

void watch_forks()
{
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

const char *configured_dir()
{
    const char *dir = std::getenv(NORTH_HOST_STORE_ENV);
    return (dir != nullptr && *dir != '\0') ? dir : NORTH_HOST_STORE_DEFAULT_DIR;
}

int open_main_db(MDB_env *env, MDB_dbi *dbi)
{
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0)
        return rc;
    rc = mdb_dbi_open(txn, nullptr, 0, dbi);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn); // keeps the handle for later transactions
}

// A store made now takes the writer's map size. An existing one keeps the
// size in its file unless that is smaller: shrinking this process's map
// would only make it hit the end sooner than the others.
bool data_file_exists(const char *dir)
{
    std::string path(dir);
    path += "/data.mdb";
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The mode of a store made now: the one given to north_store_open_mode(),
// else the environment's (octal), else group read-write. Every user of a
// store writes lock.mdb, readers too, so read bits alone are of no use.
unsigned new_store_mode(unsigned given)
{
    if (given != 0)
        return given & 0777;
    const char *text = std::getenv(NORTH_HOST_STORE_MODE_ENV);
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const unsigned long mode = std::strtoul(text, &end, 8);
        if (*end == '\0' && mode != 0 && mode <= 0777)
            return static_cast<unsigned>(mode);
    }
    return NORTH_HOST_STORE_DEFAULT_MODE;
}

int raise_map_size(MDB_env *env, std::size_t wanted)
{
    MDB_envinfo info{};
    int rc = mdb_env_info(env, &info);
    if (rc == 0 && info.me_mapsize < wanted)
        rc = mdb_env_set_mapsize(env, wanted);
    return rc;
}

// Opens `dir` (already resolved) in place of whatever is open. Runs inside
// an exclusive section, or where no other thread can be pinned.
int open_locked(const char *dir, bool writable, std::size_t map_size)
{
    pthread_once(&fork_once, watch_forks);
    if (std::strlen(dir) >= sizeof store.dir)
        return ENAMETOOLONG;
    char where[sizeof store.dir];
    std::strcpy(where, dir); // `dir` may be store.dir itself
    close_locked();
    store.dir[0] = '\0';

    // A reader never makes a store, nor anything in the directory: it
    // fails before LMDB opens a file there.
    if (!writable && !data_file_exists(where))
        return ENOENT;
    // The directory gets search bits wherever the files get read bits.
    const unsigned mode = new_store_mode(store.mode);
    if (writable && mkdir(where, mode | (mode & 0444) >> 2) != 0 && errno != EEXIST)
        return errno;

    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0)
        return rc;
    const bool made_now = writable && !data_file_exists(where);
    rc = mdb_env_set_maxreaders(env, max_readers);
    if (rc == 0 && made_now)
        rc = mdb_env_set_mapsize(env, map_size);
    if (rc == 0)
        rc = mdb_env_open(env, where, MDB_NOTLS | (writable ? MDB_NOSYNC : MDB_RDONLY), mode);
    int dead = 0;
    if (rc == 0)
        rc = mdb_reader_check(env, &dead);
    if (rc == 0 && writable && !made_now)
        rc = raise_map_size(env, map_size);
    MDB_dbi dbi = 0;
    if (rc == 0)
        rc = open_main_db(env, &dbi);
    if (rc != 0) {
        mdb_env_close(env);
        return rc;
    }
    store.env = env;
    store.dbi = dbi;
    store.writable = writable;
    store.map_size = map_size;
    std::strcpy(store.dir, where);
    store.last_reader_check.store(coarse_seconds(), std::memory_order_relaxed);
    return 0;
}

// Makes sure an environment is open, for writing when asked: the first
// call of a process opens the configured location, a forked child the
// parent's directory, and a write in a process that only read so far
// reopens the same directory for writing.
int ensure_open_locked(bool for_writing)
{
    if (store.env != nullptr && (store.writable || !for_writing))
        return 0;
    const bool writable = for_writing || (store.env == nullptr && store.writable);
    const char *dir = store.dir[0] != '\0' ? store.dir : configured_dir();
    const std::size_t map_size = store.map_size != 0 ? store.map_size : NORTH_HOST_STORE_MAP_SIZE;
    return exclusive_locked([&] { return open_locked(dir, writable, map_size); });
}

// Adopts a map that another process grew beyond ours.
int adopt_map_size()
{
    std::lock_guard<std::mutex> hold(store.lock);
    if (store.env == nullptr)
        return 0; // closed meanwhile; the next attempt reopens
    return exclusive_locked([] { return mdb_env_set_mapsize(store.env, 0); });
}

// Doubles a full map, unless another thread already grew it past `seen`.
int grow_map(std::size_t seen)
{
    std::lock_guard<std::mutex> hold(store.lock);
    if (store.env == nullptr)
        return 0;
    MDB_envinfo info{};
    mdb_env_info(store.env, &info);
    if (info.me_mapsize > seen)
        return 0;
    if (seen >= max_map_size)
        return MDB_MAP_FULL;
    const std::size_t wanted = seen > max_map_size / 2 ? max_map_size : seen * 2;
    return exclusive_locked([&] { return mdb_env_set_mapsize(store.env, wanted); });
}

std::size_t map_size_now()
{
    MDB_envinfo info{};
    mdb_env_info(store.env, &info);
    return info.me_mapsize;
}

// ---------------------------------------------------------------------------
// reading

// Gives the calling thread its read transaction, opening the store if
// needed. A full reader table is retried once after clearing stale slots.
int prepare_reader(thread_slot &slot)
{
    std::lock_guard<std::mutex> hold(store.lock);
    int rc = ensure_open_locked(false);
    if (rc != 0)
        return rc;
    list_slot_locked(slot);
    if (slot.reader != nullptr)
        return 0;
    MDB_txn *txn = nullptr;
    rc = mdb_txn_begin(store.env, nullptr, MDB_RDONLY, &txn);
    if (rc == MDB_READERS_FULL) {
        check_readers();
        rc = mdb_txn_begin(store.env, nullptr, MDB_RDONLY, &txn);
    }
    if (rc == MDB_MAP_RESIZED) {
        rc = exclusive_locked([] { return mdb_env_set_mapsize(store.env, 0); });
        if (rc == 0)
            rc = mdb_txn_begin(store.env, nullptr, MDB_RDONLY, &txn);
    }
    if (rc != 0)
        return rc;
    mdb_txn_reset(txn);
    slot.reader = txn;
    return 0;
}

void drop_reader(thread_slot &slot)
{
    std::lock_guard<std::mutex> hold(store.lock);
    if (slot.reader != nullptr) {
        mdb_txn_abort(slot.reader);
        slot.reader = nullptr;
    }
}

// Runs `op(txn)` in a fresh snapshot of the calling thread's transaction.
template <class Op> int with_reader(Op op)
{
    thread_slot &slot = this_thread;
    for (;;) {
        if (!pin(slot)) {
            wait_exclusive();
            continue;
        }
        if (slot.reader == nullptr) {
            unpin(slot);
            const int rc = prepare_reader(slot);
            if (rc != 0)
                return rc;
            continue;
        }
        int rc = mdb_txn_renew(slot.reader);
        if (rc == 0) {
            rc = op(slot.reader);
            mdb_txn_reset(slot.reader);
            if (++slot.reads % reads_per_clock_look == 0)
                check_readers_if_due();
            unpin(slot);
            return rc;
        }
        unpin(slot);
        if (rc == MDB_MAP_RESIZED) {
            rc = adopt_map_size();
            if (rc != 0)
                return rc;
            continue;
        }
        // Any other failure may have left the transaction unusable.
        drop_reader(slot);
        return rc;
    }
}

char *copy_text(const char *bytes, std::uint32_t length)
{
    char *text = static_cast<char *>(std::malloc(std::size_t(length) + 1));
    if (text == nullptr)
        return nullptr;
    std::memcpy(text, bytes, length);
    text[length] = '\0';
    return text;
}

// Nothing in the map is trusted to be terminated (our writer stores the
// terminators, other writers need not) and the header lies unaligned: the
// record is read within its own size, the header by copy, and each text is
// terminated in its copy.
int copy_record(MDB_txn *txn, const char *key, store_value_header *header, char **texts)
{
    MDB_val name{std::strlen(key), const_cast<char *>(key)};
    MDB_val value{};
    const int rc = mdb_get(txn, store.dbi, &name, &value);
    if (rc != 0)
        return rc;
    if (value.mv_size < header_size)
        return EBADMSG;
    store_value_header found;
    std::memcpy(&found, value.mv_data, header_size);
    const std::size_t body = value.mv_size - header_size;
    if (found.text0_len > body || found.text1_len != body - found.text0_len)
        return EBADMSG;

    const char *bytes = static_cast<const char *>(value.mv_data) + header_size;
    char *text0 = copy_text(bytes, found.text0_len);
    char *text1 = text0 != nullptr ? copy_text(bytes + found.text0_len, found.text1_len) : nullptr;
    if (text1 == nullptr) {
        std::free(text0);
        return ENOMEM;
    }
    std::memcpy(header, &found, header_size);
    texts[0] = text0;
    texts[1] = text1;
    return 0;
}

// ---------------------------------------------------------------------------
// writing

int prepare_writer(thread_slot &slot)
{
    std::lock_guard<std::mutex> hold(store.lock);
    const int rc = ensure_open_locked(true);
    if (rc == 0)
        list_slot_locked(slot);
    return rc;
}

// Runs `op(txn)` in a write transaction and commits it, following a map
// that another process grew and growing a full one.
template <class Op> int with_writer(Op op)
{
    thread_slot &slot = this_thread;
    for (;;) {
        if (!pin(slot)) {
            wait_exclusive();
            continue;
        }
        // Only a listed slot holds exclusive sections off, and they are what
        // changes store.env and store.writable: so the slot is tested first,
        // and the two are read only when it is listed.
        if (!slot.listed || store.env == nullptr || !store.writable) {
            unpin(slot);
            const int rc = prepare_writer(slot);
            if (rc != 0)
                return rc;
            continue;
        }
        check_readers_if_due();
        const std::size_t seen = map_size_now();
        MDB_txn *txn = nullptr;
        int rc = mdb_txn_begin(store.env, nullptr, 0, &txn);
        if (rc == 0) {
            rc = op(txn);
            if (rc == 0)
                rc = mdb_txn_commit(txn);
            else
                mdb_txn_abort(txn);
        }
        unpin(slot);
        if (rc == MDB_MAP_RESIZED)
            rc = adopt_map_size();
        else if (rc == MDB_MAP_FULL)
            rc = grow_map(seen);
        else
            return rc;
        if (rc != 0)
            return rc;
    }
}

bool key_fits(std::size_t length)
{
    return length > 0 && length <= static_cast<std::size_t>(mdb_env_get_maxkeysize(store.env));
}

// A record as it is stored: its header and the lengths behind it.
struct sized_record {
    const char *key;
    std::size_t key_length;
    store_value_header header;
    const char *texts[2];
};

// The lengths count the terminators, which are stored too: a reader that
// keeps at most a length less one byte of a text (the refresh does) then
// keeps the whole text.
int size_record(const char *key, std::uint8_t flag, std::uint32_t word, const char *text0,
                const char *text1, sized_record &out)
{
    if (key == nullptr || text0 == nullptr || text1 == nullptr)
        return EINVAL;
    const std::size_t length0 = std::strlen(text0) + 1;
    const std::size_t length1 = std::strlen(text1) + 1;
    if (length0 > UINT32_MAX || length1 > UINT32_MAX || length0 > SIZE_MAX - header_size ||
        length1 > SIZE_MAX - header_size - length0)
        return EOVERFLOW;
    out = {key,
           std::strlen(key),
           {flag, word, static_cast<std::uint32_t>(length0), static_cast<std::uint32_t>(length1)},
           {text0, text1}};
    return 0;
}

int put_record(MDB_txn *txn, const sized_record &record)
{
    if (!key_fits(record.key_length))
        return MDB_BAD_VALSIZE;
    const std::size_t length0 = record.header.text0_len, length1 = record.header.text1_len;
    MDB_val name{record.key_length, const_cast<char *>(record.key)};
    MDB_val value{header_size + length0 + length1, nullptr};
    const int rc = mdb_put(txn, store.dbi, &name, &value, MDB_RESERVE);
    if (rc != 0)
        return rc;
    char *out = static_cast<char *>(value.mv_data);
    std::memcpy(out, &record.header, header_size);
    std::memcpy(out + header_size, record.texts[0], length0);
    std::memcpy(out + header_size + length0, record.texts[1], length1);
    return 0;
}

} // namespace

extern "C" {

int shf_get_key_value(const char *key, store_value_header *header, char **texts)
{
    if (key == nullptr || header == nullptr || texts == nullptr)
        return EINVAL;
    return with_reader([&](MDB_txn *txn) { return copy_record(txn, key, header, texts); });
}

int shf_set_key_value(const char *key, uint8_t flag, uint32_t word, const char *text0,
                      const char *text1)
{
    return north_store_put(key, flag, word, text0, text1);
}

int shf_del_key_value(const char *key)
{
    const int rc = north_store_delete(key);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

int north_store_open_sized(const char *dir, std::size_t map_size)
{
    std::lock_guard<std::mutex> hold(store.lock);
    const char *where = (dir != nullptr && *dir != '\0') ? dir : configured_dir();
    const std::size_t size = map_size != 0 ? map_size : NORTH_HOST_STORE_MAP_SIZE;
    return exclusive_locked([&] { return open_locked(where, true, size); });
}

int north_store_open(const char *dir)
{
    return north_store_open_sized(dir, 0);
}

int north_store_open_mode(const char *dir, unsigned mode)
{
    {
        std::lock_guard<std::mutex> hold(store.lock);
        store.mode = mode & 0777;
    }
    return north_store_open_sized(dir, 0);
}

int north_store_open_existing(const char *dir)
{
    std::lock_guard<std::mutex> hold(store.lock);
    const char *where = (dir != nullptr && *dir != '\0') ? dir : configured_dir();
    return exclusive_locked([&] { return open_locked(where, false, NORTH_HOST_STORE_MAP_SIZE); });
}

void north_store_close(void)
{
    std::lock_guard<std::mutex> hold(store.lock);
    exclusive_locked([] {
        close_locked();
        store.dir[0] = '\0';
        store.map_size = 0;
        return 0;
    });
}

int north_store_put(const char *key, uint8_t flag, uint32_t word, const char *text0,
                    const char *text1)
{
    sized_record record;
    if (const int rc = size_record(key, flag, word, text0, text1, record); rc != 0)
        return rc;
    return with_writer([&](MDB_txn *txn) { return put_record(txn, record); });
}

int north_store_put_many(const north_store_record *records, size_t count, size_t *failed)
{
    std::size_t at = count;
    const auto fail = [&](std::size_t index, int rc) {
        if (failed != nullptr)
            *failed = index;
        return rc;
    };
    if (records == nullptr && count > 0)
        return fail(0, EINVAL);
    std::vector<sized_record> sized;
    try {
        sized.resize(count);
    } catch (const std::bad_alloc &) {
        return fail(count, ENOMEM);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const north_store_record &r = records[i];
        if (const int rc = size_record(r.key, r.flag, r.word, r.text0, r.text1, sized[i]); rc != 0)
            return fail(i, rc);
    }
    // A full map runs the whole transaction again after it grew.
    const int rc = with_writer([&](MDB_txn *txn) {
        for (at = 0; at < count; ++at)
            if (const int put_rc = put_record(txn, sized[at]); put_rc != 0)
                return put_rc;
        return 0;
    });
    return rc == 0 ? 0 : fail(at, rc);
}

int north_store_delete(const char *key)
{
    if (key == nullptr)
        return EINVAL;
    return north_store_delete_key(key, std::strlen(key));
}

int north_store_delete_key(const char *key, size_t len)
{
    if (key == nullptr)
        return EINVAL;
    return with_writer([&](MDB_txn *txn) {
        if (!key_fits(len))
            return MDB_BAD_VALSIZE;
        MDB_val name{len, const_cast<char *>(key)};
        return mdb_del(txn, store.dbi, &name, nullptr);
    });
}

int north_store_list(const char *prefix, north_store_key_fn fn, void *ctx)
{
    if (fn == nullptr)
        return EINVAL;
    const std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
    std::vector<std::string> keys;
    const int rc = with_reader([&](MDB_txn *txn) {
        MDB_cursor *cursor = nullptr;
        int rc = mdb_cursor_open(txn, store.dbi, &cursor);
        if (rc != 0)
            return rc;
        MDB_val name{prefix_length, const_cast<char *>(prefix)};
        MDB_val value{};
        rc = mdb_cursor_get(cursor, &name, &value, prefix_length > 0 ? MDB_SET_RANGE : MDB_FIRST);
        try {
            for (; rc == 0; rc = mdb_cursor_get(cursor, &name, &value, MDB_NEXT)) {
                if (prefix_length > 0 && (name.mv_size < prefix_length ||
                                          std::memcmp(name.mv_data, prefix, prefix_length) != 0))
                    break;
                keys.emplace_back(static_cast<const char *>(name.mv_data), name.mv_size);
            }
        } catch (const std::bad_alloc &) {
            rc = ENOMEM;
        }
        mdb_cursor_close(cursor);
        return rc == MDB_NOTFOUND ? 0 : rc;
    });
    if (rc != 0)
        return rc;
    for (const std::string &key : keys)
        if (fn(ctx, key.c_str(), key.size()) != 0)
            break;
    return 0;
}

const char *north_store_strerror(int rc)
{
    switch (rc) {
    case ENOENT: return "no store at this location (directory or data file missing)";
    case EBADMSG: return "malformed record: its size does not match its header";
    case EINVAL: return "invalid argument (NULL)";
    case MDB_NOTFOUND: return "no record under this key";
    default: return mdb_strerror(rc);
    }
}

} // extern "C"
