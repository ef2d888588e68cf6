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
constexpr const char *set_text_key = "north-snmp-agent text"; // a SET's text between phases
constexpr int access_wo = 2, access_rw = 3;                   // prase_permission (ro is 1)

struct agent_state {
    agent_settings settings;
    std::unique_ptr<served_table> table;
    std::vector<netsnmp_handler_registration *> registrations;
    std::unique_ptr<svc::status_writer> status; // edits off the request loop
    bool link_added = false;
    int link_status = -1;
    bool stopping = false;
};
agent_state *state = nullptr; // one subagent per process, as Net-SNMP's own state

svc::table_point &point_at(const served_table &t, size_t pos)
{
    return *t.table->points[t.index[pos].slot];
}

/* ---------------------------------------------------------------------- */
/* request identifiers                                                    */
/* ---------------------------------------------------------------------- */

// A request's name in the index's 32-bit arcs. Net-SNMP's arcs are wider
// on 64-bit hosts; a name with an arc above 2^32-1 names no point, and it
// sorts after every identifier that shares the arcs before it, so for
// GETNEXT it becomes those arcs followed by more 2^32-1 arcs than any
// identifier has.
struct query {
    uint32_t arcs[max_oid_arcs + 1];
    size_t len = 0;
    bool beyond = false; /**< an arc was above 2^32-1 */

    query(const oid *name, size_t name_len)
    {
        for (size_t i = 0; i < name_len && len < max_oid_arcs; ++i) {
            if (name[i] > UINT32_MAX) {
                beyond = true;
                while (len <= max_oid_arcs)
                    arcs[len++] = UINT32_MAX;
                return;
            }
            arcs[len++] = static_cast<uint32_t>(name[i]);
        }
        if (name_len > max_oid_arcs)
            beyond = true; // longer than any identifier served
    }
};

int compare_with(const oid_arcs &a, const oid *b, size_t blen)
{
    size_t n = std::min(a.size(), blen);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return a.size() < blen ? -1 : a.size() > blen ? 1 : 0;
}

/* ---------------------------------------------------------------------- */
/* the handler                                                            */
/* ---------------------------------------------------------------------- */

// Position of the point that a request names exactly, or index.size().
size_t point_named(const served_table &t, const netsnmp_request_info *r)
{
    query q(r->requestvb->name, r->requestvb->name_length);
    return q.beyond ? t.index.size() : t.index.find(q.arcs, q.len);
}

bool readable(const served_table &t, size_t pos)
{
    size_t slot = t.index[pos].slot;
    return t.has_value[slot] && t.table->points[slot]->entry.readWrite != access_wo;
}

void answer(const served_table &t, size_t pos, netsnmp_variable_list *vb)
{
    const mapping_table_entry &entry = point_at(t, pos).entry;
    encode_value(*snmp_type_of(entry.northDataType), svc::read_point(entry, state->settings.cell),
                 vb);
}

void answer_get(const served_table &t, netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r)
{
    size_t pos = point_named(t, r);
    if (pos == t.index.size() || point_at(t, pos).entry.readWrite == access_wo)
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
    else if (!t.has_value[t.index[pos].slot])
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
    else
        answer(t, pos, r->requestvb);
}

void answer_next(const served_table &t, netsnmp_request_info *r)
{
    netsnmp_variable_list *vb = r->requestvb;
    query q(vb->name, vb->name_length);
    size_t pos = t.index.next(q.arcs, q.len, r->inclusive != 0 && !q.beyond);
    while (pos < t.index.size() && !readable(t, pos))
        ++pos;
    // Nothing left, or the next point lies beyond this registration's part
    // of the tree: the request stays unanswered and the agent asks the
    // next registration.
    if (pos == t.index.size())
        return;
    const oid_arcs &found = t.index[pos].oid;
    if (r->range_end != nullptr && compare_with(found, r->range_end, r->range_end_len) >= 0)
        return;
    oid name[max_oid_arcs];
    std::copy(found.begin(), found.end(), name);
    snmp_set_var_objid(vb, name, found.size());
    answer(t, pos, vb);
}

