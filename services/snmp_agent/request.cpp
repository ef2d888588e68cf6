// The handler of every served point: a request's name looked up in the
// sorted index, the value read out of the entry's cell or a SET checked,
// written, undone or refreshed.
#include "request.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "snmp_types.h"

namespace snmp_agent
{

namespace svc = north::service;

namespace
{

constexpr const char *pending_set_key = "north-snmp-agent set"; // a SET between phases

// What a SET of one varbind holds from RESERVE1 to FREE: ACTION's write
// (write_one()), which UNDO puts back under the entry's names even when a
// reload came in between.
struct pending_set {
    svc::write_step step;
};

void free_pending(void *set)
{
    delete static_cast<pending_set *>(set);
}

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

// A point answers once a refresh of it has succeeded. The refresh is the
// services' one (refresh_point()): a point that the store cannot give is
// read again after a backoff, unless `force` (a SET just wrote it).
void refresh_slot(served_table &t, size_t slot, bool force)
{
    if (svc::refresh_point(*t.table->points[slot], -1, force) == 0)
        t.has_value[slot] = 1;
}

// The point that a request names, refreshed at once, if the table serves it.
void refresh_named(served_table &t, const netsnmp_request_info *r)
{
    size_t pos = point_named(t, r);
    if (pos < t.index.size())
        refresh_slot(t, t.index[pos].slot, true);
}

// A point has a value to answer with once a refresh of it has succeeded,
// unless it is a BCD whose number is no BCD value (bcd_out_of_range(): a
// Gauge32 (0..9999) of 70000, or 4464 for the 70000 its cell wrapped,
// would be a wrong value).
bool has_value(const served_table &t, int cell, size_t pos)
{
    size_t slot = t.index[pos].slot;
    return t.has_value[slot] && !svc::bcd_out_of_range(*t.table->points[slot], cell);
}

bool readable(const served_table &t, int cell, size_t pos)
{
    return has_value(t, cell, pos) && svc::point_readable(point_at(t, pos).entry);
}

void answer(const served_table &t, int cell, size_t pos, netsnmp_variable_list *vb)
{
    const mapping_table_entry &entry = point_at(t, pos).entry;
    encode_value(*snmp_type_of(entry.northDataType), svc::read_point(entry, cell), vb);
}

void answer_get(const served_table &t, int cell, netsnmp_agent_request_info *reqinfo,
                netsnmp_request_info *r)
{
    size_t pos = point_named(t, r);
    if (pos == t.index.size() || !svc::point_readable(point_at(t, pos).entry))
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
    else if (!has_value(t, cell, pos))
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
    else
        answer(t, cell, pos, r->requestvb);
}

void answer_next(const served_table &t, int cell, netsnmp_request_info *r)
{
    netsnmp_variable_list *vb = r->requestvb;
    query q(vb->name, vb->name_length);
    size_t pos = t.index.next(q.arcs, q.len, r->inclusive != 0 && !q.beyond);
    while (pos < t.index.size() && !readable(t, cell, pos))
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
    answer(t, cell, pos, vb);
}

// The checks of a SET of `r`: a point at its name, writable, a value of
// the point's type. @return SNMP_ERR_NOERROR with `pos` and the text to
// publish, or the error
int checked_set(const served_table &t, const netsnmp_request_info *r, size_t &pos,
                std::string &text)
{
    pos = point_named(t, r);
    if (pos == t.index.size())
        return SNMP_ERR_NOCREATION;
    const mapping_table_entry &entry = point_at(t, pos).entry;
    if (!svc::point_writable(entry))
        return SNMP_ERR_NOTWRITABLE;
    return decode_value(*snmp_type_of(entry.northDataType), r->requestvb, text);
}

// RESERVE1: every check before any write, so that one refusal leaves every
// point as it was.
void check_set(const served_table &t, netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r)
{
    size_t pos = 0;
    std::string text;
    int err = checked_set(t, r, pos, text);
    if (err != SNMP_ERR_NOERROR) {
        netsnmp_set_request_error(reqinfo, r, err);
        return;
    }
    auto *set = new (std::nothrow) pending_set{};
    netsnmp_data_list *item =
        set == nullptr ? nullptr : netsnmp_create_data_list(pending_set_key, set, free_pending);
    if (item == nullptr) {
        delete set;
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_RESOURCEUNAVAILABLE);
        return;
    }
    netsnmp_request_add_list_data(r, item);
}

// ACTION: the checks again, against the table served now (SIGHUP may have
// replaced it since RESERVE1, AgentX runs the phases as separate
// messages), then the write, after reading the record it replaces, for
// UNDO. @return false when the varbind failed: the request will be undone,
// and the varbinds after it are not written
bool write_set(served_table &t, const write_path &path, netsnmp_agent_request_info *reqinfo,
               netsnmp_request_info *r)
{
    auto *set = static_cast<pending_set *>(netsnmp_request_get_list_data(r, pending_set_key));
    if (set == nullptr)
        return true;
    size_t pos = 0;
    std::string text;
    if (checked_set(t, r, pos, text) != SNMP_ERR_NOERROR ||
        svc::write_one(set->step, point_at(t, pos).entry, text.c_str(), path) != 0) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_COMMITFAILED);
        return false;
    }
    return true;
}

