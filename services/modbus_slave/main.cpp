// north-modbus-slave: a Modbus TCP slave serving the points of a kind-1
// mapping table from the gateway's shared store.
//
// One poll() loop serves the listening socket, every master and the
// signals; the points are refreshed in slices between poll rounds, so no
// answer waits for a whole refresh cycle. A reload reads and places the
// new table on a thread of its own, which touches nothing the loop uses.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include "modbus_map.h"
#include "modbus_publish.h"
#include "modbus_request.h"
#include "north_service.h"
#include "table_reload.h"

namespace ns = north::service;
namespace nm = north::modbus;

namespace
{

// Runs a Modbus TCP server on one event loop that answers masters from a register map and keeps
// that map fresh in short slices. main() parses the options, loads and refreshes the first table
// and hands both to slave::run(). Each round of run() starts a refresh cycle if one is due, polls,
// takes signals, serves the masters, accepts new ones, collects a finished reload and refreshes a
// slice. A reloaded map passes from loaded_ to pending_ and then to map_, moved on by the loop
// thread alone. Two helper threads load and free tables; an eventfd and a join hand a loaded one
// back.
constexpr const char *service_name = "modbus_slave";

struct slave_options {
    ns::common_options common;
    std::string table;
    std::string host = "0.0.0.0";
    std::string port = "502";
    int unit_id = -1;
    long max_clients = 16;
    long idle_timeout_s = 60;
    long frame_timeout_ms = 2000;
    bool unpublished_exception = false;
    nm::word_order order = nm::word_order::big;
};

// The slave's options, then the common ones.
ns::option_table option_rows(slave_options &options)
{
    ns::option_table rows;
    rows.push_back(ns::text_option("table", "FILE", "the mapping table, a JSON array of points",
                                   options.table, true));
    rows.push_back(ns::listen_option(options.host, options.port, "0.0.0.0:502"));
    rows.push_back(ns::number_option("unit-id", "N",
                                     "answer unit id N only, and 0xFF (the server itself); "
                                     "requests to other unit ids get no answer",
                                     options.unit_id, 0, 255, "any"));
    rows.push_back(ns::number_option(
        "max-clients", "N",
        "masters served at once; when all are taken, a new one takes the place of the one "
        "idle longest (one that never sent a whole request first); a master answered within "
        "the last second keeps its place, and when all are such, the new one is refused",
        options.max_clients, 1, 1024));
    rows.push_back(ns::number_option("idle-timeout", "S",
                                     "close a connection silent for S seconds, 0 never",
                                     options.idle_timeout_s, 0, 86400));
    rows.push_back(ns::number_option("frame-timeout", "MS",
                                     "close a connection whose frame is not whole MS "
                                     "milliseconds after its first byte",
                                     options.frame_timeout_ms, 100, 60000));
    rows.push_back(ns::choice_option<bool>(
        "unpublished", "zero|exception",
        "a read covering a point never published: zero reads it as 0, exception answers 0B "
        "(gateway target device failed to respond)",
        options.unpublished_exception, {{"zero", false}, {"exception", true}}));
    rows.push_back(ns::choice_option<nm::word_order>(
        "word-order", "big|little",
        "multi-register values: high word first (big) or low word first (little)", options.order,
        {{"big", nm::word_order::big}, {"little", nm::word_order::little}}));
    for (auto &row : ns::common_option_rows(options.common, service_name))
        rows.push_back(std::move(row));
    return rows;
}

void print_help(const ns::option_table &rows, std::FILE *out)
{
    std::fprintf(
        out, "Usage: north-modbus-slave --table FILE [options]\n"
             "Serves the points of a Modbus slave mapping table (kind 1) to Modbus TCP masters.\n"
             "\n");
    ns::print_options(rows, out);
    std::fprintf(
        out, "\n"
             "Areas by the address type of startMapAddr: 0 coils (read 1, write 5, 15),\n"
             "1 discrete inputs (2), 3 input registers (4), 4 holding registers (3, write 6, 16).\n"
             "A point whose refresh has never succeeded reads 0 until it does (--unpublished);\n"
             "while the store cannot give it, it is read again after 1 s, 2 s, ... at most\n"
             "60 s. Write-only (wo) points read 0. A STRING is served up to its range.\n"
             "A request whose PDU does not fit its function gets exception 03. A BCD number\n"
             "outside 0 to 9999 (BCD32: 0 to 99999999), as the store's text gives it, reads\n"
             "0xFFFF (0xFFFFFFFF).\n"
             "Writes to rw and wo points are published into the store, both texts.\n"
             "SIGHUP reloads the table (the old one stays if the new one fails); SIGTERM and\n"
             "SIGINT stop the service and remove its status file.\n"
             "Exit status: 0 clean stop, 1 runtime failure, 2 bad usage or table.\n"
             "\n"
             "Example:\n"
             "  north-modbus-slave --table /etc/north/modbus.json --listen 0.0.0.0:1502 \\\n"
             "      --status /run/north/modbus_slave.json --interval 500\n");
}

std::int64_t now_ms()
{
    return ns::monotonic_ms();
}

// The table placed in a new map; `refresh`: every point refreshed too.
std::unique_ptr<nm::register_map> load_map(const slave_options &options, bool refresh)
{
    // The protocol kind and the record size belong together: each entry is parsed into a record of
    // this many bytes, so one must not change without the other.
    auto table =
        ns::load_table(options.table.c_str(), NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args));
    if (table == nullptr)
        return nullptr;
    nm::map_settings settings;
    settings.order = options.order;
    settings.cell = options.common.cell;
    auto map = nm::register_map::build(std::move(table), settings, options.table.c_str());
    // At startup the whole map is refreshed here, before the first master is served. A reload
    // passes false, because refresh_slice() does that work later on the loop thread.
    if (map != nullptr && refresh)
        for (std::size_t k = 0; k < map->points().size(); ++k)
            map->refresh(k);
    return map;
}

