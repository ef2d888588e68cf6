// The subagent around one Net-SNMP handler. The master (snmpd) owns the
// transports, communities and SNMPv3 users; it hands this process AgentX
// requests for the regions registered here, and the handler answers them
// from the sorted index and the entries' cells.
#include "agent.h"

#include "netsnmp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "snmp_types.h"

namespace snmp_agent
{

namespace svc = north::service;

namespace
{

constexpr const char *app_name = "north-snmp-agent";
// While the master stays away for the same reason, the line that says so
// comes again after a minute, then after twice as long each time, up to
// once an hour: a log that shows the state without a line a second.
constexpr time_t away_repeat_first_s = 60;
constexpr time_t away_repeat_most_s = 3600;
// A reload's changes to the registrations wait until the names they change
// have had no request for this long (registration_plan): a walk passing
// through one sends its requests much closer together.
constexpr int64_t quiet_ms = 1000;

struct agent_state {
    agent_settings settings;
    std::unique_ptr<served_table> table;
    /** What is registered, by the identifier registered. */
    std::map<oid_arcs, netsnmp_handler_registration *> registrations;
    /** What a reload left to register and unregister (registration_plan). */
    registration_plan waiting;
    /** The names that `waiting` changes, with the time of their last request. */
    std::map<oid_arcs, int64_t> last_request_ms;
    bool wake_armed = false; // an alarm ends the loop's wait when they can be quiet
    bool link_added = false;
    int link_status = -1;
    bool session_open = false; // the master has opened the session
    bool stopping = false;
    std::string away_reason; // why the master is away, as last logged
    time_t away_since = 0;
    time_t away_repeat = 0; // the next "still away" line, seconds after the last
    time_t away_logged = 0;
    std::string log_part; // a Net-SNMP message not yet ended by its newline
};
agent_state *state = nullptr; // one subagent per process, as Net-SNMP's own state

// A request came through `reg`: if a reload waits for its name to be
// quiet, the wait starts again.
void note_request(const netsnmp_handler_registration *reg)
{
    for (auto &[name, last] : state->last_request_ms)
        if (name.size() == reg->rootoid_len && std::equal(name.begin(), name.end(), reg->rootoid)) {
            last = svc::monotonic_ms();
            return;
        }
}

int handle_points(netsnmp_mib_handler *, netsnmp_handler_registration *reg,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    static const write_path hook; // the services' write hook and its undo
    if (!state->last_request_ms.empty())
        note_request(reg);
    answer_requests(*state->table, state->settings.cell, hook, reqinfo, requests);
    return SNMP_ERR_NOERROR;
}

/* ---------------------------------------------------------------------- */
/* registrations, refresh                                                 */
/* ---------------------------------------------------------------------- */

// What a region registers. A prefix that holds several points is
// registered as the subtree of the prefix: Net-SNMP's agent splits a range
// registration into one subtree per arc of the range and looks subtrees up
// one by one, so a column of 10 000 rows as a range costs as much as
// 10 000 registrations. A prefix with one point registers that point alone
// and claims no more of the tree. (A point alone under 1.5 at 1.5.1 and a
// column 1.5.1.x both register 1.5.1: one registration serves both.)
oid_arcs registered_name(const region &rg)
{
    oid_arcs name = rg.prefix;
    if (rg.first == rg.last)
        name.push_back(rg.first);
    return name;
}

void register_name(const oid_arcs &name)
{
    oid arcs[max_oid_arcs];
    std::copy(name.begin(), name.end(), arcs);
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        app_name, handle_points, arcs, name.size(), HANDLER_CAN_RWRITE);
    // netsnmp_register_handler() frees a registration that it refuses.
    if (reg == nullptr || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot register %s",
                    oid_text(name.data(), name.size()).c_str());
        return;
    }
    state->registrations.emplace(name, reg);
}

void unregister_name(const oid_arcs &name)
{
    auto it = state->registrations.find(name);
    netsnmp_unregister_handler(it->second);
    state->registrations.erase(it);
}

// The part of a plan that waits: nested names registered (longest first),
// then the dropped ones unregistered.
void finish_plan(const registration_plan &plan)
{
    for (const oid_arcs &name : plan.add_later)
        register_name(name);
    for (const oid_arcs &name : plan.drop)
        unregister_name(name);
}

