// north status: the status-file operations of the library, one subcommand
// each, and `show`, which prints a file for people.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common.h"
#include "north.h"
#include "tool.h"

namespace north::tool
{

namespace
{

// Arguments of all the status subcommands, filled by the command line parser and read when the
// chosen command runs. Fields a subcommand has no option for keep the defaults given here.
struct status_settings {
    std::string path;
    std::string ip;
    int port = 0;
    long id = 0;
    // The default matters for add-link, where --status may be left out; set-service and set-link
    // require a value.
    int status = 1;
    bool id_given = false;
};

// Gives "?" for a missing or non-integer member. A null object gives "?" too, since jansson's
// getters accept null, so callers need not check that the parent exists.
std::string integer_member(const json_t *object, const char *key)
{
    const json_t *value = json_object_get(object, key);
    return json_is_integer(value) ? std::to_string(json_integer_value(value)) : "?";
}

// Runs one library operation on the file and turns its -1, or the error
// line of an operation that reports nothing, into the command's failure.
// The library follows a failed write's error line with a debug line of
// its reason; the message carries both.
int run_operation(const tool_options &options, const char *what,
                  int (*operation)(const status_settings &), const status_settings &s)
{
    // The log has to exist before the operation runs, and at debug level, so that the reason line
    // following an error is among the collected lines.
    library_log log(ZLOG_LEVEL_DEBUG, options.log_level);
    const int result = operation(s);
    const auto &lines = log.lines();
    std::string cause, reason;
    // Each error line overwrites both cause and reason, so the last error is the one reported, and
    // a reason never stays attached to an earlier cause. The following line counts as the reason
    // only when its level is below error.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].level >= ZLOG_LEVEL_ERROR) {
            cause = lines[i].message;
            const bool explained = i + 1 < lines.size() && lines[i + 1].level < ZLOG_LEVEL_ERROR;
            reason = explained ? " (" + lines[i + 1].message + ")" : "";
        }
    // Either sign is enough to fail: a non-zero result without an error line gives the text
    // "failed", and a zero result with an error line still throws. The latter is how a failed
    // create is noticed.
    if (result != 0 || !cause.empty())
        throw tool_error(exit_failed, std::string(what) + " " + s.path + ": " +
                                          (cause.empty() ? "failed" : cause) + reason);
    return exit_ok;
}

// Whether the file holds the link that del-link would remove, matched as
// the library matches: the whole "ip" text and the port, or the id.
bool has_link(const status_settings &s, bool by_id)
{
    // A file that cannot be loaded leaves a null document, the loop then runs zero times and the
    // answer is false. The load error is dropped here because the answer only decides whether
    // del-link prints its warning.
    json_error_t error;
    const json_ptr document(json_load_file(s.path.c_str(), 0, &error));
    const json_t *links = json_object_get(document.get(), "link_status");
    std::size_t index;
    const json_t *link;
    json_array_foreach(links, index, link)
    {
        if (by_id) {
            // A missing or non-integer id reads as 0, so id 0 also matches a link without a usable
            // id.
            if (json_integer_value(json_object_get(link, "id")) == s.id)
                return true;
            continue;
        }
        const json_t *ip = json_object_get(link, "ip");
        // Building the string with its stored length keeps embedded NULs in the comparison, so an
        // "ip" that merely starts with the wanted text before a NUL does not match.
        if (json_is_string(ip) &&
            s.ip == std::string(json_string_value(ip), json_string_length(ip)) &&
            static_cast<int>(json_integer_value(json_object_get(link, "port"))) == s.port)
            return true;
    }
    return false;
}

// Shows at most the two largest units and truncates the rest: 3700 gives "1 h 1 min" and 90061
// gives "1 d 1 h". Negative ages, from a stored time later than the current uptime, give "?".
std::string age_text(long seconds)
{
    if (seconds < 0)
        return "?";
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
               " min";
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

} // namespace

// Prints the service line, then the links as a table, with every line prefixed by indent. Only a
// top level that is not an object is refused here; missing or mistyped members are shown as "?" so
// that a damaged file can still be inspected.
void print_status_file(const std::string &path, const char *indent)
{
    const json_ptr document = load_json_file(path);
    if (!json_is_object(document.get()))
        throw tool_error(exit_failed,
                         path + ": not a status file: its top level is not a JSON object");
    // Read once, so that the service age and all link ages refer to the same moment.
    const long now = get_system_uptime();
    const json_t *service = json_object_get(document.get(), "service_status");
    const json_t *runtime = json_object_get(service, "runtime");
    std::string started;
    // Without an integer runtime the text stays empty, which drops the whole "started" part rather
    // than printing an age computed from 0.
    if (json_is_integer(runtime))
        started =
            " (started " + age_text(now - static_cast<long>(json_integer_value(runtime))) + " ago)";
    std::printf("%sservice  status %s, runtime %s%s\n", indent,
                integer_member(service, "status").c_str(),
                integer_member(service, "runtime").c_str(), started.c_str());

    const json_t *links = json_object_get(document.get(), "link_status");
    // The size of a missing or non-array value is 0, so those cases print "none" just like an
    // empty list.
    if (json_array_size(links) == 0) {
        std::printf("%slinks    none\n", indent);
        return;
    }
    std::vector<std::vector<std::string>> rows{{"id", "ip", "port", "status", "linktime", "age"}};
    std::size_t index;
    const json_t *link;
    json_array_foreach(links, index, link)
    {
        const json_t *ip = json_object_get(link, "ip");
        const json_t *linktime = json_object_get(link, "linktime");
        rows.push_back({integer_member(link, "id"),
                        json_is_string(ip) ? escape_text(json_string_value(ip)) : "?",
                        integer_member(link, "port"), integer_member(link, "status"),
                        integer_member(link, "linktime"),
                        json_is_integer(linktime)
                            ? age_text(now - static_cast<long>(json_integer_value(linktime)))
                            : "?"});
    }
    // The first row holds the column titles, hence one less than the row count.
    std::printf("%slinks    %zu\n", indent, rows.size() - 1);
    print_columns(rows, (std::string(indent) + "  ").c_str());
}

void add_status_command(CLI::App &app, command_table &commands, const tool_options &options)
{
    auto s = std::make_shared<status_settings>();
    CLI::App *status = app.add_subcommand("status", "Show and edit a service's status file");
    status->require_subcommand(1, 1);
    status->footer("Example:\n  north status create /tmp/modbus.json\n"
                   "  north status add-link /tmp/modbus.json 192.168.1.20 502 --id 1\n"
                   "  north status show /tmp/modbus.json");

    const auto path_of = [&](CLI::App *command) {
        command->add_option("PATH", s->path, "Status file")->required();
    };
    const auto add = [&](CLI::App *command, const char *what,
                         int (*operation)(const status_settings &)) {
        commands.add(command, [s, &options, what, operation] {
            return run_operation(options, what, operation, *s);
        });
    };

    CLI::App *show =
        status->add_subcommand("show", "Print the service status and the links with their age");
    path_of(show);
    show->footer("Example:\n  north status show /tmp/modbus.json");
    commands.add(show, [s] {
        print_status_file(s->path);
        return exit_ok;
    });

    CLI::App *create =
        status->add_subcommand("create", "Write a fresh file: status 1, the uptime, no links");
    path_of(create);
    create->footer("Example:\n  north status create /tmp/modbus.json");
    add(create, "create", [](const status_settings &x) {
        north_basic_status_create_file(x.path.c_str());
        return 0;
    });

    CLI::App *set_service = status->add_subcommand("set-service", "Set the service status");
    path_of(set_service);
    set_service->add_option("STATUS", s->status, "Status code")->required();
    set_service->footer("Example:\n  north status set-service /tmp/modbus.json 2");
    add(set_service, "set-service", [](const status_settings &x) {
        return north_basic_status_set_service(x.path.c_str(), x.status);
    });

    CLI::App *add_link = status->add_subcommand("add-link", "Append a link item");
    path_of(add_link);
    add_link->add_option("IP", s->ip, "Peer address")->required();
    add_link->add_option("PORT", s->port, "Peer port")->required();
    add_link->add_option("--id", s->id, "Link identifier")->capture_default_str();
    add_link->add_option("--status", s->status, "Link status")->capture_default_str();
    add_link->footer(
        "Example:\n  north status add-link /tmp/modbus.json 192.168.1.20 502 --id 1 --status 1");
    add(add_link, "add-link", [](const status_settings &x) {
        return north_basic_status_add_link(x.path.c_str(), x.ip.c_str(), x.port, x.id, x.status);
    });

    CLI::App *set_link =
        status->add_subcommand("set-link", "Set the status of the first link of an address");
    path_of(set_link);
    set_link->add_option("IP", s->ip, "Peer address")->required();
    set_link->add_option("PORT", s->port, "Peer port")->required();
    set_link->add_option("STATUS", s->status, "Link status")->required();
    set_link->footer("Example:\n  north status set-link /tmp/modbus.json 192.168.1.20 502 0");
    add(set_link, "set-link", [](const status_settings &x) {
        return north_basic_status_set_link(x.path.c_str(), x.ip.c_str(), x.port, x.status);
    });

    CLI::App *del_link =
        status->add_subcommand("del-link", "Remove the first link of an address, or of an id");
    path_of(del_link);
    CLI::Option *ip = del_link->add_option("IP", s->ip, "Peer address");
    CLI::Option *port = del_link->add_option("PORT", s->port, "Peer port");
    CLI::Option *id = del_link->add_option(
        "--id", s->id, "Link identifier: the link of this id when IP and PORT are not given");
    // add-link's --status too, so that an add-link line with del-link in
    // its place removes what it added; a link has no status to match by.
    del_link->add_option("--status", s->status, "Accepted as add-link takes it; not matched");
    ip->needs(port);
    port->needs(ip);
    del_link->footer("With IP and PORT, the first link of that address goes (the library's rule,\n"
                     "--id and --status aside); with --id alone, the first of that id.\n"
                     "Removing an absent link succeeds (exit 0, as the library's call does) with\n"
                     "the warning \"no such link\"; set-link of an absent link fails (exit 1).\n\n"
                     "Example:\n  north status del-link /tmp/modbus.json 192.168.1.20 502 --id 1\n"
                     "  north status del-link /tmp/modbus.json --id 1");
    commands.add(del_link, [s, &options, ip, id] {
        if (ip->count() == 0 && id->count() == 0)
            throw tool_error(exit_usage, "del-link: give IP and PORT, or --id");
        int (*by_address)(const status_settings &) = [](const status_settings &x) {
            return north_basic_status_del_link(x.path.c_str(), x.ip.c_str(), x.port, x.id);
        };
        int (*by_id)(const status_settings &) = [](const status_settings &x) {
            return north_basic_status_del_link(x.path.c_str(), nullptr, x.port, x.id);
        };
        const bool by_id_alone = ip->count() == 0;
        const bool present = has_link(*s, by_id_alone);
        const int status = run_operation(options, "del-link", by_id_alone ? by_id : by_address, *s);
        // The library removes an absent link without a word and succeeds,
        // and so does this command; it only says so.
        if (!present)
            std::fprintf(stderr, "north: warning: del-link %s: no such link; file rewritten\n",
                         escape_text(s->path).c_str());
        return status;
    });
}

} // namespace north::tool
