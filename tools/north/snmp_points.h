// The points of an SNMP agent table (kind 10) as north-snmp-agent serves
// them: loaded, checked and sorted by the agent's own code, with its SNMP
// type table, so that what `north mib` describes is what the agent serves.
#ifndef NORTH_TOOLS_SNMP_POINTS_H
#define NORTH_TOOLS_SNMP_POINTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

namespace north::tool
{

struct snmp_point {
    std::vector<std::uint32_t> oid; // the served instance
    std::string key;                // the store key (north_store_key())
    std::string ctrl_name, measure_name;
    std::string described; // as the agent's log lines name the point
    std::string type_name; // its northDataType, "WORD"
    std::string syntax;    // the agent's type row: "Gauge32 (0..65535)"
    bool readable = false; // a GET answers it
    bool writable = false; // a SET writes it
};

// The points of `table` (a JSON array; `name` stands for it in log lines)
// that the agent would serve, in OID order. The points it would leave out
// are left out here too, each with the agent's error line on standard
// error. tool_error when this north was built without the SNMP agent.
std::vector<snmp_point> snmp_served_points(const json_t *table, const std::string &name);

} // namespace north::tool

#endif // NORTH_TOOLS_SNMP_POINTS_H
