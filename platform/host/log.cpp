// Host stand-in of zlog: one category, a threshold, and lines to standard
// error (or to a capture sink). See host_log.h.

#include "host/host_log.h"

#include "common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <poll.h>
#include <unistd.h>

namespace
{

// Turns printf-style log calls into single text lines. A call is tested against the threshold
// first, so a dropped line costs no formatting. One that passes is formatted in full, then goes
// either raw to the installed sink or escaped to standard error. Every category name shares the
// one threshold held here.
zlog_category_t host_category{ZLOG_LEVEL_ERROR};

// Function and context are two plain variables with no lock, so a swap during another thread's log
// call could pair a new sink with the old context.
north_host_log_sink log_sink = nullptr;
void *log_sink_ctx = nullptr;

// Writes `out` whole to standard error, one line at a time across threads.
// A Node.js service's standard error is non-blocking once it is a pipe or
// a socket (libuv opens it so), and a full one refused the line: stdio
// dropped it, and under load a service's "serving" line never came. Here a
// full one is waited for, as a blocking one would be.
void write_line(const std::string &out)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    const char *p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n >= 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{STDERR_FILENO, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else if (errno != EINTR) {
            return; // closed, or no standard error: the line is lost, as with stdio
        }
    }
}

const char *level_name(int level)
{
    // Tested from the highest level down, so a level between two named ones takes the lower name,
    // and anything under INFO prints as DEBUG.
    if (level >= ZLOG_LEVEL_FATAL)
        return "FATAL";
    if (level >= ZLOG_LEVEL_ERROR)
        return "ERROR";
    if (level >= ZLOG_LEVEL_WARN)
        return "WARN";
    if (level >= ZLOG_LEVEL_NOTICE)
        return "NOTICE";
    if (level >= ZLOG_LEVEL_INFO)
        return "INFO";
    return "DEBUG";
}

// Configured names reach the log verbatim; a newline in one must not forge
// a second log line.
void append_escaped(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass through unchanged and the shift
    // below stays within the hex table.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubled so that a backslash followed by n in the text stays distinct from an escaped
            // newline.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            // Byte 0x1b becomes \x1b: the high half indexes '1', the low half 'b'.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace

extern "C" {

// One category serves every name.
zlog_category_t *zlog_get_category(const char *cname)
{
    (void)cname;
    return &host_category;
}

int zlog_level_enabled(zlog_category_t *category, const int level)
{
    return category != nullptr && NORTH_ZLOG_ENABLED(category, level);
}

void zlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
          size_t funclen, long line, int level, const char *format, ...)
{
    if (!zlog_level_enabled(category, level))
        return;

    char stack_buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string heap_buf;
    const char *message = stack_buf;
    if (static_cast<size_t>(n) >= sizeof stack_buf) {
        heap_buf.resize(static_cast<size_t>(n));
        va_start(ap, format);
        std::vsnprintf(heap_buf.data(), heap_buf.size() + 1, format, ap);
        va_end(ap);
        message = heap_buf.c_str();
    }

    const std::string source(file, filelen);
    const std::string function(func, funclen);
    if (log_sink != nullptr) {
        log_sink(log_sink_ctx, level, source.c_str(), function.c_str(), line, message);
        return;
    }

    std::string out;
    out.reserve(static_cast<size_t>(n) + 64);
    out += level_name(level);
    out += ' ';
    append_escaped(out, source);
    out += ' ';
    append_escaped(out, function);
    out += ':';
    out += std::to_string(line);
    out += ' ';
    // The formatted length, not strlen: a NUL byte printed with %c is shown
    // escaped instead of cutting the line short.
    append_escaped(out, std::string_view(message, static_cast<size_t>(n)));
    out += '\n';
    write_line(out);
}

void north_host_log_set_threshold(int level)
{
    // Relaxed order is enough because the threshold guards no other data.
    __atomic_store_n(&host_category.threshold, level, __ATOMIC_RELAXED);
}

int north_host_log_threshold(void)
{
    return __atomic_load_n(&host_category.threshold, __ATOMIC_RELAXED);
}

void north_host_log_set_sink(north_host_log_sink sink, void *ctx)
{
    log_sink = sink;
    log_sink_ctx = ctx;
}

int north_host_log_level_from_name(const char *name)
{
    static const struct {
        const char *name;
        int level;
    } names[] = {
        {"debug", ZLOG_LEVEL_DEBUG}, {"info", ZLOG_LEVEL_INFO},   {"notice", ZLOG_LEVEL_NOTICE},
        {"warn", ZLOG_LEVEL_WARN},   {"error", ZLOG_LEVEL_ERROR}, {"fatal", ZLOG_LEVEL_FATAL},
    };
    if (name == nullptr)
        return -1;
    for (const auto &row : names)
        if (std::strcmp(row.name, name) == 0)
            return row.level;
    return -1;
}

} // extern "C"
