// The status file: its two text forms, the service status, the link list,
// the status directory, the atomic replace (failed writes, permission bits,
// owner and ACL, planted links, a reader running while a writer edits, a
// directory watch) and writers that meet. The refusals of bad files and
// arguments are rows of bad_inputs_test.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "north.h"

#include "common.h"
#include "log_capture.h"
#include "status_fixture.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

/* link-time seams -------------------------------------------------------- */

// The uptime the library stores: fixed, so expected texts are exact.
static long fake_uptime = 730;
extern "C" long get_system_uptime(void)
{
    return fake_uptime;
}

// Faults of the disk under the atomic replace. The library's calls to
// write, fsync and rename land here; without a fault they go on to libc.
enum class disk_fault { none, no_space, short_writes, fsync_fails, rename_fails, stop_in_write };
static disk_fault active_fault = disk_fault::none;
static size_t space_left = 0;                   // bytes that write() accepts under no_space
static const channel *stopped_signal = nullptr; // under stop_in_write: told once the writer stops

template <typename Fn> static Fn *next_symbol(Fn *, const char *name)
{
    return reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static auto *real = next_symbol(&write, "write");
    if (active_fault == disk_fault::no_space) {
        if (space_left == 0) {
            errno = ENOSPC;
            return -1;
        }
        size = std::min(size, space_left);
        space_left -= size;
    } else if (active_fault == disk_fault::short_writes) {
        size = std::min<size_t>(size, 3);
    } else if (active_fault == disk_fault::stop_in_write) {
        // A writer between creating its temporary file and the rename,
        // waiting there to be killed.
        active_fault = disk_fault::none;
        (void)stopped_signal->send('x');
        for (;;)
            ::pause();
    }
    return real(fd, data, size);
}

extern "C" int fsync(int fd)
{
    static auto *real = next_symbol(&fsync, "fsync");
    if (active_fault == disk_fault::fsync_fails) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) noexcept
{
    static auto *real = next_symbol(&rename, "rename");
    if (active_fault == disk_fault::rename_fails) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

// Holds a fault for one call of the library only, so the test's own file
// work is never hit.
class fault_scope
{
  public:
    explicit fault_scope(disk_fault fault, size_t space = 0)
    {
        space_left = space;
        active_fault = fault;
    }
    ~fault_scope() { active_fault = disk_fault::none; }
};

/* fixture ---------------------------------------------------------------- */

static void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

static mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The status directory the tests' library makes and its parent.
static const fs::path status_dir = fs::path(NORTH_TEST_STATUS_DIR).parent_path();
static const fs::path python_dir = status_dir.parent_path();

class status_file : public status_dir_test
{
  protected:
    void SetUp() override
    {
        status_dir_test::SetUp();
        fake_uptime = 730;
    }

    const char *path() const { return path_.c_str(); }
    std::string text() const { return read_file(path_).value_or("<missing>"); }

    // The status file with `links` (JSON array text) in creation form.
    void write_links(const std::string &links)
    {
        write_file(path_,
                   R"({"service_status":{"status":1,"runtime":730},"link_status":)" + links + "}");
    }

    log_capture log_;
};

static log_line error(const char *func, const std::string &message)
{
    return {ZLOG_LEVEL_ERROR, "north", func, message};
}
static log_line debug(const char *func, const std::string &message)
{
    return {ZLOG_LEVEL_DEBUG, "north", func, message};
}

// "id:status" of each link, in file order; "?" for a missing member.
static std::string link_summary(const std::string &path)
{
    json_error_t error;
    json_t *doc = json_load_file(path.c_str(), 0, &error);
    if (doc == nullptr)
        return std::string("<not JSON: ") + error.text + ">";
    std::string out;
    const json_t *links = json_object_get(doc, "link_status");
    for (size_t i = 0; i < json_array_size(links); ++i) {
        const json_t *item = json_array_get(links, i);
        auto member = [&](const char *key) {
            const json_t *value = json_object_get(item, key);
            return json_is_integer(value) ? std::to_string(json_integer_value(value))
                                          : std::string("?");
        };
        out += (out.empty() ? "" : " ") + member("id") + ":" + member("status");
    }
    json_decref(doc);
    return out;
}

/* the two forms ---------------------------------------------------------- */

TEST_F(status_file, creation_writes_the_compact_text_over_any_old_content)
{
    const struct {
        const char *name;
        std::optional<std::string> old_content;
    } cases[] = {
        {"no file", std::nullopt},
        {"file with links",
         R"({"service_status": {"status": 4, "runtime": 1}, "link_status": )"
         R"([{"id": 1, "ip": "10.0.0.1", "port": 502, "status": 1, "linktime": 2}]})"},
        {"file that is not JSON", "garbage"},
    };
    for (const auto &c : cases) {
        if (c.old_content)
            write_file(path_, *c.old_content);
        else
            fs::remove(path_);
        fake_uptime = 2147483647;
        north_basic_status_create_file(path());
        EXPECT_EQ(text(),
                  R"({"service_status":{"status":1,"runtime":2147483647},"link_status":[]})")
            << c.name;
        EXPECT_EQ(log_.lines(), std::vector<log_line>{}) << c.name;
    }
}

TEST_F(status_file, edits_write_the_dump_form_keeping_member_order)
{
    north_basic_status_create_file(path());
    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    EXPECT_EQ(text(), R"({"service_status": {"status": 2, "runtime": 730}, "link_status": []})");

    fake_uptime = 800;
    ASSERT_EQ(north_basic_status_add_link(path(), "10.0.0.1", 502, 7, 1), 0);
    fake_uptime = 900;
    ASSERT_EQ(north_basic_status_set_link(path(), "10.0.0.1", 502, 3), 0);
    EXPECT_EQ(text(),
              R"({"service_status": {"status": 2, "runtime": 730}, "link_status": )"
              R"([{"id": 7, "ip": "10.0.0.1", "port": 502, "status": 3, "linktime": 900}]})");

    EXPECT_EQ(log_.lines(),
              (std::vector<log_line>{
                  debug("north_basic_status_set_service", "Set service_status status:2"),
                  debug("north_basic_status_add_link",
                        "Add link_status ip:10.0.0.1 port:502 id:7 status:1"),
                  debug("north_basic_status_set_link", "Set link_status ip:10.0.0.1:502, status:3"),
              }));
}

// Whatever else the file holds, an edit writes exactly what jansson's own
// json_dump_file(doc, path, JSON_PRESERVE_ORDER) writes for the edited
// document.
TEST_F(status_file, edit_bytes_equal_jansson_dump_file)
{
    const std::string original =
        R"({"zeta": [1.5, -0.0, 1e300, null, true], "service_status": {"runtime": 5, "note": )"
        R"("caf\u00e9 \"q\" \\ \u0001 \ud83d\ude00 /"}, "alpha": {}, "link_status": []})";
    write_file(path_, original);
    ASSERT_EQ(north_basic_status_set_service(path(), -9), 0);

    json_error_t error;
    json_t *doc = json_loads(original.c_str(), 0, &error);
    ASSERT_NE(doc, nullptr) << error.text;
    json_object_set_new(json_object_get(doc, "service_status"), "status", json_integer(-9));
    const std::string expected_path = dir_ + "/expected.json";
    ASSERT_EQ(json_dump_file(doc, expected_path.c_str(), JSON_PRESERVE_ORDER), 0);
    json_decref(doc);
    EXPECT_EQ(text(), read_file(expected_path));
}

