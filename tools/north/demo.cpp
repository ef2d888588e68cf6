// north demo: the library's main job on a bundled table, start to end, in
// a temporary directory: the acquisition side publishes drifting readings,
// a Modbus slave service parses its table, refreshes its points, reads the
// cells out and keeps its status file; then the real service,
// north-modbus-slave, serves the same store on a loopback port and mbpoll
// reads a few points from it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "host/host_store.h"
#include "points.h"
#include "protocols.h"
#include "tool.h"

namespace north::tool
{

namespace
{

// The service's mapping table: one point of each kind of behaviour, a
// float and an integer in dead-zone mode, a counter, a text and a bit.
constexpr const char bundled_table[] = R"([
  {"ctrlName": "Line1", "measureName": "temperature", "dataType": "FLOAT",
   "measureUploadType": "deadZone", "deadZonePercent": "1.5", "northDataType": "FLOAT",
   "readWrite": "ro", "startMapAddr": "400001", "endMapAddr": "400002"},
  {"ctrlName": "Line1", "measureName": "speed", "dataType": "WORD",
   "measureUploadType": "deadZone", "enableBit": 0, "deadZonePercent": "5",
   "northDataType": "WORD", "readWrite": "ro", "startMapAddr": "400003", "endMapAddr": "400003"},
  {"ctrlName": "Line1", "measureName": "energy", "dataType": "DWORD",
   "measureUploadType": "periodic", "enableBit": 0, "northDataType": "DWORD",
   "readWrite": "ro", "startMapAddr": "400004", "endMapAddr": "400005"},
  {"ctrlName": "Line1", "measureName": "state", "dataType": "STRING",
   "measureUploadType": "onChange", "northDataType": "STRING", "readWrite": "ro",
   "startMapAddr": "400006", "endMapAddr": "400009"},
  {"ctrlName": "Line1", "measureName": "running", "dataType": "BIT",
   "measureUploadType": "periodic", "northDataType": "BIT", "readWrite": "rw",
   "startMapAddr": "000001", "endMapAddr": "000001"}
])";

// The defaults shown in the help text come from these initial values, through
// capture_default_str().
struct demo_settings {
    int rounds = 6;
    // Pause between rounds. There is none after the last, so the defaults wait 5 times 400 ms, 2
    // seconds in all.
    int interval_ms = 400;
    bool keep = false;
};

// The directory the demo works in, removed with everything in it unless
// the user asked to keep it.
class work_dir
{
  public:
    explicit work_dir(bool keep) : keep_(keep)
    {
        // An unset TMPDIR and an empty one both lead to /tmp; an empty one would otherwise put the
        // directory in the file system's root.
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/north-demo-XXXXXX";
        // mkdtemp() replaces the six X in place, so it needs the writable buffer of data(). If it
        // fails, the constructor throws, the destructor does not run and nothing is removed.
        if (mkdtemp(pattern.data()) == nullptr)
            throw tool_error(exit_failed, "cannot make a temporary directory in " + pattern);
        path_ = pattern;
    }
    ~work_dir()
    {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        if (!keep_)
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    work_dir(const work_dir &) = delete;
    work_dir &operator=(const work_dir &) = delete;

    const std::string &path() const { return path_; }

  private:
    bool keep_;
    std::string path_;
};

// north_basic_status_create_file() makes the system's status directory
// when it is missing; a demo must not leave one behind on a machine that
// had none.
class status_dir_guard
{
  public:
    status_dir_guard()
    {
        std::error_code unknown;
        // When the check itself fails the directory counts as existing, so the destructor leaves
        // it alone.
        existed_ = std::filesystem::exists(NORTH_STATUS_DIR, unknown) || unknown;
    }
    ~status_dir_guard()
    {
        std::error_code ignored;
        if (!existed_)
            std::filesystem::remove(NORTH_STATUS_DIR, ignored); // only when empty
    }

