// north check: parses every object of a mapping table as the service would
// and reports the objects the library rejects, with its own error lines,
// then warns of what the library cannot see one object at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host_log.h"
#include "numbers.h"
#include "points.h"
#include "protocols.h"
#include "tool.h"

namespace north::tool
{

namespace
{

// Parses each object of one mapping table and gathers errors and warnings as diagnostics tied to
// the object's index. table_check::run() reads the text once, picks the protocol, parses the
// objects into one reused point, scans the raw text for repeated keys, sweeps the Modbus ranges,
// sorts the diagnostics and prints one report. Parsing has to come before the other checks,
// because it fills the names, the object count and the ranges they use. Maps from a name, key or
// address to the first object that used it let a later object point back to that one. Warnings
// leave the exit status alone; a single failed object changes it.
struct check_settings {
    std::string file;
    std::string protocol;
    std::string format = "text";
    bool verbose = false;
};

// One line of the report. Errors carry a library log line and the function that logged it;
// warnings come from warn() and leave function empty.
struct diagnostic {
    // Position in the top-level array, counted from 0. It is also the sort key and the index into
    // names_, so it must be below the object count.
    std::size_t index;
    bool error;
    std::string message;
    std::string function; // errors: the library function that logged it
};

// Names the platform or the library turn into code 0 without failing the
// parse; the point then quietly behaves as no type, mode or class.
struct name_check {
    north_protocol_kind kind; // 0: every kind
    const char *key;
    const char *what;
    // Reads the parsed code out of a point. The entries are lambdas without captures, which is
    // what lets them convert to a plain function pointer.
    std::int32_t (*code)(const point &);
};

// A row whose lambda casts the record must name its protocol kind. The cdcType row would otherwise
// read another protocol's record as iec61850_server_args.
const name_check name_checks[] = {
    {0, "dataType", "data type", [](const point &p) { return p.entry().dataType; }},
    {0, "measureUploadType", "upload mode",
     [](const point &p) { return p.entry().measureUploadType; }},
    {0, "northDataType", "data type", [](const point &p) { return p.entry().northDataType; }},
    {0, "readWrite", "access mode", [](const point &p) { return p.entry().readWrite; }},
    {NORTH_PROTO_IEC61850_SERVER, "cdcType", "common data class",
     [](const point &p) { return static_cast<const iec61850_server_args *>(p.record())->cdcType; }},
};

// A missing key and a value that is not a string both give "", since jansson returns null for
// either. Messages then show an empty pair of quotes.
std::string text_of(const json_t *object, const char *key)
{
    const char *text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : "";
}

// "ctrlName.measureName" as configured, as far as the object has them.
std::string point_name(const json_t *object)
{
    const char *ctrl = json_string_value(json_object_get(object, "ctrlName"));
    const char *measure = json_string_value(json_object_get(object, "measureName"));
    // Without a ctrlName there is no name at all, even if measureName is there; with only a
    // ctrlName, that alone is the name.
    if (ctrl == nullptr)
        return "";
    return measure != nullptr ? std::string(ctrl) + "." + measure : std::string(ctrl);
}

// A name or value in a message, in quotes. Not escaped here: the text
// report escapes whole lines, and the JSON report carries them raw.
std::string in_quotes(const std::string &text)
{
    return "\"" + text + "\"";
}

// Drops leading spaces only, and a text of nothing but spaces becomes empty. The text report
// applies it to messages; the JSON report keeps them as logged.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first);
}

// A key that an object of the table repeats. The parser sees only the
// last one, so an earlier value is lost without a word.
struct repeated_key {
    std::size_t index; // the top-level object it is in
    // The line of the repetition, not of the first occurrence.
    std::size_t line;
    std::string key;
};

// A key as jansson reads it: `quoted`, its text with the quotes, decoded
// when it holds an escape, so "a" and "\u0061" are one key here too.
std::string decoded_key(std::string_view quoted)
{
    // Without a backslash the bytes between the quotes are the key, so the common case skips the
    // JSON parser: a quoted text of 5 bytes gives its middle 3.
    if (quoted.find('\\') == std::string_view::npos)
        return std::string(quoted.substr(1, quoted.size() - 2));
    // JSON_DECODE_ANY is needed because jansson otherwise accepts only an array or object at the
    // top level, and this text is a lone string.
    const json_ptr key(json_loadb(quoted.data(), quoted.size(), JSON_DECODE_ANY, nullptr));
    // If the text does not decode, it stands for itself with its quotes on, so the scan goes on
    // with a usable key.
    if (!json_is_string(key.get()))
        return std::string(quoted);
    return std::string(json_string_value(key.get()), json_string_length(key.get()));
}

// The repeated keys of `text`, a JSON document jansson has already read.
std::vector<repeated_key> find_repeated_keys(std::string_view text)
{
    // One open brace or bracket. Each object has its own key set, so the same key in two objects,
    // or in an object and one nested in it, is no repetition.
    struct frame {
        bool object;
        // True after an opening brace and after a comma of this object, false once the key is
        // read. That is how a string value is told from a key.
        bool expect_key;
        // Used as a set: only the presence of a key counts, not the bool stored with it.
        std::unordered_map<std::string, bool> keys;
    };
    std::vector<repeated_key> found;
    std::vector<frame> stack;
    // Lines count from 1. index counts the commas of the top-level array, so it matches the
    // position jansson gives the object.
    std::size_t line = 1, index = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\n': ++line; break;
        case '{': stack.push_back({true, true, {}}); break;
        case '[': stack.push_back({false, false, {}}); break;
        case '}':
        case ']':
            if (!stack.empty())
                stack.pop_back();
            break;
        case ',':
            // Only a comma directly in the outermost array moves on to the next object. Within an
            // object of that array the stack holds at least two frames, so its commas do not
            // count.
            if (stack.size() == 1 && !stack.back().object)
                ++index;
            if (!stack.empty() && stack.back().object)
                stack.back().expect_key = true;
            break;
        case '"': {
            const std::size_t start = i + 1;
            // Runs to the closing quote and steps over the character after a backslash, so an
            // escaped quote does not end the string. Braces, brackets and commas inside strings
            // are passed here and never reach the switch.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            if (!stack.empty() && stack.back().object && stack.back().expect_key) {
                frame &top = stack.back();
                top.expect_key = false;
                // Takes the key with both quotes, as decoded_key() expects. With the opening quote
                // at 10 and a key of 3 letters, start is 11, i is 14, and the 14 - 11 + 2 = 5
                // bytes from 10 are taken.
                std::string key = decoded_key(text.substr(start - 1, i - start + 2));
                // emplace() copies the key, so it can still be moved into the result. A key
                // written three times is reported twice, once for each repetition. A key of a
                // nested object is charged to the top-level object around it.
                if (!top.keys.emplace(key, true).second)
                    found.push_back({stack.size() > 1 ? index : 0, line, std::move(key)});
            }
            break;
        }
        default: break;
        }
    }
    return found;
}

