/*
 * Splits an AgentX master address into host or socket path and port, and makes one short trial
 * connection to learn why the master cannot be reached. Both jobs share one parse:
 * agentx_connect_error() calls agentx_link_address() and takes port 0 as the sign of a unix socket
 * path. The trial sends no data and its socket is closed on return, so only the error text, empty
 * on success, comes out.
 */
#include "agentx_address.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "north_service.h"

namespace snmp_agent
{

namespace
{
constexpr int agentx_tcp_port = 705; // RFC 2741 section 8.1.1
constexpr int connect_wait_ms = 100;

struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

std::string errno_text(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// "" when `fd` connects to `address` within connect_wait_ms.
std::string try_connect(int fd, const sockaddr *address, socklen_t size)
{
    if (connect(fd, address, size) == 0)
        return "";
    if (errno != EINPROGRESS)
        return errno_text("connect", errno);
    pollfd wait = {fd, POLLOUT, 0};
    // poll() returns 0 on timeout and -1 on error; both are reported as no answer.
    if (poll(&wait, 1, connect_wait_ms) != 1)
        return "connect: no answer within " + std::to_string(connect_wait_ms) + " ms";
    // A connect that failed also ends the poll, so SO_ERROR has to tell refusal from success.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? "" : errno_text("connect", error);
}
} // namespace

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
    // Stays npos when no port is given: "[::1]:1705" sets it to 5, while "::1" has several colons
    // outside brackets and keeps 705.
    size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            colon = close + 1;
    } else if (rest.find(':') == rest.rfind(':')) {
        colon = rest.find(':'); // one ':' at most: not a bare IPv6 address
    }
    if (colon != std::string::npos) {
        // A port that parse_number() does not accept leaves 705 in place, but its text is still
        // cut from the host.
        long number = 0;
        if (north::service::parse_number(rest.c_str() + colon + 1, 0, 65535, number) == 0)
            port = static_cast<int>(number);
        rest.erase(colon);
    }
    // getaddrinfo() takes an IPv6 address without brackets, so "[::1]" becomes "::1".
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    ip = rest;
}

std::string agentx_connect_error(const std::string &agentx)
{
    std::string host;
    int port = 0;
    agentx_link_address(agentx, host, port);
    if (port == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path that exactly fills sun_path is refused too, as the copy below includes the
        // terminating NUL.
        if (host.size() >= sizeof address.sun_path)
            return "socket path longer than " + std::to_string(sizeof address.sun_path - 1) +
                   " bytes";
        std::memcpy(address.sun_path, host.c_str(), host.size() + 1);
        fd_owner s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (s.fd < 0)
            return errno_text("socket", errno);
        return try_connect(s.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        return "no address for " + host + ": " + gai_strerror(rc);
    std::string error = "no address for " + host;
    // Stops at the first address that connects; otherwise the last one's error is returned. Waits
    // add up: three silent addresses take about 300 ms.
    for (const addrinfo *a = found; a != nullptr && !error.empty(); a = a->ai_next) {
        fd_owner s{
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
        error =
            s.fd < 0 ? errno_text("socket", errno) : try_connect(s.fd, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(found);
    return error;
}

} // namespace snmp_agent
