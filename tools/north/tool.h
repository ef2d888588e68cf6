// What the subcommands of `north` share: the error that ends a command with
// its exit status, owners of jansson values, the capture of the library's
// log lines, and the registry that runs the chosen subcommand.
#ifndef NORTH_TOOLS_TOOL_H
#define NORTH_TOOLS_TOOL_H

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jansson.h>

#include "north_internal.h"
#include "zlog.h"

namespace CLI
{
class App;
class Option;
} // namespace CLI

namespace north::tool
{

// Exit statuses of every subcommand.
enum exit_status : int {
    exit_ok = 0,
    exit_failed = 1, // the checked table has faults, or an operation failed
    exit_usage = 2,  // bad arguments, or an input file that cannot be read as JSON
};

// Ends a command: main() prints "north: <message>" to standard error and
// exits with `status`.
class tool_error : public std::runtime_error
{
  public:
    tool_error(int status, const std::string &message)
        : std::runtime_error(message), status_(status)
    {
    }
    int status() const { return status_; }

  private:
    int status_;
};

// The whole file, or standard input for "-"; tool_error(exit_usage) when
// it cannot be read.
std::string read_input(const std::string &path);

// The document of `text` read from `path`; tool_error(exit_usage) with the
// loader's line and column when it cannot be parsed, and a message of its
// own for a leading UTF-8 byte-order mark, which JSON does not allow.
json_ptr parse_json_text(const std::string &text, const std::string &path);

// The file's JSON document: read_input() and parse_json_text().
json_ptr load_json_file(const std::string &path);

// A mapping table: the file's top-level JSON array.
json_ptr load_table(const std::string &path);
json_ptr load_table_text(const std::string &text, const std::string &path);

// Writes `value` to standard output, indented, with a final newline.
void print_json(const json_t *value);

// Prints `rows` as columns padded to their widest cell, each line led by
// `indent`.
void print_columns(const std::vector<std::vector<std::string>> &rows, const char *indent = "");

// Every text the tool prints that it did not write itself (names, keys,
// addresses, the library's lines, file names) goes through escape_text():
// each byte below 0x20, 0x7f, a backslash, the two bytes of each C1
// control (U+0080..U+009F) and each byte that is not part of valid UTF-8
// is shown as an escape (\n, \t, \r, \\, \xNN), so no input can move the
// cursor, clear the screen or forge a line. Other valid UTF-8 passes as it
// is. unescape_text() reverses it, so a key that `store list`
// showed escaped can be given back as shown; false for a broken escape.
std::string escape_text(std::string_view text);
bool unescape_text(std::string_view text, std::string &out);

// `text` escaped and in double quotes (a quote inside shown as \"), so
// blanks show too.
std::string quote_text(std::string_view text);

// Options every subcommand sees.
struct tool_options {
    int log_level; // threshold of the library's lines on standard error
};

// One line the library logged.
struct library_line {
    int level;
    std::string func;
    std::string message;
};

// Routes the library's log lines to this object for its lifetime. Every
// line at or above `collect_from` is collected; lines below the error
// level that also reach `echo_from` are written to standard error as they
// come, so --log-level debug shows the debug notes of an operation.
class library_log
{
  public:
    explicit library_log(int collect_from, int echo_from = 1000);
    ~library_log();
    library_log(const library_log &) = delete;
    library_log &operator=(const library_log &) = delete;

    const std::vector<library_line> &lines() const { return lines_; }
    void clear() { lines_.clear(); }
    // The last error line, or `fallback` when there is none.
    std::string last_error(const std::string &fallback) const;

  private:
    static void sink(void *ctx, int level, const char *source, const char *func, long line,
                     const char *message);

    int old_threshold_;
    int echo_from_;
    std::vector<library_line> lines_;
};

// Holds SIGINT and SIGTERM back for its lifetime and takes them as a stop
// request in wait(), so Ctrl-C never lands in the middle of a round and the
// command still cleans up.
class stop_signals
{
  public:
    stop_signals();
    ~stop_signals();
    stop_signals(const stop_signals &) = delete;
    stop_signals &operator=(const stop_signals &) = delete;

    // Waits `ms` milliseconds. @return false when a stop signal came
    bool wait(int ms);

  private:
    sigset_t set_;
    sigset_t old_;
};

// The leaf subcommands and what each runs once parsed.
class command_table
{
  public:
    void add(CLI::App *command, std::function<int()> run)
    {
        commands_.emplace_back(command, std::move(run));
    }
    // Runs the one leaf that was parsed.
    int run() const;

  private:
    std::vector<std::pair<CLI::App *, std::function<int()>>> commands_;
};

// --protocol NAME|KIND on `command`, checked against the protocol table.
CLI::Option *add_protocol_option(CLI::App *command, std::string &target, const std::string &help);

// --store DIR on `command`.
CLI::Option *add_store_option(CLI::App *command, std::string &target);

// The host store of this process, open for the object's lifetime: in
// `dir`, or in the configured location for "". A reader's session opens an
// existing store only and makes nothing; a writer's makes a missing store
// with `mode` (0: the configured mode). tool_error(exit_failed), naming the
// directory, when it cannot open.
class store_session
{
  public:
    enum access { read_only, read_write };
    explicit store_session(const std::string &dir, access how = read_write, unsigned mode = 0);
    ~store_session();
    store_session(const store_session &) = delete;
    store_session &operator=(const store_session &) = delete;
};

// A status file for people: the service status, and the links with their
// age from "linktime", each line led by `indent`. tool_error(exit_usage)
// when it cannot be read.
void print_status_file(const std::string &path, const char *indent = "");

void add_check_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_schema_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_store_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_watch_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_status_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_mib_command(CLI::App &app, command_table &commands, const tool_options &options);
void add_demo_command(CLI::App &app, command_table &commands, const tool_options &options);

} // namespace north::tool

#endif // NORTH_TOOLS_TOOL_H
