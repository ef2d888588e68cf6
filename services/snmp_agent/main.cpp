// north-snmp-agent: serves a mapping table's points to SNMP managers as an
// AgentX subagent of the system's snmpd.
#include "netsnmp.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "agent.h"
#include "north_service.h"
#include "snmp_types.h"

namespace svc = north::service;

namespace
{

// Names the service to the log and to the shared options, and gives the default status path that
// the help prints.
constexpr const char *service_name = "snmp_agent";

// The letters are only the codes getopt_long() returns for the long options. Its short option
// string in main() is empty, so "-t" is refused.
enum { option_table = 't', option_agentx = 'x', option_help = 'h' };

void print_help(std::FILE *out)
{
    std::fprintf(out,
                 "Usage: north-snmp-agent --table FILE [--agentx SOCKET] [--status FILE]\n"
                 "                        [--store DIR] [--interval MS] [--cell 0|1]\n"
                 "                        [--log-level LEVEL]\n"
                 "\n"
                 "Serves each point of an SNMP agent mapping table (\"oid\" keys) at its object\n"
                 "identifier, as an AgentX subagent: snmpd keeps the transports, communities\n"
                 "and SNMPv3 users and hands this process the requests for its points.\n"
                 "\n"
                 "  --table FILE       the mapping table (a JSON array); SIGHUP reads it again,\n"
                 "                     keeping the old table when the new one cannot be read\n"
                 "  --agentx SOCKET    snmpd's AgentX master socket: a path (unix:PATH too) or\n"
                 "                     tcp:HOST:PORT (default: Net-SNMP's, %s,\n"
                 "                     or agentXSocket of north-snmp-agent.conf)\n",
                 NETSNMP_AGENTX_SOCKET);
    svc::print_common_help(out);
    std::fprintf(out, "  --help             this text\n"
                      "\nTypes by northDataType:\n");
    // The type list comes from the agent's own rows, so the help follows a change there. Each code
    // in those rows has to be known to data_type_of(), whose result is used without a check.
    size_t count = 0;
    const snmp_agent::snmp_type *rows = snmp_agent::snmp_type_rows(&count);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(out, "  %-7s %s\n", svc::data_type_of(rows[i].code)->name, rows[i].syntax);
    std::fprintf(
        out,
        "LONG, FLOAT and DOUBLE read as decimal text (21.5) and are set with a decimal\n"
        "text. A point answers noSuchInstance until its first refresh. `wo` points are\n"
        "written, never read: GET answers noSuchObject and walks pass over them. SET takes\n"
        "`rw` and `wo` points and publishes the value; `ro` points answer notWritable,\n"
        "a wrong tag wrongType, a value out of range (or a text too long) wrongValue.\n"
        "A SET of several varbinds writes all of them or none.\n"
        "\n"
        "The status file's one link is the AgentX session: status 1 while connected,\n"
        "0 while the master is away (retried every second). Its \"ip\" is the socket's\n"
        "path and \"port\" 0 for a unix socket; host and port for tcp.\n"
        "SIGTERM and SIGINT remove the status file and exit 0. Exit codes: 0 clean stop,\n"
        "1 runtime failure, 2 bad usage or a table that cannot be read.\n"
        "\n"
        "Example (snmpd.conf with \"master agentx\" and a community \"public\"):\n"
        "  north-snmp-agent --table /etc/north/snmp_agent.json --agentx /var/agentx/master\n"
        "  snmpget -v2c -c public localhost 1.3.6.1.4.1.55555.1.1.1\n"
        "The status file is then %s.\n",
        svc::default_status_path(service_name).c_str());
}

// Points at the signal_watch local to main(), which outlives the request loop; it is set before
// on_signal() is registered.
svc::signal_watch *signals = nullptr;
// Kept outside main() because a reload in on_signal() reads the same path again.
std::string table_path;
// A plain bool is enough: on_signal() is called from agent_check_and_process() on the main thread,
// not as an asynchronous signal handler.
bool stop = false;

// Runs when the watch's descriptor becomes readable. It takes signals until next() gives 0, so
// several that arrived together are handled in one call.
void on_signal(int, void *)
{
    for (int sig; (sig = signals->next()) != 0;) {
        if (sig != SIGHUP) {
            // The loop goes on after a stop request, so a SIGHUP queued behind a SIGTERM still
            // reloads the table before main() sees the flag and leaves.
            stop = true;
            continue;
        }
        // The new table is loaded in full before the served one is touched; a failed load
        // therefore leaves registrations and points as they were.
        std::unique_ptr<snmp_agent::served_table> table =
            snmp_agent::load_served_table(table_path.c_str());
        if (table == nullptr)
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "reload of %s failed; serving the old table",
                        table_path.c_str());
        else
            snmp_agent::agent_replace_table(std::move(table));
    }
}

} // namespace

