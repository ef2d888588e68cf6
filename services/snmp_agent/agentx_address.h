/*
 * The status file's link for the AgentX session: the "ip" and "port" texts
 * of the master socket as Net-SNMP names it.
 *
 *   /var/agentx/master, unix:/run/agentx   the path, port 0
 *   tcp:HOST:PORT, HOST:PORT               HOST, PORT
 *   tcp6:[::1]:705, [::1]:705              ::1, 705
 *   tcp:HOST, HOST, ::1                    HOST, 705 (AgentX's TCP port)
 */
#ifndef NORTH_SNMP_AGENT_AGENTX_ADDRESS_H
#define NORTH_SNMP_AGENT_AGENTX_ADDRESS_H

#include <string>

namespace snmp_agent
{

/** The link's "ip" and "port" for master socket `agentx`. */
void agentx_link_address(const std::string &agentx, std::string &ip, int &port);

/**
 * Why a connection to master socket `agentx` cannot be made, found by
 * trying one (a TCP master gets 100 ms to accept; the connection is closed
 * at once): "connect: Permission denied", "no address for HOST: ...".
 * Net-SNMP says only that its own try failed. @return "" when the try
 * connects (the master is there but refused the AgentX session)
 */
std::string agentx_connect_error(const std::string &agentx);

} // namespace snmp_agent

#endif
