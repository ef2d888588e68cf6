/* Net-SNMP's agent API, its headers in the order they need. */
#ifndef NORTH_SNMP_AGENT_NETSNMP_H
#define NORTH_SNMP_AGENT_NETSNMP_H

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

#endif