class table_check
{
  public:
    // Keeps a reference only, so the settings must outlive this object.
    explicit table_check(const check_settings &settings) : settings_(settings) {}

    int run()
    {
        const std::string text = read_input(settings_.file);
        const json_ptr table = load_table_text(text, settings_.file);
        choose_protocol(table.get());
        parse_all(table.get());
        for (const auto &repeat : find_repeated_keys(text))
            if (repeat.index < objects_)
                warn(repeat.index, "key " + in_quotes(repeat.key) + " appears again on line " +
                                       std::to_string(repeat.line) +
                                       "; only its last value is read");
        find_overlaps();
        std::stable_sort(
            diagnostics_.begin(), diagnostics_.end(),
            [](const diagnostic &a, const diagnostic &b) { return a.index < b.index; });
        if (settings_.format == "json")
            print_json_report();
        else
            print_text_report();
        // A service refuses an empty table as a bad one (exit 2): so does
        // the check, with the service's words.
        if (objects_ == 0)
            throw tool_error(exit_usage,
                             "no point to serve from " + settings_.file + " (an empty table)");
        return failed_ > 0 ? exit_failed : exit_ok;
    }

  private:
    // The address range of one parsed object, kept until all are known. The two texts are the
    // addresses as configured, so messages show what the user wrote.
    struct modbus_point {
        std::size_t index;
        address_range range;
        std::string start_text;
        std::string end_text;
    };