struct client {
    int fd;
    std::string ip;
    int port;
    long id;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::int64_t last_ms;             // the last bytes came then (or the accept)
    std::int64_t frame_start_ms = -1; // the first byte of the frame under way, -1: none
    std::int64_t request_ms = -1;     // the last whole request, -1: none yet
};

// A master answered this recently keeps its place when all are taken.
constexpr std::int64_t busy_master_ms = 1000;

// A master that sends faster than it reads its answers is cut off here.
constexpr std::size_t max_pending_answer = 64 * 1024;
// How long accepting pauses after accept() failed for want of resources.
constexpr int accept_pause_ms = 100;
// The longest stretch of refreshing between two poll rounds.
constexpr std::int64_t refresh_slice_us = 500;

class slave
{
  public:
    slave(slave_options options, std::unique_ptr<nm::register_map> map)
        : options_(std::move(options)), map_(std::move(map)),
          reload_([this] { return load_map(options_, false); })
    {
        settings_.unit_id = options_.unit_id;
        settings_.unpublished_exception = options_.unpublished_exception;
    }
    slave(const slave &) = delete;
    slave &operator=(const slave &) = delete;

    int run();

  private:
    int listen_socket();
    void accept_masters();
    void serve(client &c, bool &keep);
    void answer(client &c, const std::uint8_t *frame, std::size_t size, bool &keep);
    bool flush(client &c);
    void close_client(std::size_t k, const char *why);
    std::ptrdiff_t make_room(std::int64_t now) const;
    void refresh_slice();
    void reload();
    void reload_done();
    int poll_timeout(std::int64_t now) const;

    slave_options options_;
    std::unique_ptr<nm::register_map> map_;
    nm::request_settings settings_;
    nm::request_result result_;
    std::vector<client> clients_;
    int listen_fd_ = -1;
    long next_id_ = 1;
    std::size_t cursor_ = 0; // next point of the refresh cycle under way
    ns::status_writer *status_ = nullptr;
    std::unique_ptr<nm::register_map> pending_; // a reloaded table, not yet refreshed whole
    ns::table_reload<nm::register_map> reload_; // reading and placing it; freeing a replaced one
    std::size_t pending_cursor_ = 0;
    std::size_t carried_ = 0; // points of the last swap that kept their values
    bool announce_ = false;   // swapped: "reloaded" once the cycle after it has ended
    std::int64_t next_cycle_ms_ = 0;
    std::int64_t accept_resume_ms_ = 0; // accepting paused until then
};

