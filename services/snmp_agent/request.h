/*
 * What answers a manager's request once Net-SNMP has parsed it: the served
 * table (points in OID order) and the one handler pass over a request's
 * varbinds, for GET, GETNEXT (GETBULK arrives as GETNEXT) and each SET
 * phase. No session, timer or file here, so that it is tested in process.
 *
 * A SET is all or nothing across its varbinds: RESERVE1 checks every one
 * before anything is written; ACTION checks each again against the table
 * served then (a reload may come between AgentX's messages) and writes it
 * through the write hook after reading the record it replaces (the
 * services' write_one()), writing no more varbinds once one failed; UNDO
 * (a write of the request failed, here or in another part of the master)
 * puts those records back, the last first (undo_steps()); COMMIT
 * refreshes the written points, so that they answer at once.
 */
#ifndef NORTH_SNMP_AGENT_REQUEST_H
#define NORTH_SNMP_AGENT_REQUEST_H

#include "netsnmp.h"

#include <memory>
#include <vector>

#include "north_service.h"
#include "oid_index.h"

namespace snmp_agent
{

/** A loaded table as the subagent serves it. */
struct served_table {
    std::unique_ptr<north::service::point_table> table;
    oid_index index;             /**< slot: position in table->points */
    std::vector<char> has_value; /**< per slot: a refresh has succeeded */
    std::vector<region> regions; /**< what is registered with the master */
};

/**
 * Loads the mapping table at `path` for serving: parses it, leaves out
 * (one error line each) a point whose OID is not a valid dotted OID, a
 * point whose OID an earlier point already has, and a point whose
 * northDataType has no SNMP form. @return nullptr (logged) when the file
 * cannot be loaded as a table
 */
std::unique_ptr<served_table> load_served_table(const char *path);

/**
 * As load_served_table(), for a table already parsed for kind 10
 * (north::service::parse_table()). @return nullptr for a nullptr table
 */
std::unique_ptr<served_table> serve_table(std::unique_ptr<north::service::point_table> table);

/**
 * Refreshes every served point with the services' refresh_point(): a text
 * grows up to 255 bytes, a point that the store cannot give is read again
 * after its backoff. A point answers once a refresh succeeded.
 */
void refresh_served(served_table &t);

/**
 * A reload's swap, on the loop: the points of `fresh` that stay from
 * `old` take its cells and refresh state (north::service::carry_over())
 * and are refreshed once more against them, so that their dead zone and
 * their change check go on as if no reload had happened, from what `old`
 * served until now. The loader's refresh of `fresh` stands for the rest.
 * @return how many points were carried
 */
size_t carry_served(served_table &fresh, served_table &old);

/** The write hook and its undo, as a SET uses them (a test puts its own). */
using write_path = north::service::write_path;

/**
 * One pass of Net-SNMP's handler over `requests` in `reqinfo->mode`,
 * answering from cell `cell` of the points of `t`; errors go on each
 * request (netsnmp_set_request_error). Requests already processed are
 * left alone.
 */
void answer_requests(served_table &t, int cell, const write_path &path,
                     netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests);

} // namespace snmp_agent

#endif
