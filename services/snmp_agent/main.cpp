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

constexpr const char *service_name = "snmp_agent";

// The agent's options, then the common ones.
svc::option_table option_rows(std::string &table, snmp_agent::agent_settings &settings,
                              svc::common_options &common)
{
    svc::option_table rows;
    rows.push_back(svc::text_option("table", "FILE",
                                    "the mapping table (a JSON array); SIGHUP reads it again, "
                                    "keeping the old table when the new one cannot be read",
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

svc::signal_watch *signals = nullptr;
std::string table_path;
bool stop = false;

void on_signal(int, void *)
{
    for (int sig; (sig = signals->next()) != 0;) {
        if (sig != SIGHUP) {
            stop = true;
            continue;
        }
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
        snmp_agent::agent_stop();
        return svc::exit_runtime;
    }
    register_readfd(watch.fd(), on_signal, nullptr);
    while (!stop)
        agent_check_and_process(1);
    snmp_agent::agent_stop();
    return svc::exit_clean;
}
