// The library's one log call. It tests the level inline before anything is
// formatted, so a disabled debug echo costs a load and a compare, then calls
// the platform's zlog on the shared category with the subsystem's source
// name ("config" or "north", set by NORTH_LOG_SOURCE in each file), the
// function and the line.
#ifndef NORTH_SRC_LOG_H
#define NORTH_SRC_LOG_H

#include <cstring>

#include "common.h"
#include "zlog.h"

#define NORTH_LOG_FUNC(func, level, ...)                                                           \
    do {                                                                                           \
        if (NORTH_ZLOG_ENABLED(ilogger, (level)))                                                  \
            zlog(ilogger, NORTH_LOG_SOURCE, sizeof(NORTH_LOG_SOURCE) - 1, (func),                  \
                 std::strlen(func), __LINE__, (level), __VA_ARGS__);                               \
    } while (0)

#define NORTH_LOG(level, ...) NORTH_LOG_FUNC(__func__, level, __VA_ARGS__)
#define NORTH_DEBUG(...) NORTH_LOG(ZLOG_LEVEL_DEBUG, __VA_ARGS__)
#define NORTH_ERROR(...) NORTH_LOG(ZLOG_LEVEL_ERROR, __VA_ARGS__)

#endif // NORTH_SRC_LOG_H
