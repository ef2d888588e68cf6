// The services' log call: SERVICE_LOG checks the level before it formats,
// then writes through the platform's zlog under the service's name.
#ifndef NORTH_SERVICE_LOG_H
#define NORTH_SERVICE_LOG_H

#include <cstring>

#include "zlog.h"

extern "C" {
extern zlog_category_t *ilogger; // the platform's shared category (common.h)
}

namespace north::service
{

/** Source name of the service's log lines, e.g. "modbus_slave". */
extern const char *log_source;

/** One log line at `level` (ZLOG_LEVEL_*), formatted only when enabled. */
#define SERVICE_LOG(level, ...)                                                                    \
    do {                                                                                           \
        if (NORTH_ZLOG_ENABLED(ilogger, (level)))                                                  \
            zlog(ilogger, ::north::service::log_source, std::strlen(::north::service::log_source), \
                 __func__, sizeof(__func__) - 1, __LINE__, (level), __VA_ARGS__);                  \
    } while (0)

} // namespace north::service

#endif /* NORTH_SERVICE_LOG_H */
