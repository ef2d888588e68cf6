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

constexpr const char *service_name = "modbus_slave";

struct slave_options {
    ns::common_options common;
    std::string table;
    std::string host = "0.0.0.0";
    std::string port = "502";
    int unit_id = -1;
    long max_clients = 16;
    long idle_timeout_s = 60;
    ns::word_order order = ns::word_order::big;
};

void print_help(std::FILE *out)
{
    std::fprintf(
        out, "usage: north-modbus-slave --table FILE [options]\n"
             "Serves the points of a Modbus slave mapping table (kind 1) to Modbus TCP masters.\n"
             "\n"
             "  --table FILE           the mapping table, a JSON array of points (required)\n"
             "  --listen ADDR:PORT     address and port to listen on (default 0.0.0.0:502;\n"
             "                         [::]:502 for IPv6)\n"
             "  --unit-id N            answer unit id N only, 0 to 255 (default: any); requests\n"
             "                         to other unit ids get no answer\n"
             "  --max-clients N        masters served at once, 1 to 1024 (default 16); one more\n"
             "                         is refused and logged\n"
             "  --idle-timeout S       close a connection silent for S seconds (default 60;\n"
             "                         0 never)\n"
             "  --word-order big|little  multi-register values: high word first (big, the\n"
             "                         default) or low word first\n");
    ns::print_common_help(out);
    std::fprintf(
        out, "  --help                 this text\n"
             "\n"
             "Areas by the address type of startMapAddr: 0 coils (read 1, write 5, 15),\n"
             "1 discrete inputs (2), 3 input registers (4), 4 holding registers (3, write 6, 16).\n"
             "A point whose refresh has never succeeded reads 0 until it does. Write-only (wo)\n"
             "points read 0. A BCD number outside 0 to 9999 (BCD32: 0 to 99999999), as the\n"
             "store's text gives it, reads 0xFFFF (0xFFFFFFFF).\n"
             "Writes to rw and wo points are published into the store, both texts.\n"
             "SIGHUP reloads the table (the old one stays if the new one fails); SIGTERM and\n"
             "SIGINT stop the service and remove its status file.\n"
             "Exit status: 0 clean stop, 1 runtime failure, 2 bad usage or table.\n"
             "\n"
             "Example:\n"
             "  north-modbus-slave --table /etc/north/modbus.json --listen 0.0.0.0:1502 \\\n"
             "      --status /run/north/modbus_slave.json --interval 500\n");
}

int split_listen(const char *text, slave_options &options)
{
    const std::string all = text;
    const std::size_t colon = all.rfind(':');
    if (colon == std::string::npos || colon + 1 == all.size())
        return -1;
    std::string host = all.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long port = 0;
    if (host.empty() || ns::parse_number(all.c_str() + colon + 1, 1, 65535, port) != 0)
        return -1;
    options.host = host;
    options.port = std::to_string(port);
    return 0;
}

// 0: go on; otherwise the exit status (help: 0 after printing it).
int parse_arguments(int argc, char **argv, slave_options &options, bool &help)
{
    enum { o_table = 0x2000, o_listen, o_unit, o_max, o_idle, o_order, o_help };
    const std::vector<option> rows = ns::with_common_options({
        {"table", required_argument, nullptr, o_table},
        {"listen", required_argument, nullptr, o_listen},
        {"unit-id", required_argument, nullptr, o_unit},
        {"max-clients", required_argument, nullptr, o_max},
        {"idle-timeout", required_argument, nullptr, o_idle},
        {"word-order", required_argument, nullptr, o_order},
        {"help", no_argument, nullptr, o_help},
    });
    opterr = 1;
    int code;
    long number = 0;
    while ((code = getopt_long(argc, argv, "", rows.data(), nullptr)) != -1) {
        const int common = ns::take_common_option(options.common, code, optarg);
        if (common < 0)
            return ns::exit_usage;
        if (common > 0)
            continue;
        const char *bad = nullptr;
        switch (code) {
        case o_table: options.table = optarg; break;
        case o_listen:
            if (split_listen(optarg, options) != 0)
                bad = "--listen";
            break;
        case o_unit:
            if (ns::parse_number(optarg, 0, 255, number) != 0)
                bad = "--unit-id";
            options.unit_id = static_cast<int>(number);
            break;
        case o_max:
            if (ns::parse_number(optarg, 1, 1024, number) != 0)
                bad = "--max-clients";
            options.max_clients = number;
            break;
        case o_idle:
            if (ns::parse_number(optarg, 0, 86400, number) != 0)
                bad = "--idle-timeout";
            options.idle_timeout_s = number;
            break;
        case o_order:
            if (std::strcmp(optarg, "big") == 0)
                options.order = ns::word_order::big;
            else if (std::strcmp(optarg, "little") == 0)
                options.order = ns::word_order::little;
            else
                bad = "--word-order";
            break;
        case o_help: help = true; return 0;
        default: return ns::exit_usage; // getopt_long has said why
        }
        if (bad != nullptr) {
            std::fprintf(stderr, "north-modbus-slave: %s: bad value '%s'\n", bad, optarg);
            return ns::exit_usage;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "north-modbus-slave: unexpected argument '%s'\n", argv[optind]);
        return ns::exit_usage;
    }
    if (options.table.empty()) {
        std::fprintf(stderr, "north-modbus-slave: --table FILE is required (see --help)\n");
        return ns::exit_usage;
    }
    return 0;
}