    // Everything the library logged while parsing one object; filled only with --verbose.
    struct echo_block {
        std::size_t index;
        std::vector<library_line> lines;
    };

    void choose_protocol(const json_t *table)
    {
        if (!settings_.protocol.empty()) {
            kind_ = find_protocol(settings_.protocol);
            return;
        }
        guessed_ = true;
        // A guess that finds nothing falls back to the protocol "none", so that kind_ can be
        // dereferenced from here on. guessed_ stays true then, and protocol_note() words its text
        // by it.
        kind_ = guess_protocol(table);
        if (kind_ == nullptr)
            kind_ = find_protocol("none");
    }

    // Parses the objects in table order. An object that fails gives its error lines and takes no
    // part in the comparisons of note_parsed(), so later objects are not measured against it.
    void parse_all(const json_t *table)
    {
        library_log log(settings_.verbose ? ZLOG_LEVEL_DEBUG : ZLOG_LEVEL_ERROR);
        // One point serves for all objects, so whatever later steps need is copied out before the
        // next parse.
        point scratch(*kind_);
        names_.resize(json_array_size(table));
        std::size_t index;
        const json_t *object;
        json_array_foreach(table, index, object)
        {
            // Without this the lines of earlier objects would be reported again under this one.
            log.clear();
            const int result = scratch.parse(object);
            // The name comes from the JSON object and not from the parsed entry, so failed objects
            // have one too and it is not cut.
            names_[index] = point_name(object);
            if (settings_.verbose)
                echo_.push_back({index, log.lines()});
            if (result != 0) {
                // Counts objects, not lines: an object that logs two errors adds 1 here and two
                // diagnostics.
                ++failed_;
                // With --verbose the log also holds debug lines; those belong in the echo and not
                // among the errors.
                for (const auto &line : log.lines())
                    if (line.level >= ZLOG_LEVEL_ERROR)
                        diagnostics_.push_back({index, true, line.message, line.func});
                continue;
            }
            note_parsed(index, object, scratch);
        }
        objects_ = json_array_size(table);
    }

    void warn(std::size_t index, std::string message)
    {
        diagnostics_.push_back({index, false, std::move(message), ""});
    }

    // Gives, for example, "object 3 (Line1.speed)", or just "object 3" when the object has no
    // ctrlName.
    std::string object_ref(std::size_t index) const
    {
        const std::string &name = names_[index];
        return "object " + std::to_string(index) + (name.empty() ? "" : " (" + name + ")");
    }

    // Names the library cuts (each name to its field, as the common key
    // table copies it; the store key at 255), and points that a cut makes read one store record.
    void note_cut_names(std::size_t index, const json_t *object, const mapping_table_entry &entry)
    {
        note_cut_rows(index, object, config::common_rows(), &entry);
        // Measured on the stored names, after any cut to their fields, plus 1 for the dot: Line1
        // and temperature give 5 + 1 + 11 = 17.
        const std::size_t joined = std::strlen(entry.ctrlName) + 1 + std::strlen(entry.measureName);
        if (joined > store_key_max)
            warn(index, "the store key ctrlName.measureName is " + std::to_string(joined) +
                            " bytes; the refresh reads the record of its first " +
                            std::to_string(store_key_max));
        const std::string key = store_key(entry);
        // try_emplace() leaves an existing entry as it is, so a third object with the same key is
        // compared with the first one, not the second.
        if (const auto [first, fresh] = keys_.try_emplace(key, index); !fresh) {
            const std::string &other = names_[first->second];
            // Equal configured names are left to the "same point" warning of note_parsed(). Only
            // names that differ as written but share a key are reported here.
            if (other != names_[index])
                warn(index, "reads the same store record as " + object_ref(first->second) +
                                ": both names cut to one key");
        }
    }