TEST_F(status_file, service_status_is_replaced_in_place_or_added_at_the_end)
{
    const struct {
        const char *name;
        const char *service;
        int status;
        const char *expected_service;
    } cases[] = {
        {"replaced where it stands", R"({"runtime": 5, "status": 1, "x": 0})", 3,
         R"({"runtime": 5, "status": 3, "x": 0})"},
        {"missing one goes last", R"({"runtime": 5, "x": 0})", 3,
         R"({"runtime": 5, "x": 0, "status": 3})"},
        {"negative", R"({"status": 1, "runtime": 5})", -2147483647 - 1,
         R"({"status": -2147483648, "runtime": 5})"},
    };
    for (const auto &c : cases) {
        write_file(path_,
                   std::string(R"({"service_status": )") + c.service + R"(, "link_status": []})");
        EXPECT_EQ(north_basic_status_set_service(path(), c.status), 0) << c.name;
        EXPECT_EQ(text(), std::string(R"({"service_status": )") + c.expected_service +
                              R"(, "link_status": []})")
            << c.name;
    }
}

TEST_F(status_file, setting_the_same_status_twice_rewrites_both_times)
{
    write_file(path_, R"({"service_status":{"status":2,"runtime":1},"link_status":[]})");
    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    const std::string dumped =
        R"({"service_status": {"status": 2, "runtime": 1}, "link_status": []})";
    EXPECT_EQ(text(), dumped);
    write_file(path_, R"({"service_status":{"status":2,"runtime":1},"link_status":[]})");
    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    EXPECT_EQ(text(), dumped);
}

/* the link list ---------------------------------------------------------- */

TEST_F(status_file, same_address_added_twice_then_set_and_del_act_on_the_first)
{
    north_basic_status_create_file(path());
    ASSERT_EQ(north_basic_status_add_link(path(), "10.0.0.1", 502, 1, 0), 0);
    ASSERT_EQ(north_basic_status_add_link(path(), "10.0.0.1", 502, 2, 0), 0);
    EXPECT_EQ(link_summary(path_), "1:0 2:0");
    ASSERT_EQ(north_basic_status_set_link(path(), "10.0.0.1", 502, 5), 0);
    EXPECT_EQ(link_summary(path_), "1:5 2:0");
    ASSERT_EQ(north_basic_status_del_link(path(), "10.0.0.1", 502, 99), 0);
    EXPECT_EQ(link_summary(path_), "2:0");
}

