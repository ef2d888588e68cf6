// A service's command line as one table of option rows: each row names an
// option, its value, the values it takes, its default and its help, and
// points at the field it sets. One parser reads the table and writes every
// refusal; one printer makes --help from it. Adding an option adds a row.
#ifndef NORTH_SERVICE_OPTIONS_H
#define NORTH_SERVICE_OPTIONS_H

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log_levels.h"
#include "zlog.h"

namespace north::service
{

/** Process exit codes of the services (the Node services' through the binding). */
enum { exit_clean = 0, exit_runtime = 1, exit_usage = 2 };

/** log_level_names (log_levels.h) as --log-level's choices. */
const std::vector<std::pair<const char *, int>> &log_levels();

/** The ZLOG_LEVEL_* of a name of log_levels(); -1 for any other (nullptr too). */
int log_level_from_name(const char *name);

/** What an option row takes, for a reader of the rows other than parse_options() (the binding). */
enum class option_kind { text, number, choice, flag };

/** One command-line option. */
struct option_row {
    const char *name;     /**< the long name without "--": "interval" */
    const char *value;    /**< its value in the help: "MS"; nullptr for a flag */
    std::string range;    /**< the values it takes ("10 to 3600000"), for the help and a refusal */
    std::string fallback; /**< its default as the help shows it; empty: none shown */
    const char *help;     /**< what it does; the help wraps it */
    /** Stores a value (a flag gets nullptr). @return 0, or -1 when the value is bad */
    std::function<int(const char *value)> take;
    bool required = false;                /**< the command line must give it */
    option_kind kind = option_kind::text; /**< what `take` accepts */
    long min = 0, max = 0;                /**< a number's bounds */
    std::vector<std::string> choices{};   /**< a choice's names, in order */
};

/** A service's options, its own rows first, then common_option_rows(). */
using option_table = std::vector<option_row>;

/** A text into `target`; its default is the target's text unless empty. */
option_row text_option(const char *name, const char *value, const char *help, std::string &target,
                       bool required = false);

/**
 * A whole decimal number in [min, max] into `target` (any integer type);
 * its default is the target's value unless `fallback` names another.
 */
template <class Int>
option_row number_option(const char *name, const char *value, const char *help, Int &target,
                         long min, long max, const char *fallback = nullptr);

/** One of `choices` (name, value) into `target`; the default is the choice it holds. */
template <class T>
option_row choice_option(const char *name, const char *value, const char *help, T &target,
                         std::vector<std::pair<const char *, T>> choices);

/** A flag (no value) that sets `target`. */
option_row flag_option(const char *name, const char *help, bool &target);

/**
 * --listen HOST:PORT or [IPv6]:PORT into `host` and `port` (the port as
 * its decimal text, for getaddrinfo()); `fallback` is the default shown.
 */
option_row listen_option(std::string &host, std::string &port, const char *fallback);

/** The options every service takes. */
struct common_options {
    std::string status_path;           /**< --status FILE; default: default_status_path() */
    std::string store_dir;             /**< --store DIR; empty: the platform's location */
    long interval_ms = 1000;           /**< --interval MS, 10 to 3600000 */
    int cell = 1;                      /**< --cell 0|1 */
    int log_level = ZLOG_LEVEL_NOTICE; /**< --log-level NAME */
    bool help = false;                 /**< --help */
};

/**
 * The rows of the common options (--status, --store, --interval, --cell,
 * --log-level, --help) into `options`; `service` names the default status
 * file in the help.
 */
option_table common_option_rows(common_options &options, const char *service);

/**
 * Parses the command line by `rows` (getopt_long, long options only).
 * Every refusal goes to standard error, as "<program>: --NAME: bad value
 * 'VALUE' (RANGE)" and the like, followed by "Try '<program> --help'.".
 * @return 0 to go on (a flag row named "help" that was given stops the
 *         parse there, leaving the rest unchecked), or exit_usage
 */
int parse_options(const option_table &rows, int argc, char **argv, const char *program);

/** A row's help as --help shows it, unwrapped: its text, then its range and default. */
std::string option_help(const option_row &row);

/** The option lines of --help: each row's name, value and help, its range and default. */
void print_options(const option_table &rows, std::FILE *out);

/**
 * Applies the options: the log threshold and the store directory through
 * the platform (below), the default status path for `service` when none
 * was given. @return 0, or -1 (on standard error)
 */
int apply_common_options(common_options &options, const char *service);

/** The build's status directory followed by "<service>.json". */
std::string default_status_path(const char *service);

/**
 * Reads a whole decimal number in [min, max] from `text`.
 * @return 0, or -1 (nothing written) for anything else
 */
int parse_number(const char *text, long min, long max, long &out);

/*
 * What the options ask of the platform the service is built for: one
 * source per platform (platform_host.cpp, platform_gateway.cpp), which the
 * build picks. Each returns 0, or -1 with the reason on standard error.
 */

/** Lines below `level` (ZLOG_LEVEL_*) are not written. */
int platform_set_log_level(int level);

/** The shared store is the one in `dir` (--store). */
int platform_open_store(const char *dir);

/* ---------------------------------------------------------------------- */

template <class Int>
option_row number_option(const char *name, const char *value, const char *help, Int &target,
                         long min, long max, const char *fallback)
{
    option_row row{name,
                   value,
                   std::to_string(min) + " to " + std::to_string(max),
                   fallback != nullptr ? fallback : std::to_string(target),
                   help,
                   [&target, min, max](const char *text) {
                       long number = 0;
                       if (parse_number(text, min, max, number) != 0)
                           return -1;
                       target = static_cast<Int>(number);
                       return 0;
                   }};
    row.kind = option_kind::number;
    row.min = min;
    row.max = max;
    return row;
}

template <class T>
option_row choice_option(const char *name, const char *value, const char *help, T &target,
                         std::vector<std::pair<const char *, T>> choices)
{
    std::string range, fallback;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < choices.size(); ++k) {
        range += k == 0 ? "" : k + 1 < choices.size() ? ", " : " or ";
        range += choices[k].first;
        names.emplace_back(choices[k].first);
        if (choices[k].second == target)
            fallback = choices[k].first;
    }
    option_row row{name,
                   value,
                   range,
                   fallback,
                   help,
                   [&target, choices = std::move(choices)](const char *text) {
                       for (const auto &choice : choices)
                           if (std::string(choice.first) == text) {
                               target = choice.second;
                               return 0;
                           }
                       return -1;
                   }};
    row.kind = option_kind::choice;
    row.choices = std::move(names);
    return row;
}

} // namespace north::service

#endif /* NORTH_SERVICE_OPTIONS_H */
