// The log levels by name, least first, with their ZLOG_LEVEL_*: the one
// list of them, for --log-level of the services (options.h), of the Node
// services (through the binding) and of the north tool. Header-only, so
// that the tool, which links no services/common, reads it too.
#ifndef NORTH_SERVICE_LOG_LEVELS_H
#define NORTH_SERVICE_LOG_LEVELS_H

#include "zlog.h"

namespace north::service
{

struct log_level_name {
    const char *name;
    int level; /**< ZLOG_LEVEL_* */
};

inline constexpr log_level_name log_level_names[] = {
    {"debug", ZLOG_LEVEL_DEBUG}, {"info", ZLOG_LEVEL_INFO},   {"notice", ZLOG_LEVEL_NOTICE},
    {"warn", ZLOG_LEVEL_WARN},   {"error", ZLOG_LEVEL_ERROR}, {"fatal", ZLOG_LEVEL_FATAL},
};

} // namespace north::service

#endif /* NORTH_SERVICE_LOG_LEVELS_H */
