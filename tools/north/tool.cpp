/*
 * Supplies what the subcommands share: reading JSON input, escaping and printing text, capturing
 * the library's log, holding back stop signals and running the chosen command. A table goes from
 * read_input() through parse_json_text() to the array check in load_table_text(), and a failure on
 * the way is thrown as tool_error. Both printed forms of a text come from escaped(). library_log
 * and stop_signals change state outside themselves from construction to destruction, so each
 * belongs in a scope around the work it covers.
 */
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <CLI/CLI.hpp>

#include "host/host_log.h"
#include "protocols.h"

namespace north::tool
{

std::string read_input(const std::string &path)
{
    // Read whole, then parsed from memory: json_load_file() reads a byte at
    // a time, which is most of the time a large table takes.
    const bool standard_input = path == "-";
    // The deleter depends on the source: stdin gets one that does nothing, so the process's stream
    // stays open, while an opened file is closed on every way out, throws included.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(
        standard_input ? stdin : std::fopen(path.c_str(), "rb"),
        standard_input ? [](std::FILE *) { return 0; } : std::fclose);
    if (file == nullptr)
        throw tool_error(exit_usage, path + ": " + std::strerror(errno));
    std::string text;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, got);
    if (std::ferror(file.get()))
        throw tool_error(exit_usage, path + ": " + std::strerror(errno));
    return text;
}

json_ptr parse_json_text(const std::string &text, const std::string &path)
{
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0)
        throw tool_error(exit_usage, path + ": starts with a UTF-8 byte-order mark, which JSON "
                                            "does not allow; save the file without it");
    json_error_t error;
    // With flags of 0 jansson accepts an array or an object at the top, not a bare value, and the
    // last of duplicate keys wins.
    json_ptr document(json_loadb(text.data(), text.size(), 0, &error));
    if (document == nullptr)
        throw tool_error(exit_usage, path + ":" + std::to_string(error.line) + ":" +
                                         std::to_string(error.column) + ": " + error.text);
    return document;
}

json_ptr load_json_file(const std::string &path)
{
    return parse_json_text(read_input(path), path);
}

json_ptr load_table_text(const std::string &text, const std::string &path)
{
    json_ptr table = parse_json_text(text, path);
    if (!json_is_array(table.get()))
        throw tool_error(exit_usage, path + ": a mapping table is a JSON array of point objects");
    return table;
}

json_ptr load_table(const std::string &path)
{
    return load_table_text(read_input(path), path);
}

void print_json(const json_t *value)
{
    json_dumpf(value, stdout, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    std::fputc('\n', stdout);
}

void print_columns(const std::vector<std::vector<std::string>> &rows, const char *indent)
{
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        // Rows may differ in length: the list of widths grows to the longest row and does not
        // shrink.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto &row : rows) {
        std::string line = indent;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // In a column 5 wide, a cell of 2 gets 5 - 2 + 2 = 5 blanks; the last cell of a row
            // gets none.
            if (c + 1 < row.size())
                line.append(widths[c] - row[c].size() + 2, ' ');
        }
        // For a line of blanks alone the search gives npos, and npos + 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
}

