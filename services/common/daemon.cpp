// What every service does around its protocol: load the mapping table,
// take the common options, watch the signals, hand written values on.
#include "north_service.h"

#include "json_arena.h"

#include "shared_hash_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sys/signalfd.h>
#include <unistd.h>

#ifdef NORTH_PLATFORM_HOST
#include "host/host_log.h"
#include "host/host_store.h"
#endif

#ifndef NORTH_STATUS_DIR
#error "NORTH_STATUS_DIR: the build's status directory, ending in '/'"
#endif

namespace north::service
{

// Joins a service to the shared store and to its own process. parse_table turns JSON objects into
// points that own their memory and form one linked chain, and refresh_all then updates them from
// the store. Writes, reads and restores build their key in the same helper, so all three address
// the same record. Options take two steps: take_common_option checks and keeps values, and
// apply_common_options later puts them into effect, so a directory given with --store is opened
// only then.
const char *log_source = "service";

namespace
{

// One heap for every thread of a service: a table loaded on a thread of
// its own would otherwise leave its freed memory in that thread's arena,
// where the trims below reach less of it (10 reloads of 10k points kept
// 2 MB more). The threads allocate little besides tables.
[[maybe_unused]] const int one_arena = mallopt(M_ARENA_MAX, 1);

// The store key as the refresh forms it: "%s.%s" in 256 bytes, so cut
// after its 255th byte.
std::string store_key(const mapping_table_entry &entry)
{
    std::string key = std::string(entry.ctrlName) + "." + entry.measureName;
    // An uncut key would name a record that the refresh never looks up. Points whose joined names
    // agree in their first 255 bytes share one record.
    if (key.size() > 255)
        key.resize(255);
    return key;
}

// A JSON file's whole text; jansson's error record names line and column.
json_t *load_json(const char *path)
{
    json_error_t error;
    json_t *root = json_load_file(path, 0, &error);
    if (root == nullptr)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot read mapping table %s: %s (line %d, column %d)", path,
                    error.text, error.line, error.column);
    return root;
}

} // namespace

/* ---------------------------------------------------------------------- */
/* write hook                                                             */
/* ---------------------------------------------------------------------- */

int service_write_point(const mapping_table_entry *entry, const char *text)
{
    if (entry == nullptr || text == nullptr)
        return -1;
    const std::string key = store_key(*entry);
#ifdef NORTH_PLATFORM_HOST
    // The one text fills both text fields of the record, while flag and word come from the table
    // entry, not from the record being replaced. The cast keeps the low 8 bits, the width of the
    // header's flag.
    const int rc = north_store_put(key.c_str(), static_cast<std::uint8_t>(entry->storeFlag),
                                   entry->storeWord, text, text);
    if (rc != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot publish %s = \"%s\": %s", key.c_str(), text,
                    north_store_strerror(rc));
        return -1;
    }
    SERVICE_LOG(ZLOG_LEVEL_INFO, "published %s = \"%s\"", key.c_str(), text);
    return 0;
#else
    SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot publish %s: this platform has no write path",
                key.c_str());
    return -1;
#endif
}

void service_read_record(const mapping_table_entry *entry, point_record &record)
{
    // Clearing first means that a null entry or a failed read leaves present false, with nothing
    // kept from an earlier use of the record.
    record = point_record{};
    if (entry == nullptr)
        return;
    const std::string key = store_key(*entry);
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    if (shf_get_key_value(key.c_str(), &header, texts) != 0)
        return;
    record.present = true;
    record.flag = header.flag;
    record.word = header.word;
    // The strings take copies, so the malloc'ed buffers can be freed right after. The failure
    // return above frees nothing because the store hands nothing out then.
    record.text0 = texts[0];
    record.text1 = texts[1];
    std::free(texts[0]);
    std::free(texts[1]);
}

