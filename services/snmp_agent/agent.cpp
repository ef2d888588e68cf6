// The subagent around one Net-SNMP handler. The master (snmpd) owns the
// transports, communities and SNMPv3 users; it hands this process AgentX
// requests for the regions registered here, and the handler answers them
// from the sorted index and the entries' cells.
#include "agent.h"

#include "netsnmp.h"

#include <cstdlib>
#include <cstring>

#include "snmp_types.h"

namespace snmp_agent
{

namespace svc = north::service;

namespace
{

constexpr const char *app_name = "north-snmp-agent";

struct agent_state {
    agent_settings settings;
    std::unique_ptr<served_table> table;
    std::vector<netsnmp_handler_registration *> registrations;
    std::unique_ptr<svc::status_writer> status; // edits off the request loop
    bool link_added = false;
    int link_status = -1;
    bool session_open = false; // the master has opened the session
    bool stopping = false;
};
agent_state *state = nullptr; // one subagent per process, as Net-SNMP's own state

int handle_points(netsnmp_mib_handler *, netsnmp_handler_registration *,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    static const write_path hook; // the services' write hook and its undo
    answer_requests(*state->table, state->settings.cell, hook, reqinfo, requests);
    return SNMP_ERR_NOERROR;
}

/* ---------------------------------------------------------------------- */
/* registrations, refresh, link                                           */
/* ---------------------------------------------------------------------- */

std::string region_text(const region &rg)
{
    std::string text =
        oid_text(rg.prefix.data(), rg.prefix.size()) + "." + std::to_string(rg.first);
    if (rg.last != rg.first)
        text += ".." + std::to_string(rg.last);
    return text;
}

void register_regions()
{
    for (const region &rg : state->table->regions) {
        // A prefix that holds several points is registered as the subtree
        // of the prefix: Net-SNMP's agent splits a range registration into
        // one subtree per arc of the range and looks subtrees up one by
        // one, so a column of 10 000 rows as a range costs as much as
        // 10 000 registrations. A prefix with one point registers that
        // point alone and claims no more of the tree.
        oid name[max_oid_arcs];
        std::copy(rg.prefix.begin(), rg.prefix.end(), name);
        size_t len = rg.prefix.size();
        if (rg.first == rg.last)
            name[len++] = rg.first;
        netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
            app_name, handle_points, name, len, HANDLER_CAN_RWRITE);
        if (reg == nullptr || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot register %s", region_text(rg).c_str());
            continue;
        }
        state->registrations.push_back(reg);
    }
}

void unregister_regions()
{
    for (netsnmp_handler_registration *reg : state->registrations)
        netsnmp_unregister_handler(reg);
    state->registrations.clear();
}

void refresh_alarm(unsigned int, void *)
{
    refresh_served(*state->table);
}

void set_link(int status)
{
    if (state->stopping || status == state->link_status)
        return;
    std::string agentx = state->settings.agentx;
    if (agentx.empty()) {
        const char *configured =
            netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET);
        agentx = configured != nullptr ? configured : NETSNMP_AGENTX_SOCKET;
    }
    std::string ip;
    int port = 0;
    agentx_link_address(agentx, ip, port);
    // The one link is added once and then changes its status only.
    if (state->link_added)
        state->status->set_link(ip, port, status);
    else
        state->status->add_link(ip, port, 1, status);
    state->link_added = true;
    state->link_status = status;
    // 0 with the session open: registrations on their way, not a master away.
    // The points are served from the moment the master has them all.
    if (status == 1)
        SERVICE_LOG(ZLOG_LEVEL_NOTICE,
                    "AgentX master %s: connected; serving %zu points in %zu registrations",
                    agentx.c_str(), state->table->index.size(), state->registrations.size());
    else if (!state->session_open)
        SERVICE_LOG(ZLOG_LEVEL_NOTICE, "AgentX master %s: away; retrying every second",
                    agentx.c_str());
}

void session_registered(unsigned int, void *)
{
    set_link(1);
}

int session_event(int, int minor, void *, void *)
{
    // Net-SNMP calls this when the session opens, before it sends the
    // registrations again; the alarm runs once they are all answered, so
    // that status 1 means the points are served.
    state->session_open = minor == SNMPD_CALLBACK_INDEX_START;
    if (state->session_open)
        snmp_alarm_register(0, 0, session_registered, nullptr);
    else
        set_link(0);
    return SNMPERR_SUCCESS;
}

} // namespace

/* ---------------------------------------------------------------------- */
/* public                                                                 */
/* ---------------------------------------------------------------------- */

int agent_start(const agent_settings &settings, std::unique_ptr<served_table> table)
{
    state = new agent_state{settings, std::move(table), {}, nullptr, false, -1, false, false};

    // The subagent names every object by number: no MIB file is needed,
    // and none is read unless MIBS asks for it.
    setenv("MIBS", "", 0);
    snmp_enable_stderrlog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    if (!settings.agentx.empty())
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                              settings.agentx.c_str());
    // Nothing of this process's own is kept between runs.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);

    state->status = std::make_unique<svc::status_writer>(settings.status_path);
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
    register_regions();
    init_snmp(app_name); // reads the configuration, opens the AgentX session
    struct timeval every = {settings.interval_ms / 1000,
                            static_cast<suseconds_t>(settings.interval_ms % 1000 * 1000)};
    if (snmp_alarm_register_hr(every, SA_REPEAT, refresh_alarm, nullptr) == 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot start the refresh timer");
        return -1;
    }
    if (!state->link_added)
        set_link(0);
    SERVICE_LOG(ZLOG_LEVEL_INFO, "loaded %zu points in %zu registrations",
                state->table->index.size(), state->registrations.size());
    return 0;
}

void agent_replace_table(std::unique_ptr<served_table> table)
{
    unregister_regions();
    state->table = std::move(table);
    refresh_served(*state->table);
    register_regions();
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "reloaded: serving %zu points in %zu registrations",
                state->table->index.size(), state->registrations.size());
}

void agent_stop()
{
    if (state == nullptr)
        return;
    state->stopping = true;
    snmp_shutdown(app_name);
    if (state->status != nullptr)
        state->status->remove();
    delete state;
    state = nullptr;
}

} // namespace snmp_agent