TEST_F(status_file, links_are_found_by_whole_address_and_port_or_by_id)
{
    // Both addresses agree in their first 16 bytes ("2001:db8:85a3:0:").
    const char *ipv6_pair =
        R"([{"id": 1, "ip": "2001:db8:85a3:0:0:8a2e:370:7334", "port": 502, "status": 0},)"
        R"( {"id": 2, "ip": "2001:db8:85a3:0:0:8a2e:370:7335", "port": 502, "status": 0}])";
    const char *ports = R"([{"id": 1, "ip": "10.0.0.1", "status": 0},)"
                        R"( {"id": 2, "ip": "10.0.0.1", "port": 502.0, "status": 0},)"
                        R"( {"id": 3, "ip": "10.0.0.1", "port": 4294967798, "status": 0},)"
                        R"( {"id": 4, "ip": "10.0.0.1", "port": 503, "status": 0}])";
    const char *ids = R"([{"id": 1, "ip": "10.0.0.1", "port": 502, "status": 0},)"
                      R"( {"ip": "10.0.0.2", "port": 502, "status": 0},)"
                      R"( {"id": 3, "ip": 3, "port": 9, "status": 0}])";
    using op = std::function<int(const char *)>;
    const struct {
        const char *name;
        const char *links;
        op call;
        int result;
        const char *summary;
    } cases[] = {
        {"second IPv6 peer of a shared prefix", ipv6_pair,
         [](const char *p) {
             return north_basic_status_set_link(p, "2001:db8:85a3:0:0:8a2e:370:7335", 502, 9);
         },
         0, "1:0 2:9"},
        {"16-byte prefix alone matches neither", ipv6_pair,
         [](const char *p) { return north_basic_status_set_link(p, "2001:db8:85a3:0:", 502, 9); },
         -1, "1:0 2:0"},
        {"IPv4 prefix is not the address", ids,
         [](const char *p) { return north_basic_status_set_link(p, "10.0.0.", 502, 9); }, -1,
         "1:0 ?:0 3:0"},
        {"missing port matches port 0", ports,
         [](const char *p) { return north_basic_status_set_link(p, "10.0.0.1", 0, 9); }, 0,
         "1:9 2:0 3:0 4:0"},
        {"real port matches port 0 only", ports,
         [](const char *p) {
             return north_basic_status_del_link(p, "10.0.0.1", 0, 0) +
                    north_basic_status_set_link(p, "10.0.0.1", 0, 9);
         },
         0, "2:9 3:0 4:0"},
        {"port compared in its low 32 bits", ports,
         [](const char *p) { return north_basic_status_set_link(p, "10.0.0.1", 502, 9); }, 0,
         "1:0 2:0 3:9 4:0"},
        {"removal by address ignores the id", ports,
         [](const char *p) { return north_basic_status_del_link(p, "10.0.0.1", 503, 1); }, 0,
         "1:0 2:0 3:0"},
        {"removal by id ignores address and port", ids,
         [](const char *p) { return north_basic_status_del_link(p, nullptr, 77, 3); }, 0,
         "1:0 ?:0"},
        {"an item without id has id 0", ids,
         [](const char *p) { return north_basic_status_del_link(p, nullptr, 0, 0); }, 0, "1:0 3:0"},
        {"an ip that is not a string never matches", ids,
         [](const char *p) { return north_basic_status_set_link(p, "3", 9, 1); }, -1,
         "1:0 ?:0 3:0"},
    };
    for (const auto &c : cases) {
        write_links(c.links);
        EXPECT_EQ(c.call(path()), c.result) << c.name;
        EXPECT_EQ(link_summary(path_), c.summary) << c.name;
    }
}

TEST_F(status_file, removal_by_id_logs_null_for_the_missing_address)
{
    write_links(R"([{"id": 1, "ip": "10.0.0.1", "port": 502, "status": 0}])");
    ASSERT_EQ(north_basic_status_del_link(path(), nullptr, 0, 1), 0);
    EXPECT_EQ(text(), R"({"service_status": {"status": 1, "runtime": 730}, "link_status": []})");
    EXPECT_EQ(log_.lines(), std::vector<log_line>{debug("north_basic_status_del_link",
                                                        "Del link_status ip:(null) port:0 id:1")});
}

