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

#include "json_ptr.h"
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

// The file's JSON document; tool_error(exit_usage) with the loader's line
// and column when it cannot be read or parsed.
json_ptr load_json_file(const std::string &path);

// A mapping table: the file's top-level JSON array.
json_ptr load_table(const std::string &path);

// Writes `value` to standard output, indented, with a final newline.
void print_json(const json_t *value);

// Prints `rows` as columns padded to their widest cell, each line led by
// `indent`.
void print_columns(const std::vector<std::vector<std::string>> &rows, const char *indent = "");

// `text` as a JSON string literal, so blanks and control bytes show.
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
// `dir`, or in the default location for "". tool_error(exit_failed) when
// it cannot open.
class store_session
{
  public:
    explicit store_session(const std::string &dir);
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
void add_demo_command(CLI::App &app, command_table &commands, const tool_options &options);

} // namespace north::tool

#endif // NORTH_TOOLS_TOOL_H
