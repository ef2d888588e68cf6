/*
 * The subagent around the served table (request.h): Net-SNMP's session in
 * the AgentX subagent role, the one handler that answers for every point,
 * the registrations with the master, the periodic refresh and the status
 * file's one link, the AgentX session.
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
#include "request.h"

namespace snmp_agent
{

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