// Removing an absent link, or from a "link_status" that is no array, still
// rewrites the file: the same document, in the dump form.
TEST_F(status_file, removal_of_an_absent_link_rewrites_the_same_document)
{
    const struct {
        const char *name;
        const char *links;
    } cases[] = {
        {"absent link", R"([{"id":1,"ip":"10.0.0.1","port":502,"status":0,"linktime":5}])"},
        {"link_status not an array", R"({"ip":"10.0.0.9"})"},
    };
    for (const auto &c : cases) {
        log_.clear();
        write_links(c.links);
        EXPECT_EQ(north_basic_status_del_link(path(), "10.0.0.9", 502, 1), 0) << c.name;
        json_t *doc = json_load_file(path(), 0, nullptr);
        ASSERT_NE(doc, nullptr) << c.name;
        char *dumped = json_dumps(doc, JSON_PRESERVE_ORDER);
        json_decref(doc);
        EXPECT_EQ(text(), dumped) << c.name;
        EXPECT_NE(text().find(", \"link_status\": "), std::string::npos)
            << c.name << ": " << text();
        std::free(dumped);
        EXPECT_EQ(log_.lines(),
                  std::vector<log_line>{debug("north_basic_status_del_link",
                                              "Del link_status ip:10.0.0.9 port:502 id:1")})
            << c.name;
    }
}

/* refusals --------------------------------------------------------------- */

// The refusals of every edit (files that are missing, not JSON, or lack the
// member an edit works on, and NULL or non-UTF-8 addresses) are one table
// in bad_inputs_test.cpp, with the lines each logs.

TEST_F(status_file, null_path_is_refused)
{
    north_basic_status_create_file(nullptr);
    north_basic_status_delte_file(nullptr);
    EXPECT_EQ(north_basic_status_set_service(nullptr, 1), -1);
    EXPECT_EQ(log_.errors(),
              (std::vector<std::string>{"Open Status file failed",
                                        "Load status error: on line -1: wrong arguments"}));
}

/* creation and deletion -------------------------------------------------- */

TEST_F(status_file, creation_makes_a_missing_status_directory_last_level_only)
{
    const std::string in_status_dir = (status_dir / "status.json").string();
    const struct {
        const char *name;
        mode_t umask;
        mode_t expected_mode;
    } cases[] = {
        {"umask 0", 0, 0777},
        {"umask 027", 027, 0750},
    };
    for (const auto &c : cases) {
        fs::remove_all(status_dir);
        fs::create_directories(python_dir);
        const mode_t old_umask = ::umask(c.umask);
        north_basic_status_create_file(in_status_dir.c_str());
        ::umask(old_umask);
        EXPECT_EQ(mode_of(status_dir.string()), c.expected_mode) << c.name;
        EXPECT_EQ(read_file(in_status_dir).value_or("<missing>"),
                  R"({"service_status":{"status":1,"runtime":730},"link_status":[]})")
            << c.name;
    }

    log_.clear();
    fs::remove_all(python_dir);
    north_basic_status_create_file(in_status_dir.c_str());
    EXPECT_FALSE(fs::exists(python_dir)) << "parent missing: made";
    EXPECT_EQ(log_.lines(), (std::vector<log_line>{
                                error("north_basic_status_create_file", "Open Status file failed"),
                                debug("north_basic_status_create_file",
                                      "create temporary file for " + in_status_dir +
                                          ": No such file or directory")}));
    fs::create_directories(status_dir);
}

TEST_F(status_file, deletion_removes_the_file_and_ignores_a_missing_one)
{
    north_basic_status_create_file(path());
    north_basic_status_delte_file(path());
    EXPECT_FALSE(fs::exists(path_));
    north_basic_status_delte_file(path());
    EXPECT_EQ(log_.lines(), std::vector<log_line>{});
}

/* the atomic replace ----------------------------------------------------- */

