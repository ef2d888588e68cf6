// north: the command-line tool of libnorth. One binary, one subcommand per
// job; each lives in its own file and registers itself in the table below.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host_log.h"
#include "log_levels.h"
#include "tool.h"

namespace
{

// The command line that got as far as the parse went ("north status
// del-link"), for the hint after a refusal: its --help is the one to read.
std::string parsed_command(const CLI::App &app)
{
    std::string command = app.get_name();
    for (const CLI::App *sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        command += " " + sub->get_name();
    }
    return command;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace north::tool;

    CLI::App app{"Check mapping tables, fill the host store, watch points, edit status files\n"
                 "and see the library at work (north demo)."};
    app.name("north");
    app.require_subcommand(1, 1);
    app.fallthrough(); // --log-level after the subcommand too
    app.set_version_flag("--version", NORTH_VERSION);
    std::string level = "error";
    std::vector<std::string> level_names;
    for (const auto &known : north::service::log_level_names)
        level_names.emplace_back(known.name);
    app.add_option("--log-level", level, "Lowest level of the library's lines on standard error")
        ->check(CLI::IsMember(level_names))
        ->capture_default_str();
    app.footer("Run north COMMAND --help for a command's options and an example.");

    tool_options options{ZLOG_LEVEL_ERROR};
    command_table commands;
    add_demo_command(app, commands, options);
    add_check_command(app, commands, options);
    add_schema_command(app, commands, options);
    add_store_command(app, commands, options);
    add_watch_command(app, commands, options);
    add_status_command(app, commands, options);
    add_mib_command(app, commands, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == 0) // --help, --version
            return app.exit(error);
        std::fprintf(stderr, "north: %s\nTry '%s --help'.\n", escape_text(error.what()).c_str(),
                     parsed_command(app).c_str());
        return exit_usage;
    }

    options.log_level = north_host_log_level_from_name(level.c_str());
    north_host_log_set_threshold(options.log_level);
    try {
        return commands.run();
    } catch (const tool_error &error) {
        std::fprintf(stderr, "north: %s\n", escape_text(error.what()).c_str());
        return error.status();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "north: %s\n", escape_text(error.what()).c_str());
        return exit_failed;
    }
}