struct timeval after_ms(int64_t ms)
{
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// When the names a waiting change touches can have been quiet for
// quiet_ms: agent_check_and_process() returns, and the loop looks again.
void wake_when_quiet()
{
    if (state->wake_armed)
        return;
    int64_t latest = 0;
    for (const auto &n : state->last_request_ms)
        latest = std::max(latest, n.second);
    const int64_t wait = std::max<int64_t>(latest + quiet_ms - svc::monotonic_ms(), 1);
    state->wake_armed = snmp_alarm_register_hr(
                            after_ms(wait), 0,
                            [](unsigned int, void *) { state->wake_armed = false; }, nullptr) != 0;
}

// Registers what the served table needs and the master can take at once
// (registration_plan), and leaves the rest waiting until the names it
// changes have been quiet. Everything is done at once when no session is
// open: the master then has no request under way, and Net-SNMP registers
// every name again when the session opens.
void update_registrations()
{
    std::set<oid_arcs> registered, wanted;
    for (const auto &r : state->registrations)
        registered.insert(r.first);
    for (const region &rg : state->table->regions)
        wanted.insert(registered_name(rg));
    registration_plan plan = plan_registrations(registered, wanted);
    for (const oid_arcs &name : plan.add_now)
        register_name(name);
    if (!state->session_open) {
        finish_plan(plan);
        plan = registration_plan{};
    }
    // A name that was waiting to be quiet keeps its time; a new one starts now.
    std::map<oid_arcs, int64_t> last;
    for (const oid_arcs &name : plan.touched) {
        auto was = state->last_request_ms.find(name);
        last[name] = was != state->last_request_ms.end() ? was->second : svc::monotonic_ms();
    }
    state->last_request_ms = std::move(last);
    state->waiting = std::move(plan);
    if (!state->waiting.settled())
        wake_when_quiet();
}

bool waiting_names_quiet()
{
    const int64_t now = svc::monotonic_ms();
    return std::all_of(state->last_request_ms.begin(), state->last_request_ms.end(),
                       [&](const auto &n) { return now - n.second >= quiet_ms; });
}

void refresh_alarm(unsigned int, void *)
{
    refresh_served(*state->table);
}

/* ---------------------------------------------------------------------- */
/* the link and the log                                                   */
/* ---------------------------------------------------------------------- */

std::string master_socket()
{
    if (!state->settings.agentx.empty())
        return state->settings.agentx;
    const char *configured =
        netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET);
    return configured != nullptr ? configured : NETSNMP_AGENTX_SOCKET;
}

void set_link(int status)
{
    if (state->stopping || status == state->link_status)
        return;
    std::string ip;
    int port = 0;
    agentx_link_address(master_socket(), ip, port);
    // The one link is added once and then changes its status only.
    if (state->link_added)
        state->settings.status->set_link(ip, port, status);
    else
        state->settings.status->add_link(ip, port, 1, status);
    state->link_added = true;
    state->link_status = status;
}

// The master is away for `reason`: said when the reason is new, then again
// after a growing pause (away_repeat_first_s).
void master_away(const std::string &reason)
{
    set_link(0);
    const time_t now = time(nullptr);
    if (reason != state->away_reason) {
        if (state->away_reason.empty())
            state->away_since = now;
        state->away_reason = reason;
        state->away_repeat = away_repeat_first_s;
        state->away_logged = now;
        SERVICE_LOG(ZLOG_LEVEL_WARN, "AgentX master %s: away (%s); retrying every second",
                    master_socket().c_str(), reason.c_str());
    } else if (now - state->away_logged >= state->away_repeat) {
        state->away_logged = now;
        state->away_repeat = std::min(state->away_repeat * 2, away_repeat_most_s);
        SERVICE_LOG(ZLOG_LEVEL_WARN, "AgentX master %s: still away (%s) after %ld s",
                    master_socket().c_str(), reason.c_str(),
                    static_cast<long>(now - state->away_since));
    } else {
        SERVICE_LOG(ZLOG_LEVEL_DEBUG, "AgentX master %s: away (%s); retrying",
                    master_socket().c_str(), reason.c_str());
    }
}

void session_registered(unsigned int, void *)
{
    if (state->stopping || !state->session_open)
        return;
    set_link(1);
    state->away_reason.clear();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE,
                "AgentX master %s: connected; serving %zu points in %zu registrations",
                master_socket().c_str(), state->table->index.size(), state->registrations.size());
}

int session_event(int, int minor, void *, void *)
{
    // Net-SNMP calls this when the session opens, before it sends the
    // registrations again; the alarm runs once they are all answered, so
    // that status 1 means the points are served.
    state->session_open = minor == SNMPD_CALLBACK_INDEX_START;
    if (state->session_open)
        snmp_alarm_register(0, 0, session_registered, nullptr);
    else if (!state->stopping)
        master_away("the session closed");
    return SNMPERR_SUCCESS;
}

