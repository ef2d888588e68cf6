// The status file of a service, kept on a thread of its own. The service's
// calls change the state the file is to show; the thread brings the file
// to that state with as few edits as the difference needs, so a storm of
// connects and closes costs the edits of what changed, not one per event,
// and a file that went away is made again with the whole state.
#include "status_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "north.h"
#include "service_log.h"

namespace north::service
{

namespace
{

struct link_state {
    std::string ip;
    int port = 0;
    long id = 0;
    int status = 0;

    bool same_link(const link_state &other) const
    {
        return port == other.port && id == other.id && ip == other.ip;
    }
};

// What the file shows: the service status and the links in order.
struct file_state {
    int service = 1;
    std::vector<link_state> links;
};

// The first link of `ip` and `port`, as the library's edits find it.
std::vector<link_state>::iterator find_address(std::vector<link_state> &links,
                                               const std::string &ip, int port)
{
    for (auto it = links.begin(); it != links.end(); ++it)
        if (it->port == port && it->ip == ip)
            return it;
    return links.end();
}

bool missing(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Why an edit of `path` fails, as far as the file and its directory show
// it: the errno text of the first check that fails.
std::string reason(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || access(dir.c_str(), W_OK | X_OK) != 0)
        return dir + ": " + std::strerror(errno);
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK | W_OK) != 0)
        return std::strerror(errno);
    return "the library's line before says why";
}

} // namespace

struct status_writer::impl {
    std::string path;

    std::mutex lock;
    std::condition_variable wake; // the worker: something to write, or the end
    std::condition_variable idle; // flush(): a pass is done, or the worker ended
    file_state wanted;            // what the service has said, under `lock`
    bool dirty = false;           // wanted changed since the worker took it
    // Changes made, and those the worker's last pass brought the file to:
    // flush() waits for the changes before it, not for a moment without
    // any, which a service that keeps changing (a Node.js loop while its
    // flush() waits on another thread) might never give.
    std::uint64_t changes = 0;
    std::uint64_t written_changes = 0;
    bool ending = false;  // later changes are dropped
    bool stopped = false; // the worker has written everything and returned
    std::thread worker;

    file_state written;   // what the file holds, as far as the worker knows
    bool failing = false; // the last write failed, and the log said so

    void run()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return ending || dirty; });
            if (!dirty) { // ending, and everything written
                stopped = true;
                idle.notify_all();
                return;
            }
            const file_state target = wanted;
            const std::uint64_t upto = changes;
            dirty = false;
            held.unlock();
            bring_to(target);
            held.lock();
            written_changes = upto;
            idle.notify_all();
        }
    }

    // One error line for a run of failures, with the path and the reason.
    void failed(const char *what)
    {
        if (!failing)
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot %s status file %s: %s", what, path.c_str(),
                        reason(path).c_str());
        failing = true;
    }

    // The file made anew: status 1, no links (the edits then add the rest).
    bool create()
    {
        north_basic_status_create_file(path.c_str()); // says nothing of how it went
        if (missing(path)) {
            failed("create");
            return false;
        }
        written = file_state{};
        return true;
    }

    void bring_to(const file_state &target)
    {
        const bool gone = missing(path);
        // Made again when it is gone, also when it went during the edits.
        const bool done = gone ? create() && edit_to(target)
                               : edit_to(target) || (missing(path) && create() && edit_to(target));
        if (!done) {
            failed("edit");
            return;
        }
        if (gone)
            SERVICE_LOG(ZLOG_LEVEL_NOTICE, "status file %s was gone: made again, %zu links",
                        path.c_str(), target.links.size());
        else if (failing)
            SERVICE_LOG(ZLOG_LEVEL_NOTICE, "status file %s: written again", path.c_str());
        failing = false;
    }

    // The edits from `written` to `target`: the links that went are
    // deleted, those that changed set, the new ones added at the end (where
    // the service's order has them too), then the service status. `written`
    // follows each edit that succeeds, so a failed one is tried again by
    // the next change. @return true when every edit succeeded
    bool edit_to(const file_state &target)
    {
        bool all = true;
        std::vector<bool> kept(target.links.size(), false);
        for (auto it = written.links.begin(); it != written.links.end();) {
            std::size_t k = 0;
            while (k < target.links.size() && (kept[k] || !target.links[k].same_link(*it)))
                ++k;
            if (k < target.links.size()) {
                kept[k] = true;
                ++it;
            } else if (north_basic_status_del_link(path.c_str(), it->ip.c_str(), it->port,
                                                   it->id) == 0) {
                it = written.links.erase(it);
            } else {
                all = false;
                ++it;
            }
        }
        for (std::size_t k = 0; k < target.links.size(); ++k) {
            const link_state &want = target.links[k];
            if (kept[k]) {
                auto it = find_address(written.links, want.ip, want.port);
                if (it == written.links.end() || it->status == want.status)
                    continue;
                if (north_basic_status_set_link(path.c_str(), want.ip.c_str(), want.port,
                                                want.status) == 0)
                    it->status = want.status;
                else
                    all = false;
            } else if (north_basic_status_add_link(path.c_str(), want.ip.c_str(), want.port,
                                                   want.id, want.status) == 0) {
                written.links.push_back(want);
            } else {
                all = false;
            }
        }
        if (written.service != target.service) {
            if (north_basic_status_set_service(path.c_str(), target.service) == 0)
                written.service = target.service;
            else
                all = false;
        }
        return all;
    }

    template <class Change> void change(Change apply)
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            if (ending)
                return;
            apply(wanted);
            ++changes;
            dirty = true;
        }
        wake.notify_one();
    }

    // May run twice, from remove() and then from the destructor: the second call finds the worker
    // joined already and skips the join.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            ending = true;
        }
        wake.notify_one();
        if (worker.joinable())
            worker.join();
    }
};

status_writer::status_writer(std::string path) : impl_(std::make_unique<impl>())
{
    impl_->path = std::move(path);
    // Created before the service serves anyone: the file is there once the
    // constructor returns.
    impl_->create();
    impl_->worker = std::thread([this] { impl_->run(); });
}

status_writer::~status_writer()
{
    impl_->finish();
}

void status_writer::add_link(const std::string &ip, int port, long id, int status)
{
    impl_->change([&](file_state &state) { state.links.push_back({ip, port, id, status}); });
}

void status_writer::del_link(const std::string &ip, int port, long id)
{
    (void)id; // the library deletes the first link of the address
    impl_->change([&](file_state &state) {
        auto it = find_address(state.links, ip, port);
        if (it != state.links.end())
            state.links.erase(it);
    });
}

void status_writer::set_link(const std::string &ip, int port, int status)
{
    impl_->change([&](file_state &state) {
        auto it = find_address(state.links, ip, port);
        if (it != state.links.end())
            it->status = status;
    });
}

void status_writer::set_service(int status)
{
    impl_->change([&](file_state &state) { state.service = status; });
}

void status_writer::flush()
{
    std::unique_lock<std::mutex> held(impl_->lock);
    const std::uint64_t upto = impl_->changes;
    impl_->idle.wait(held, [&] { return impl_->written_changes >= upto || impl_->stopped; });
}

void status_writer::close()
{
    impl_->finish();
}

void status_writer::remove()
{
    impl_->finish();
    north_basic_status_delte_file(impl_->path.c_str());
}

} // namespace north::service