namespace
{

// Length of the valid UTF-8 sequence at `text`, or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view text)
{
    // `text` must not be empty, as the lead byte is read before the size is tested. Four leads
    // narrow the second byte: 80..9f after e0 and 80..8f after f0 would be overlong, a0..bf after
    // ed a surrogate, and 90..bf after f4 past U+10FFFF.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf; // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

std::string escaped(std::string_view text, bool quote)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // U+0080..U+009F are the C1 controls (U+009B is a CSI to some
            // terminals): shown as their two bytes' escapes.
            const std::size_t length = utf8_length(text.substr(i));
            // The bytes c2 9b fall through one at a time: c2 is escaped now, and 9b fails as a
            // lead byte on the next pass, which gives \xc2\x9b.
            const bool c1 =
                length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
            if (length > 0 && !c1) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        // Advanced before the switch because each `continue` there goes on with the loop, which
        // has no step of its own.
        ++i;
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '"': out += quote ? "\\\"" : "\""; continue;
        default: break;
        }
        // A byte from 0x80 up arrives here just when it was not copied as UTF-8 above. Being
        // unsigned it prints as two digits, so the escape is four characters and a NUL.
        if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string escape_text(std::string_view text)
{
    return escaped(text, false);
}

std::string quote_text(std::string_view text)
{
    return "\"" + escaped(text, true) + "\"";
}

bool unescape_text(std::string_view text, std::string &out)
{
    // `text` must not view `out`, which is emptied first. On false, `out` may hold the part
    // decoded before the broken escape, so a caller has to drop it.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case 'x': {
            // The index stands on the x. For \x0a the digits give 0*16 + 10 = 10, a newline;
            // adding 2 puts the index on the last digit, and the loop steps past it.
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

library_log::library_log(int collect_from, int echo_from)
    : old_threshold_(north_host_log_threshold()), echo_from_(echo_from)
{
    // The lower limit becomes the threshold, so a line wanted for either collecting or echoing
    // gets through.
    north_host_log_set_threshold(collect_from < echo_from ? collect_from : echo_from);
    north_host_log_set_sink(&library_log::sink, this);
}

library_log::~library_log()
{
    // The sink goes first, so no later line is sent to a destroyed object. It is set to null, not
    // to an earlier sink, so two of these objects must not overlap.
    north_host_log_set_sink(nullptr, nullptr);
    north_host_log_set_threshold(old_threshold_);
}

std::string library_log::last_error(const std::string &fallback) const
{
    // The level is tested because a low echo limit lets lesser lines into the list too.
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
        if (line->level >= ZLOG_LEVEL_ERROR)
            return line->message;
    return fallback;
}

void library_log::sink(void *ctx, int level, const char *, const char *func, long,
                       const char *message)
{
    auto *self = static_cast<library_log *>(ctx);
    self->lines_.push_back({level, func, message});
    // Errors become the command's own one-line cause; the notes below them
    // are shown as they come when asked for.
    if (level < ZLOG_LEVEL_ERROR && level >= self->echo_from_)
        std::fprintf(stderr, "%s: %s\n", func, escape_text(message).c_str());
}

CLI::Option *add_protocol_option(CLI::App *command, std::string &target, const std::string &help)
{
    const CLI::Validator known(
        [](std::string &text) {
            // An empty string is CLI11's sign for a valid value. The watcher dereferences
            // find_protocol() without a null test on the strength of this check.
            return find_protocol(text) != nullptr
                       ? std::string()
                       : "unknown protocol '" + text + "'; one of " + protocol_names();
        },
        "NAME|KIND");
    return command->add_option("--protocol", target, help)->check(known);
}

stop_signals::stop_signals()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // sigtimedwait() needs the signals blocked, or their default action would end the process. The
    // mask is that of the calling thread, so construct, wait and destroy on one thread.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

stop_signals::~stop_signals()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool stop_signals::wait(int ms)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // An absolute end on the monotonic clock keeps the wait right across interruptions and clock
    // changes. For 1500 ms begun at 10.2 s the end is 11.7 s; interrupted at 11.0 s, the next call
    // waits 0.7 s. The LL factors keep the products out of int.
    const long long end = deadline.tv_sec * 1000000000LL + deadline.tv_nsec + ms * 1000000LL;
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = end - (now.tv_sec * 1000000000LL + now.tv_nsec);
        // A negative timeout would be invalid; zero still picks up a signal that is already
        // pending.
        if (left < 0)
            left = 0;
        const timespec timeout{static_cast<time_t>(left / 1000000000LL),
                               static_cast<long>(left % 1000000000LL)};
        if (sigtimedwait(&set_, nullptr, &timeout) >= 0)
            return false;
        if (errno != EINTR) // EAGAIN: the time is up
            return true;
    }
}

int command_table::run() const
{
    for (const auto &[command, run] : commands_)
        if (command->parsed())
            return run();
    throw tool_error(exit_usage, "no command given; see north --help");
}

} // namespace north::tool
