// north-iec104-server: an IEC 60870-5-104 controlled station serving the
// points of a kind-2 mapping table from the gateway's shared store.
//
// One poll() loop serves the listening socket, every master connection,
// the signals and the reload; each connection's APCI is a session of the
// stack (stacks/iec104), driven with the bytes read and the loop's clock.
// The points are refreshed in slices between poll rounds; what the upload
// rule reports goes into each master's event queue, which is emptied as
// the master's k window allows.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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

#include "north_service.h"
#include "session.h"
#include "station.h"
#include "table_reload.h"

namespace ns = north::service;
namespace n4 = north::iec104;

namespace
{

// Parses the options, checks the store, loads the station and runs a `server` around it until a
// signal or a failure ends the loop. A reported point travels from refresh_slice() through
// publish() into the queue of each known host; pump() then moves it into a session and flush()
// onto the socket. Answers made in serve() take the same last two steps, ahead of the events.
// `cursor_` ties the loop to the slices: when it equals the number of points, no refresh cycle is
// under way. Of the server's members the loader thread reads only the options, which do not change
// while it runs.
constexpr const char *service_name = "iec104_server";

// Filled in by the parser through the rows of option_rows(). Times are in seconds here, as the
// user gives them, and are turned into milliseconds where they are handed on.
struct server_options {
    ns::common_options common;
    std::string table;
    std::string host = "0.0.0.0";
    std::string port = "2404";
    long k = 12, w = 8, t1_s = 15, t2_s = 10, t3_s = 20;
    long max_masters = 4;
    long events = 10000;
    long select_timeout_s = 10;
};

// The rows refer to the fields of `o`: main() passes only the rows to the parser and then reads
// the values from `o`, which therefore has to outlive them. The last two numbers of a numeric row
// are its bounds. A rule between two options, such as t2 below t1, does not fit in a row and is
// checked in main().
ns::option_table option_rows(server_options &o)
{
    ns::option_table rows;
    rows.push_back(ns::text_option("table", "FILE", "the mapping table, a JSON array of points",
                                   o.table, true));
    rows.push_back(ns::listen_option(o.host, o.port, "0.0.0.0:2404"));
    rows.push_back(
        ns::number_option("k", "N", "I frames sent and not acknowledged, at most", o.k, 1, 32767));
    rows.push_back(ns::number_option(
        "w", "N", "I frames received before they are acknowledged with an S frame", o.w, 1, 32767));
    rows.push_back(ns::number_option(
        "t1", "S", "close a connection whose I frame or TESTFR is not acknowledged within S s",
        o.t1_s, 1, 255));
    rows.push_back(ns::number_option(
        "t2", "S", "acknowledge received I frames within S s (less than --t1)", o.t2_s, 1, 255));
    rows.push_back(ns::number_option("t3", "S", "send TESTFR on a connection idle for S s", o.t3_s,
                                     1, 172800));
    rows.push_back(ns::number_option(
        "max-masters", "N",
        "master connections at once, each with its own event queue; more are refused",
        o.max_masters, 1, 64));
    rows.push_back(ns::number_option(
        "events", "N",
        "spontaneous events kept per master while it cannot take them; the oldest go first",
        o.events, 1, 1000000));
    rows.push_back(ns::number_option("select-timeout", "S",
                                     "an execute must follow its select within S seconds",
                                     o.select_timeout_s, 1, 3600));
    for (auto &row : ns::common_option_rows(o.common, service_name))
        rows.push_back(std::move(row));
    return rows;
}

void print_help(const ns::option_table &rows, std::FILE *out)
{
    std::fprintf(out, "Usage: north-iec104-server --table FILE [options]\n"
                      "Serves the points of an IEC 60870-5-104 mapping table (kind 2) to "
                      "104 masters.\n"
                      "\n");
    ns::print_options(rows, out);
    std::fprintf(out,
                 "\n"
                 "Each point is the information object startIOA of the common address asduAddr,\n"
                 "of type typeId (1, 3, 5, 7, 9, 11, 13, 15 and, with CP56Time2a, 30 to 37);\n"
                 "transformType 3 serves bits startBit..endBit (bit 0 the least significant,\n"
                 "endBit included) of the point's integer. General interrogation (C_IC_NA_1)\n"
                 "answers every point but the integrated totals, which counter interrogation\n"
                 "(C_CI_NA_1) answers; a refresh sends what the upload rule reports: periodic\n"
                 "points with cause 1, deadZone and onChange points with cause 3. A point never\n"
                 "refreshed, or whose store read fails, is invalid (IV); a value beyond its type\n"
                 "is sent at the type's limit with overflow (OV; a counter's carry).\n"
                 "Commands (45 to 51, 58 to 64) write rw and wo points through the store, direct\n"
                 "or select-before-operate; clock synchronisation is confirmed, but the time tags\n"
                 "stay the gateway's own clock.\n"
                 "SIGHUP reloads the table (the old one stays if the new one fails); SIGTERM and\n"
                 "SIGINT stop the service and remove its status file.\n"
                 "Exit status: 0 clean stop, 1 runtime failure, 2 bad usage or table.\n"
                 "\n"
                 "Example:\n"
                 "  north-iec104-server --table /etc/north/iec104.json --listen 0.0.0.0:2404 \\\n"
                 "      --status /run/north/iec104_server.json --interval 500\n");
}

// Wall-clock time, handed to the station beside the monotonic time. Timeouts in this file use
// monotonic_ms() instead, because this clock can be set back or forward. The nanoseconds are cut,
// not rounded: 5 s and 250999999 ns give 5250.
std::int64_t unix_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The table placed as a station; `refresh`: every point refreshed too,
// with nothing reported (no master has seen the points yet).
std::unique_ptr<n4::station> load_station(const server_options &options, bool refresh)
{
    auto table =
        ns::load_table(options.table.c_str(), NORTH_PROTO_IEC_SERVER, sizeof(iec_server_args));
    // A nullptr from here ends main() with a usage error at start, but during a reload it reads as
    // a failed load and the current station stays.
    if (table == nullptr)
        return nullptr;
    n4::station_settings settings;
    settings.cell = options.common.cell;
    settings.select_timeout_ms = options.select_timeout_s * 1000;
    auto station = n4::station::build(std::move(table), settings, options.table.c_str());
    if (station != nullptr && refresh) {
        // One reading of both clocks serves the whole pass, so all points get the same time.
        const std::int64_t now = ns::monotonic_ms(), wall = unix_ms();
        n4::station_event ignored;
        for (std::size_t k = 0; k < station->points().size(); ++k)
            station->refresh(k, now, wall, ignored);
    }
    return station;
}

// A master host's events: kept while its connections cannot take them,
// and while it is away, for the connection that comes back. Connections
// of one host (a redundancy group) share it: one of them is started.
struct host_queue {
    std::string ip;
    n4::event_queue queue;
    int connections = 0;
    bool overflowing = false; // dropping since the last drain or interrogation
    std::int64_t left_ms = 0; // when its last connection closed
};

// One TCP connection and its protocol state. `host` points to an element owned by the server's
// `hosts_`; it stays valid because queue_for() erases only hosts whose connection count is 0, and
// this connection is counted until close_master().
struct master {
    int fd;
    std::string ip;
    int port;
    long id;
    n4::session session;
    host_queue *host;
    n4::master_state state;
    std::deque<std::vector<std::uint8_t>> replies; // answers go before events
    bool initialised = false;                      // M_EI_NA_1 sent
};

// A slice's time budget in microseconds. It is looked at only after every 16th point, so a slice
// can run past it.
constexpr std::int64_t refresh_slice_us = 500;
// A master that does not read what it was sent is cut off beyond this.
constexpr std::size_t max_pending_output = 1024 * 1024;

// Holds all that the loop works on. Its methods run on the loop's thread and take no locks; they
// must not block, since one slow call would hold up every master.
class server
{
  public:
    server(server_options options, std::unique_ptr<n4::station> station)
        : options_(std::move(options)), station_(std::move(station)),
          reload_([this] { return load_station(options_, true); })
    {
        // The option ranges keep the conversions small: k and w are at most 32767, and the longest
        // t3, 172800 s, becomes 172800000 ms, which fits in 32 bits.
        config_.k = static_cast<int>(options_.k);
        config_.w = static_cast<int>(options_.w);
        config_.t1_ms = options_.t1_s * 1000;
        config_.t2_ms = options_.t2_s * 1000;
        config_.t3_ms = options_.t3_s * 1000;
    }
    // The loader inside `reload_` captures `this`, so a copied server would go on loading through
    // the first one's options.
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    int run();

