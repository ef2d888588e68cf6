// The stand-in of the gateway's zlog (libzlog.so of the gateway sysroot)
// only: the gateway's zlog takes its levels from its configuration, this
// stand-in from NORTH_GATEWAY_LOG_LEVEL (debug ... fatal) when it is
// loaded, so that a test of a gateway build sees the lines it waits for.
#include "host/host_log.h"

#include <cstdlib>

namespace
{

const bool level_from_environment = [] {
    const int level = north_host_log_level_from_name(std::getenv("NORTH_GATEWAY_LOG_LEVEL"));
    if (level >= 0)
        north_host_log_set_threshold(level);
    return true;
}();

} // namespace
