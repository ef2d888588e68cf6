// Status edit: north_basic_status_set_link() on a status file on tmpfs,
// atomic replace included, against json_load_file() + the same edit +
// GLib's g_file_set_contents() of the json_dumps() text (a durable atomic
// replace: temporary file, fsync, rename), and against the same edit
// dumped in place with json_dump_file() (not durable, not atomic: a
// report row). The file holds `links` other links and then the one that
// is changed, so the search passes every item. And what the writers' lock
// adds to an edit: its system calls on their own, uncontended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <glib.h>

#include <benchmark/benchmark.h>

#include "common.h"
#include "host/host_log.h"
#include "north.h"

namespace
{

constexpr const char *edited_ip = "10.0.0.250";
constexpr int edited_port = 2404;

// A scratch directory on tmpfs (the status directory of a gateway is
// one), removed with its files at exit.
class scratch_dir
{
  public:
    scratch_dir()
    {
        const char *base = std::getenv("NORTH_BENCH_TMPFS");
        path_ = std::string(base != nullptr ? base : "/dev/shm") + "/north-bench-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr)
            std::abort();
    }
    ~scratch_dir()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

const scratch_dir &scratch()
{
    static const scratch_dir dir;
    return dir;
}

// Writes a status file with `links` links before the edited one, in the
// form the library's own edits leave it.
void write_status_file(const std::string &path, long links)
{
    json_t *list = json_array();
    for (long i = 0; i <= links; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "192.168.%ld.%ld", i / 250, i % 250 + 1);
        const bool edited = i == links;
        json_array_append_new(list,
                              json_pack("{s:I, s:s, s:i, s:i, s:I}", "id", (json_int_t)i, "ip",
                                        edited ? edited_ip : ip, "port", edited ? edited_port : 502,
                                        "status", 1, "linktime", (json_int_t)(1000 + i)));
    }
    json_t *doc = json_pack("{s:{s:i, s:I}, s:o}", "service_status", "status", 1, "runtime",
                            (json_int_t)730, "link_status", list);
    if (doc == nullptr || json_dump_file(doc, path.c_str(), JSON_PRESERVE_ORDER) != 0)
        std::abort();
    json_decref(doc);
}

void BM_status_set_link(benchmark::State &state)
{
    north_host_log_set_threshold(ZLOG_LEVEL_ERROR);
    const std::string path = scratch().file("library.json");
    write_status_file(path, state.range(0));
    int status = 0, failures = 0;
    for (auto _ : state)
        failures += north_basic_status_set_link(path.c_str(), edited_ip, edited_port, ++status & 1);
    if (failures != 0)
        state.SkipWithError("north_basic_status_set_link failed");
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}

// The same edit written straight on jansson: the document loaded, the
// link found and changed; then `write` puts it back, or the edit fails.
template <typename Write>
int load_edit_write(const char *path, const char *ip, int port, int status, Write write)
{
    json_error_t error;
    json_t *doc = json_load_file(path, 0, &error);
    if (doc == nullptr)
        return -1;
    json_t *links = json_object_get(doc, "link_status");
    const long uptime = get_system_uptime();
    int rc = -1;
    for (size_t i = 0; i < json_array_size(links); ++i) {
        json_t *item = json_array_get(links, i);
        const json_t *item_ip = json_object_get(item, "ip");
        if (!json_is_string(item_ip) || std::strncmp(json_string_value(item_ip), ip, 16) != 0 ||
            json_integer_value(json_object_get(item, "port")) != port)
            continue;
        json_object_set_new(item, "status", json_integer(status));
        json_object_set_new(item, "linktime", json_integer(uptime));
        rc = write(doc, path);
        break;
    }
    json_decref(doc);
    return rc;
}

int dump_in_place(const json_t *doc, const char *path)
{
    return json_dump_file(doc, path, JSON_PRESERVE_ORDER);
}

int glib_replace(const json_t *doc, const char *path)
{
    char *text = json_dumps(doc, JSON_PRESERVE_ORDER);
    if (text == nullptr)
        return -1;
    GError *error = nullptr;
    const gboolean done = g_file_set_contents(path, text, -1, &error);
    std::free(text);
    if (!done) {
        g_error_free(error);
        return -1;
    }
    return 0;
}

template <typename Write>
void edit_each(benchmark::State &state, const char *file, const char *what, Write write)
{
    const std::string path = scratch().file(file);
    write_status_file(path, state.range(0));
    int status = 0, failures = 0;
    for (auto _ : state)
        failures += load_edit_write(path.c_str(), edited_ip, edited_port, ++status & 1, write) != 0;
    if (failures != 0)
        state.SkipWithError(what);
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}

void BM_status_load_edit_dump(benchmark::State &state)
{
    edit_each(state, "in-place.json", "load, edit and dump in place failed", dump_in_place);
}

void BM_status_glib_replace(benchmark::State &state)
{
    edit_each(state, "glib.json", "load, edit and g_file_set_contents failed", glib_replace);
}

// The writers' lock of a status edit as the library takes it when no other
// writer waits: the directory opened, the waiters' byte asked, the flock
// taken, the directory read for stale temporary files, the descriptor
// closed (which releases the lock). The status directory holds its file.
void BM_status_lock_cycle(benchmark::State &state)
{
    const std::string path = scratch().file("lock.json");
    write_status_file(path, 0);
    const std::string dir = path.substr(0, path.rfind('/'));
    int failures = 0;
    for (auto _ : state) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type != F_UNLCK ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ++failures;
        } else if (DIR *entries = ::fdopendir(::dup(fd))) {
            while (const dirent *entry = ::readdir(entries))
                benchmark::DoNotOptimize(entry->d_name[0]);
            ::closedir(entries);
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (failures != 0)
        state.SkipWithError("the lock cycle failed");
}

} // namespace

BENCHMARK(BM_status_lock_cycle);
BENCHMARK(BM_status_set_link)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_status_glib_replace)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_status_load_edit_dump)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);
