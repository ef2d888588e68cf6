// The host stand-in of the gateway platform: name tables, Modbus address
// types, the dead-zone rule, uptime, strlcpy and the log.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common.h"
#include "host/host_log.h"
#include "log_capture.h"

// The library's own log macro, as a config source uses it.
#define NORTH_LOG_SOURCE "config"
#include "log.h"

namespace
{

// Every ordered comparison with NaN is false and NaN differs even from itself, so the dead-zone
// rows that use it reach cases a plain subtraction and comparison would get wrong.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(platform_names, tables_compare_exactly)
{
    // Each row carries its own parser, so one loop covers the three name tables. The parser's name
    // is kept as text as well, because a function pointer says nothing useful in a failure
    // message.
    struct name_case {
        int (*parse)(const char *);
        const char *parser;
        const char *name;
        int code;
    };
    // Codes start at 1, which leaves 0 to mean "no such name"; null and the empty string get it
    // too. A match is exact in case and length: "word", "WORD " with its trailing blank, and
    // "BCD3", a mere prefix of "BCD32", all give 0.
    const name_case cases[] = {
        {prase_dataType, "dataType", "BIT", 1},       {prase_dataType, "dataType", "BYTE", 2},
        {prase_dataType, "dataType", "SINT", 3},      {prase_dataType, "dataType", "WORD", 4},
        {prase_dataType, "dataType", "INT", 5},       {prase_dataType, "dataType", "DWORD", 6},
        {prase_dataType, "dataType", "DINT", 7},      {prase_dataType, "dataType", "FLOAT", 8},
        {prase_dataType, "dataType", "STRING", 9},    {prase_dataType, "dataType", "BCD", 10},
        {prase_dataType, "dataType", "ULONG", 11},    {prase_dataType, "dataType", "LONG", 12},
        {prase_dataType, "dataType", "DOUBLE", 13},   {prase_dataType, "dataType", "BCD32", 14},
        {prase_dataType, "dataType", "word", 0},      {prase_dataType, "dataType", "WORD ", 0},
        {prase_dataType, "dataType", "BCD3", 0},      {prase_dataType, "dataType", "", 0},
        {prase_dataType, "dataType", nullptr, 0},     {prase_sendType, "sendType", "periodic", 1},
        {prase_sendType, "sendType", "deadZone", 2},  {prase_sendType, "sendType", "onChange", 3},
        {prase_sendType, "sendType", "deadzone", 0},  {prase_sendType, "sendType", "dead", 0},
        {prase_sendType, "sendType", nullptr, 0},     {prase_permission, "permission", "ro", 1},
        {prase_permission, "permission", "wo", 2},    {prase_permission, "permission", "rw", 3},
        {prase_permission, "permission", "RW", 0},    {prase_permission, "permission", "r", 0},
        {prase_permission, "permission", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.parse(c.name), c.code)
            << c.parser << "(" << (c.name != nullptr ? c.name : "NULL") << ")";
}

TEST(platform_modbus, function_code_of_address_type)
{
    struct funcode_case {
        int type;
        int code;
    };
    // The address type is a digit character, not a number, and the last two cross over: '3' gives
    // 4 while '4' gives 3. The whole int counts: '0' + 256 is 304, which would become '0' again if
    // cut to one byte, yet it has to give -1.
    const funcode_case cases[] = {
        {'0', 1},  {'1', 2},  {'3', 4},  {'4', 3}, {'2', -1}, {'5', -1},
        {'9', -1}, {'a', -1}, {' ', -1}, {0, -1},  {255, -1}, {'0' + 256, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_mb_funcode_by_addr_type(c.type), c.code) << "address type " << c.type;
}

TEST(platform_dead_zone, band_and_special_values)
{
    struct dead_zone_case {
        const char *name;
        double old_value, new_value, percent;
        bool passes;
    };
    // The band is a percentage of the old value's magnitude, and its edge still belongs to it:
    // from 100 at 10 % the band is 10, so 110 is held back and 110.001 passes. The extreme rows
    // guard the arithmetic: 1e307 * 50 overflows a double if the division by 100 comes second, and
    // an infinite band would swallow the jump to -1e307. Infinity minus itself, and 0 times
    // infinity, are NaN, so those rows need an answer that doesn't rest on the difference or the
    // band alone.
    const dead_zone_case cases[] = {
        {"inside the band", 100, 105, 10, false},
        {"on the band edge", 100, 110, 10, false},
        {"just beyond the edge", 100, 110.001, 10, true},
        {"below the band", 100, 89.9, 10, true},
        {"negative old, on the edge", -100, -110, 10, false},
        {"negative old, beyond", -100, -110.5, 10, true},
        {"equal value", 42.5, 42.5, 10, false},
        {"equal value, no band", 42.5, 42.5, 0, false},
        {"tiny change, no band", 42.5, 42.500001, 0, true},
        {"from 0 any change", 0, 1e-9, 50, true},
        {"from 0 with an infinite percent", 0, 5, inf, true},
        {"from 0 unchanged", 0, 0, 50, false},
        {"negative percent counts as 0", 100, 101, -10, true},
        {"NaN percent counts as 0", 100, 101, nan_value, true},
        {"NaN percent, equal value", 100, 100, nan_value, false},
        {"NaN on both sides", nan_value, nan_value, 10, false},
        {"NaN old", nan_value, 1, 10, true},
        {"NaN new", 1, nan_value, 10, true},
        {"NaN new from 0", 0, nan_value, 10, true},
        {"same infinity", inf, inf, 10, false},
        {"same negative infinity", -inf, -inf, 10, false},
        {"infinity flips sign", inf, -inf, 10, true},
        {"from an infinity", inf, 1e300, 10, true},
        {"to an infinity", 1e300, inf, 1e6, true},
        {"infinity to NaN", inf, nan_value, 10, true},
        {"band of a huge value", 1e307, -1e307, 50, true},
        {"huge value inside its band", 1e307, 1.4e307, 50, false},
        {"largest finite values", -std::numeric_limits<double>::max(),
         std::numeric_limits<double>::max(), 10, true},
    };
    // The result is reduced to zero or nonzero before comparing, so the rule is free to return any
    // nonzero number for "passes".
    for (const auto &c : cases)
        EXPECT_EQ(compare_dead_zone(c.old_value, c.new_value, c.percent) != 0, c.passes) << c.name;
}

TEST(platform_uptime, plausible_and_non_decreasing)
{
    const long first = get_system_uptime();
    // Two calls in a row may well fall in the same clock step, so equal readings are accepted and
    // only a step backwards fails.
    const long second = get_system_uptime();
    EXPECT_GE(first, 0);
    EXPECT_GE(second, first);
}

TEST(platform_strlcpy, cuts_and_terminates)
{
    struct strlcpy_case {
        const char *name;
        const char *source;
        size_t size;
        const char *stored; // nullptr: the destination is untouched
    };
    // The size counts the terminator, so "abc" needs 4 and a size of 3 keeps just "ab". The return
    // value is the full source length even when the copy is cut: "abcdefgh" into 5 stores "abcd"
    // and returns 8, and a result not below the size is how a caller notices the cut.
    const strlcpy_case cases[] = {
        {"size 0", "abc", 0, nullptr},
        {"size 1", "abc", 1, ""},
        {"exact fit", "abc", 4, "abc"},
        {"one short", "abc", 3, "ab"},
        {"longer source", "abcdefgh", 5, "abcd"},
        {"empty source", "", 4, ""},
    };
    for (const auto &c : cases) {
        char dst[16];
        // The filler makes untouched bytes recognisable. The buffer is larger than every size in
        // the table, so the byte after the terminator can be examined without leaving it.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(strlcpy(dst, c.source, c.size), std::strlen(c.source)) << c.name;
        // With size 0 there is no room even for a terminator. The buffer then holds no C string,
        // and the string comparison below must not run on it.
        if (c.stored == nullptr) {
            EXPECT_EQ(dst[0], '#') << c.name;
            continue;
        }
        EXPECT_STREQ(dst, c.stored) << c.name;
        // Nothing is written past the terminator.
        EXPECT_EQ(dst[std::strlen(c.stored) + 1], '#') << c.name;
    }
}

// Calls zlog directly rather than through the macros, so the level check inside zlog itself is
// what gets tested. The source, function and line are fixed, which gives the "config log_at:1"
// prefix that the full-pipe test looks for; each 6 is the length of the string before it. Passing
// the message through "%s" keeps a percent sign in it from being taken as a format.
void log_at(int level, const char *message)
{
    zlog(ilogger, "config", 6, "log_at", 6, 1, level, "%s", message);
}

TEST(platform_log, threshold_drops_lower_levels)
{
    log_capture capture(ZLOG_LEVEL_WARN);
    log_at(ZLOG_LEVEL_DEBUG, "debug");
    log_at(ZLOG_LEVEL_INFO, "info");
    log_at(ZLOG_LEVEL_WARN, "warn");
    log_at(ZLOG_LEVEL_ERROR, "error");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"warn", "error"}));
    EXPECT_EQ(zlog_level_enabled(ilogger, ZLOG_LEVEL_INFO), 0);
    EXPECT_NE(zlog_level_enabled(ilogger, ZLOG_LEVEL_WARN), 0);
    // A null category counts as disabled even at the highest level used here.
    EXPECT_EQ(zlog_level_enabled(nullptr, ZLOG_LEVEL_FATAL), 0);
}