  private:
    bool existed_ = true;
};

// The acquisition side: readings that drift, with a little noise, and a
// line that stops in the last round. Seeded, so every run tells the same
// story.
class simulated_line
{
  public:
    // One published value. The measure points at a string literal; the text is what goes into the
    // store.
    struct reading {
        const char *measure;
        std::string text;
    };

    // round counts from 1. The readings come in the order of the bundled table, and
    // refresh_rounds() pairs them with the points by position, so both must change together.
    std::vector<reading> read(int round, int rounds)
    {
        const bool stopped = round == rounds;
        // Climbs 0.12 a round with at most 0.03 of noise either way: round 6 gives 21.5 + 0.60 =
        // 22.10, give or take 0.03.
        const double temperature = 21.5 + 0.12 * (round - 1) + 0.03 * noise();
        // Exactly 1500 in round 1, then 1490 to 1510, and 0 once the line stops. The 0 is the one
        // large jump, well beyond the noise.
        const int speed = stopped ? 0 : (round == 1 ? 1500 : 1500 + static_cast<int>(10 * noise()));
        // noise() + 1 lies in 0 to 2, so each running round adds 7 to 11. The sum is a
        // non-negative number before the cast, and the counter never goes down. In the stopped
        // round it stands still.
        if (!stopped)
            energy_ += 7 + static_cast<unsigned>(2 * (noise() + 1));
        char number[32];
        std::snprintf(number, sizeof number, "%.2f", temperature);
        return {{"temperature", number},
                {"speed", std::to_string(speed)},
                {"energy", std::to_string(energy_)},
                {"state", stopped ? "stopped" : "running"},
                {"running", stopped ? "0" : "1"}};
    }

  private:
    // The remainder is 0 to 2000, which gives -1.0 to 1.0 in steps of 0.001. Each call moves the
    // generator on, so adding or reordering calls changes all later readings.
    double noise() { return static_cast<double>(random_() % 2001) / 1000.0 - 1.0; }

    // The C++ standard fixes the sequence of minstd_rand, so the same seed gives the same readings
    // with any standard library.
    std::minstd_rand random_{20240};
    // Starts above 65535, so the value needs both registers of its DWORD from the first round on.
    unsigned energy_ = 120400;
};

class demo
{
  public:
    // Members are built in the order of their declaration, so modbus_ is ready when points_ takes
    // it, whatever order this list has.
    explicit demo(const demo_settings &settings)
        : settings_(settings), modbus_(*find_protocol("modbus_slave")), points_(modbus_),
          dir_(settings.keep)
    {
    }

    int run()
    {
        introduce();
        // Opened before anything is published and held for the whole run, because the service
        // started later works on the same store directory. As a local it closes before the
        // destructor of dir_ removes that directory.
        const store_session store(dir_.path() + "/store");
        parse_table();
        refresh_rounds();
        keep_status_file();
        serve_on_the_wire();
        finish();
        return exit_ok;
    }

  private:
    void introduce() const
    {
        std::printf(
            "libnorth demo\n\n"
            "On the gateway the acquisition side publishes measure points in a shared store.\n"
            "A northbound service (here a Modbus slave) parses its mapping table with\n"
            "libnorth, refreshes its points from the store and keeps a status file. This\n"
            "demo plays both sides in %s.\n\n",
            dir_.path().c_str());
    }

