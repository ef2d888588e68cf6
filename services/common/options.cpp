// The option table's parser and --help printer, and the common rows.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#ifndef NORTH_STATUS_DIR
#error "NORTH_STATUS_DIR: the build's status directory, ending in '/'"
#endif

namespace north::service
{

namespace
{

// Row k of a table is given the code first_code + k, and parse_options() subtracts it again to
// find the row, so the two places must agree. The '?' that getopt_long returns for a refusal is
// far below it and cannot be taken for a row.
constexpr int first_code = 0x1000; // getopt_long's code of row 0, above any short option
constexpr std::size_t help_column = 25;
constexpr std::size_t line_width = 80;

// `text` wrapped at blanks into lines of at most line_width, each after
// help_column blanks but the first, which continues the current line at
// `at`.
void print_wrapped(std::FILE *out, const std::string &text, std::size_t at)
{
    // Each pass prints text[start, end). With `at` 25 there is room for 55 characters, and a blank
    // exactly at start + 55 still ends the line.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t room = line_width - at;
        std::size_t end = text.size();
        if (end - start > room) {
            end = text.rfind(' ', start + room);
            // No blank inside this line's room, or only one before it: the word is longer than the
            // line and is printed uncut, up to the next blank or the end of the text.
            if (end == std::string::npos || end <= start)
                end = text.find(' ', start + room);
            if (end == std::string::npos)
                end = text.size();
        }
        std::fprintf(out, "%.*s\n", static_cast<int>(end - start), text.c_str() + start);
        // Steps over the blank the line was broken at, so that it does not open the next line.
        start = end + 1;
        if (start < text.size())
            std::fprintf(out, "%*s", static_cast<int>(help_column), "");
        at = help_column;
    }
}

} // namespace

option_row text_option(const char *name, const char *value, const char *help, std::string &target,
                       bool required)
{
    // The row keeps a reference to `target`, which must outlive it; the default shown is a copy of
    // the target's text as it is now.
    option_row row{name, value, "", target, help, [&target](const char *text) {
                       target = text;
                       return 0;
                   }};
    row.required = required;
    return row;
}

option_row flag_option(const char *name, const char *help, bool &target)
{
    // The null value is what makes parse_options() declare the option as taking no argument, so
    // `take` gets a null text and must not read it.
    option_row row{name, nullptr, "", "", help, [&target](const char *) {
                       target = true;
                       return 0;
                   }};
    row.kind = option_kind::flag;
    return row;
}

option_row listen_option(std::string &host, std::string &port, const char *fallback)
{
    return {"listen",
            "ADDR:PORT",
            "HOST:PORT or [IPv6]:PORT",
            fallback,
            "address and port to listen on",
            [&host, &port](const char *text) {
                const std::string all = text;
                // The last colon divides host from port, since an IPv6 address has colons of its
                // own: "[::1]:502" gives "[::1]" and "502".
                const std::size_t colon = all.rfind(':');
                if (colon == std::string::npos || colon + 1 == all.size())
                    return -1;
                std::string name = all.substr(0, colon);
                // Brackets go only as a pair; "[]" leaves an empty name, which is refused below.
                if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
                    name = name.substr(1, name.size() - 2);
                long number = 0;
                if (name.empty() || parse_number(all.c_str() + colon + 1, 1, 65535, number) != 0)
                    return -1;
                // Both targets are written only once host and port have passed, so a refused value
                // leaves them as they were. The port is written back from the number: "0502"
                // becomes "502".
                host = name;
                port = std::to_string(number);
                return 0;
            }};
}

const std::vector<std::pair<const char *, int>> &log_levels()
{
    // Built once, at the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<std::pair<const char *, int>> levels = [] {
        std::vector<std::pair<const char *, int>> all;
        for (const log_level_name &level : log_level_names)
            all.emplace_back(level.name, level.level);
        return all;
    }();
    return levels;
}

int log_level_from_name(const char *name)
{
    // strcmp() may not be given a null pointer. The match below is exact, case included.
    if (name == nullptr)
        return -1;
    for (const auto &[level_name, level] : log_levels())
        if (std::strcmp(level_name, name) == 0)
            return level;
    return -1;
}

option_table common_option_rows(common_options &options, const char *service)
{
    option_table rows;
    rows.push_back(text_option(
        "status", "FILE",
        "status file; created at start, one link per connected peer, removed at a clean stop",
        options.status_path));
    // Only the help's text is set here: options.status_path stays empty until
    // apply_common_options() fills it in.
    rows.back().fallback = default_status_path(service);
    rows.push_back(text_option("store", "DIR",
                               "the shared store's directory (host platform; default "
                               "$NORTH_STORE_DIR or the platform's location)",
                               options.store_dir));
    rows.push_back(number_option("interval", "MS", "refresh every point every MS milliseconds",
                                 options.interval_ms, 10, 3600000));
    rows.push_back(choice_option<int>(
        "cell", "0|1",
        "the value served: 1 the uploaded value, dead zone applied; 0 the latest value",
        options.cell, {{"0", 0}, {"1", 1}}));
    rows.push_back(choice_option<int>("log-level", "LEVEL", "the least level logged",
                                      options.log_level, log_levels()));
    rows.push_back(flag_option("help", "this text", options.help));
    return rows;
}