// RESERVE1: every check, so that ACTION only writes. The published text
// waits on the request for ACTION.
void check_set(const served_table &t, netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r)
{
    size_t pos = point_named(t, r);
    if (pos == t.index.size()) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOCREATION);
        return;
    }
    const mapping_table_entry &entry = point_at(t, pos).entry;
    if (entry.readWrite != access_rw && entry.readWrite != access_wo) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
        return;
    }
    std::string text;
    int err = decode_value(*snmp_type_of(entry.northDataType), entry, r->requestvb, text);
    if (err != SNMP_ERR_NOERROR) {
        netsnmp_set_request_error(reqinfo, r, err);
        return;
    }
    char *copy = strdup(text.c_str());
    if (copy == nullptr) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_RESOURCEUNAVAILABLE);
        return;
    }
    netsnmp_request_add_list_data(r, netsnmp_create_data_list(set_text_key, copy, free));
}

int handle_points(netsnmp_mib_handler *, netsnmp_handler_registration *,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    served_table &t = *state->table;
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
        if (r->processed)
            continue;
        switch (reqinfo->mode) {
        case MODE_GET: answer_get(t, reqinfo, r); break;
        case MODE_GETNEXT: answer_next(t, r); break;
        case MODE_SET_RESERVE1: check_set(t, reqinfo, r); break;
        case MODE_SET_ACTION: {
            auto *text = static_cast<const char *>(netsnmp_request_get_list_data(r, set_text_key));
            size_t pos = point_named(t, r);
            if (text != nullptr && pos < t.index.size() &&
                svc::service_write_point(&point_at(t, pos).entry, text) != 0)
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_COMMITFAILED);
            break;
        }
        case MODE_SET_COMMIT: {
            // The written value answers at once, not one interval later.
            size_t pos = point_named(t, r);
            if (pos < t.index.size() && update_mapping_table_value(&point_at(t, pos).entry) == 0)
                t.has_value[t.index[pos].slot] = 1;
            break;
        }
        default: break; // RESERVE2, FREE, UNDO: nothing held, nothing to undo
        }
    }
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

void refresh_table()
{
    served_table &t = *state->table;
    for (size_t pos = 0; pos < t.index.size(); ++pos) {
        size_t slot = t.index[pos].slot;
        if (update_mapping_table_value(&t.table->points[slot]->entry) == 0)
            t.has_value[slot] = 1;
    }
}

void refresh_alarm(unsigned int, void *)
{
    refresh_table();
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
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "AgentX master %s: %s", agentx.c_str(),
                status == 1 ? "connected" : "away; retrying every second");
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
    if (minor == SNMPD_CALLBACK_INDEX_START)
        snmp_alarm_register(0, 0, session_registered, nullptr);
    else
        set_link(0);
    return SNMPERR_SUCCESS;
}

void drop_unknown_oid(void *ctx, size_t slot, size_t first_slot)
{
    auto &t = *static_cast<served_table *>(ctx);
    const svc::table_point &p = *t.table->points[slot];
    SERVICE_LOG(ZLOG_LEVEL_ERROR, "%s: oid %s is already served for %s; left out",
                p.describe().c_str(), static_cast<const snmp_agent_args *>(p.entry.args)->oid,
                t.table->points[first_slot]->describe().c_str());
}

} // namespace

/* ---------------------------------------------------------------------- */
/* public                                                                 */
/* ---------------------------------------------------------------------- */

std::unique_ptr<served_table> load_served_table(const char *path)
{
    auto t = std::make_unique<served_table>();
    t->table = svc::load_table(path, NORTH_PROTO_SNMP_AGENT, sizeof(snmp_agent_args));
    if (t->table == nullptr)
        return nullptr;
    for (size_t slot = 0; slot < t->table->points.size(); ++slot) {
        const svc::table_point &p = *t->table->points[slot];
        const char *text = static_cast<const snmp_agent_args *>(p.entry.args)->oid;
        if (snmp_type_of(p.entry.northDataType) == nullptr)
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "%s: northDataType code %d has no SNMP form; left out",
                        p.describe().c_str(), p.entry.northDataType);
        else if (!t->index.add(text, slot))
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "%s: oid \"%s\" is not a dotted OID; left out",
                        p.describe().c_str(), text);
    }
    t->index.seal(drop_unknown_oid, t.get());
    t->has_value.assign(t->table->points.size(), 0);
    t->regions = t->index.regions();
    return t;
}

int agent_start(const agent_settings &settings, std::unique_ptr<served_table> table)
{
    state = new agent_state{settings, std::move(table), {}, nullptr, false, -1, false};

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
    refresh_table();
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
    SERVICE_LOG(ZLOG_LEVEL_NOTICE, "serving %zu points in %zu registrations",
                state->table->index.size(), state->registrations.size());
    return 0;
}

void agent_replace_table(std::unique_ptr<served_table> table)
{
    unregister_regions();
    state->table = std::move(table);
    refresh_table();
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
