/*
 * The subagent: the served table (points in OID order), the one Net-SNMP
 * handler that answers for all of them, the registrations with the master,
 * the periodic refresh and the status file's one link, the AgentX session.
 *
 * Net-SNMP is single-threaded here: every function below and every
 * callback runs on the thread that calls agent_check_and_process().
 */
#ifndef NORTH_SNMP_AGENT_AGENT_H
#define NORTH_SNMP_AGENT_AGENT_H

#include <memory>
#include <string>
#include <vector>

#include "agentx_address.h"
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
 * (one error line each) a point whose OID is not a valid dotted OID and a
 * point whose OID an earlier point already has. @return nullptr (logged)
 * when the file cannot be loaded as a table
 */
std::unique_ptr<served_table> load_served_table(const char *path);

struct agent_settings {
    std::string agentx;      /**< master socket; empty: Net-SNMP's default */
    std::string status_path; /**< the status file */
    long interval_ms = 1000; /**< refresh period */
    int cell = 1;            /**< which cell answers */
};

/**
 * Starts the subagent with `table`: Net-SNMP in the AgentX subagent role,
 * the handler registered for the table's regions, the refresh timer, the
 * status file with its link, the AgentX session opened (or retried every
 * second while the master is away). @return 0, or -1 (logged)
 */
int agent_start(const agent_settings &settings, std::unique_ptr<served_table> table);

/** Serves `table` from now on in place of the current one. */
void agent_replace_table(std::unique_ptr<served_table> table);

/** Ends the AgentX session and removes the status file. */
void agent_stop();

} // namespace snmp_agent

#endif
