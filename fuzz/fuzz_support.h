// Pieces every fuzzer shares.
#ifndef NORTH_FUZZ_SUPPORT_H
#define NORTH_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>

#include "host/host_log.h"

// A broken invariant is a crash: libFuzzer then keeps the input.
#define fuzz_check(condition, what)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, (what));                       \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Every line is formatted, debug echoes included, so the formats meet the
// fuzzed texts, but nothing is printed.
inline void fuzz_discard_line(void *, int, const char *, const char *, long, const char *) {}

inline void fuzz_quiet_log()
{
    north_host_log_set_threshold(ZLOG_LEVEL_DEBUG);
    north_host_log_set_sink(fuzz_discard_line, nullptr);
}

#endif // NORTH_FUZZ_SUPPORT_H