    // A text of `object` longer than the field of fixed size that it is
    // copied into, and cut there.
    void note_cut_text(std::size_t index, const json_t *object, const char *key, std::size_t size)
    {
        const std::size_t length = json_string_length(json_object_get(object, key));
        // A field of size bytes holds size - 1 and the terminator: with size 32, 31 bytes fit and
        // 32 are cut to 31. Testing size > 0 first also keeps size - 1 from wrapping. Lengths are
        // bytes, not characters, and a missing or non-string value counts as 0.
        if (size > 0 && length >= size)
            warn(index, std::string(key) + " is " + std::to_string(length) +
                            " bytes; the library keeps its first " + std::to_string(size - 1));
    }

    // The copied texts of a key table that the parser read into `record`.
    void note_cut_rows(std::size_t index, const json_t *object, span<const config::key_row> rows,
                       const void *record)
    {
        // A row's when() decides from values already parsed whether the row applies. The record
        // passed in must be the type the rows describe: the entry for the common rows, the
        // protocol's record for the others.
        for (const config::key_row &row : rows)
            if (row.how == config::store_as::copy && row.key != nullptr &&
                (row.when == nullptr || row.when(record)))
                note_cut_text(index, object, row.key, row.size);
    }

    // The protocol's other texts that the parser copies into a field of
    // fixed size and cuts there: those of its key table, and the node id
    // of the OPC UA parser, which is code.
    void note_cut_texts(std::size_t index, const json_t *object, const point &parsed)
    {
        note_cut_rows(index, object, kind_->rows, parsed.record());
        if (kind_->kind == NORTH_PROTO_OPCUA_SERVER)
            note_cut_text(index, object, "nodeId", sizeof(opcua_server_args::nodeId));
    }

    // Runs only for objects that parsed, while their values are still in the scratch point. It
    // compares each object with those before it, so the later of two clashing objects gets the
    // warning.
    void note_parsed(std::size_t index, const json_t *object, const point &parsed)
    {
        const mapping_table_entry &entry = parsed.entry();
        note_cut_names(index, object, entry);
        note_cut_texts(index, object, parsed);
        for (auto &text : number_warnings(*kind_, object, entry, parsed.record()))
            warn(index, std::move(text));
        // The stored, possibly cut, names are what the lookup compares.
        std::string pair = entry.ctrlName;
        // The names are C strings and cannot contain a NUL, so this separator keeps pairs apart:
        // "a.b" with "c" and "a" with "b.c" would be one key if joined by a dot.
        pair += '\0';
        pair += entry.measureName;
        if (const auto [first, fresh] = pairs_.try_emplace(pair, index); !fresh)
            warn(index, "the same point as " + object_ref(first->second) +
                            "; find_mapping_table_by_name() finds only that one");

        for (const auto &check : name_checks)
            if ((check.kind == 0 || check.kind == kind_->kind) && check.code(parsed) == 0)
                warn(index, std::string(check.key) + " " + in_quotes(text_of(object, check.key)) +
                                " names no " + check.what + "; it reads as code 0");

        // Protocols with an empty address description are not checked for shared addresses.
        if (!kind_->address.empty()) {
            const std::string address = address_of(*kind_, parsed.record());
            if (const auto [first, fresh] = addresses_.try_emplace(address, index); !fresh)
                warn(index, address + " is also used by " + object_ref(first->second));
        }
        address_range range;
        if (range_of(*kind_, parsed.record(), &range)) {
            modbus_point covered{index, range, text_of(object, "startMapAddr"),
                                 text_of(object, "endMapAddr")};
            // The cast relies on range_of() succeeding only for a Modbus slave record.
            const auto &args = *static_cast<const modbus_slave_args *>(parsed.record());
            if (args.endMapAddr < args.startMapAddr)
                warn(index, "endMapAddr " + in_quotes(covered.end_text) +
                                " lies before startMapAddr " + in_quotes(covered.start_text) +
                                "; counted as the start address alone");
            // Moved only now, since the warning above still needs the texts.
            ranges_.push_back(std::move(covered));
        }
    }