TEST_F(status_file, failed_writes_leave_the_previous_file_whole)
{
    // Each error line is followed by a debug line with the reason.
    const struct {
        const char *name;
        disk_fault fault;
        size_t space;
        const char *reason; // "<step> <path>: <errno text>"
    } faults[] = {
        {"no space at all", disk_fault::no_space, 0, "write {}: No space left on device"},
        {"no space after 10 bytes", disk_fault::no_space, 10, "write {}: No space left on device"},
        {"fsync fails", disk_fault::fsync_fails, 0, "flush {}: Input/output error"},
        {"rename fails", disk_fault::rename_fails, 0, "rename over {}: Input/output error"},
    };
    using op = std::function<int(const char *)>;
    const struct {
        const char *func;
        op call;                            // the result, or 0 for create, which reports nothing
        std::optional<log_line> debug_line; // logged before the write
        const char *message;
    } ops[] = {
        {"north_basic_status_create_file",
         [](const char *p) {
             north_basic_status_create_file(p);
             return 0;
         },
         std::nullopt, "Write Status file failed"},
        {"north_basic_status_set_service",
         [](const char *p) { return north_basic_status_set_service(p, 9); },
         debug("north_basic_status_set_service", "Set service_status status:9"),
         "Dump service_status failed"},
        {"north_basic_status_add_link",
         [](const char *p) { return north_basic_status_add_link(p, "10.0.0.2", 502, 2, 1); },
         debug("north_basic_status_add_link", "Add link_status ip:10.0.0.2 port:502 id:2 status:1"),
         "Dump link_status failed"},
        {"north_basic_status_del_link",
         [](const char *p) { return north_basic_status_del_link(p, "10.0.0.1", 502, 0); },
         debug("north_basic_status_del_link", "Del link_status ip:10.0.0.1 port:502 id:0"),
         "Dump link_status failed"},
        {"north_basic_status_set_link",
         [](const char *p) { return north_basic_status_set_link(p, "10.0.0.1", 502, 3); },
         debug("north_basic_status_set_link", "Set link_status ip:10.0.0.1:502, status:3"),
         "Dump link_status failed"},
    };
    north_basic_status_create_file(path());
    ASSERT_EQ(north_basic_status_add_link(path(), "10.0.0.1", 502, 1, 0), 0);
    const std::string before = text();

    for (const auto &f : faults) {
        for (const auto &o : ops) {
            const std::string name = std::string(f.name) + " / " + o.func;
            log_.clear();
            int result;
            {
                const fault_scope fault(f.fault, f.space);
                result = o.call(path());
            }
            if (o.debug_line) { // every edit; create has no result
                EXPECT_EQ(result, -1) << name;
            }
            EXPECT_EQ(text(), before) << name;
            std::vector<log_line> expected;
            if (o.debug_line)
                expected.push_back(*o.debug_line);
            expected.push_back(error(o.func, o.message));
            std::string reason = f.reason;
            reason.replace(reason.find("{}"), 2, path_);
            expected.push_back(debug(o.func, reason));
            EXPECT_EQ(log_.lines(), expected) << name;
            EXPECT_EQ(dir_entries(), std::vector<std::string>{"status.json"})
                << name << ": temp file left";
        }
    }
}

TEST_F(status_file, short_writes_are_completed)
{
    {
        const fault_scope fault(disk_fault::short_writes);
        north_basic_status_create_file(path());
    }
    EXPECT_EQ(text(), R"({"service_status":{"status":1,"runtime":730},"link_status":[]})");
    int result;
    {
        const fault_scope fault(disk_fault::short_writes);
        result = north_basic_status_set_service(path(), 2);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text(), R"({"service_status": {"status": 2, "runtime": 730}, "link_status": []})");
}

// The web UI may run as another user: a replace keeps the old file's bits,
// and a new file gets fopen's 0666 less the umask, not mkstemp's 0600.
TEST_F(status_file, replaced_file_keeps_its_permission_bits)
{
    const struct {
        const char *name;
        std::optional<mode_t> existing;
        mode_t umask;
        bool edit; // set_service rather than create
        mode_t expected;
    } cases[] = {
        {"new file, umask 0", std::nullopt, 0, false, 0666},
        {"new file, umask 027", std::nullopt, 027, false, 0640},
        {"create over a 0604 file", 0604, 022, false, 0604},
        {"edit of a 0644 file under umask 077", 0644, 077, true, 0644},
        {"edit of a 0600 file under umask 0", 0600, 0, true, 0600},
    };
    for (const auto &c : cases) {
        fs::remove(path_);
        if (c.existing) {
            north_basic_status_create_file(path());
            ASSERT_EQ(::chmod(path(), *c.existing), 0) << c.name;
        }
        const mode_t old_umask = ::umask(c.umask);
        if (c.edit)
            EXPECT_EQ(north_basic_status_set_service(path(), 2), 0) << c.name;
        else
            north_basic_status_create_file(path());
        ::umask(old_umask);
        EXPECT_EQ(mode_of(path_), c.expected) << c.name;
    }
}

// The temporary name is <path>.tmp.<pid>.<n>, first n = 0.
TEST_F(status_file, planted_link_at_the_temporary_name_is_not_followed)
{
    north_basic_status_create_file(path());
    const std::string victim = dir_ + "/victim";
    write_file(victim, "keep me");
    const std::string planted = path_ + ".tmp." + std::to_string(::getpid()) + ".0";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);

    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    EXPECT_EQ(text(), R"({"service_status": {"status": 2, "runtime": 730}, "link_status": []})");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(dir_entries(), (std::vector<std::string>{
                                 "status.json", fs::path(planted).filename().string(), "victim"}));
}

TEST_F(status_file, status_path_through_a_symlink_keeps_the_link)
{
    fs::create_directory(dir_ + "/real");
    const std::string real = dir_ + "/real/status.json";
    ASSERT_EQ(::symlink(real.c_str(), path()), 0);
    write_file(real, "old");
    north_basic_status_create_file(path());
    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(read_file(real),
              R"({"service_status": {"status": 2, "runtime": 730}, "link_status": []})");
}

