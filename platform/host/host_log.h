/*
 * Host-only controls of the stand-in log (not part of the gateway
 * platform): the threshold and a capture sink, used by the tests and the
 * `north` tool.
 *
 * Lines go to standard error as
 *     LEVEL source function:line message
 * with control characters escaped (\n, \t, \xHH), so one call is one line.
 * The threshold starts at ZLOG_LEVEL_ERROR: debug lines are off.
 */
#ifndef NORTH_HOST_LOG_H
#define NORTH_HOST_LOG_H

#include "zlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Receives one formatted line instead of standard error. `message` is the
 * formatted text, unescaped; all pointers are valid during the call only.
 */
typedef void (*north_host_log_sink)(void *ctx, int level, const char *source, const char *func,
                                    long line, const char *message);

/** Lines below `level` are dropped before any formatting. */
void north_host_log_set_threshold(int level);
int north_host_log_threshold(void);

/** Installs `sink` (NULL restores standard error). Not thread-safe. */
void north_host_log_set_sink(north_host_log_sink sink, void *ctx);

/** Level of a name: debug, info, notice, warn, error, fatal; -1 if none. */
int north_host_log_level_from_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_HOST_LOG_H */