int slave::listen_socket()
{
    modbus_t *ctx = modbus_new_tcp_pi(options_.host.c_str(), options_.port.c_str());
    if (ctx == nullptr) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot listen on %s:%s: %s", options_.host.c_str(),
                    options_.port.c_str(), modbus_strerror(errno));
        return -1;
    }
    const int fd = modbus_tcp_pi_listen(ctx, static_cast<int>(options_.max_clients) + 8);
    // Saved before modbus_free(), which may change errno. The context serves only to resolve, bind
    // and listen; the socket outlives it.
    const int error = errno;
    modbus_free(ctx);
    if (fd < 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot listen on %s:%s: %s", options_.host.c_str(),
                    options_.port.c_str(), modbus_strerror(error));
        return -1;
    }
    // Non-blocking, because accept_masters() accepts until nothing is left, and its last accept4()
    // would otherwise stop the whole loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void slave::accept_masters()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // Out of descriptors or memory: the pending connection stays
                // in the backlog and the socket readable, so pause instead
                // of spinning on it.
                SERVICE_LOG(ZLOG_LEVEL_ERROR, "accept: %s; not accepting for %d ms",
                            std::strerror(errno), accept_pause_ms);
                accept_resume_ms_ = now_ms() + accept_pause_ms;
            }
            return;
        }
        char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "0";
        getnameinfo(reinterpret_cast<sockaddr *>(&peer), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        if (clients_.size() >= static_cast<std::size_t>(options_.max_clients)) {
            const std::ptrdiff_t victim = make_room(now_ms());
            if (victim < 0) {
                close(fd);
                SERVICE_LOG(ZLOG_LEVEL_WARN,
                            "refused master %s:%s: %zu masters connected and busy (--max-clients)",
                            host, port, clients_.size());
                continue;
            }
            SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%s: all %zu places taken (--max-clients)",
                        host, port, clients_.size());
            close_client(static_cast<std::size_t>(victim), "closed to make room for a new master");
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client c{fd, host, std::atoi(port), next_id_++, {}, {}, now_ms()};
        status_->add_link(c.ip, c.port, c.id, 1);
        SERVICE_LOG(ZLOG_LEVEL_INFO, "master %s:%d connected (link %ld)", host, c.port, c.id);
        clients_.push_back(std::move(c));
    }
}

bool slave::flush(client &c)
{
    while (!c.out.empty()) {
        const ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: send: %s", c.ip.c_str(), c.port,
                        std::strerror(errno));
            return false;
        }
        c.out.erase(c.out.begin(), c.out.begin() + sent);
    }
    return c.out.size() <= max_pending_answer;
}

void slave::answer(client &c, const std::uint8_t *frame, std::size_t size, bool &keep)
{
    nm::serve_request(*map_, settings_, frame, size, result_);
    switch (result_.result) {
    case nm::outcome::close:
        SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: malformed request, closing", c.ip.c_str(),
                    c.port);
        keep = false;
        return;
    case nm::outcome::ignore: return;
    case nm::outcome::answer: break;
    }
    // Appended, not assigned: earlier answers may still be waiting, and they have to leave in the
    // order of their requests. The copy also frees result_ for the next request.
    c.out.insert(c.out.end(), result_.answer.begin(), result_.answer.end());
}

void slave::serve(client &c, bool &keep)
{
    std::uint8_t buffer[4096];
    const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (got < 0)
            SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: recv: %s", c.ip.c_str(), c.port,
                        std::strerror(errno));
        keep = false;
        return;
    }
    if (got < 0)
        return;
    const std::int64_t now = now_ms();
    c.last_ms = now;
    const bool frame_under_way = !c.in.empty();
    c.in.insert(c.in.end(), buffer, buffer + got);
    std::size_t done = 0;
    while (keep) {
        const long size = nm::frame_size(c.in.data() + done, c.in.size() - done);
        if (size == 0)
            break;
        if (size < 0) {
            SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: malformed frame header, closing",
                        c.ip.c_str(), c.port);
            keep = false;
            break;
        }
        answer(c, c.in.data() + done, static_cast<std::size_t>(size), keep);
        c.request_ms = now;
        done += static_cast<std::size_t>(size);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(done));
    // A frame's deadline runs from its first byte, which came now unless
    // the frame was under way before and is still the one under way.
    if (c.in.empty())
        c.frame_start_ms = -1;
    else if (!frame_under_way || done > 0)
        c.frame_start_ms = now;
    if (!keep) {
        // The answers to the frames before a bad one go out first; what
        // the master sent beyond it is read and dropped, as a close with
        // unread bytes resets the connection, and a reset may lose them.
        flush(c);
        shutdown(c.fd, SHUT_WR);
        for (int k = 0; k < 16 && recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++k) {
        }
        return;
    }
    if (!flush(c)) {
        SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: cannot take its answers, closing", c.ip.c_str(),
                    c.port);
        keep = false;
    }
}

