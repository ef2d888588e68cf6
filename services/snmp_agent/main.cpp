// north-snmp-agent: serves a mapping table's points to SNMP managers as an
// AgentX subagent of the system's snmpd.
#include "netsnmp.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "agent.h"
#include "north_service.h"
#include "snmp_types.h"
#include "table_reload.h"

namespace svc = north::service;

namespace
{

// Names the service to the log and to the shared options, and gives the default status path that
// the help prints.
constexpr const char *service_name = "snmp_agent";

// The agent's options, then the common ones.
svc::option_table option_rows(std::string &table, snmp_agent::agent_settings &settings,
                              svc::common_options &common)
{
    svc::option_table rows;
    rows.push_back(svc::text_option("table", "FILE",
                                    "the mapping table (a JSON array); SIGHUP reads it again "
                                    "on a thread and swaps it in between requests, keeping the "
                                    "old table when the new one cannot be read",
                                    table, true));
    rows.push_back(svc::text_option("agentx", "SOCKET",
                                    "snmpd's AgentX master socket: a path (unix:PATH too) or "
                                    "tcp:HOST:PORT",
                                    settings.agentx));
    rows.back().fallback = std::string("Net-SNMP's, ") + NETSNMP_AGENTX_SOCKET +
                           ", or agentXSocket of north-snmp-agent.conf";
    for (auto &row : svc::common_option_rows(common, service_name))
        rows.push_back(std::move(row));
    return rows;
}

void print_help(const svc::option_table &options, std::FILE *out)
{
    std::fprintf(out,
                 "Usage: north-snmp-agent --table FILE [options]\n"
                 "\n"
                 "Serves each point of an SNMP agent mapping table (\"oid\" keys) at its object\n"
                 "identifier, as an AgentX subagent: snmpd keeps the transports, communities\n"
                 "and SNMPv3 users and hands this process the requests for its points.\n"
                 "\n");
    svc::print_options(options, out);
    std::fprintf(out, "\nTypes by northDataType:\n");
    size_t count = 0;
    const snmp_agent::snmp_type *rows = snmp_agent::snmp_type_rows(&count);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(out, "  %-7s %s\n", svc::data_type_of(rows[i].code)->name, rows[i].syntax);
    std::fprintf(
        out,
        "LONG, FLOAT and DOUBLE read as decimal text (21.5) and are set with a decimal\n"
        "text. A STRING is served whole up to 255 bytes, however it grows. A point\n"
        "answers noSuchInstance until its first refresh, and a BCD or BCD32 while its\n"
        "number is out of the range above; one the store cannot give is read again\n"
        "after 1 s, doubling up to 60 s. `wo` points are written, never read: GET\n"
        "answers noSuchObject and walks pass over them. SET takes `rw` and `wo` points\n"
        "and publishes the value; `ro` points answer notWritable, a wrong tag\n"
        "wrongType, a value out of range (or a text over 255 bytes) wrongValue.\n"
        "A SET of several varbinds writes all of them or none.\n"
        "\n"
        "The status file's one link is the AgentX session: status 1 while connected,\n"
        "0 while the master is away (retried every second; the log says why once, and\n"
        "again when the reason changes). Its \"ip\" is the socket's path and \"port\" 0\n"
        "for a unix socket; host and port for tcp. A subagent that is not root needs\n"
        "write access to the socket: agentXPerms in snmpd.conf (0660 0711 root GROUP).\n"
        "SIGTERM and SIGINT remove the status file and exit 0 within 2 s, also while\n"
        "the master does not answer. Exit codes: 0 clean stop, 1 runtime failure, 2 bad\n"
        "usage or a table that cannot be read.\n"
        "\n"
        "Example (snmpd.conf with \"master agentx\" and a community \"public\"):\n"
        "  north-snmp-agent --table /etc/north/snmp_agent.json --agentx /var/agentx/master\n"
        "  snmpget -v2c -c public localhost 1.3.6.1.4.1.55555.1.1.1\n"
        "The status file is then %s.\n",
        svc::default_status_path(service_name).c_str());
}

std::string table_path;

// How long a stop may take before the signal thread ends the process. A
// healthy stop takes milliseconds; more is Net-SNMP waiting. 0.7 s leaves
// room within the 2 s a stop may take for ThreadSanitizer's 1 s at exit.
constexpr int stop_grace_ms = 700;

// The signals, taken on a thread of their own. Net-SNMP waits for the
// master inside the loop (the session's open, each registration: seconds
// when snmpd is stopped or swamped, with its timeout and retries), and a
// stop must not wait for that: the loop is woken at once and ends at its
// next turn, and when it has not ended stop_grace_ms after the signal,
// this thread removes the status file and ends the process itself.
class signal_thread
{
  public:
    signal_thread(svc::signal_watch &signals, svc::status_writer &status)
        : signals_(signals), status_(status)
    {
        if (wake_.fd() >= 0 && done_.fd() >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~signal_thread()
    {
        if (thread_.joinable()) {
            done_.poke();
            thread_.join();
        }
    }
    signal_thread(const signal_thread &) = delete;
    signal_thread &operator=(const signal_thread &) = delete;

    bool running() const { return thread_.joinable(); }
    /** Readable when the loop has a signal to see. */
    int wake_fd() const { return wake_.fd(); }
    /** The loop has seen wake_fd() readable. */
    void woken() { wake_.take(); }
    bool stopping() const { return stop_; }
    bool take_reload() { return reload_.exchange(false); }
    /**
     * The loop has ended and removes the status file now.
     * @return false when this thread is ending the process already
     */
    bool claim_stop()
    {
        int serving = phase_serving;
        return phase_.compare_exchange_strong(serving, phase_loop_stops);
    }
    /** The status file is removed: this thread may end the process. */
    void status_removed() { phase_ = phase_status_removed; }

  private:
    enum { phase_serving, phase_loop_stops, phase_status_removed, phase_thread_stops };

    void run()
    {
        std::int64_t deadline = 0;
        for (;;) {
            pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {done_.fd(), POLLIN, 0}};
            const int wait =
                deadline == 0
                    ? -1
                    : static_cast<int>(std::max<std::int64_t>(deadline - svc::monotonic_ms(), 0));
            const int ready = poll(fds, 2, wait);
            if (fds[1].revents & POLLIN)
                return;
            if (ready == 0 && deadline != 0)
                end_process();
            for (int sig; (sig = signals_.next()) != 0;) {
                if (sig == SIGHUP) {
                    reload_ = true;
                } else if (!stop_) {
                    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "stopping on %s", strsignal(sig));
                    stop_ = true;
                    deadline = svc::monotonic_ms() + stop_grace_ms;
                }
                wake_.poke();
            }
        }
    }