/* a reader during edits -------------------------------------------------- */

namespace
{

struct reader_report {
    long loads;
    long bad;
};

bool complete_document(const char *path, json_int_t *status)
{
    json_error_t error;
    json_t *doc = json_load_file(path, 0, &error);
    const json_t *service = json_object_get(doc, "service_status");
    const bool ok = json_is_object(service) &&
                    json_is_integer(json_object_get(service, "status")) &&
                    json_is_integer(json_object_get(service, "runtime")) &&
                    json_is_array(json_object_get(doc, "link_status"));
    if (ok)
        *status = json_integer_value(json_object_get(service, "status"));
    json_decref(doc);
    return ok;
}

} // namespace

TEST_F(status_file, reader_sees_only_complete_documents_while_a_writer_edits)
{
    constexpr int rounds = 600; // three edits each
    constexpr int mid = rounds / 2;
    north_basic_status_create_file(path());

    // The reader loads the file until told to stop; it tells `seen` once it
    // has met the middle status, so the writer knows it runs during the
    // edits, and sends its counts on `report`.
    channel seen, stop, report;
    child_process reader([&] {
        reader_report out{0, 0};
        bool told = false;
        while (!stop.ready()) {
            json_int_t status = 0;
            if (!complete_document(path(), &status))
                ++out.bad;
            else if (!told && status >= mid)
                told = seen.send('x');
            ++out.loads;
        }
        const bool sent =
            report.send_all(std::string(reinterpret_cast<const char *>(&out), sizeof out));
        return sent ? 0 : 1;
    });
    ASSERT_TRUE(reader.started());
    seen.close_write_end();
    report.close_write_end();

    int failed = 0;
    bool reader_met_mid = false;
    for (int i = 1; i <= rounds; ++i) {
        // The list grows and shrinks, so the file's size keeps changing.
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        failed += north_basic_status_add_link(path(), ip.c_str(), 502, i, 1) != 0;
        failed += north_basic_status_set_service(path(), i) != 0;
        if (i % 2 == 0)
            failed += north_basic_status_del_link(path(), nullptr, 0, i - 1) != 0;
        else
            failed += north_basic_status_set_link(path(), ip.c_str(), 502, i) != 0;
        if (i == mid)
            reader_met_mid = seen.receive() == 'x';
    }
    ASSERT_TRUE(stop.send('s'));
    const std::string bytes = report.receive_all();
    EXPECT_EQ(reader.wait(), 0);

    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(reader_met_mid);
    reader_report got{-1, -1};
    ASSERT_EQ(bytes.size(), sizeof got);
    std::memcpy(&got, bytes.data(), sizeof got);
    EXPECT_GT(got.loads, 0);
    EXPECT_EQ(got.bad, 0) << "of " << got.loads << " loads";
}

/* writers of one file meet ----------------------------------------------- */

// Every thread of every process adds its own links, changes each one's
// status and removes every third: with the cycles serialised, the file
// ends with exactly the links that were kept, each with its status.
TEST_F(status_file, concurrent_writers_keep_every_edit)
{
    constexpr int processes = 3, threads = 3, links = 20;
    north_basic_status_create_file(path());
    auto id_of = [](int p, int t, int i) { return (p * threads + t) * links + i; };
    auto kept = [](int id) { return id % 3 != 0; };

    std::vector<std::unique_ptr<child_process>> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(std::make_unique<child_process>([&, p] {
            north_host_log_set_sink(nullptr, nullptr); // errors to standard error
            north_host_log_set_threshold(ZLOG_LEVEL_DEBUG);
            int failed[threads] = {};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < links; ++i) {
                        const int id = id_of(p, t, i);
                        const std::string ip = "10." + std::to_string(p) + "." + std::to_string(t) +
                                               "." + std::to_string(i);
                        failed[t] += north_basic_status_add_link(path(), ip.c_str(), 502, id, 0);
                        failed[t] += north_basic_status_set_link(path(), ip.c_str(), 502, id);
                        if (!kept(id))
                            failed[t] += north_basic_status_del_link(path(), nullptr, 0, id);
                    }
                });
            int total = 0;
            for (int t = 0; t < threads; ++t) {
                workers[static_cast<size_t>(t)].join();
                total += failed[t];
            }
            CHILD_CHECK(total == 0, 1);
            return 0;
        }));
    }
    for (auto &child : children)
        EXPECT_EQ(child->wait(), 0);

    std::vector<std::string> expected, got;
    for (int id = 0; id < processes * threads * links; ++id)
        if (kept(id))
            expected.push_back(std::to_string(id) + ":" + std::to_string(id));
    std::istringstream summary(link_summary(path_));
    for (std::string item; summary >> item;)
        got.push_back(item);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"status.json"});
}

