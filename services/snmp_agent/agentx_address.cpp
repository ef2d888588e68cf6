/*
 * Turns the text that names an AgentX master socket into the host or path and the port of the
 * status file's link. It works on the text alone, resolves no name and reports no error: a port it
 * cannot read becomes 705.
 */
#include "agentx_address.h"

#include <cstring>

#include "north_service.h"

namespace snmp_agent
{

namespace
{
constexpr int agentx_tcp_port = 705; // RFC 2741 section 8.1.1
}

void agentx_link_address(const std::string &agentx, std::string &ip, int &port)
{
    std::string rest = agentx;
    port = 0;
    if (rest.rfind("unix:", 0) == 0 || (!rest.empty() && rest[0] == '/')) {
        ip = rest.rfind("unix:", 0) == 0 ? rest.substr(5) : rest;
        return;
    }
    for (const char *transport : {"tcp6:", "tcp:"})
        if (rest.rfind(transport, 0) == 0) {
            rest.erase(0, std::strlen(transport));
            break;
        }
    // host:port, [v6 address]:port, or a host alone on AgentX's port.
    port = agentx_tcp_port;
    size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            colon = close + 1;
    } else if (rest.find(':') == rest.rfind(':')) {
        colon = rest.find(':'); // one ':' at most: not a bare IPv6 address
    }
    if (colon != std::string::npos) {
        long number = 0;
        if (north::service::parse_number(rest.c_str() + colon + 1, 0, 65535, number) == 0)
            port = static_cast<int>(number);
        // The port text goes even when parse_number() refused it, so "tcp:host:abc" gives "host"
        // and 705.
        rest.erase(colon);
    }
    // Brackets come off last, because the search for the port above needs them: "[::1]:705" is
    // first cut to "[::1]".
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    ip = rest;
}

} // namespace snmp_agent