// UNDO: a write of the request failed, here or in another part of the
// master; what this pass's varbinds wrote goes, the last first.
void undo_sets(served_table &t, const write_path &path, netsnmp_agent_request_info *reqinfo,
               netsnmp_request_info *requests)
{
    std::vector<netsnmp_request_info *> undone;
    std::vector<svc::write_step *> steps;
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
        auto *set = static_cast<pending_set *>(netsnmp_request_get_list_data(r, pending_set_key));
        if (r->processed || set == nullptr || !set->step.written)
            continue;
        undone.push_back(r);
        steps.push_back(&set->step);
    }
    std::vector<size_t> failed;
    svc::undo_steps(steps, path, &failed);
    for (size_t k : failed)
        netsnmp_set_request_error(reqinfo, undone[k], SNMP_ERR_UNDOFAILED);
    // A refresh may have read the written values in between.
    for (netsnmp_request_info *r : undone)
        refresh_named(t, r);
}

// COMMIT: the written value answers at once, not one interval later.
void commit_set(served_table &t, netsnmp_request_info *r)
{
    refresh_named(t, r);
}

void drop_duplicate_oid(void *ctx, size_t slot, size_t first_slot)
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
    return serve_table(svc::load_table(path, NORTH_PROTO_SNMP_AGENT, sizeof(snmp_agent_args)));
}

std::unique_ptr<served_table> serve_table(std::unique_ptr<svc::point_table> table)
{
    if (table == nullptr)
        return nullptr;
    auto t = std::make_unique<served_table>();
    t->table = std::move(table);
    for (size_t slot = 0; slot < t->table->points.size(); ++slot) {
        svc::table_point &p = *t->table->points[slot];
        // A text is served whole up to DisplayString's 255 bytes, however
        // short the first one was.
        if (p.entry.northDataType == NORTH_TYPE_STRING)
            p.text.capacity = max_text_bytes;
        const char *text = static_cast<const snmp_agent_args *>(p.entry.args)->oid;
        if (snmp_type_of(p.entry.northDataType) == nullptr)
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "%s: northDataType code %d has no SNMP form; left out",
                        p.describe().c_str(), p.entry.northDataType);
        else if (!t->index.add(text, slot))
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "%s: oid \"%s\" is not a dotted OID; left out",
                        p.describe().c_str(), text);
    }
    t->index.seal(drop_duplicate_oid, t.get());
    t->table->drop_records(); // what is served is in the index
    t->has_value.assign(t->table->points.size(), 0);
    t->regions = t->index.regions();
    return t;
}

void refresh_served(served_table &t)
{
    for (size_t pos = 0; pos < t.index.size(); ++pos)
        refresh_slot(t, t.index[pos].slot, false);
}

size_t carry_served(served_table &fresh, served_table &old)
{
    const std::vector<svc::carried_point> carried = svc::carry_over(*fresh.table, *old.table);
    for (const svc::carried_point &pair : carried) {
        fresh.has_value[pair.fresh] = old.has_value[pair.old];
        refresh_slot(fresh, pair.fresh, false);
    }
    return carried.size();
}

void answer_requests(served_table &t, int cell, const write_path &path,
                     netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    if (reqinfo->mode == MODE_SET_UNDO) {
        undo_sets(t, path, reqinfo, requests);
        return;
    }
    bool writing = true; // ACTION: until a write fails
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
        if (r->processed)
            continue;
        switch (reqinfo->mode) {
        case MODE_GET: answer_get(t, cell, reqinfo, r); break;
        case MODE_GETNEXT: answer_next(t, cell, r); break;
        case MODE_SET_RESERVE1: check_set(t, reqinfo, r); break;
        case MODE_SET_ACTION: writing = writing && write_set(t, path, reqinfo, r); break;
        case MODE_SET_COMMIT: commit_set(t, r); break;
        default: break; // RESERVE2 has nothing to hold; FREE: the data list goes with the request
        }
    }
}

} // namespace snmp_agent