// Net-SNMP's own log lines, through the service's log. Its failed connect
// says no reason, once a second: that one becomes master_away() with the
// reason found by a try of our own. The line of a lost master becomes
// master_away() of session_event(), so it is dropped too.
int netsnmp_log_line(int, int, void *message, void *)
{
    const auto *m = static_cast<const snmp_log_message *>(message);
    if (state == nullptr || m->msg == nullptr) // after agent_stop()
        return SNMPERR_SUCCESS;
    state->log_part += m->msg;
    if (state->log_part.empty() || state->log_part.back() != '\n')
        return SNMPERR_SUCCESS; // the rest of the line comes in the next call
    std::string line = std::move(state->log_part);
    state->log_part.clear();
    line.pop_back();
    if (line.find("Failed to connect to the agentx master agent") != std::string::npos) {
        const std::string why = agentx_connect_error(master_socket());
        master_away(why.empty() ? "the master refused the AgentX session" : why);
        return SNMPERR_SUCCESS;
    }
    if (line.find("AgentX master disconnected us") != std::string::npos)
        return SNMPERR_SUCCESS;
    const int level = m->priority <= LOG_ERR       ? ZLOG_LEVEL_ERROR
                      : m->priority == LOG_WARNING ? ZLOG_LEVEL_WARN
                      : m->priority == LOG_DEBUG   ? ZLOG_LEVEL_DEBUG
                                                   : ZLOG_LEVEL_NOTICE;
    SERVICE_LOG(level, "net-snmp: %s", line.c_str());
    return SNMPERR_SUCCESS;
}

} // namespace

/* ---------------------------------------------------------------------- */
/* public                                                                 */
/* ---------------------------------------------------------------------- */

int agent_start(const agent_settings &settings, std::unique_ptr<served_table> table)
{
    state = new agent_state{};
    state->settings = settings;
    state->table = std::move(table);

    // The subagent names every object by number: no MIB file is needed,
    // and none is read unless MIBS asks for it.
    setenv("MIBS", "", 0);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, netsnmp_log_line, nullptr);
    snmp_enable_calllog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    if (!settings.agentx.empty())
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                              settings.agentx.c_str());
    // Nothing of this process's own is kept between runs.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);

    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, session_event,
                           nullptr);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, session_event,
                           nullptr);
    if (init_agent(app_name) != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot start Net-SNMP's agent library");
        return -1;
    }
    // A ping every second finds a master that went away, and a lost master
    // is retried every second (Net-SNMP's README.agentx). Set after
    // init_agent(), which sets Net-SNMP's default of 15 seconds.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
    refresh_served(*state->table);
    update_registrations();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "%zu points in %zu registrations; opening the AgentX session",
                state->table->index.size(), state->registrations.size());
    init_snmp(app_name); // reads the configuration, opens the AgentX session
    if (snmp_alarm_register_hr(after_ms(settings.interval_ms), SA_REPEAT, refresh_alarm, nullptr) ==
        0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot start the refresh timer");
        return -1;
    }
    if (!state->link_added)
        set_link(0);
    return 0;
}

std::unique_ptr<served_table> agent_replace_table(std::unique_ptr<served_table> table)
{
    const size_t carried = carry_served(*table, *state->table);
    std::unique_ptr<served_table> old = std::move(state->table);
    state->table = std::move(table);
    update_registrations();
    if (state->link_status == 1)
        SERVICE_LOG(ZLOG_LEVEL_NOTICE,
                    "reloaded: serving %zu points in %zu registrations (%zu kept their values)",
                    state->table->index.size(), state->registrations.size(), carried);
    else
        SERVICE_LOG(ZLOG_LEVEL_NOTICE,
                    "reloaded: %zu points in %zu registrations, served once the AgentX master "
                    "is back (%zu kept their values)",
                    state->table->index.size(), state->registrations.size(), carried);
    return old;
}

void agent_settle_registrations()
{
    if (state->waiting.settled())
        return;
    if (waiting_names_quiet()) {
        // Requests already sent are answered first, so that none is under
        // way when the master reads the changes; one that comes for a
        // waiting name starts its wait again.
        for (int k = 0; k < 100 && agent_check_and_process(0) > 0; ++k) {
        }
    }
    if (!waiting_names_quiet()) {
        wake_when_quiet();
        return;
    }
    const registration_plan plan = std::move(state->waiting);
    state->waiting = registration_plan{};
    state->last_request_ms.clear();
    finish_plan(plan);
    SERVICE_LOG(ZLOG_LEVEL_DEBUG, "registrations settled: %zu added, %zu removed, %zu in all",
                plan.add_later.size(), plan.drop.size(), state->registrations.size());
}

void agent_stop()
{
    if (state == nullptr)
        return;
    state->stopping = true;
    snmp_shutdown(app_name);
    delete state;
    state = nullptr;
}

} // namespace snmp_agent
