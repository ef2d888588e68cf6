// The SNMP agent's own table loader and type table, linked in from
// services/snmp_agent (north_snmp_agent_core) when the build has it.
#include "snmp_points.h"

#include "tool.h"

#ifdef NORTH_TOOL_SNMP_AGENT
#include "north_service.h"
#include "request.h"
#include "snmp_types.h"
#endif

namespace north::tool
{

#ifdef NORTH_TOOL_SNMP_AGENT
std::vector<snmp_point> snmp_served_points(const json_t *table, const std::string &name)
{
    namespace svc = north::service;
    // The agent's log lines come from its own code: under its source name
    // they read as the agent writes them.
    svc::log_source = "snmp_agent";
    std::unique_ptr<snmp_agent::served_table> served = snmp_agent::serve_table(
        svc::parse_table(table, name.c_str(), NORTH_PROTO_SNMP_AGENT, sizeof(snmp_agent_args)));
    if (served == nullptr)
        throw tool_error(exit_usage, name + ": a mapping table is a JSON array of point objects");
    std::vector<snmp_point> points;
    for (std::size_t i = 0; i < served->index.size(); ++i) {
        const snmp_agent::oid_index::item &item = served->index[i];
        const mapping_table_entry &entry = served->table->points[item.slot]->entry;
        snmp_point p;
        p.oid = item.oid;
        p.ctrl_name = entry.ctrlName;
        p.measure_name = entry.measureName;
        char key[NORTH_STORE_KEY_SIZE];
        p.key.assign(key, north_store_key(&entry, key));
        p.described = served->table->points[item.slot]->describe();
        p.type_name = svc::data_type_of(entry.northDataType)->name;
        p.syntax = snmp_agent::snmp_type_of(entry.northDataType)->syntax;
        p.readable = svc::point_readable(entry);
        p.writable = svc::point_writable(entry);
        points.push_back(std::move(p));
    }
    return points;
}
#else
std::vector<snmp_point> snmp_served_points(const json_t *, const std::string &)
{
    throw tool_error(exit_failed, "this north was built without the SNMP agent (Net-SNMP's "
                                  "development files, libsnmp-dev), whose type table it needs");
}
#endif

} // namespace north::tool