// A writer that keeps the lock past the bound fails every other call with
// that call's own write message and the reason; the file stays as it was.
// Removal waits the same bound and then removes the file all the same.
TEST_F(status_file, a_lock_held_past_the_bound_fails_the_call)
{
    north_basic_status_create_file(path());
    ASSERT_EQ(north_basic_status_add_link(path(), "10.0.0.1", 502, 1, 0), 0);
    const std::string before = text();
    const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    using op = std::function<int(const char *)>;
    const struct {
        const char *func;
        op call; // the result, or -1 for create, which reports nothing
        const char *message;
    } ops[] = {
        {"north_basic_status_create_file",
         [](const char *p) {
             north_basic_status_create_file(p);
             return -1;
         },
         "Open Status file failed"},
        {"north_basic_status_set_service",
         [](const char *p) { return north_basic_status_set_service(p, 9); },
         "Dump service_status failed"},
        {"north_basic_status_add_link",
         [](const char *p) { return north_basic_status_add_link(p, "10.0.0.2", 502, 2, 1); },
         "Dump link_status failed"},
        {"north_basic_status_del_link",
         [](const char *p) { return north_basic_status_del_link(p, "10.0.0.1", 502, 0); },
         "Dump link_status failed"},
        {"north_basic_status_set_link",
         [](const char *p) { return north_basic_status_set_link(p, "10.0.0.1", 502, 3); },
         "Dump link_status failed"},
    };
    const std::string reason = "lock " + dir_ + ": held by another writer for over " +
                               std::to_string(NORTH_TEST_STATUS_LOCK_WAIT_MS) + " ms";
    // Each call in a child of its own, so the waits run side by side.
    std::vector<std::unique_ptr<child_process>> children;
    for (const auto &o : ops)
        children.push_back(std::make_unique<child_process>([&] {
            log_.clear();
            CHILD_CHECK(o.call(path()) == -1, 1);
            CHILD_CHECK(text() == before, 2);
            CHILD_CHECK(log_.lines() == (std::vector<log_line>{error(o.func, o.message),
                                                               debug(o.func, reason)}),
                        3);
            return 0;
        }));
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(children[i]->wait(), 0) << ops[i].func;
    log_.clear();
    north_basic_status_delte_file(path());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(log_.lines(), std::vector<log_line>{});
    ::close(held);
}

// A writer killed between creating its temporary file and the rename
// leaves that file; the next writer, under the lock, removes it. Names
// that are not this file's temporary names stay.
TEST_F(status_file, next_writer_removes_the_temporary_file_of_a_killed_one)
{
    north_basic_status_create_file(path());
    const std::string others[] = {"other.json.tmp.12.0", "status.json.tmp.x.0",
                                  "status.json.tmp.12.0.bak"};
    for (const auto &name : others)
        write_file(dir_ + "/" + name, "not ours");
    channel stopped;
    child_process writer([&] {
        stopped_signal = &stopped;
        active_fault = disk_fault::stop_in_write;
        return north_basic_status_set_service(path(), 5) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(writer.started());
    stopped.close_write_end();
    ASSERT_EQ(stopped.receive(), 'x');
    EXPECT_EQ(writer.kill_and_wait(), 128 + SIGKILL);
    const std::string left = "status.json.tmp." + std::to_string(writer.pid()) + ".0";
    ASSERT_TRUE(fs::exists(dir_ + "/" + left));

    for (const auto &edit : std::vector<std::function<void()>>{
             [&] { EXPECT_EQ(north_basic_status_set_service(path(), 2), 0); },
             [&] { north_basic_status_create_file(path()); }}) {
        write_file(dir_ + "/" + left, "stale");
        edit();
        std::vector<std::string> expected(std::begin(others), std::end(others));
        expected.push_back("status.json");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir_entries(), expected);
    }
}

/* owner, group and ACL --------------------------------------------------- */

// An access ACL in the kernel's form: a version word, then (tag, perm, id)
// entries sorted by tag. Here "user::rw- user:nobody:r-- group::r--
// mask::r-- other::---".
static std::string acl_with_nobody()
{
    std::string acl;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, 0xffffffff},
                   {0x02, 4, 65534},
                   {0x04, 4, 0xffffffff},
                   {0x10, 4, 0xffffffff},
                   {0x20, 0, 0xffffffff}};
    for (const auto &e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return acl;
}

static std::string acl_of(const std::string &path)
{
    char buffer[512];
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
}