// Options are checked first, then the signals are taken over, the table is loaded and the agent
// started; only then does the request loop run. Bad options or an unreadable table end with
// exit_usage before any agent state exists, and later failures with exit_runtime.
int main(int argc, char **argv)
{
    svc::log_source = service_name;
    svc::common_options common;
    snmp_agent::agent_settings settings;
    const std::vector<option> rows = svc::with_common_options({
        {"table", required_argument, nullptr, option_table},
        {"agentx", required_argument, nullptr, option_agentx},
        {"help", no_argument, nullptr, option_help},
    });
    for (int code; (code = getopt_long(argc, argv, "", rows.data(), nullptr)) != -1;) {
        switch (code) {
        case option_table: table_path = optarg; break;
        case option_agentx: settings.agentx = optarg; break;
        case option_help: print_help(stdout); return svc::exit_clean;
        default:
            // getopt_long() gives '?' for an unknown option or a lacking argument and has already
            // printed the reason, so only the hint is added. Other codes go to the shared options,
            // where 1 means taken; the break leaves the switch, not the loop.
            if (code != '?' && svc::take_common_option(common, code, optarg) == 1)
                break;
            std::fprintf(stderr, "Try 'north-snmp-agent --help'.\n");
            return svc::exit_usage;
        }
    }
    // getopt_long() moves arguments that are not options to the end, so optind below argc means at
    // least one is left over.
    if (optind < argc || table_path.empty()) {
        std::fprintf(stderr, "north-snmp-agent: %s\nTry 'north-snmp-agent --help'.\n",
                     optind < argc ? "unexpected argument" : "--table FILE is required");
        return svc::exit_usage;
    }
    if (svc::apply_common_options(common, service_name) != 0)
        return svc::exit_usage;
    settings.status_path = common.status_path;
    settings.interval_ms = common.interval_ms;
    settings.cell = common.cell;

    svc::signal_watch watch; // blocks the signals before Net-SNMP starts
    signals = &watch;
    if (watch.fd() < 0)
        return svc::exit_runtime;
    std::unique_ptr<snmp_agent::served_table> table =
        snmp_agent::load_served_table(table_path.c_str());
    if (table == nullptr)
        return svc::exit_usage;
    if (snmp_agent::agent_start(settings, std::move(table)) != 0) {
        // agent_start() creates its state before the steps that can fail, so a failed start also
        // needs agent_stop() to end the session, remove the status file and free the table.
        snmp_agent::agent_stop();
        return svc::exit_runtime;
    }
    // Registered only after the start succeeded, since a reload in on_signal() replaces the table
    // in the agent's state.
    register_readfd(watch.fd(), on_signal, nullptr);
    // The argument 1 makes the call wait until a request, a timer or a signal is due, so the loop
    // does not spin. The flag is tested after each round.
    while (!stop)
        agent_check_and_process(1);
    snmp_agent::agent_stop();
    return svc::exit_clean;
}
