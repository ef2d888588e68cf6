/*
 * The subagent around the served table (request.h): Net-SNMP's session in
 * the AgentX subagent role, the one handler that answers for every point,
 * the registrations with the master, the periodic refresh and the status
 * file's one link, the AgentX session.
 *
 * Net-SNMP is single-threaded here: every function below and every
 * callback runs on the thread that calls agent_check_and_process(), and
 * agent_replace_table() runs between two such calls, never inside one:
 * a registration made from inside Net-SNMP's dispatch leaves it reading a
 * descriptor that the registration's own wait has drained, and the loop
 * blocks for good.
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
    std::string agentx; /**< master socket; empty: Net-SNMP's default */
    north::service::status_writer *status = nullptr; /**< the status file (the caller's) */
    long interval_ms = 1000;                         /**< refresh period */
    int cell = 1;                                    /**< which cell answers */
};

/**
 * Starts the subagent with `table`: Net-SNMP in the AgentX subagent role,
 * the handler registered for the table's regions, the refresh timer, the
 * status file with its link, the AgentX session opened (or retried every
 * second while the master is away). @return 0, or -1 (logged)
 */
int agent_start(const agent_settings &settings, std::unique_ptr<served_table> table);

/**
 * Serves `table` from now on in place of the current one, which it
 * returns (for the caller to free off the loop). Regions that both tables
 * have stay registered, the table swapped under them, so that a walk
 * under way goes on; the regions of the new table only are registered
 * now, where no registered region holds them; the rest waits for
 * agent_settle_registrations().
 */
std::unique_ptr<served_table> agent_replace_table(std::unique_ptr<served_table> table);

/**
 * What a reload left waiting in the registrations (a region dropped, or
 * one inside a registered region), done once the regions it changes have
 * had no request for a second; call it on the loop after each
 * agent_check_and_process(). Until then a dropped region stays registered
 * and answers from the table served now, which has nothing in it, and a
 * waiting region's points are answered through the region that holds it.
 */
void agent_settle_registrations();

/** Ends the AgentX session (the caller removes the status file first). */
void agent_stop();

} // namespace snmp_agent

#endif