  private:
    int listen_socket();
    void accept_masters();
    host_queue *queue_for(const std::string &ip);
    bool serve(master &m);
    void pump(master &m);
    bool flush(master &m);
    void close_master(std::size_t k, const std::string &why, int level = ZLOG_LEVEL_INFO);
    void publish(const n4::station_event &event);
    void refresh_slice();
    void reload_done();
    int poll_timeout(std::int64_t now) const;

    server_options options_;
    std::unique_ptr<n4::station> station_;
    // Declared after `options_`, which its loader reads on another thread. Members are destroyed
    // in reverse order, so the wait for that thread happens while the options still exist.
    ns::table_reload<n4::station> reload_;
    n4::session_config config_;
    // The master at place k belongs to the poll entry first_master + k, so this list must not
    // change between filling `fds` and walking the masters in run().
    std::vector<std::unique_ptr<master>> masters_;
    // Held by pointer, so that a `master::host` stays valid when the vector grows or another host
    // is erased.
    std::vector<std::unique_ptr<host_queue>> hosts_;
    // Points to a local of run(), so the methods that use it may be called only from within run().
    ns::status_writer *status_ = nullptr;
    int listen_fd_ = -1;
    long next_id_ = 1;
    // The next point to refresh; equal to the number of points when the cycle is done.
    std::size_t cursor_ = 0;
    std::int64_t next_cycle_ms_ = 0;
    unsigned long cycles_ = 0; // refresh cycles done, for the debug line
    std::size_t reported_ = 0; // events of the cycle under way
};

// Tries the resolved addresses in order and keeps the first that can be bound and listened on.
// When none works, the error logged is that of the last address tried. The caller owns the
// returned descriptor.
int server::listen_socket()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int rc = getaddrinfo(options_.host.c_str(), options_.port.c_str(), &hints, &found);
        rc != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot listen on %s:%s: %s", options_.host.c_str(),
                    options_.port.c_str(), gai_strerror(rc));
        return -1;
    }
    int fd = -1, error = 0;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        // The listener must be non-blocking, because accept_masters() accepts until nothing is
        // left and would otherwise hang the loop there.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int one = 1;
        // Lets a restarted service bind its port while old connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
            listen(fd, static_cast<int>(options_.max_masters) + 8) != 0) {
            // Saved before close(), which may change errno. Setting fd back to -1 makes the loop
            // go on to the next address.
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot listen on %s:%s: %s", options_.host.c_str(),
                    options_.port.c_str(), std::strerror(error));
    return fd;
}

