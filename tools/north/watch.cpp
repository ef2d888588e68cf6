// north watch: a service's view of its points. Parses the table, links the
// entries, and every interval refreshes each from the store and shows its
// two cells, marking those that changed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "host/host_store.h"
#include "points.h"
#include "protocols.h"
#include "shared_hash_file.h"
#include "tool.h"

namespace north::tool
{

namespace
{

struct watch_settings {
    std::string protocol;
    std::string file;
    std::string store;
    int interval_ms = 1000;
    long count = 0;
};

// One per parsed point, at the same index as that point in points_; `error` is filled while `ok`
// is false and empty otherwise.
struct point_state {
    bool tried = false; // a refresh has run
    bool seen = false;  // a refresh has succeeded
    bool ok = false;    // the last refresh succeeded
    std::string error;  // the library's line of the last failed refresh
    // Cells as last read, which the next round compares the entry with.
    cell_value cells[2];
    bool changed[2] = {false, false};
    bool state_changed = false;
};

// The point's name as shown: its two names, escaped.
std::string point_key(const mapping_table_entry &entry)
{
    return escape_text(std::string(entry.ctrlName) + "." + entry.measureName);
}

class watcher
{
  public:
    // Members are initialised in the order of their declaration: the table is loaded, the protocol
    // is chosen from it, and the points are built for that protocol. Reordering table_, kind_ and
    // points_ in the class would break this. Settings and options are held by reference and must
    // outlive the watcher.
    watcher(const watch_settings &settings, const tool_options &options)
        : settings_(settings), options_(options), table_(load_table(settings.file)),
          kind_(choose_protocol(settings, table_.get())), points_(kind_),
          terminal_(isatty(STDOUT_FILENO) != 0)
    {
    }

    int run()
    {
        // The table is parsed before the store opens, so a faulty table is reported whether or not
        // a store exists.
        load();
        const store_session store(settings_.store, store_session::read_only);
        // In place before the first refresh: a Ctrl-C during a round stays pending until wait()
        // takes it, and the round is finished and shown.
        stop_signals signals;
        for (long round = 1; settings_.count == 0 || round <= settings_.count; ++round) {
            refresh_all();
            if (terminal_)
                draw_table(round);
            else
                print_changes(round);
            // Standard output to a pipe or file is buffered in blocks, so without this a reader
            // would see the changes many rounds late.
            std::fflush(stdout);
            // The last round is tested first, so no interval is waited after it: --count 3
            // refreshes three times and waits twice.
            if (round == settings_.count || !signals.wait(settings_.interval_ms))
                break;
        }
        return exit_ok;
    }

  private:
    // The protocol named, or the one whose keys the objects carry, as
    // `check` guesses it.
    static const protocol &choose_protocol(const watch_settings &settings, const json_t *table)
    {
        // The option's validator has already refused a name find_protocol() does not know, so the
        // result is not null here.
        if (!settings.protocol.empty())
            return *find_protocol(settings.protocol);
        const protocol *guessed = guess_protocol(table);
        if (guessed == nullptr)
            throw tool_error(exit_usage, settings.file +
                                             ": no object carries a protocol's keys; name one "
                                             "with --protocol");
        return *guessed;
    }

    void load()
    {
        library_log log(ZLOG_LEVEL_ERROR);
        std::size_t index;
        const json_t *object;
        json_array_foreach(table_.get(), index, object)
        {
            // Cleared for each object, so that last_error() cannot report the fault of an earlier
            // one.
            log.clear();
            // A bad object costs its own point and not the run. The index printed is its place in
            // the file's array, counted from 0; points after it move up in points_.
            if (points_.add(object) == nullptr)
                std::fprintf(stderr, "north: %s: object %zu skipped: %s\n",
                             escape_text(settings_.file).c_str(), index,
                             escape_text(log.last_error("parse failed")).c_str());
        }
        if (points_.points().empty())
            throw tool_error(exit_failed, settings_.file + ": no object parsed; see north check");
        // Sized once, after the last add(): the other methods use one index for both lists.
        states_.resize(points_.points().size());
    }

    void refresh_all()
    {
        // Errors are collected for the cause shown with the point, lesser lines are echoed as
        // --log-level asks. The scope ends with the pass, so the sink is gone before the round is
        // printed.
        library_log log(ZLOG_LEVEL_ERROR, options_.log_level);
        for (std::size_t i = 0; i < states_.size(); ++i) {
            mapping_table_entry &entry = points_.points()[i]->entry();
            point_state &state = states_[i];
            log.clear();
            const bool ok = update_mapping_table_value(&entry) == 0;
            // `tried` makes a failure in the first round count as news: `ok` starts false, so the
            // comparison alone would see no change. It must be read before it is set below.
            state.state_changed = ok != state.ok || !state.tried;
            state.tried = true;
            state.ok = ok;
            // last_error() is evaluated before why_no_value() runs, so lines logged by its own
            // store call cannot take the place of the refresh's.
            state.error = ok ? "" : why_no_value(entry, log.last_error("refresh failed"));
            state.seen = state.seen || ok;
            for (int which = 0; which < 2; ++which) {
                // Until a refresh has succeeded there is nothing to compare, so both marks stay
                // off. A cell is read out again just when it differs.
                state.changed[which] = state.seen && cell_changed(entry, which, state.cells[which]);
                if (state.changed[which])
                    state.cells[which] = read_cell(entry, which);
            }
        }
    }