    // Modbus: ranges of one function code that share an address. One sweep
    // over the ranges sorted by start, keeping the one that reaches
    // furthest, finds every range that starts inside an earlier one.
    void find_overlaps()
    {
        // Groups by function code, then orders by start. The index breaks ties, so of two ranges
        // with the same start the later object is the one warned about, and the order is the same
        // on every run.
        std::sort(ranges_.begin(), ranges_.end(), [](const modbus_point &a, const modbus_point &b) {
            if (a.range.function != b.range.function)
                return a.range.function < b.range.function;
            if (a.range.first != b.range.first)
                return a.range.first < b.range.first;
            return a.index < b.index;
        });
        const modbus_point *reach = nullptr;
        for (const auto &current : ranges_) {
            // Both ends belong to a range, so 1..2 and 2..3 overlap at 2. A change of function
            // code starts afresh.
            if (reach != nullptr && reach->range.function == current.range.function &&
                current.range.first <= reach->range.last) {
                warn(current.index, std::string(modbus_area(current.range.function)) + " " +
                                        current.start_text + ".." + current.end_text + " overlap " +
                                        object_ref(reach->index) + " at " + reach->start_text +
                                        ".." + reach->end_text);
                // Keeps the longer range in place. With 1..10, 3..4 and 8..12, replacing 1..10 by
                // 3..4 would hide that 8..12 overlaps it. Here 3..4 is passed over, then 8..12 is
                // reported and takes its place.
                if (current.range.last <= reach->range.last)
                    continue;
            }
            reach = &current;
        }
    }

    std::size_t warnings() const
    {
        return static_cast<std::size_t>(
            std::count_if(diagnostics_.begin(), diagnostics_.end(),
                          [](const diagnostic &d) { return !d.error; }));
    }

    std::string protocol_note() const
    {
        if (!guessed_)
            return kind_->name;
        // Reached only after a guess: naming the protocol "none" on the command line prints the
        // plain name.
        if (kind_->kind == NORTH_PROTO_NONE)
            return "none: no object carries a protocol's keys; name one with --protocol";
        return std::string(kind_->name) + ", guessed from its keys";
    }

    void print_text_report() const
    {
        const std::string shown_file = escape_text(settings_.file);
        // Points into shown_file, which therefore has to live as long as the printing goes on.
        const char *file = shown_file.c_str();
        for (const auto &block : echo_) {
            std::printf("%s: %s:\n", file, escape_text(object_ref(block.index)).c_str());
            for (const auto &line : block.lines)
                std::printf("  %s%s\n", line.level >= ZLOG_LEVEL_ERROR ? "error: " : "",
                            escape_text(line.message).c_str());
        }
        for (const auto &d : diagnostics_)
            std::printf("%s: %s%s: %s\n", file,
                        d.error ? "" : "warning: ", escape_text(object_ref(d.index)).c_str(),
                        escape_text(trimmed(d.message)).c_str());
        std::printf("%s: %zu %s (%s), %zu failed, %zu %s\n", file, objects_,
                    objects_ == 1 ? "object" : "objects", protocol_note().c_str(), failed_,
                    warnings(), warnings() == 1 ? "warning" : "warnings");
    }