// Finds the host's queue, with the events kept while it was away, or makes a new one.
// accept_masters() calls this only with fewer than --max-masters connections, so a full list then
// has a host without one: of 4 queues with 3 masters connected, at least one can be given up.
host_queue *server::queue_for(const std::string &ip)
{
    for (auto &h : hosts_)
        if (h->ip == ip)
            return h.get();
    if (hosts_.size() >= static_cast<std::size_t>(options_.max_masters)) {
        // The host away longest gives its place (and its events) up.
        auto away = hosts_.end();
        for (auto h = hosts_.begin(); h != hosts_.end(); ++h)
            if ((*h)->connections == 0 &&
                (away == hosts_.end() || (*h)->left_ms < (*away)->left_ms))
                away = h;
        if (away == hosts_.end())
            return nullptr;
        SERVICE_LOG(ZLOG_LEVEL_WARN,
                    "master %s: its %zu queued events dropped to make room "
                    "for master %s (--max-masters)",
                    (*away)->ip.c_str(), (*away)->queue.size(), ip.c_str());
        hosts_.erase(away);
    }
    hosts_.push_back(std::make_unique<host_queue>(
        host_queue{ip, n4::event_queue(static_cast<std::size_t>(options_.events))}));
    return hosts_.back().get();
}

// Accepts until no connection waits. Those over the limit are accepted too and closed at once, so
// that they do not stay in the backlog and keep the listener readable.
void server::accept_masters()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The first three errors are no fault and end the round quietly. poll() reports the
            // listener again as long as a connection is waiting.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                SERVICE_LOG(ZLOG_LEVEL_ERROR, "accept: %s", std::strerror(errno));
            return;
        }
        char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "0";
        // The numeric flags keep this from asking a name server, which could block the loop. The
        // numeric address is also the key under which a returning host finds its queue.
        getnameinfo(reinterpret_cast<sockaddr *>(&peer), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        // The limit is tested before queue_for() is called, since that call may drop another
        // host's events to make room, which must not happen for a connection that is then refused.
        host_queue *queue = masters_.size() < static_cast<std::size_t>(options_.max_masters)
                                ? queue_for(host)
                                : nullptr;
        if (queue == nullptr) {
            close(fd);
            SERVICE_LOG(ZLOG_LEVEL_WARN,
                        "refused master %s:%s: %zu masters connected "
                        "(--max-masters)",
                        host, port, masters_.size());
            continue;
        }
        const int one = 1;
        // Sends small frames at once instead of holding them back to be joined with later ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here on the queue cannot be given to another host; close_master() takes the count
        // down again.
        ++queue->connections;
        // The values follow the order of the fields in `master`; the two empty braces are its
        // state and its replies.
        masters_.push_back(
            std::unique_ptr<master>(new master{fd,
                                               host,
                                               std::atoi(port),
                                               next_id_++,
                                               n4::session(config_, ns::monotonic_ms()),
                                               queue,
                                               {},
                                               {},
                                               false}));
        const master &m = *masters_.back();
        status_->add_link(m.ip, m.port, m.id, 1);
        SERVICE_LOG(ZLOG_LEVEL_INFO, "master %s:%d connected (link %ld)", host, m.port, m.id);
    }
}

