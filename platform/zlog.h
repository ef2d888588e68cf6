/*
 * The logging call of the gateway platform, shaped as zlog's: the library
 * calls zlog() on the shared category `ilogger` (see common.h) with the
 * source name, the function, the line and a level.
 *
 * On the gateway the real zlog links. The host build (NORTH_PLATFORM_HOST)
 * links our stand-in in platform/host/, whose category exposes its
 * threshold so that NORTH_ZLOG_ENABLED() is a load and a compare inline.
 */
#ifndef NORTH_PLATFORM_ZLOG_H
#define NORTH_PLATFORM_ZLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

/** zlog's levels; the library uses DEBUG and ERROR only. */
enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
};

/** Writes one formatted line to `category` at `level`. */
void zlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
          size_t funclen, long line, int level, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

/** Non-zero when a line of `level` would be written to `category`. */
int zlog_level_enabled(zlog_category_t *category, const int level);

/** The category of `cname`; the platform's libcommon gets `ilogger` so.
 * The library itself never calls it. */
zlog_category_t *zlog_get_category(const char *cname);

#ifdef NORTH_PLATFORM_HOST
/* Host category: the threshold is the lowest level that is written. */
struct zlog_category_s {
    int threshold;
};
#define NORTH_ZLOG_ENABLED(category, level)                                                        \
    ((level) >= __atomic_load_n(&(category)->threshold, __ATOMIC_RELAXED))
#else
#define NORTH_ZLOG_ENABLED(category, level) zlog_level_enabled((category), (level))
#endif

#ifdef __cplusplus
}
#endif

#endif /* NORTH_PLATFORM_ZLOG_H */