TEST(platform_log, debug_is_off_by_default)
{
    // The capture keeps the threshold it finds when asked to.
    log_capture capture(north_host_log_threshold());
    EXPECT_EQ(north_host_log_threshold(), ZLOG_LEVEL_ERROR);
    log_at(ZLOG_LEVEL_DEBUG, "debug");
    EXPECT_TRUE(capture.lines().empty());
}

// Counts calls of counted(), making it visible whether a log macro evaluated its arguments. A test
// sets it to 0 before relying on it.
int evaluations = 0;
const char *counted(const char *text)
{
    ++evaluations;
    return text;
}

TEST(platform_log, disabled_level_formats_nothing)
{
    log_capture capture(ZLOG_LEVEL_ERROR);
    evaluations = 0;
    NORTH_DEBUG("  ctrlName:%s", counted("PLC1"));
    EXPECT_EQ(evaluations, 0) << "arguments of a disabled line are not evaluated";
    EXPECT_TRUE(capture.lines().empty());

    NORTH_ERROR("Identifier not found: %s", counted("x"));
    EXPECT_EQ(evaluations, 1);
    // The function name is "TestBody" because googletest turns a TEST body into a member function
    // of that name; "config" comes from NORTH_LOG_SOURCE, defined ahead of log.h.
    EXPECT_EQ(capture.lines(), (std::vector<log_line>{{ZLOG_LEVEL_ERROR, "config", "TestBody",
                                                       "Identifier not found: x"}}));
}