    void parse_table()
    {
        json_error_t error;
        table_.reset(json_loads(bundled_table, 0, &error));
        library_log log(ZLOG_LEVEL_ERROR);
        std::vector<std::vector<std::string>> rows{{"point", "type", "upload mode", "Modbus"}};
        std::size_t index;
        const json_t *object;
        json_array_foreach(table_.get(), index, object)
        {
            const point *added = points_.add(object);
            if (added == nullptr)
                throw tool_error(exit_failed,
                                 "the bundled table does not parse: " + log.last_error("?"));
            const mapping_table_entry &entry = added->entry();
            const auto &args = *static_cast<const modbus_slave_args *>(added->record());
            char upload[48];
            if (entry.measureUploadType == NORTH_UPLOAD_DEAD_ZONE)
                std::snprintf(upload, sizeof upload, "deadZone %.1f %%", entry.deadZonePercent);
            else
                std::snprintf(upload, sizeof upload, "%s",
                              json_string_value(json_object_get(object, "measureUploadType")));
            std::string where =
                std::string(modbus_area(args.function)) + " " + std::to_string(args.startMapAddr);
            if (args.endMapAddr != args.startMapAddr)
                where += ".." + std::to_string(args.endMapAddr);
            rows.push_back({name_of(entry), data_type_name(entry.northDataType), upload, where});
        }
        std::printf("1. The service's mapping table: %zu objects, each parsed with\n"
                    "   north_parse_mapping_table(kind %d) into an entry and a modbus_slave_args\n"
                    "   record, then linked into one list.\n\n",
                    points_.points().size(), modbus_.kind);
        print_columns(rows, "   ");
        const mapping_table_entry *found =
            find_mapping_table_by_name(points_.head(), "Line1", "speed");
        std::printf("\n   find_mapping_table_by_name(list, \"Line1\", \"speed\") finds %s.\n\n",
                    found != nullptr ? name_of(*found).c_str() : "nothing");
    }

    void refresh_rounds()
    {
        std::printf(
            "2. %d rounds: the acquisition side publishes new readings, then the service\n"
            "   calls update_mapping_table_value() on every entry and reads both cells out\n"
            "   with get_old_mapping_table_value(). value[0] follows every reading; value[1]\n"
            "   takes a reading only when it leaves the point's dead zone. * marks a cell\n"
            "   that changed (check_mapping_table_value_update()).\n\n",
            settings_.rounds);
        const auto &points = points_.points();
        std::vector<cell_value> cells(points.size() * 2);
        std::vector<int> changes(points.size() * 2, 0);
        std::size_t name_width = 0;
        for (const auto &p : points)
            name_width = std::max(name_width, name_of(p->entry()).size());
        const std::vector<std::size_t> widths{5, name_width, 10, 14, 14};
        print_row({"round", "point", "published", "value[0]", "value[1]"}, widths);

        stop_signals signals;
        simulated_line line;
        for (int round = 1; round <= settings_.rounds; ++round) {
            const auto readings = line.read(round, settings_.rounds);
            for (const auto &reading : readings) {
                const std::string key = std::string("Line1.") + reading.measure;
                if (const int rc = north_store_put(key.c_str(), 0, 0, reading.text.c_str(),
                                                   reading.text.c_str());
                    rc != 0)
                    throw tool_error(exit_failed,
                                     "cannot publish " + key + ": " + north_store_strerror(rc));
            }
            for (std::size_t i = 0; i < points.size(); ++i) {
                mapping_table_entry &entry = points[i]->entry();
                if (update_mapping_table_value(&entry) != 0)
                    throw tool_error(exit_failed, "refresh of " + name_of(entry) + " failed");
                std::string shown[2];
                for (int which = 0; which < 2; ++which) {
                    cell_value &before = cells[i * 2 + which];
                    const bool changed = cell_changed(entry, which, before);
                    if (changed) {
                        before = read_cell(entry, which);
                        ++changes[i * 2 + which];
                    }
                    shown[which] = cell_display(entry, before) + (changed ? " *" : "");
                }
                print_row({i == 0 ? std::to_string(round) : "", name_of(entry), readings[i].text,
                           shown[0], shown[1]},
                          widths);
            }
            std::fflush(stdout);
            if (round < settings_.rounds && !signals.wait(settings_.interval_ms))
                throw tool_error(exit_failed, "interrupted");
        }
        std::printf("\n");
        for (std::size_t i = 0; i < points.size(); ++i) {
            const mapping_table_entry &entry = points[i]->entry();
            if (entry.measureUploadType != NORTH_UPLOAD_DEAD_ZONE)
                continue;
            std::printf(
                "   %s: value[0] changed in %d rounds, value[1] in %d (dead zone %.1f %%).\n",
                name_of(entry).c_str(), changes[i * 2], changes[i * 2 + 1], entry.deadZonePercent);
        }
        std::printf("\n");
    }

