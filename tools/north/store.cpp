// north store: the host shared store as the acquisition side fills it, and
// one record read back the way the library reads it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host_store.h"
#include "points.h"
#include "shared_hash_file.h"
#include "tool.h"

namespace north::tool
{

// An empty `dir` goes to the store library as a null pointer, which leaves the choice of location
// to it. `mode` reaches only the writer's call. When the open fails the constructor throws, so the
// object never exists and its destructor does not run: north_store_close() is paired only with an
// open that succeeded.
store_session::store_session(const std::string &dir, access how, unsigned mode)
{
    const char *where = dir.empty() ? nullptr : dir.c_str();
    const int rc =
        how == read_only ? north_store_open_existing(where) : north_store_open_mode(where, mode);
    if (rc == 0)
        return;
    // The open call returns just a code, so the message works out the directory itself: the
    // environment variable when it is set and not empty, else the built-in default.
    std::string shown = dir;
    if (shown.empty()) {
        const char *configured = std::getenv(NORTH_HOST_STORE_ENV);
        shown = configured != nullptr && *configured != '\0' ? configured
                                                             : NORTH_HOST_STORE_DEFAULT_DIR;
    }
    // The hint is for readers alone, since their open does not make a missing store; a writer that
    // gets ENOENT has met something that putting a record would not cure.
    throw tool_error(exit_failed,
                     "cannot open the store in " + shown + ": " + north_store_strerror(rc) +
                         (how == read_only && rc == ENOENT ? "; north store put makes one" : ""));
}

// The session keeps no handle and the store calls take none, so the open store is state of the
// whole process. Closing here covers a normal return as well as a tool_error thrown while the
// session is in scope. Each command below makes one session and no second one inside it.
store_session::~store_session()
{
    north_store_close();
}

// The option is bound to `target` by reference, so that string must outlive the parsing. When the
// option is not given the string stays empty, which store_session takes as the configured
// location.
CLI::Option *add_store_option(CLI::App *command, std::string &target)
{
    return command->add_option("--store", target,
                               "Store directory (default: $" NORTH_HOST_STORE_ENV
                               ", else " NORTH_HOST_STORE_DEFAULT_DIR ")");
}

namespace
{

// One object serves all the leaf commands, and each reads only the fields its own options fill.
// Sharing works because a single leaf is parsed in a run.
struct store_settings {
    std::string dir;
    std::string file;
    std::string key;
    std::string text0;
    std::string text1;
    // Set by the option itself, so that an empty TEXT1 given on purpose is told apart from one
    // left out.
    bool text1_given = false;
    unsigned flag = 0;
    std::uint32_t word = 0;
    std::string prefix;
    // 0 means that no mode was given; the --mode parser refuses 0, so the two cannot be confused.
    unsigned mode = 0;
};

// The texts that shf_get_key_value() hands out are released with free(), which a plain unique_ptr
// would not do.
struct free_fn {
    void operator()(char *text) const { std::free(text); }
};
using store_text = std::unique_ptr<char, free_fn>;

// The key as given, with the escapes that `store list` shows undone, so a
// key with a newline or a NUL byte can be named; as typed when it holds
// no valid escape.
std::string key_of(const std::string &typed)
{
    // Typing a backslash and an n names a key with a real newline; a key that holds those two
    // characters themselves has to be typed with the backslash doubled.
    std::string key;
    return unescape_text(typed, key) ? key : typed;
}

// "-" stands for standard input, for a text too long for a command line.
std::string text_of(const std::string &given)
{
    return given == "-" ? read_input("-") : given;
}

// A refresh forms at most 255 bytes of key, never an empty one; any other
// key is a record no point can read. @return why `key` is refused, or ""
std::string key_fault(const std::string &key)
{
    // The NUL test matters because put and load pass the key on as a C string, which would end at
    // the first NUL and name another record.
    if (!key.empty() && key.size() <= store_key_max && key.find('\0') == std::string::npos)
        return "";
    return "a refresh reads keys of 1 to " + std::to_string(store_key_max) +
           " bytes without NUL (ctrlName.measureName); this one has " + std::to_string(key.size());
}

// The key is checked before any text is read, so a bad key fails without waiting on standard
// input. The texts are complete before the store is opened, so the store is not held open while
// input arrives.
int put(const store_settings &s)
{
    const std::string key = key_of(s.key);
    if (const std::string fault = key_fault(key); !fault.empty())
        throw tool_error(exit_usage, "cannot put " + s.key + ": " + fault);
    const std::string text0 = text_of(s.text0);
    // Tested by the flag and not by emptiness: `put K 5` stores 5 twice, while `put K 5 ""` keeps
    // the second text empty.
    const std::string text1 = s.text1_given ? text_of(s.text1) : text0;
    if (s.text0 == "-" && s.text1 == "-")
        throw tool_error(exit_usage, "put: only one of TEXT0 and TEXT1 can be -");
    const store_session store(s.dir, store_session::read_write, s.mode);
    // The cast loses nothing, because --flag is limited to 0 to 255 when it is parsed.
    if (const int rc = north_store_put(key.c_str(), static_cast<std::uint8_t>(s.flag), s.word,
                                       text0.c_str(), text1.c_str());
        rc != 0)
        throw tool_error(exit_failed, "cannot put " + s.key + ": " + north_store_strerror(rc));
    return exit_ok;
}

// One record of a load file, its texts unescaped.
struct load_line {
    // The line's place in the file, counted from 1 with empty lines included, so a later store
    // failure can still name it.
    std::size_t number;
    std::string key, text0, text1;
};

// The fields of one line, KEY TAB TEXT0 [TAB TEXT1], each unescaped.
// @return why the line is refused, or ""
std::string parse_load_line(std::string_view line, load_line &out)
{
    // These views point into the caller's line. Splitting comes before unescaping, so a tab
    // written as an escape stays inside its field and does not start a new one.
    std::string_view fields[3];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // Checked before the write below, which would otherwise run past the array. With K, a, b
        // and c between tabs, the first three fill it and the fourth pass returns here.
        if (count == 3)
            return "more than three tab-separated fields (KEY, TEXT0, TEXT1)";
        fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (count < 2)
        return "no tab after the key: a line is KEY<TAB>TEXT0[<TAB>TEXT1]";
    static const char *const names[] = {"the key", "TEXT0", "TEXT1"};
    std::string *targets[] = {&out.key, &out.text0, &out.text1};
    for (std::size_t i = 0; i < count; ++i) {
        if (!unescape_text(fields[i], *targets[i]))
            return std::string("a backslash that starts no escape in ") + names[i] +
                   " (north store load --help lists them)";
        // Records take their texts as C strings, so a NUL would cut one short. The key is left out
        // here because key_fault() makes the same test at the end.
        if (i > 0 && targets[i]->find('\0') != std::string::npos)
            return std::string(names[i]) + " holds a NUL byte, which no record text can";
    }
    // Decided by the number of fields: K, tab, a gives both texts a, but a further tab at the end
    // makes a third, empty field and so an empty TEXT1.
    if (count == 2)
        out.text1 = out.text0;
    return key_fault(out.key);
}

// Every line is read and checked before the store is opened, and the
// records go in as one commit: a bad line or a failing store publishes
// nothing.
int load(const store_settings &s)
{
    const std::string input = read_input(s.file);
    std::vector<load_line> lines;
    std::vector<std::string> faults;
    std::size_t number = 0;
    for (std::size_t start = 0; start < input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string_view line(input.data() + start, end - start);
        // For a last line without a newline, `end` is the input's size, so `start` moves one past
        // it and the loop ends.
        start = end + 1;
        ++number;
        // A file written on Windows ends its lines with CR LF; a CR of a
        // text is written as its escape.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Parsing goes on after a fault so that one run reports the bad lines together. Good lines
        // are no longer kept from then on, since nothing will be published.
        load_line parsed{number, {}, {}, {}};
        if (const std::string fault = parse_load_line(line, parsed); !fault.empty())
            faults.push_back(s.file + ":" + std::to_string(number) + ": " + fault);
        else if (faults.empty())
            lines.push_back(std::move(parsed));
    }
    if (!faults.empty()) {
        constexpr std::size_t shown = 10;
        // The message quotes the file name and may carry other odd bytes, so it is escaped; the
        // count in the final error covers the faults beyond the ten shown.
        for (std::size_t i = 0; i < faults.size() && i < shown; ++i)
            std::fprintf(stderr, "north: %s\n", escape_text(faults[i]).c_str());
        throw tool_error(exit_usage, std::to_string(faults.size()) + " bad line" +
                                         (faults.size() == 1 ? "" : "s") +
                                         (faults.size() > shown ? " (the first shown)" : "") +
                                         ", nothing published");
    }
    std::vector<north_store_record> records;
    records.reserve(lines.size());
    const auto flag = static_cast<std::uint8_t>(s.flag);
    // The records borrow their pointers from the strings in `lines`, so `lines` must not be
    // changed or moved until the put below has returned.
    for (const load_line &l : lines)
        records.push_back({l.key.c_str(), flag, s.word, l.text0.c_str(), l.text1.c_str()});
    const store_session store(s.dir, store_session::read_write, s.mode);
    std::size_t failed = 0;
    if (const int rc = north_store_put_many(records.data(), records.size(), &failed); rc != 0) {
        const std::string where =
            failed < lines.size()
                ? ":" + std::to_string(lines[failed].number) + " (" + lines[failed].key + ")"
                : "";
        throw tool_error(exit_failed, "cannot load " + s.file + where + ": " +
                                          north_store_strerror(rc) + "; nothing published");
    }
    return exit_ok;
}

// Reads through shf_get_key_value(), the library's own lookup, and not through a store call of the
// tool. On success the two texts belong to this function.
int get(const store_settings &s)
{
    const store_session store(s.dir, store_session::read_only);
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    const std::string key = key_of(s.key);
    // The reader's call takes the key as a C string, so it can never ask
    // for such a record: rm removes it.
    if (key.find('\0') != std::string::npos)
        throw tool_error(exit_usage, "cannot get " + s.key +
                                         ": the key holds a NUL byte, which no reader can ask "
                                         "for; north store rm removes it");
    if (const int rc = shf_get_key_value(key.c_str(), &header, texts); rc != 0)
        throw tool_error(exit_failed, "no record for " + s.key + ": " + north_store_strerror(rc));
    const store_text text0(texts[0]), text1(texts[1]);
    // Header members are unaligned in the packed record: copied out first.
    const unsigned flag = header.flag;
    const std::uint32_t word = header.word, len0 = header.text0_len, len1 = header.text1_len;
    // The lengths are the header's own figures, while each text is printed up to its NUL.
    std::printf("key    %s\nflag   %u\nword   %u\ntext0  %s (length %u)\ntext1  %s (length %u)\n",
                escape_text(key).c_str(), flag, word, quote_text(text0.get()).c_str(), len0,
                quote_text(text1.get()).c_str(), len1);
    return exit_ok;
}

int list(const store_settings &s)
{
    const store_session store(s.dir, store_session::read_only);
    // Captures nothing, so it can be passed as a plain callback. The key comes with its length
    // because it may hold a NUL.
    const auto print_key = [](void *, const char *key, std::size_t len) {
        std::printf("%s\n", escape_text(std::string_view(key, len)).c_str());
        return 0;
    };
    if (const int rc = north_store_list(s.prefix.c_str(), print_key, nullptr); rc != 0)
        throw tool_error(exit_failed,
                         std::string("cannot list the store: ") + north_store_strerror(rc));
    return exit_ok;
}

// The reader's open is used so that removing from a missing store reports an error and does not
// create one. key_fault() is not applied: a record that no refresh could read can still be
// removed.
int remove(const store_settings &s)
{
    const store_session store(s.dir, store_session::read_only);
    const std::string key = key_of(s.key);
    if (const int rc = north_store_delete_key(key.data(), key.size()); rc != 0)
        throw tool_error(exit_failed, "cannot remove " + s.key + ": " + north_store_strerror(rc));
    return exit_ok;
}

// The options of the commands that publish: the header's flag and word,
// the store, and the mode of a store made now.
void add_writer_options(CLI::App *command, const std::shared_ptr<store_settings> &s)
{
    command->add_option("--flag", s->flag, "Header flag byte")->check(CLI::Range(0u, 255u));
    command->add_option("--word", s->word, "Header word");
    add_store_option(command, s->dir);
    command
        ->add_option_function<std::string>(
            "--mode",
            [s](const std::string &text) {
                // Base 8 with or without a leading zero: 0660 and 660 both give 432. In 0668 the
                // parse stops at the 8, so `end` is not at the terminator and the text is refused.
                char *end = nullptr;
                const unsigned long mode = std::strtoul(text.c_str(), &end, 8);
                if (text.empty() || *end != '\0' || mode == 0 || mode > 0777)
                    throw CLI::ValidationError("--mode", "an octal mode such as 0660");
                s->mode = static_cast<unsigned>(mode);
            },
            "Mode of a store made now, octal (default: $" NORTH_HOST_STORE_MODE_ENV
            ", else 0660, less the umask)")
        ->type_name("OCTAL");
}

} // namespace

void add_store_command(CLI::App &app, command_table &commands, const tool_options &)
{
    // Options hold references into this object, so it must live until the command has run. The
    // copies of the pointer in the lambdas below see to that after this function returns.
    auto s = std::make_shared<store_settings>();
    CLI::App *store =
        app.add_subcommand("store", "Put, get, list and remove records of the host store");
    // Exactly one leaf must follow `store`, which command_table::run() and the shared settings
    // rely on.
    store->require_subcommand(1, 1);
    store->footer("Records are what the acquisition side publishes: a flag byte, a word and two\n"
                  "texts under the key ctrlName.measureName.\n\n"
                  "Example:\n  north store put PLC1.temp 21.5\n  north store get PLC1.temp");

    CLI::App *put_cmd = store->add_subcommand("put", "Publish a point's record");
    put_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    put_cmd->add_option("TEXT0", s->text0, "Text of value[0]; - reads it from standard input")
        ->required();
    // The callback runs only when a TEXT1 was parsed, which is how put() learns that it was given.
    put_cmd->add_option("TEXT1", s->text1, "Text of value[1] (default: TEXT0); - as for TEXT0")
        ->each([s](const std::string &) { s->text1_given = true; });
    add_writer_options(put_cmd, s);
    put_cmd->footer("Example:\n  north store put --flag 1 PLC1.temp 21.5 21.4");
    commands.add(put_cmd, [s] { return put(*s); });

    CLI::App *load_cmd =
        store->add_subcommand("load", "Publish the records of a file in one transaction");
    load_cmd->add_option("FILE", s->file, "One record a line; - reads standard input")->required();
    add_writer_options(load_cmd, s);
    load_cmd->footer(
        "Each line is KEY<TAB>TEXT0 or KEY<TAB>TEXT0<TAB>TEXT1 (TEXT1 defaults to\n"
        "TEXT0), each field with the escapes list and get show (\\n, \\t, \\r, \\\\,\n"
        "\\xNN); empty lines are skipped and a later line of a key wins. Every\n"
        "record gets --flag and --word. Every line is checked first, and the\n"
        "records go in as one commit: a bad line, named by its number, or a\n"
        "failing store publishes nothing.\n\n"
        "Example:\n  north store load points.tsv\n"
        "  printf 'PLC1.temp\\t21.5\\nPLC1.mode\\tauto\\tmanual\\n' | north store load -");
    commands.add(load_cmd, [s] { return load(*s); });

    CLI::App *get_cmd = store->add_subcommand("get", "Show a record as the library reads it");
    get_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    add_store_option(get_cmd, s->dir);
    get_cmd->footer("Example:\n  north store get PLC1.temp");
    commands.add(get_cmd, [s] { return get(*s); });

    CLI::App *list_cmd = store->add_subcommand("list", "List the keys, in order");
    list_cmd->add_option("PREFIX", s->prefix, "Only keys that start with it");
    add_store_option(list_cmd, s->dir);
    list_cmd->footer(
        "One key a line, escaped as every text the tool prints (\\n, \\t, \\\\, \\xNN),\n"
        "so a key with a newline stays one line; get and rm take a key in that form\n"
        "(rm also one with a NUL byte, \\x00, which no reader can ask for).\n\n"
        "Example:\n  north store list PLC1.\n  PLC1.speed\n  PLC1.temp");
    commands.add(list_cmd, [s] { return list(*s); });

    CLI::App *rm_cmd = store->add_subcommand("rm", "Remove a record");
    rm_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    add_store_option(rm_cmd, s->dir);
    rm_cmd->footer("Example:\n  north store rm PLC1.temp");
    commands.add(rm_cmd, [s] { return remove(*s); });
}

} // namespace north::tool