// The connection whose place a new one takes when all are taken: the one
// idle longest, one that never sent a whole request before any that has
// (a connection that only holds a place, or trickles a frame that never
// ends, goes before a master); a master answered within busy_master_ms
// keeps its place. -1 when every connection is such a master.
std::ptrdiff_t slave::make_room(std::int64_t now) const
{
    std::ptrdiff_t victim = -1;
    for (std::size_t k = 0; k < clients_.size(); ++k) {
        const client &c = clients_[k];
        if (c.request_ms >= 0 && now - c.request_ms < busy_master_ms)
            continue;
        if (victim < 0)
            victim = static_cast<std::ptrdiff_t>(k);
        const client &v = clients_[static_cast<std::size_t>(victim)];
        const bool proven = c.request_ms >= 0, victim_proven = v.request_ms >= 0;
        if (proven != victim_proven ? !proven : c.last_ms < v.last_ms)
            victim = static_cast<std::ptrdiff_t>(k);
    }
    return victim;
}

// Closes the descriptor, queues the removal of the link and drops the client. The erase comes last
// because c refers to the erased element.
void slave::close_client(std::size_t k, const char *why)
{
    client &c = clients_[k];
    close(c.fd);
    status_->del_link(c.ip, c.port, c.id);
    SERVICE_LOG(ZLOG_LEVEL_INFO, "master %s:%d %s (link %ld)", c.ip.c_str(), c.port, why, c.id);
    clients_.erase(clients_.begin() + static_cast<long>(k));
}

void slave::refresh_slice()
{
    nm::register_map &map = pending_ != nullptr ? *pending_ : *map_;
    std::size_t &cursor = pending_ != nullptr ? pending_cursor_ : cursor_;
    const std::size_t n = map.points().size();
    const std::int64_t until = ns::monotonic_us() + refresh_slice_us;
    // The clock is read every 16 points: a refresh takes a microsecond or two.
    while (cursor < n) {
        map.refresh(cursor++);
        if (cursor % 16 == 0 && ns::monotonic_us() >= until)
            break;
    }
    if (pending_ != nullptr && cursor >= n) {
        // The points that stay go on from the cells served until now, as
        // if no reload had happened, and a cycle follows at once: it
        // refreshes them against those cells as the next cycle would have,
        // so that the reload has read every point from the store.
        carried_ = pending_->carry_from(*map_);
        reload_.retire(std::move(map_));
        map_ = std::move(pending_);
        cursor_ = 0;
        announce_ = true;
    } else if (announce_ && pending_ == nullptr && cursor >= n) {
        announce_ = false;
        SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloaded %s: %zu points (%zu kept their values)",
                    options_.table.c_str(), map_->points().size(), carried_);
    }
}

// SIGHUP: the new table is read, parsed and placed on a thread
// (table_reload.h); then it is refreshed in slices like a cycle, while the
// old one is still served, and takes over once every point has been
// refreshed, its points that stay with the old one's cells
// (register_map::carry_from()).
void slave::reload()
{
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloading %s", options_.table.c_str());
    reload_.request();
}

void slave::reload_done()
{
    std::unique_ptr<nm::register_map> map;
    switch (reload_.collect(map)) {
    case ns::reload_result::none: return;
    case ns::reload_result::failed:
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "reload of %s failed: serving the previous table",
                    options_.table.c_str());
        return;
    case ns::reload_result::loaded: break;
    }
    reload_.retire(std::move(pending_)); // a reloaded table still being refreshed
    pending_ = std::move(map);
    pending_cursor_ = 0;
}