    void keep_status_file()
    {
        const std::string path = dir_.path() + "/status.json";
        library_log log(ZLOG_LEVEL_ERROR);
        // Fails on a non-zero result or on any error line in the log. The create function's result
        // is not used, so it is checked with 0 and the log alone decides.
        const auto must = [&](int result, const char *what) {
            if (result != 0 || !log.last_error("").empty())
                throw tool_error(exit_failed, std::string(what) + ": " + log.last_error("failed"));
        };
        std::printf("3. The status file, status.json in the same directory. At start the service\n"
                    "   creates it, and a peer (a SCADA master) connects:\n\n");
        north_basic_status_create_file(path.c_str());
        must(0, "north_basic_status_create_file");
        must(north_basic_status_add_link(path.c_str(), "192.168.1.20", 50211, 1, 1),
             "north_basic_status_add_link");
        std::printf("   north_basic_status_create_file(path)\n"
                    "   north_basic_status_add_link(path, \"192.168.1.20\", 50211, 1, 1)\n\n");
        print_status_file(path, "   ");
        std::printf("\n   The service goes to status 2 and the peer leaves:\n\n"
                    "   north_basic_status_set_service(path, 2)\n"
                    "   north_basic_status_del_link(path, \"192.168.1.20\", 50211, 1)\n\n");
        must(north_basic_status_set_service(path.c_str(), 2), "north_basic_status_set_service");
        // Names the same address and port as the link added above, so the second printout shows
        // the file after that peer has left.
        must(north_basic_status_del_link(path.c_str(), "192.168.1.20", 50211, 1),
             "north_basic_status_del_link");
        print_status_file(path, "   ");
        north_basic_status_delte_file(path.c_str());
        std::printf(
            "\n   At the end it deletes the file: north_basic_status_delte_file(path).\n\n");
    }

    // The service binary: beside this program when installed, else at its
    // place in the build tree that this program runs from (tools/north,
    // services/modbus_slave/north-modbus-slave). No path of the build is
    // compiled in, so an installed tool never runs a program from where it
    // was built.
    static std::string slave_program()
    {
        std::error_code ignored;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
        if (self.empty())
            return "";
        const auto beside = self.parent_path() / "north-modbus-slave";
        if (access(beside.c_str(), X_OK) == 0)
            return beside.string();
        const auto built =
            self.parent_path().parent_path() / "services" / "modbus_slave" / "north-modbus-slave";
        if (access(built.c_str(), X_OK) == 0)
            return built.string();
        return "";
    }

    static int free_loopback_port()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0, which asks the kernel to choose a free one. getsockname() then
        // writes the chosen port back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0;
        if (fd >= 0)
            close(fd);
        // 0 stands for a failure of any of the three calls. The port is in network byte order and
        // has to be converted.
        return ok ? ntohs(a.sin_port) : 0;
    }