int parse_options(const option_table &rows, int argc, char **argv, const char *program)
{
    // getopt_long's own table, in the order of the rows, so that an index is good for both.
    std::vector<option> longs;
    for (std::size_t k = 0; k < rows.size(); ++k)
        longs.push_back({rows[k].name, rows[k].value != nullptr ? required_argument : no_argument,
                         nullptr, first_code + static_cast<int>(k)});
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    std::vector<bool> given(rows.size(), false);
    // getopt_long names argv[0] in its own refusals: the base name there
    // too, where a program started by its path would print the path.
    char *const invoked = argv[0];
    argv[0] = const_cast<char *>(program);
    // Puts the caller's argv[0] back on every way out of the function, the early returns included.
    struct restore_name {
        char **argv;
        char *name;
        ~restore_name() { argv[0] = name; }
    } restore{argv, invoked};
    auto usage = [program] {
        std::fprintf(stderr, "Try '%s --help'.\n", program);
        return exit_usage;
    };

    optind = 0; // a fresh scan, also for a second parse in one process
    opterr = 1; // getopt_long says what it refuses
    for (int code; (code = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1;) {
        const std::size_t k = static_cast<std::size_t>(code - first_code);
        if (code < first_code || k >= rows.size())
            return usage();
        const option_row &row = rows[k];
        // The value goes to its target at once: an option given twice keeps the last value, and a
        // later refusal does not undo the earlier ones.
        if (row.take(optarg) != 0) {
            std::fprintf(stderr, "%s: --%s: bad value '%s'%s%s%s\n", program, row.name, optarg,
                         row.range.empty() ? "" : " (", row.range.c_str(),
                         row.range.empty() ? "" : ")");
            return usage();
        }
        given[k] = true;
        // Leaves before the checks below, so that --help works without the required options.
        if (row.value == nullptr && std::strcmp(row.name, "help") == 0)
            return 0;
    }
    // getopt_long moves arguments that are no options behind the others, so optind now stands at
    // the first of them, if there is one.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, argv[optind]);
        return usage();
    }
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k].required && !given[k]) {
            std::fprintf(stderr, "%s: --%s %s is required\n", program, rows[k].name, rows[k].value);
            return usage();
        }
    return 0;
}

std::string option_help(const option_row &row)
{
    // For --interval with 1000 in its target this gives "refresh every point every MS milliseconds
    // (10 to 3600000; default 1000)". A required row shows neither range nor default.
    std::string text = row.help;
    if (row.required)
        text += " (required)";
    else if (!row.range.empty() || !row.fallback.empty())
        text += " (" + row.range + (row.range.empty() || row.fallback.empty() ? "" : "; ") +
                (row.fallback.empty() ? "" : "default " + row.fallback) + ")";
    return text;
}

void print_options(const option_table &rows, std::FILE *out)
{
    for (const option_row &row : rows) {
        std::string left = std::string("  --") + row.name;
        if (row.value != nullptr)
            left += std::string(" ") + row.value;
        const std::string text = option_help(row);
        // A name too long for its column puts the help on a line of its own.
        if (left.size() + 1 > help_column) {
            std::fprintf(out, "%s\n%*s", left.c_str(), static_cast<int>(help_column), "");
        } else {
            // The name is at most 24 characters here, so at least one blank parts it from the
            // help.
            std::fprintf(out, "%-*s", static_cast<int>(help_column), left.c_str());
        }
        print_wrapped(out, text, help_column);
    }
}

int apply_common_options(common_options &options, const char *service)
{
    // Filled in after parsing, so that a path from the command line wins.
    if (options.status_path.empty())
        options.status_path = default_status_path(service);
    if (platform_set_log_level(options.log_level) != 0)
        return -1;
    // An empty directory means the platform's own location and must not reach
    // platform_open_store(), which on the gateway refuses whatever it is given.
    if (!options.store_dir.empty() && platform_open_store(options.store_dir.c_str()) != 0)
        return -1;
    return 0;
}

std::string default_status_path(const char *service)
{
    // No separator is added: the directory has to end in '/'.
    return std::string(NORTH_STATUS_DIR) + service + ".json";
}

int parse_number(const char *text, long min, long max, long &out)
{
    // strtol() would read an empty text as 0 with nothing left over, which would pass wherever 0
    // is in range.
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // A rest after the digits refuses the text: "10x" stops at 'x'. `out` is not touched on a
    // refusal, and callers keep their old value.
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return -1;
    out = value;
    return 0;
}

} // namespace north::service