    [[noreturn]] void end_process()
    {
        int serving = phase_serving;
        if (phase_.compare_exchange_strong(serving, phase_thread_stops))
            status_.remove();
        // The loop removing the status file: a few writes, let them end.
        for (int k = 0; k < 100 && phase_ == phase_loop_stops; ++k)
            usleep(10000);
        SERVICE_LOG(ZLOG_LEVEL_WARN,
                    "stopped: the loop did not end within %d ms (an AgentX master that "
                    "does not answer, or a table being read); the session is left to the master",
                    stop_grace_ms);
        _exit(svc::exit_clean);
    }

    svc::signal_watch &signals_;
    svc::status_writer &status_;
    svc::wake_event wake_; // a signal for the loop
    svc::wake_event done_; // the loop has ended
    std::atomic<bool> stop_{false};
    std::atomic<bool> reload_{false};
    std::atomic<int> phase_{phase_serving};
    std::thread thread_;
};

// A readable descriptor ends the loop's wait; the loop then looks at the
// flags (the work is done between two turns of Net-SNMP's loop, never in
// its dispatch: see agent.h).
void signalled(int, void *signals)
{
    static_cast<signal_thread *>(signals)->woken();
}

void woken(int, void *) {}

} // namespace

int main(int argc, char **argv)
{
    svc::log_source = service_name;
    svc::common_options common;
    snmp_agent::agent_settings settings;
    const svc::option_table rows = option_rows(table_path, settings, common);
    if (const int rc = svc::parse_options(rows, argc, argv, "north-snmp-agent"); rc != 0)
        return rc;
    if (common.help) {
        print_help(rows, stdout);
        return svc::exit_clean;
    }
    if (svc::apply_common_options(common, service_name) != 0)
        return svc::exit_usage;
    if (svc::check_store(common.store_dir.c_str()) != 0)
        return svc::exit_runtime;
    settings.interval_ms = common.interval_ms;
    settings.cell = common.cell;

    svc::signal_watch watch; // blocks the signals before any thread starts
    if (watch.fd() < 0)
        return svc::exit_runtime;
    std::unique_ptr<snmp_agent::served_table> table =
        snmp_agent::load_served_table(table_path.c_str());
    if (table == nullptr)
        return svc::exit_usage;
    svc::status_writer status(common.status_path);
    signal_thread signals(watch, status);
    // A reload reads, indexes and refreshes the new table on a thread; the
    // loop swaps it in between two requests.
    svc::table_reload<snmp_agent::served_table> reload([] {
        std::unique_ptr<snmp_agent::served_table> loaded =
            snmp_agent::load_served_table(table_path.c_str());
        if (loaded != nullptr)
            snmp_agent::refresh_served(*loaded);
        return loaded;
    });
    if (!signals.running() || reload.fd() < 0) {
        status.remove();
        return svc::exit_runtime;
    }
    settings.status = &status;
    int rc = svc::exit_clean;
    if (snmp_agent::agent_start(settings, std::move(table)) != 0) {
        rc = svc::exit_runtime;
    } else {
        register_readfd(signals.wake_fd(), signalled, &signals);
        register_readfd(reload.fd(), woken, nullptr); // collect() reads it
        while (!signals.stopping()) {
            agent_check_and_process(1);
            snmp_agent::agent_settle_registrations();
            if (signals.take_reload()) {
                SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloading %s", table_path.c_str());
                reload.request();
            }
            std::unique_ptr<snmp_agent::served_table> loaded;
            switch (reload.collect(loaded)) {
            case svc::reload_result::none: break;
            case svc::reload_result::failed:
                SERVICE_LOG(ZLOG_LEVEL_ERROR, "reload of %s failed; serving the old table",
                            table_path.c_str());
                break;
            case svc::reload_result::loaded:
                reload.retire(snmp_agent::agent_replace_table(std::move(loaded)));
                break;
            }
        }
    }
    if (!signals.claim_stop())
        for (;;)
            pause(); // the signal thread is ending the process
    status.remove();
    signals.status_removed();
    snmp_agent::agent_stop();
    return rc;
}