    void print_json_report() const
    {
        // json_object_set_new() and json_array_append_new() take over the reference they are
        // given, so report alone owns the whole tree and frees it.
        json_ptr report(json_object());
        json_t *root = report.get();
        json_object_set_new(root, "file", json_string(settings_.file.c_str()));
        json_object_set_new(root, "protocol", json_string(kind_->name));
        json_object_set_new(root, "kind", json_integer(kind_->kind));
        json_object_set_new(root, "guessed", json_boolean(guessed_));
        json_object_set_new(root, "objects", json_integer(static_cast<json_int_t>(objects_)));
        json_object_set_new(root, "failed", json_integer(static_cast<json_int_t>(failed_)));
        json_object_set_new(root, "warnings", json_integer(static_cast<json_int_t>(warnings())));
        json_t *list = json_array();
        for (const auto &d : diagnostics_) {
            json_t *item = json_object();
            json_object_set_new(item, "index", json_integer(static_cast<json_int_t>(d.index)));
            json_object_set_new(item, "point", json_string(names_[d.index].c_str()));
            json_object_set_new(item, "severity", json_string(d.error ? "error" : "warning"));
            json_object_set_new(item, "message", json_string(d.message.c_str()));
            // Warnings have no library function behind them, so the key is left out for them
            // instead of being empty.
            if (d.error)
                json_object_set_new(item, "function", json_string(d.function.c_str()));
            json_array_append_new(list, item);
        }
        json_object_set_new(root, "diagnostics", list);
        if (settings_.verbose) {
            json_t *echo = json_array();
            for (const auto &block : echo_) {
                json_t *item = json_object();
                json_t *lines = json_array();
                for (const auto &line : block.lines)
                    json_array_append_new(lines, json_string(line.message.c_str()));
                json_object_set_new(item, "index",
                                    json_integer(static_cast<json_int_t>(block.index)));
                json_object_set_new(item, "lines", lines);
                json_array_append_new(echo, item);
            }
            json_object_set_new(root, "echo", echo);
        }
        print_json(root);
    }

    const check_settings &settings_;
    // Null until choose_protocol() has run; the later steps dereference it without a test.
    const protocol *kind_ = nullptr;
    bool guessed_ = false;
    std::size_t objects_ = 0;
    std::size_t failed_ = 0;
    // One name for each object, failed ones included, indexed as in the table.
    std::vector<std::string> names_;
    std::vector<diagnostic> diagnostics_;
    std::vector<echo_block> echo_;
    // Stored ctrlName, a NUL and measureName, mapped to the first object with that pair.
    std::unordered_map<std::string, std::size_t> pairs_;
    std::unordered_map<std::string, std::size_t> keys_; // store key -> first object
    std::unordered_map<std::string, std::size_t> addresses_;
    std::vector<modbus_point> ranges_;
};

} // namespace

void add_check_command(CLI::App &app, command_table &commands, const tool_options &)
{
    // Shared, because CLI11 writes the options into it after this function has returned and the
    // command reads it later still. The lambda's copy keeps it alive while table_check holds its
    // reference.
    auto settings = std::make_shared<check_settings>();
    CLI::App *check =
        app.add_subcommand("check", "Check a mapping table the way a service parses it");
    add_protocol_option(check, settings->protocol,
                        "Protocol by name or kind number; guessed from the keys when left out");
    check->add_option("--format", settings->format, "Report as text or json")
        ->check(CLI::IsMember({"text", "json"}));
    check->add_flag("--verbose", settings->verbose,
                    "Show the library's debug echo of every object");
    check->add_option("FILE", settings->file, "Mapping table: a JSON array of point objects")
        ->required();
    check->footer(
        "Every object is parsed with north_parse_mapping_table() into a fresh zero-filled\n"
        "entry and record. Failing objects are listed with the library's own error lines;\n"
        "warnings name repeated points, shared or overlapping addresses, names that read\n"
        "as code 0, names, keys and other texts the library cuts to fit its fields,\n"
        "repeated keys, numbers\n"
        "the parser wraps or reads as 0, and values outside their protocol's range. FILE -\n"
        "reads standard input. Exit status: 0 clean, 1 objects failed, 2 usage or unreadable "
        "JSON.\n\n"
        "Example:\n  north check --protocol modbus_slave examples/modbus_slave.json");
    commands.add(check, [settings] { return table_check(*settings).run(); });
}

} // namespace north::tool