// Gives the event to every known host, including those with no connection at the moment, whose
// queues hold it until they come back.
void server::publish(const n4::station_event &event)
{
    for (auto &h : hosts_) {
        // push() has to stand first: with the test the other way round, an overflowing queue would
        // get no new events at all. The flag only limits the warning to one for each run of drops.
        if (h->queue.push(event) || h->overflowing)
            continue;
        h->overflowing = true;
        SERVICE_LOG(ZLOG_LEVEL_WARN,
                    "master %s: event queue full (--events %ld): the oldest "
                    "events are dropped until it drains; a general interrogation gives the "
                    "whole state",
                    h->ip.c_str(), options_.events);
    }
}

// Reads what came, hands the ASDUs to the station and queues its answers.
// @return false when the connection is to close (logged)
bool server::serve(master &m)
{
    // At most 4096 bytes are read in a round, so one busy master cannot keep the loop from the
    // others. What is left keeps the socket readable for the next poll().
    std::uint8_t buffer[4096];
    const ssize_t got = recv(m.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // The peer has closed its side.
    if (got == 0)
        return false;
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: recv: %s", m.ip.c_str(), m.port,
                    std::strerror(errno));
        return false;
    }
    const std::int64_t now = ns::monotonic_ms();
    m.session.receive(buffer, static_cast<std::size_t>(got), now);
    std::vector<std::vector<std::uint8_t>> replies;
    std::vector<n4::station_event> events;
    for (const auto &asdu : m.session.take_received()) {
        station_->handle(asdu.data(), asdu.size(), m.state, now, unix_ms(), replies, events);
        if (asdu[0] == n4::C_IC_NA_1 && m.host->overflowing) {
            // The interrogation gives the whole state: the run of drops ends.
            m.host->overflowing = false;
        }
    }
    // Answers are only queued here; pump() sends them when the session allows it, which may be
    // several rounds later.
    for (auto &r : replies)
        m.replies.push_back(std::move(r));
    // What the handled ASDUs reported goes to all hosts, not just to the one that sent them.
    for (const auto &e : events)
        publish(e);
    return true;
}

