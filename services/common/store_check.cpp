// The store as a whole: one look at start, and one record of whether it
// fails while the service serves, shared by every thread that refreshes
// (the SNMP agent refreshes a reloaded table on a thread of its own).
#include "store_check.h"

#include <atomic>
#include <mutex>

#include "service_log.h"

namespace north::service
{

namespace
{

// While the store fails, a point's key is read again this often, by
// whichever point's refresh comes first: a failing store costs one read a
// second, not one per point, and it is seen back within the second.
constexpr std::int64_t probe_every_ms = 1000;

struct store_watch {
    std::mutex lock;
    std::atomic<bool> failing{false};
    std::string where; // as the last look named it
    std::int64_t next_probe_ms = 0;
};

store_watch watch;

// Before the first look (a caller that never made one) the lines name no place.
const char *where_of(const std::string &where)
{
    return where.empty() ? "its location" : where.c_str();
}

std::string key_of(const mapping_table_entry &entry)
{
    char key[NORTH_STORE_KEY_SIZE];
    return std::string(key, north_store_key(&entry, key));
}

} // namespace

store_look look_at_store(const char *dir)
{
    store_look look = platform_look_at_store(dir);
    std::lock_guard<std::mutex> hold(watch.lock);
    watch.where = look.where;
    watch.next_probe_ms = 0;
    watch.failing.store(look.found != store_look::state::readable, std::memory_order_release);
    return look;
}

int check_store(const char *dir)
{
    const store_look look = look_at_store(dir);
    switch (look.found) {
    case store_look::state::readable: return 0;
    case store_look::state::absent:
        SERVICE_LOG(ZLOG_LEVEL_WARN, "no store at %s yet (%s): its points wait until it is made",
                    look.where.c_str(), look.reason.c_str());
        return 0;
    case store_look::state::failing:
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot read the store at %s: %s", look.where.c_str(),
                    look.reason.c_str());
        return -1;
    }
    return -1;
}

bool store_failing()
{
    return watch.failing.load(std::memory_order_acquire);
}

bool store_answers(const mapping_table_entry &entry, std::int64_t now_ms)
{
    if (!store_failing())
        return true;
    std::lock_guard<std::mutex> hold(watch.lock);
    if (!watch.failing.load(std::memory_order_relaxed))
        return true;
    if (now_ms < watch.next_probe_ms)
        return false;
    watch.next_probe_ms = now_ms + probe_every_ms;
    std::string reason;
    if (platform_store_fault(key_of(entry).c_str(), reason))
        return false;
    watch.failing.store(false, std::memory_order_release);
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "the store at %s can be read again", where_of(watch.where));
    return true;
}

void note_failed_read(const mapping_table_entry &entry, std::int64_t now_ms)
{
    std::string reason;
    if (!platform_store_fault(key_of(entry).c_str(), reason))
        return; // no record under the key: the point is not published yet
    std::lock_guard<std::mutex> hold(watch.lock);
    if (watch.failing.load(std::memory_order_relaxed))
        return;
    watch.next_probe_ms = now_ms + probe_every_ms;
    watch.failing.store(true, std::memory_order_release);
    SERVICE_LOG(ZLOG_LEVEL_ERROR,
                "cannot read the store at %s: %s; its points keep their last values until it "
                "can be read again",
                where_of(watch.where), reason.c_str());
}

} // namespace north::service