std::int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

std::int64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// The table placed in a new map; `refresh`: every point refreshed too.
std::unique_ptr<nm::register_map> load_map(const slave_options &options, bool refresh)
{
    auto table =
        ns::load_table(options.table.c_str(), NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args));
    if (table == nullptr)
        return nullptr;
    nm::map_settings settings;
    settings.order = options.order;
    settings.cell = options.common.cell;
    auto map = nm::register_map::build(std::move(table), settings, options.table.c_str());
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
    std::int64_t last_ms;
};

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
    const int error = errno;
    modbus_free(ctx);
    if (fd < 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot listen on %s:%s: %s", options_.host.c_str(),
                    options_.port.c_str(), modbus_strerror(error));
        return -1;
    }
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
            close(fd);
            SERVICE_LOG(ZLOG_LEVEL_WARN,
                        "refused master %s:%s: %zu masters connected (--max-clients)", host, port,
                        clients_.size());
            continue;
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
    c.out.insert(c.out.end(), result_.answer.begin(), result_.answer.end());
}

void slave::serve(client &c, bool &keep)
{
    std::uint8_t buffer[4096];
    const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        keep = false;
        return;
    }
    if (got < 0)
        return;
    c.last_ms = now_ms();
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
        done += static_cast<std::size_t>(size);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(done));
    if (keep && !flush(c)) {
        SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: cannot take its answers, closing", c.ip.c_str(),
                    c.port);
        keep = false;
    }
}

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
    const std::int64_t until = now_us() + refresh_slice_us;
    // The clock is read every 16 points: a refresh takes a microsecond or two.
    while (cursor < n) {
        map.refresh(cursor++);
        if (cursor % 16 == 0 && now_us() >= until)
            break;
    }
    if (pending_ != nullptr && cursor >= n) {
        reload_.retire(std::move(map_));
        map_ = std::move(pending_);
        cursor_ = map_->points().size();
        SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloaded %s: %zu points", options_.table.c_str(),
                    map_->points().size());
    }
}

// SIGHUP: the new table is read, parsed and placed on a thread
// (table_reload.h); then it is refreshed in slices like a cycle, while the
// old one is still served, and takes over once every point has been
// refreshed.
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
    if (options_.idle_timeout_s > 0)
        for (const auto &c : clients_)
            wait = std::min(wait, c.last_ms + options_.idle_timeout_s * 1000 - now);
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
    bool help = false;
    if (const int rc = parse_arguments(argc, argv, options, help); rc != 0)
        return rc;
    if (help) {
        print_help(stdout);
        return ns::exit_clean;
    }
    if (ns::apply_common_options(options.common, service_name) != 0)
        return ns::exit_usage;
    auto map = load_map(options, true);
    if (map == nullptr) {
        std::fprintf(stderr, "north-modbus-slave: no point to serve from %s (see the log)\n",
                     options.table.c_str());
        return ns::exit_usage;
    }
    slave service(std::move(options), std::move(map));
    return service.run();
}