// Sends as many I frames as the session's window takes: answers first,
// then the host's events.
void server::pump(master &m)
{
    const std::int64_t now = ns::monotonic_ms();
    // Done once per connection: `initialised` stays set, so a later start of the same connection
    // does not send it again. It is put in front of any answers already waiting.
    if (m.session.take_started() && !m.initialised) {
        m.initialised = true;
        auto ends = station_->end_of_initialization();
        m.replies.insert(m.replies.begin(), ends.begin(), ends.end());
    }
    // Ends when the session takes no more or when nothing is left to send. Events are looked at
    // only once the replies are gone; until then they stay in the host's queue.
    while (m.session.can_send()) {
        if (!m.replies.empty()) {
            m.session.send(m.replies.front().data(), m.replies.front().size(), now);
            m.replies.pop_front();
        } else if (!m.host->queue.empty()) {
            const std::vector<std::uint8_t> asdu = m.host->queue.take_asdu();
            m.session.send(asdu.data(), asdu.size(), now);
            // Only an empty queue ends the run of drops, so a queue that stays nearly full does
            // not log the warning over and over.
            if (m.host->queue.empty())
                m.host->overflowing = false;
        } else {
            break;
        }
    }
}

// Writes as much of the session's output as the socket takes now. Returns false when the
// connection has to be closed: on a send error, or when too much is still unsent.
bool server::flush(master &m)
{
    auto &out = m.session.output();
    std::size_t sent_total = 0;
    while (sent_total < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole service.
        const ssize_t sent = send(m.fd, out.data() + sent_total, out.size() - sent_total,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // The rest stays in the output buffer, and run() asks for POLLOUT as long as there is
            // some.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            SERVICE_LOG(ZLOG_LEVEL_WARN, "master %s:%d: send: %s", m.ip.c_str(), m.port,
                        std::strerror(errno));
            return false;
        }
        sent_total += static_cast<std::size_t>(sent);
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(sent_total));
    // The limit applies to what is left after sending: 1048576 bytes are still kept, one more
    // closes the connection.
    return out.size() <= max_pending_output;
}

// Ends the connection at place k, but leaves the host's queue in `hosts_` for its return. Masters
// behind k move down one place, and references to the closed one are invalid afterwards.
void server::close_master(std::size_t k, const std::string &why, int level)
{
    master &m = *masters_[k];
    close(m.fd);
    status_->del_link(m.ip, m.port, m.id);
    SERVICE_LOG(level, "master %s:%d %s (link %ld)", m.ip.c_str(), m.port, why.c_str(), m.id);
    // Only the last connection of a host starts its time away: going from 2 to 1 changes nothing,
    // going from 1 to 0 notes the time by which queue_for() picks the host to give up.
    if (--m.host->connections == 0)
        m.host->left_ms = ns::monotonic_ms();
    masters_.erase(masters_.begin() + static_cast<long>(k));
}