TEST(platform_log, long_message_is_whole)
{
    log_capture capture;
    const std::string text(3000, 'x');
    log_at(ZLOG_LEVEL_DEBUG, text.c_str());
    // This has to be an ASSERT: without a captured line, the index below would reach into an empty
    // vector.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, text);
}

// Runs `emit` with standard error redirected into a pipe and returns what
// was written there.
template <typename F> std::string stderr_of(F emit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // Text already buffered goes to the real standard error first; otherwise it would end up in
    // the pipe and be taken for output of `emit`.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Descriptor 2 is now the pipe's only write end. Putting the saved one back therefore closes
    // the pipe for writing, and the read loop meets end of file instead of waiting for ever.
    close(fds[1]);
    // Nobody reads while this runs, so the output has to fit into the pipe; more would block the
    // writer.
    emit();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(platform_log, stderr_line_escapes_control_characters)
{
    // The threshold is shared by the whole process, and debug_is_off_by_default expects to find
    // ERROR there, so a test that changes it puts the old value back.
    const int old = north_host_log_threshold();
    north_host_log_set_threshold(ZLOG_LEVEL_DEBUG);
    const std::string out = stderr_of([] {
        zlog(ilogger, "config", 6, "parse", 5, 42, ZLOG_LEVEL_DEBUG, "  ctrlName:%s",
             "PLC\nERROR forged\t\x01\\");
        // "%c" with 0 places a NUL inside the message. The closing parenthesis expected after \x00
        // proves that the text is written by its length and not cut at the NUL.
        zlog(ilogger, "config", 6, "parse", 5, 43, ZLOG_LEVEL_ERROR, "function(%c)", 0);
    });
    north_host_log_set_threshold(old);
    // One message stays one line: the newline comes out as a backslash and an n, so "ERROR forged"
    // can't pass for a log line of its own. Backslashes are doubled, which keeps a literal one
    // distinct from an escape.
    EXPECT_EQ(out, "DEBUG config parse:42   ctrlName:PLC\\nERROR forged\\t\\x01\\\\\n"
                   "ERROR config parse:43 function(\\x00)\n");
}

TEST(platform_log, stderr_disabled_level_writes_nothing)
{
    const int old = north_host_log_threshold();
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    const std::string out = stderr_of([] { log_at(ZLOG_LEVEL_DEBUG, "hidden"); });
    north_host_log_set_threshold(old);
    EXPECT_EQ(out, "");
}

// A Node.js process makes its standard error non-blocking when it is a
// pipe: lines logged into a full one wait for room instead of being lost.
TEST(platform_log, stderr_full_and_non_blocking_loses_no_line)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The kernel may round the requested size up, so the rest of the test works with the capacity
    // it returns.
    const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    // The flag belongs to the open pipe end and not to the descriptor number, so descriptor 2
    // shares it after dup2.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);

    // With a capacity of 4096 this makes 256 lines, over 15,000 bytes in total, so the writer
    // can't finish until somebody reads.
    const int lines = 4 * capacity / 64; // of some 60 bytes: four pipes full
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int k = 0; k < lines; ++k)
            log_at(ZLOG_LEVEL_ERROR, ("line " + std::to_string(k) + std::string(30, '.')).c_str());
        written = true;
    });
    // Nothing read until the pipe is full (or, were lines dropped, the
    // writer is through).
    for (int queued = 0; !written && queued < capacity - 128; ioctl(fds[0], FIONREAD, &queued))
        std::this_thread::yield();
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    });
    // The writer must be through before standard error is restored, or its remaining lines would
    // go to the real one. `out` belongs to the reader until that thread is joined, and is examined
    // only afterwards.
    writer.join();
    dup2(saved, STDERR_FILENO); // the pipe's last writer goes: the reader ends
    close(saved);
    reader.join();
    close(fds[0]);

    std::size_t count = 0;
    for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
        ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(lines));
    // The full stop after the number ends the match there, so the last line is found by its whole
    // number and with its prefix intact.
    EXPECT_NE(out.find("ERROR config log_at:1 line " + std::to_string(lines - 1) + "."),
              std::string::npos);
}

TEST(platform_log, level_names)
{
    struct level_case {
        const char *name;
        int level;
    };
    // Level names are matched in lower case only; anything else, null included, gives -1.
    const level_case cases[] = {{"debug", ZLOG_LEVEL_DEBUG},
                                {"error", ZLOG_LEVEL_ERROR},
                                {"fatal", ZLOG_LEVEL_FATAL},
                                {"DEBUG", -1},
                                {"", -1},
                                {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(north_host_log_level_from_name(c.name), c.level)
            << (c.name != nullptr ? c.name : "NULL");
}

} // namespace