// Undoes a write, given the record that service_read_record took beforehand. If there was none,
// the key is deleted again, and finding it already absent counts as success.
int service_restore_record(const mapping_table_entry *entry, const point_record &record)
{
    if (entry == nullptr)
        return -1;
    const std::string key = store_key(*entry);
#ifdef NORTH_PLATFORM_HOST
    int rc = 0;
    if (record.present) {
        rc = north_store_put(key.c_str(), record.flag, record.word, record.text0.c_str(),
                             record.text1.c_str());
    } else {
        point_record now;
        service_read_record(entry, now);
        if (now.present) // else the write never reached the store: nothing to remove
            rc = north_store_delete(key.c_str());
    }
    if (rc != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot restore %s: %s", key.c_str(),
                    north_store_strerror(rc));
        return -1;
    }
    SERVICE_LOG(ZLOG_LEVEL_INFO, "restored %s", key.c_str());
    return 0;
#else
    SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot restore %s: this platform has no write path",
                key.c_str());
    return -1;
#endif
}

/* ---------------------------------------------------------------------- */
/* mapping table                                                          */
/* ---------------------------------------------------------------------- */

table_point::~table_point()
{
    // The refresh gave a text point two malloc'ed buffers (north.h, 3).
    if (entry.northDataType == NORTH_TYPE_STRING)
        for (auto &cell : entry.value)
            std::free(cell.text);
}

std::string table_point::describe() const
{
    return std::string(entry.ctrlName) + "." + entry.measureName + " (object " +
           std::to_string(object) + ")";
}

std::unique_ptr<point_table> parse_table(const json_t *array, const char *name,
                                         north_protocol_kind kind, std::size_t record_size)
{
    if (!json_is_array(array)) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: not a JSON array of points", name);
        return nullptr;
    }
    auto table = std::make_unique<point_table>();
    const std::size_t count = json_array_size(array);
    // One block for all records, apart from the entries: dropped whole
    // once the service has placed the points (drop_records()), it leaves
    // no holes between the entries that malloc could not give back. A
    // large block is mapped fresh, so calloc() need not clear it.
    if (record_size > 0 && count > 0) {
        table->records.reset(static_cast<unsigned char *>(std::calloc(count, record_size)));
        if (table->records == nullptr) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: no memory for %zu points", name,
                        count);
            return nullptr;
        }
    }
    north_link *tail = &table->head;
    for (std::size_t k = 0; k < count; ++k) {
        auto point = std::make_unique<table_point>();
        point->object = k;
        if (record_size > 0)
            point->entry.args = table->records.get() + k * record_size;
        if (north_parse_mapping_table(kind, json_array_get(array, k), &point->entry) != 0) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: object %zu left out (see above)", name,
                        k);
            continue;
        }
        // Each link holds the address of the next entry's link (north.h).
        tail->next = &point->entry.next;
        tail = &point->entry.next;
        table->points.push_back(std::move(point));
    }
    return table;
}

point_table::~point_table()
{
    points.clear();
    records.reset();
    malloc_trim(0);
}

void point_table::drop_records()
{
    for (auto &point : points)
        if (point->record == nullptr)
            point->entry.args = nullptr;
    records.reset();
    malloc_trim(0);
}

std::unique_ptr<point_table> load_table(const char *path, north_protocol_kind kind,
                                        std::size_t record_size)
{
    // The JSON lives in an arena that is dropped whole on return, after
    // the parse: no json_decref of 100k values, and nothing of them left
    // in the heap.
    json_arena arena;
    const json_t *root = load_json(path);
    if (root == nullptr)
        return nullptr;
    return parse_table(root, path, kind, record_size);
}

std::size_t refresh_all(point_table &table)
{
    std::size_t done = 0;
    // The comparison binds before the addition, so each successful refresh adds 1. A failing point
    // does not stop those after it.
    for (auto &point : table.points)
        done += update_mapping_table_value(&point->entry) == 0;
    return done;
}

/* ---------------------------------------------------------------------- */
/* command line                                                           */
/* ---------------------------------------------------------------------- */

std::string default_status_path(const char *service)
{
    return std::string(NORTH_STATUS_DIR) + service + ".json";
}

int parse_number(const char *text, long min, long max, long &out)
{
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number. The test of *end refuses trailing text: "250ms" stops at the
    // m. On failure, out keeps its value.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return -1;
    out = value;
    return 0;
}