// Refreshes points from `cursor_` on until the cycle or the time budget ends. Called between
// cycles, it does nothing.
void server::refresh_slice()
{
    const std::size_t n = station_->points().size();
    if (cursor_ >= n)
        return;
    const std::int64_t until = ns::monotonic_us() + refresh_slice_us;
    const std::int64_t now = ns::monotonic_ms(), wall = unix_ms();
    n4::station_event event;
    while (cursor_ < n) {
        if (station_->refresh(cursor_++, now, wall, event)) {
            publish(event);
            ++reported_;
        }
        // Reading the clock for every point would add cost, so it is read when the cursor reaches
        // 16, 32, 48 and so on. A slice therefore gets through up to 16 points even when the first
        // of them uses up the budget.
        if (cursor_ % 16 == 0 && ns::monotonic_us() >= until)
            break;
    }
    if (cursor_ >= n) {
        SERVICE_LOG(ZLOG_LEVEL_DEBUG, "refresh cycle %lu: %zu points, %zu reported", ++cycles_, n,
                    reported_);
        reported_ = 0;
    }
}

// SIGHUP: the new table is read, placed and refreshed on the loader's
// thread (table_reload.h); it takes over between two poll rounds. The
// masters keep their connections and queues; selections end.
void server::reload_done()
{
    std::unique_ptr<n4::station> loaded;
    switch (reload_.collect(loaded)) {
    case ns::reload_result::none: return;
    case ns::reload_result::failed:
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "reload of %s failed: serving the previous table",
                    options_.table.c_str());
        return;
    case ns::reload_result::loaded: break;
    }
    // This leaves `station_` empty until the next line, so nothing that uses the station may come
    // between the two. The old one is freed on another thread.
    reload_.retire(std::move(station_));
    station_ = std::move(loaded);
    // The loader has already refreshed the new points, so no cycle is started for them; the next
    // one comes at its usual time. It also drops an unfinished cycle of the old table, whose
    // position means nothing in the new one.
    cursor_ = station_->points().size();
    for (auto &m : masters_)
        m->state.selections.clear();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloaded %s: %zu points", options_.table.c_str(),
                station_->points().size());
}

// While a cycle is under way the wait is 0, so slices and network traffic take turns. Otherwise it
// is the time to the nearest of the next cycle and the sessions' deadlines: with 400 ms and 150 ms
// to go, 150. A deadline already passed gives 0, and the longest wait is 60 s.
int server::poll_timeout(std::int64_t now) const
{
    if (cursor_ < station_->points().size())
        return 0;
    std::int64_t wait = next_cycle_ms_ - now;
    for (const auto &m : masters_)
        wait = std::min(wait, m->session.next_deadline() - now);
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
}