// A web UI that reads the file through its group or an ACL entry keeps
// that access after every replace. Giving a file away takes root.
TEST_F(status_file, replace_keeps_owner_group_and_acl)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file another owner";
    north_basic_status_create_file(path());
    ASSERT_EQ(::chown(path(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path(), 0640), 0);
    const std::string acl = acl_with_nobody();
    if (::setxattr(path(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs on this filesystem: " << std::strerror(errno);

    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    north_basic_status_create_file(path());
    struct stat st {
    };
    ASSERT_EQ(::stat(path(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(acl_of(path_), acl);
}

// A directory with a default ACL hands it to every file made there, the
// temporary file too: a status file without an ACL keeps none.
TEST_F(status_file, a_file_without_an_acl_gets_none_from_the_directory)
{
    north_basic_status_create_file(path());
    ASSERT_EQ(::chmod(path(), 0640), 0);
    const std::string inherited = acl_with_nobody();
    if (::setxattr(dir_.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(),
                   0) != 0)
        GTEST_SKIP() << "no ACLs on this filesystem: " << std::strerror(errno);
    ASSERT_EQ(acl_of(path_), "");

    ASSERT_EQ(north_basic_status_set_service(path(), 2), 0);
    EXPECT_EQ(acl_of(path_), "");
    EXPECT_EQ(mode_of(path_), 0640u);
    EXPECT_EQ(text(), R"({"service_status": {"status": 2, "runtime": 730}, "link_status": []})");
}

// A writer that is not root, as a service running as its own user: it
// cannot give the new file another owner, so the file becomes its own with
// the old bits and ACL (it owns the new file, so it may set its ACL), and
// in a directory it may not write the edit fails with the reason.
TEST_F(status_file, a_writer_that_is_not_root_keeps_what_it_may)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a writer as another user";
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    const auto as_nobody = [](auto body) {
        return child_process([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)
                return 90;
            return body();
        });
    };
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    north_basic_status_create_file(path());
    {
        child_process probe = as_nobody([&] { return ::access(path(), R_OK) == 0 ? 0 : 77; });
        const int reached = probe.wait();
        if (reached == 77)
            GTEST_SKIP() << "the scratch directory is out of reach of uid " << nobody;
        ASSERT_EQ(reached, 0);
    }

    // The directory is root's: no temporary file can be made there.
    ASSERT_EQ(::chown(path(), nobody, nogroup), 0);
    const std::string before = text();
    {
        child_process writer = as_nobody([&] {
            log_.clear();
            CHILD_CHECK(north_basic_status_set_service(path(), 2) == -1, 1);
            const std::vector<log_line> expected{
                debug("north_basic_status_set_service", "Set service_status status:2"),
                error("north_basic_status_set_service", "Dump service_status failed"),
                debug("north_basic_status_set_service",
                      "create temporary file for " + path_ + ": Permission denied")};
            CHILD_CHECK(log_.lines() == expected, 2);
            return 0;
        });
        EXPECT_EQ(writer.wait(), 0);
    }
    EXPECT_EQ(text(), before);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"status.json"});

    // A directory it may write, a file of root's that it reads through an
    // ACL entry.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(::chown(path(), 0, 0), 0);
    ASSERT_EQ(::chmod(path(), 0640), 0);
    const std::string acl = acl_with_nobody();
    if (::setxattr(path(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs on this filesystem: " << std::strerror(errno);
    {
        child_process writer =
            as_nobody([&] { return north_basic_status_set_service(path(), 3) == 0 ? 0 : 1; });
        EXPECT_EQ(writer.wait(), 0);
    }
    struct stat st {
    };
    ASSERT_EQ(::stat(path(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(acl_of(path_), acl);
    EXPECT_EQ(text(), R"({"service_status": {"status": 3, "runtime": 730}, "link_status": []})");
}

/* watching the file ------------------------------------------------------ */

// The recipe of the docs: watch the directory for IN_MOVED_TO of the
// file's name. Each replace gives one such event naming the file; a watch
// on the file itself would end with the first replace.
TEST_F(status_file, directory_watch_sees_every_replace_by_the_files_name)
{
    north_basic_status_create_file(path());
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, dir_.c_str(), IN_MOVED_TO), 0);

    using op = std::function<int(const char *)>;
    const op edits[] = {
        [](const char *p) { return north_basic_status_set_service(p, 2); },
        [](const char *p) { return north_basic_status_add_link(p, "10.0.0.1", 502, 1, 1); },
        [](const char *p) {
            north_basic_status_create_file(p);
            return 0;
        },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        ASSERT_EQ(edits[i](path()), 0) << i;
        // The rename is done when the call returns: its event is queued.
        alignas(inotify_event) char buffer[4096];
        std::vector<std::string> names;
        ssize_t n;
        while ((n = ::read(watcher, buffer, sizeof buffer)) > 0)
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                names.push_back(event->len > 0 ? event->name : "");
                p += sizeof(inotify_event) + event->len;
            }
        EXPECT_EQ(names, std::vector<std::string>{"status.json"}) << "edit " << i;
    }
    ::close(watcher);
}