std::vector<option> with_common_options(std::vector<option> own)
{
    static const option common[] = {
        {"status", required_argument, nullptr, option_status},
        {"store", required_argument, nullptr, option_store},
        {"interval", required_argument, nullptr, option_interval},
        {"cell", required_argument, nullptr, option_cell},
        {"log-level", required_argument, nullptr, option_log_level},
    };
    own.insert(own.end(), std::begin(common), std::end(common));
    // getopt_long stops at the all-zero row, so the service's own list must come without one, or
    // the common options would be out of reach.
    own.push_back(option{nullptr, 0, nullptr, 0});
    return own;
}

// Returns 1 when the option was taken, 0 when the code is not a common one and is left to the
// caller, and -1 after printing a bad value.
int take_common_option(common_options &options, int code, const char *value)
{
    long number = 0;
    switch (code) {
    case option_status: options.status_path = value; return 1;
    case option_store: options.store_dir = value; return 1;
    case option_interval:
        if (parse_number(value, 10, 3600000, number) != 0)
            break;
        options.interval_ms = number;
        return 1;
    case option_cell:
        if (parse_number(value, 0, 1, number) != 0)
            break;
        options.cell = static_cast<int>(number);
        return 1;
    case option_log_level: {
#ifdef NORTH_PLATFORM_HOST
        const int level = north_host_log_level_from_name(value);
        if (level < 0)
            break;
        options.log_level = level;
#endif
        // Off the host the level is accepted without a check and has no effect.
        return 1;
    }
    default: return 0;
    }
    static const char *const names[] = {"--status", "--store", "--interval", "--cell",
                                        "--log-level"};
    // The lookup needs the option codes to be consecutive from option_status, in the order of this
    // list: the fourth code gives index 3, "--cell". A new common option that can fail must be
    // added here too.
    std::fprintf(stderr, "%s: bad value '%s'\n", names[code - option_status], value);
    return -1;
}

void print_common_help(std::FILE *out)
{
    std::fprintf(out,
                 "  --status FILE      status file (default %s<service>.json); created at start,\n"
                 "                     one link per connected peer, removed at a clean stop\n"
                 "  --store DIR        the shared store's directory (host platform; default\n"
                 "                     $NORTH_STORE_DIR or the platform's location)\n"
                 "  --interval MS      refresh every point every MS milliseconds (10 to 3600000,\n"
                 "                     default 1000)\n"
                 "  --cell 0|1         the value served: 1 the uploaded value, dead zone applied\n"
                 "                     (default); 0 the latest value\n"
                 "  --log-level LEVEL  debug, info, notice (default), warn, error or fatal\n",
                 NORTH_STATUS_DIR);
}

int apply_common_options(common_options &options, const char *service)
{
    if (options.status_path.empty())
        options.status_path = default_status_path(service);
#ifdef NORTH_PLATFORM_HOST
    north_host_log_set_threshold(options.log_level);
    if (!options.store_dir.empty()) {
        const int rc = north_store_open(options.store_dir.c_str());
        if (rc != 0) {
            std::fprintf(stderr, "--store %s: %s\n", options.store_dir.c_str(),
                         north_store_strerror(rc));
            return -1;
        }
    }
#else
    // Refused rather than ignored, so that nobody believes a directory is in use that is not.
    if (!options.store_dir.empty()) {
        std::fprintf(stderr, "--store: only the host platform has a store directory\n");
        return -1;
    }
#endif
    return 0;
}

/* ---------------------------------------------------------------------- */
/* signals                                                                */
/* ---------------------------------------------------------------------- */

signal_watch::signal_watch()
{
    // Without this, writing to a connection the peer has closed would end the process; now the
    // write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The signals must be blocked, or their default action would end the process instead of
    // queuing them for the descriptor. The mask belongs to the calling thread and is inherited by
    // threads it starts later, so the watch should be built before any of them.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 ||
        (fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot watch signals: %s", std::strerror(errno));
}

// Closes the descriptor only; the three signals stay blocked and SIGPIPE stays ignored.
signal_watch::~signal_watch()
{
    if (fd_ >= 0)
        close(fd_);
}

int signal_watch::next()
{
    signalfd_siginfo info;
    // The descriptor does not block, so 0 means that nothing is pending or that the watch could
    // not be set up. Each call takes one signal; call again until 0 to drain them.
    if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

} // namespace north::service