    // Why a refresh failed: the library's line says only that the store
    // call failed, so the store is asked itself whether the record is
    // absent or malformed.
    static std::string why_no_value(const mapping_table_entry &entry, const std::string &line)
    {
        store_value_header header{};
        char *texts[2] = {nullptr, nullptr};
        const int rc = shf_get_key_value(store_key(entry).c_str(), &header, texts);
        // Both are freed whatever the call returned; they start null, and free() ignores null.
        std::free(texts[0]);
        std::free(texts[1]);
        // Success here means the record can be read now, so the store has no cause to give and the
        // library's own line stands.
        return rc == 0 ? line : north_store_strerror(rc);
    }

    // The cell as shown, `mark` behind it when it changed this round.
    std::string cell_text(std::size_t i, int which, const char *mark) const
    {
        const point_state &state = states_[i];
        if (!state.seen)
            return "-";
        return cell_display(points_.points()[i]->entry(), state.cells[which]) +
               (state.changed[which] ? mark : "");
    }

    void print_changes(long round) const
    {
        for (std::size_t i = 0; i < states_.size(); ++i) {
            const point_state &state = states_[i];
            const mapping_table_entry &entry = points_.points()[i]->entry();
            const bool cells = state.ok && (state.changed[0] || state.changed[1]);
            // A failure is printed in the round it begins and not repeated: failing in rounds 2, 3
            // and 4 gives one line, at round 2. A good point is printed when a cell changed.
            if (!cells && !(state.state_changed && !state.ok))
                continue;
            const std::string name = point_key(entry);
            if (state.ok)
                std::printf("round %ld: %s value[0]=%s value[1]=%s\n", round, name.c_str(),
                            cell_text(i, 0, "*").c_str(), cell_text(i, 1, "*").c_str());
            else
                std::printf("round %ld: %s %s\n", round, name.c_str(),
                            escape_text(state.error).c_str());
        }
    }

    void draw_table(long round)
    {
        std::vector<std::vector<std::string>> rows;
        rows.push_back({"point", "type", "value[0]", "value[1]", "flag", "word"});
        for (std::size_t i = 0; i < states_.size(); ++i) {
            const mapping_table_entry &entry = points_.points()[i]->entry();
            const point_state &state = states_[i];
            const std::string name = point_key(entry);
            if (!state.ok) {
                // The cause takes the place of value[0]; the blanks keep the row at six cells like
                // the heading.
                rows.push_back({name, data_type_name(entry.northDataType), escape_text(state.error),
                                "", "", ""});
                continue;
            }
            rows.push_back({name, data_type_name(entry.northDataType), cell_text(i, 0, " *"),
                            cell_text(i, 1, " *"), std::to_string(entry.storeFlag),
                            std::to_string(entry.storeWord)});
        }
        // Back over the previous drawing, then draw anew below the cursor.
        if (drawn_lines_ > 0)
            std::printf("\x1b[%zuA\x1b[J", drawn_lines_);
        // The sequence above moves the cursor up and clears from there to the end of the screen,
        // so rows of a longer earlier drawing leave nothing behind.
        std::printf("%s (%s): round %ld, every %d ms; Ctrl-C ends\n",
                    escape_text(settings_.file).c_str(), kind_.name, round, settings_.interval_ms);
        print_columns(rows);
        // Counts what the next round has to go back over: three points make four rows with the
        // heading, and the title line makes five. A line added to the drawing must be added here.
        drawn_lines_ = rows.size() + 1;
    }

    const watch_settings &settings_;
    const tool_options &options_;
    json_ptr table_;
    const protocol &kind_;
    point_list points_;
    std::vector<point_state> states_;
    bool terminal_;
    std::size_t drawn_lines_ = 0;
};

} // namespace

void add_watch_command(CLI::App &app, command_table &commands, const tool_options &options)
{
    // Shared with the callback below, because CLI11 fills the fields after this function has
    // returned.
    auto s = std::make_shared<watch_settings>();
    CLI::App *watch =
        app.add_subcommand("watch", "Refresh a table's points from the store and show their cells");
    add_protocol_option(watch, s->protocol,
                        "Protocol by name or kind number; guessed from the keys when left out");
    watch->add_option("FILE", s->file, "Mapping table: a JSON array of point objects")->required();
    // The upper bound, one hour, fits the int that wait() takes.
    watch->add_option("--interval", s->interval_ms, "Milliseconds between refreshes")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    // Negative counts are refused because the loop would end before its first round.
    watch->add_option("--count", s->count, "Rounds to run; 0 runs until Ctrl-C")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    add_store_option(watch, s->store);
    watch->footer(
        "Each round refreshes every entry with update_mapping_table_value() and reads\n"
        "both cells out; * marks a cell that changed. On a terminal one table is\n"
        "redrawn in place, otherwise one line is printed per change. Publish the\n"
        "points' values first (north store put KEY TEXT); a point without one shows\n"
        "\"no record under this key\", a record of a broken size \"malformed record\".\n\n"
        "Example:\n  north watch --protocol modbus_slave --interval 500 "
        "examples/modbus_slave.json");
    // The watcher is built when the command runs, not when it is registered, so the file is read
    // after parsing. `options` is captured by reference and has to live until then.
    commands.add(watch, [s, &options] { return watcher(*s, options).run(); });
}

} // namespace north::tool