int slave::poll_timeout(std::int64_t now) const
{
    if (pending_ != nullptr || cursor_ < map_->points().size())
        return 0;
    std::int64_t wait = next_cycle_ms_ - now;
    if (accept_resume_ms_ > now)
        wait = std::min(wait, accept_resume_ms_ - now);
    for (const auto &c : clients_) {
        if (options_.idle_timeout_s > 0)
            wait = std::min(wait, c.last_ms + options_.idle_timeout_s * 1000 - now);
        if (c.frame_start_ms >= 0)
            wait = std::min(wait, c.frame_start_ms + options_.frame_timeout_ms - now);
    }
    return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

int slave::run()
{
    ns::signal_watch signals;
    if (signals.fd() < 0)
        return ns::exit_runtime;
    listen_fd_ = listen_socket();
    if (listen_fd_ < 0)
        return ns::exit_runtime;
    if (reload_.fd() < 0) {
        close(listen_fd_);
        return ns::exit_runtime;
    }
    ns::status_writer status(options_.common.status_path);
    status_ = &status;
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "serving %zu points of %s on %s:%s", map_->points().size(),
                options_.table.c_str(), options_.host.c_str(), options_.port.c_str());
    cursor_ = map_->points().size();
    next_cycle_ms_ = now_ms() + options_.common.interval_ms;

    std::vector<pollfd> fds;
    constexpr std::size_t first_client = 3; // after the signals, the listener and the loader
    bool stop = false;
    while (!stop) {
        std::int64_t now = now_ms();
        if (cursor_ >= map_->points().size() && now >= next_cycle_ms_) {
            cursor_ = 0;
            // A cycle that ran late starts the next one from now, not in a burst.
            next_cycle_ms_ = std::max(next_cycle_ms_ + options_.common.interval_ms, now);
        }
        fds.clear();
        fds.push_back({signals.fd(), POLLIN, 0});
        fds.push_back({listen_fd_, static_cast<short>(now >= accept_resume_ms_ ? POLLIN : 0), 0});
        fds.push_back({reload_.fd(), POLLIN, 0});
        for (const auto &c : clients_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), poll_timeout(now)) < 0 && errno != EINTR) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "poll: %s", std::strerror(errno));
            status.remove();
            return ns::exit_runtime;
        }
        for (int signo; (signo = signals.next()) != 0;) {
            if (signo == SIGHUP) {
                reload();
            } else {
                SERVICE_LOG(ZLOG_LEVEL_NOTICE, "stopping on %s", strsignal(signo));
                stop = true;
            }
        }
        if (stop)
            break;
        // Clients first, from the last, so that closing one keeps the
        // others' places in fds; new ones join after.
        now = now_ms();
        for (std::size_t k = clients_.size(); k-- > 0;) {
            const short events = fds[first_client + k].revents;
            bool keep = true;
            if (events & POLLIN)
                serve(clients_[k], keep);
            else if (events & (POLLERR | POLLHUP | POLLNVAL))
                keep = false;
            if (keep && (events & POLLOUT) && !flush(clients_[k]))
                keep = false;
            if (!keep)
                close_client(k, "disconnected");
            else if (options_.idle_timeout_s > 0 &&
                     now - clients_[k].last_ms >= options_.idle_timeout_s * 1000)
                close_client(k, "idle, closed");
            else if (clients_[k].frame_start_ms >= 0 &&
                     now - clients_[k].frame_start_ms >= options_.frame_timeout_ms)
                close_client(k, "sent no whole frame within --frame-timeout, closed");
        }
        if (fds[1].revents & POLLIN)
            accept_masters();
        if (fds[2].revents & POLLIN)
            reload_done();
        refresh_slice();
    }
    close(listen_fd_);
    while (!clients_.empty())
        close_client(clients_.size() - 1, "closed at stop");
    status.remove();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "stopped");
    return ns::exit_clean;
}

} // namespace

int main(int argc, char **argv)
{
    ns::log_source = service_name;
    slave_options options;
    const ns::option_table rows = option_rows(options);
    if (const int rc = ns::parse_options(rows, argc, argv, "north-modbus-slave"); rc != 0)
        return rc;
    if (options.common.help) {
        print_help(rows, stdout);
        return ns::exit_clean;
    }
    if (ns::apply_common_options(options.common, service_name) != 0)
        return ns::exit_usage;
    if (ns::check_store(options.common.store_dir.c_str()) != 0)
        return ns::exit_runtime;
    auto map = load_map(options, true);
    if (map == nullptr) {
        std::fprintf(stderr, "north-modbus-slave: no point to serve from %s (see the log)\n",
                     options.table.c_str());
        return ns::exit_usage;
    }
    slave service(std::move(options), std::move(map));
    return service.run();
}