    static bool on_path(const char *program)
    {
        // The name is pasted into a shell command, so it must be a plain program name; the caller
        // passes a literal. The shell answers with status 0 when it finds the program.
        const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // The service as a child process; stopped with SIGTERM, as systemd does.
    class slave_process
    {
      public:
        slave_process(const std::string &program, const std::vector<std::string> &args)
        {
            // execv() takes pointers to non-const characters, hence the casts. The strings stay
            // owned by the caller's arguments, which live through the constructor, and the list
            // must end with a null pointer.
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            pid_ = fork();
            if (pid_ == 0) {
                execv(program.c_str(), argv.data());
                // Reached only when execv() failed. _exit() skips the child's copies of the
                // parent's output buffers and destructors, which would print text twice or clean
                // up the parent's directory.
                _exit(127);
            }
        }
        // Also runs when a later check throws, so the service does not outlive the demo. After an
        // explicit stop() it does nothing, because pid_ is -1 by then.
        ~slave_process() { stop(); }
        slave_process(const slave_process &) = delete;
        slave_process &operator=(const slave_process &) = delete;

        // waitpid() with WNOHANG returns 0 only while the child is alive. A failed fork leaves
        // pid_ at -1 and counts as not running.
        bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
        // @return the exit status, or -1
        int stop()
        {
            if (pid_ <= 0)
                return -1;
            kill(pid_, SIGTERM);
            int status = 0;
            // Waits until the service has ended, so whatever it does on the way out is done when
            // stop() returns. A service killed by a signal has no exit status and gives -1.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

      private:
        pid_t pid_ = -1;
    };

    void serve_on_the_wire() const
    {
        std::printf("4. On the wire: north-modbus-slave serves the same table from the same store\n"
                    "   to Modbus TCP masters; mbpoll reads a few points from it.\n\n");
        const std::string program = slave_program();
        // A missing program only skips this step; the demo still ends with success.
        if (program.empty() || !on_path("mbpoll")) {
            std::printf("   (skipped: %s is not installed; scripts/install-deps installs it)\n\n",
                        program.empty() ? "north-modbus-slave" : "mbpoll");
            return;
        }
        const std::string table = dir_.path() + "/modbus_slave_table.json";
        const std::string status = dir_.path() + "/modbus_slave.json";
        // The stream is a temporary, destroyed at the end of the statement, so the file is written
        // and closed before the service opens it.
        std::ofstream(table) << bundled_table;
        const int port = free_loopback_port();
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        std::printf("   north-modbus-slave --table modbus_slave_table.json --listen %s \\\n"
                    "       --store store --status modbus_slave.json\n\n",
                    listen.c_str());
        // The service opens the store that refresh_rounds() filled, so the masters see the last
        // round's values, with the line stopped.
        slave_process slave(program,
                            {"--table", table, "--listen", listen, "--store",
                             dir_.path() + "/store", "--status", status, "--log-level", "error"});
        // The service creates its status file once it listens.
        for (int k = 0; k < 500 && slave.running() && access(status.c_str(), F_OK) != 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Looks at the file itself, because the loop also ends by timeout or by the child's exit.
        // The throw lets the destructor of slave stop a child that still runs.
        if (access(status.c_str(), F_OK) != 0)
            throw tool_error(exit_failed, "north-modbus-slave did not start on " + listen);

        struct read_step {
            const char *what;
            const char *args;
        };
        // The addresses count from 0 here and from 1 in the table: 400001 is register 0, 400003 is
        // register 2, 400004 is register 3 and 000001 is coil 0. A change to the bundled table
        // needs the same change here.
        const read_step steps[] = {
            {"temperature, a FLOAT in holding registers 0-1", "-t 4:float -B -r 0"},
            {"speed, a WORD in holding register 2", "-t 4 -r 2"},
            {"energy, a DWORD in holding registers 3-4", "-t 4:int -B -r 3"},
            {"running, a BIT in coil 0", "-t 0 -r 0"},
        };
        for (const auto &step : steps) {
            // -0 makes mbpoll count references from 0, as the steps above do, and -1 makes it poll
            // once and exit instead of going on.
            const std::string command = "mbpoll -m tcp -a 1 -0 -1 -p " + std::to_string(port) +
                                        " " + step.args + " 127.0.0.1";
            std::printf("   %s:\n   $ %s\n", step.what, command.c_str());
            std::string out;
            if (FILE *pipe = popen((command + " 2>&1").c_str(), "r")) {
                char line[256];
                // Keeps the lines with values, which begin with a bracket, and those that tell of
                // a failure; mbpoll's banner is dropped.
                while (std::fgets(line, sizeof line, pipe) != nullptr)
                    if (line[0] == '[' || std::strstr(line, "failed") != nullptr) {
                        std::string shown = line;
                        std::replace(shown.begin(), shown.end(), '\t', ' ');
                        out += "     " + shown;
                    }
                // The error text carries the lines kept so far. Standard error was joined to the
                // pipe, so mbpoll's own reason can be among them.
                if (pclose(pipe) != 0)
                    throw tool_error(exit_failed, "mbpoll failed:\n" + out);
            }
            std::printf("%s", out.c_str());
        }
        std::printf("\n   The masters came and went as links of modbus_slave.json. SIGTERM stops\n"
                    "   the service, which removes its status file:");
        // Stopped by hand and not left to the destructor, because the exit status is wanted and
        // the status file can be judged only after the service has ended.
        const int rc = slave.stop();
        const bool removed = access(status.c_str(), F_OK) != 0;
        std::printf(" exit status %d, status file %s.\n\n", rc, removed ? "removed" : "left");
        // Tested after the line is printed, so the user sees the status and the file's state
        // before the error.
        if (rc != 0 || !removed)
            throw tool_error(exit_failed, "north-modbus-slave did not stop cleanly");
    }

    // Runs while the directory still exists; without --keep, the destructor of dir_ removes it
    // after this text.
    void finish() const
    {
        if (settings_.keep)
            std::printf("The store is kept in %s/store: north store list --store %s/store\n",
                        dir_.path().c_str(), dir_.path().c_str());
        else
            std::printf("Done; the temporary directory is removed.\n");
        std::printf("Next: north check examples/modbus_slave.json, north schema --protocol sl651,\n"
                    "north watch --help, and examples/service.c for the same in C.\n");
    }

    static std::string name_of(const mapping_table_entry &entry)
    {
        return std::string(entry.ctrlName) + "." + entry.measureName;
    }

    // Every cell but the last is padded to its column's width plus two spaces, so lines have no
    // trailing blanks: in a column of width 5, "round" gets 2 spaces and an empty cell 7.
    static void print_row(const std::vector<std::string> &cells,
                          const std::vector<std::size_t> &widths)
    {
        std::string line = "   ";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            line += cells[c];
            // Comparing first keeps the unsigned subtraction from wrapping for a cell wider than
            // its column; such a cell is printed whole and shifts the rest of its row.
            if (c + 1 < cells.size() && cells[c].size() < widths[c] + 2)
                line.append(widths[c] + 2 - cells[c].size(), ' ');
        }
        std::printf("%s\n", line.c_str());
    }

    // A reference, so the settings must outlive the demo; the command's lambda holds them.
    const demo_settings &settings_;
    const protocol &modbus_;
    point_list points_;
    json_ptr table_;
    // Declared before dir_, so it is destroyed after it. Both must come before any step that
    // touches the disk, and as members they do.
    status_dir_guard status_dir_;
    work_dir dir_;
};

} // namespace

void add_demo_command(CLI::App &app, command_table &commands, const tool_options &)
{
    // Shared for the same reason as the settings of other commands: CLI11 fills it after this
    // function has returned.
    auto s = std::make_shared<demo_settings>();
    CLI::App *demo_cmd =
        app.add_subcommand("demo", "See the library at work on a bundled table (a few seconds)");
    demo_cmd->add_option("--rounds", s->rounds, "Refresh rounds")
        ->check(CLI::Range(2, 100))
        ->capture_default_str();
    demo_cmd->add_option("--interval", s->interval_ms, "Milliseconds between rounds")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    demo_cmd->add_flag("--keep", s->keep, "Keep the temporary directory and its store");
    demo_cmd->footer("Runs in a fresh temporary directory: its own store and status file, nothing\n"
                     "of the machine's. Removed at the end unless --keep.\n\n"
                     "Example:\n  north demo");
    commands.add(demo_cmd, [s] { return demo(*s).run(); });
}

} // namespace north::tool