int server::run()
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
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "serving %zu points of %s on %s:%s", station_->points().size(),
                options_.table.c_str(), options_.host.c_str(), options_.port.c_str());
    // main() has handed over a station whose points are all refreshed, so the first cycle waits
    // one interval.
    cursor_ = station_->points().size();
    next_cycle_ms_ = ns::monotonic_ms() + options_.common.interval_ms;

    std::vector<pollfd> fds;
    // Has to match the number and order of the entries pushed to `fds` before the masters in each
    // round.
    constexpr std::size_t first_master = 3; // after the signals, the listener and the loader
    bool stop = false;
    while (!stop) {
        std::int64_t now = ns::monotonic_ms();
        // A new cycle waits until the last one is through. With an interval of 500, a cycle due at
        // 1000 but begun at 1700 sets the next to 1700, the later of 1500 and 1700.
        if (cursor_ >= station_->points().size() && now >= next_cycle_ms_) {
            cursor_ = 0;
            // A cycle that ran late starts the next one from now, not in a burst.
            next_cycle_ms_ = std::max(next_cycle_ms_ + options_.common.interval_ms, now);
        }
        fds.clear();
        fds.push_back({signals.fd(), POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({reload_.fd(), POLLIN, 0});
        // POLLOUT is asked for only when output is waiting. A socket is nearly always writable, so
        // asking each time would make poll() return at once and the loop spin.
        for (const auto &m : masters_)
            fds.push_back({m->fd,
                           static_cast<short>(POLLIN | (m->session.output().empty() ? 0 : POLLOUT)),
                           0});
        // An interrupted poll() is no failure: the round goes on with `revents` still 0 from the
        // fill above, so no socket is touched, and the signals are read below.
        if (poll(fds.data(), fds.size(), poll_timeout(now)) < 0 && errno != EINTR) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "poll: %s", std::strerror(errno));
            status.remove();
            return ns::exit_runtime;
        }
        for (int signo; (signo = signals.next()) != 0;) {
            if (signo == SIGHUP) {
                SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloading %s", options_.table.c_str());
                reload_.request();
            } else {
                SERVICE_LOG(ZLOG_LEVEL_NOTICE, "stopping on %s", strsignal(signo));
                stop = true;
            }
        }
        if (stop)
            break;
        if (fds[2].revents & POLLIN)
            reload_done();
        // Comes before the masters, so that events found in this slice can still be sent in this
        // round.
        refresh_slice();
        // Masters from the last, so that closing one keeps the others'
        // places in fds; new ones join after.
        now = ns::monotonic_ms();
        for (std::size_t k = masters_.size(); k-- > 0;) {
            master &m = *masters_[k];
            const short events = fds[first_master + k].revents;
            bool keep = true;
            // Readable data goes first even when a hang-up is reported with it, so that the last
            // bytes a peer sent are still handled.
            if (events & POLLIN)
                keep = serve(m);
            else if (events & (POLLERR | POLLHUP | POLLNVAL))
                keep = false;
            // Called in every round for each master, with or without traffic, because the
            // session's timeouts depend on it.
            m.session.tick(now);
            if (keep && m.session.current() != n4::session::state::closed)
                pump(m);
            // What the session said last (a STOPDT con, an S frame) goes out
            // before a close.
            if (keep && !flush(m)) {
                close_master(k, "does not read what it is sent, closed", ZLOG_LEVEL_WARN);
                continue;
            }
            if (m.session.current() == n4::session::state::closed)
                close_master(k, "closed: " + m.session.close_reason(), ZLOG_LEVEL_WARN);
            else if (!keep)
                close_master(k, "disconnected");
        }
        // Only after the walk above, since a new master has no entry in this round's `fds`.
        if (fds[1].revents & POLLIN)
            accept_masters();
    }
    close(listen_fd_);
    // Before the status file is removed, as close_master() still takes each link out of the
    // status.
    while (!masters_.empty())
        close_master(masters_.size() - 1, "closed at stop");
    status.remove();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "stopped");
    return ns::exit_clean;
}

} // namespace

int main(int argc, char **argv)
{
    ns::log_source = service_name;
    server_options options;
    const ns::option_table rows = option_rows(options);
    if (const int rc = ns::parse_options(rows, argc, argv, "north-iec104-server"); rc != 0)
        return rc;
    if (options.common.help) {
        print_help(rows, stdout);
        return ns::exit_clean;
    }
    // Equal values are refused too: with t1 at 15, t2 may be 14 at most. An acknowledgement held
    // back for t2 should leave before a peer with the same t1 gives up on it.
    if (options.t2_s >= options.t1_s) {
        std::fprintf(stderr,
                     "north-iec104-server: --t2 (%ld s) must be less than --t1 (%ld s)\n"
                     "Try 'north-iec104-server --help'.\n",
                     options.t2_s, options.t1_s);
        return ns::exit_usage;
    }
    if (ns::apply_common_options(options.common, service_name) != 0)
        return ns::exit_usage;
    // Comes before the load, which refreshes every point, so a store that cannot be read stops the
    // service here. A store that is merely absent passes.
    if (ns::check_store(options.common.store_dir.c_str()) != 0)
        return ns::exit_runtime;
    auto station = load_station(options, true);
    if (station == nullptr) {
        std::fprintf(stderr, "north-iec104-server: no point to serve from %s (see the log)\n",
                     options.table.c_str());
        return ns::exit_usage;
    }
    // `options` is moved from here on, so neither it nor the rows that refer to it may be used
    // after this line.
    server service(std::move(options), std::move(station));
    return service.run();
}
