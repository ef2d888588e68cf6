/*
 * What the northbound services in services/ share (a static library,
 * north_service_common). Each service is a consumer of libnorth: it uses
 * north.h and the platform headers only, and so does this code.
 *
 * Contents
 *  1. The data-type table: one row per northDataType code (1 to 14) with
 *     its kind, width, signedness, writable range and 16-bit register
 *     count, read by one register encoder and one register decoder.
 *     point_readable() and point_writable() read a point's access code.
 *  2. point_value: a point's chosen cell in one uniform form (integer,
 *     real or text), read with read_point(); a point whose refresh never
 *     succeeded reads 0 (or the empty text).
 *  3. value_text(): a written value as the decimal (or plain) text that
 *     the acquisition side publishes, after the range check of its data
 *     type; service_write_point() is the one write hook that hands such a
 *     text on (on the host platform: into the host store, both texts);
 *     service_read_record() and service_restore_record() undo it, and
 *     write_path carries the three to the code that writes.
 *  4. Daemon helpers: the mapping-table loader (its JSON in an arena of
 *     its own, the records dropped once the service has placed the
 *     points, the heap in one arena and trimmed after each table), the
 *     common command-line options (--status, --store, --interval, --cell,
 *     --log-level), the signal descriptor (TERM, INT, HUP), the
 *     status-file default path and the log macro.
 *
 * Conventions: functions return 0 / -1 (or a pointer / nullptr); every
 * failure is logged through the platform log under the service's name.
 * Nothing here is thread-safe; a service calls it from its event loop.
 * The interface is extended, never changed: both services build on it.
 */
#ifndef NORTH_SERVICE_H
#define NORTH_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <getopt.h>

#include "north.h"
#include "zlog.h"

extern "C" {
extern zlog_category_t *ilogger; // the platform's shared category (common.h)
}

namespace north::service
{

/* ---------------------------------------------------------------------- */
/* logging                                                                */
/* ---------------------------------------------------------------------- */

/** Source name of the service's log lines, e.g. "modbus_slave". */
extern const char *log_source;

/** One log line at `level` (ZLOG_LEVEL_*), formatted only when enabled. */
#define SERVICE_LOG(level, ...)                                                                    \
    do {                                                                                           \
        if (NORTH_ZLOG_ENABLED(ilogger, (level)))                                                  \
            zlog(ilogger, ::north::service::log_source, std::strlen(::north::service::log_source), \
                 __func__, sizeof(__func__) - 1, __LINE__, (level), __VA_ARGS__);                  \
    } while (0)

/* ---------------------------------------------------------------------- */
/* data types                                                             */
/* ---------------------------------------------------------------------- */

enum class type_kind {
    bit,     /**< BIT: 0 or 1 (a cell holding any other value reads as 1) */
    integer, /**< two's complement integers */
    real,    /**< IEEE 754 float or double */
    text,    /**< STRING */
    bcd      /**< packed BCD: four (BCD) or eight (BCD32) decimal digits */
};

/** One row per northDataType code. */
struct data_type {
    std::int32_t code;     /**< NORTH_TYPE_* */
    const char *name;      /**< the table's name: "BIT", "BYTE", ... */
    type_kind kind;        /**< how the value is read and encoded */
    int bits;              /**< width of the cell in bits; 0 for STRING */
    bool is_signed;        /**< signed integer (SINT, INT, DINT, LONG) */
    int registers;         /**< 16-bit registers; 0: STRING takes its range */
    std::int64_t min, max; /**< writable range of integer, bit and BCD kinds */
};

/**
 * The row of `code`, or nullptr for a code outside 1 to 14. ULONG's range
 * is all of int64: its 64 bits travel as a signed 64-bit integer (the
 * library's uniform form), so every bit pattern is a valid ULONG.
 */
const data_type *data_type_of(std::int32_t code);

/** Multi-register values: which 16-bit word goes first. */
enum class word_order {
    big,   /**< the most significant word first (the Modbus convention) */
    little /**< the least significant word first */
};

/* ---------------------------------------------------------------------- */
/* access                                                                 */
/* ---------------------------------------------------------------------- */

/*
 * What a point's access code (readWrite, as prase_permission gives it:
 * ro 1, wo 2, rw 3) lets a client do. A wo point is written, never read;
 * an rw or wo point is written; any other code is read-only.
 */
inline bool point_readable(const mapping_table_entry &entry)
{
    return entry.readWrite != 2;
}
inline bool point_writable(const mapping_table_entry &entry)
{
    return entry.readWrite == 2 || entry.readWrite == 3;
}

/* ---------------------------------------------------------------------- */
/* uniform values                                                         */
/* ---------------------------------------------------------------------- */

/** A point's value in its kind's form; only the member of `form` counts. */
struct point_value {
    enum class shape { integer, real, text } form = shape::integer;
    std::int64_t integer = 0; /**< bit, integer and BCD kinds (all 64 bits of ULONG) */
    double real = 0;          /**< real kind */
    std::string text;         /**< text kind */
};

/**
 * Reads cell `cell` (0: value[0], the latest; other: value[1], the
 * uploaded value after the dead zone) of a refreshed entry. An entry that
 * was never refreshed successfully reads 0, 0.0 or "" (a zero-filled
 * entry holds 0; a text cell without a buffer reads empty). A code outside
 * 1 to 14 reads integer 0.
 */
point_value read_point(const mapping_table_entry &entry, int cell);

/**
 * Encodes `value` of type `type` into `count` 16-bit registers.
 * count is type.registers (STRING: any count; its bytes two per register,
 * the first byte high, NUL-padded, cut to the range).
 * Values that cannot be encoded: a BCD outside 0 to 9999 (BCD32: 0 to
 * 99999999) gives all nibbles 0xF (0xFFFF, 0xFFFFFFFF), a pattern that no
 * BCD value has; a BIT other than 0 gives 1.
 */
void encode_registers(const data_type &type, const point_value &value, word_order order,
                      std::uint16_t *registers, std::size_t count);

/**
 * Decodes `count` registers (as written by a master) into a value of
 * `type`: the inverse of encode_registers(). STRING stops at the first
 * NUL. @return 0, or -1 when the registers hold no value of the type (a
 * nibble above 9 in BCD).
 */
int decode_registers(const data_type &type, const std::uint16_t *registers, std::size_t count,
                     word_order order, point_value &value);

/**
 * Writes into `text` the decimal text (or, for STRING, the text) that the
 * acquisition side publishes for `value` of `type`, so that the next
 * refresh stores exactly that value. Integers are range-checked against
 * the row's min and max (a BIT takes 0 and 1 only; BCD 0 to 9999); a ULONG
 * at or above 2^63 is written as its two's-complement signed decimal, which
 * the refresh's atoll reads back into the same 64 bits. FLOAT and DOUBLE
 * are written with 9 and 17 significant digits (they read back exactly).
 * @return 0, or -1 when the value is out of the type's range or of the
 *         wrong form (nothing logged: the caller answers its protocol's
 *         refusal)
 */
int value_text(const data_type &type, const point_value &value, std::string &text);

/**
 * The write hook: hands the text of a point written by a master to the
 * acquisition side. On the host platform it publishes `text` as both texts
 * of the point's store record ("ctrlName.measureName", cut to 255 bytes as
 * the refresh cuts it), with the entry's storeFlag and storeWord, so that
 * `north store get` and the next refresh see it. Other platforms have no
 * write path here: the call logs and fails.
 * @return 0, or -1 (logged)
 */
int service_write_point(const mapping_table_entry *entry, const char *text);

/** A point's store record as it was before a write, to put it back. */
struct point_record {
    bool present = false;  /**< the store had a record for the point */
    std::uint8_t flag = 0; /**< its header's flag and word */
    std::uint32_t word = 0;
    std::string text0, text1;
};

/**
 * Reads the record that service_write_point() would replace, so that a
 * request of several writes that fails part way can put back what it
 * wrote (service_restore_record()). A store that cannot answer for the
 * key reads as no record.
 */
void service_read_record(const mapping_table_entry *entry, point_record &record);

/**
 * Puts back a record read by service_read_record(): its header and both
 * texts, or, for a record that was not present, no record at all. Host
 * platform only, as the write hook; elsewhere the call logs and fails.
 * @return 0, or -1 (logged)
 */
int service_restore_record(const mapping_table_entry *entry, const point_record &record);

/**
 * The write hook and its undo as a request of several writes uses them:
 * a service hands one to the code that writes, and a test puts its own
 * hook in (one that fails at a chosen call).
 */
struct write_path {
    int (*write)(const mapping_table_entry *, const char *) = service_write_point;
    void (*read)(const mapping_table_entry *, point_record &) = service_read_record;
    int (*restore)(const mapping_table_entry *, const point_record &) = service_restore_record;
};

/* ---------------------------------------------------------------------- */
/* mapping table                                                          */
/* ---------------------------------------------------------------------- */

/**
 * One parsed point: the entry and its protocol record. The records of a
 * loaded table lie in one block of the table's (point_table::records);
 * `record` owns one only for a point made by other code.
 */
struct table_point {
    mapping_table_entry entry{};
    std::unique_ptr<unsigned char[]> record; /**< entry.args points here, when set */
    std::size_t object = 0;                  /**< index of its object in the table */
    table_point() = default;
    table_point(const table_point &) = delete;
    table_point &operator=(const table_point &) = delete;
    ~table_point(); /**< frees the text cells of a STRING point */

    /** "ctrlName.measureName (object N)", for log lines. */
    std::string describe() const;
};

/** malloc()'ed memory, freed with free(). */
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

/**
 * A loaded mapping table: its points in order, linked into `head`. Its
 * destructor gives the freed memory back to the system (malloc_trim), as
 * a table of 100k points frees tens of megabytes that malloc would keep.
 */
struct point_table {
    std::vector<std::unique_ptr<table_point>> points;
    north_link head{}; /**< the entries' list (north.h) for find_mapping_table_by_name */
    /** The points' protocol records in one block, entry.args of each. */
    std::unique_ptr<unsigned char, free_deleter> records;

    point_table() = default;
    point_table(const point_table &) = delete;
    point_table &operator=(const point_table &) = delete;
    ~point_table();

    /**
     * Frees the protocol records once the service took from them what it
     * serves (every entry.args becomes nullptr) and gives the memory back
     * to the system: at 100k points they are 100 MB that serving never
     * reads.
     */
    void drop_records();
};

/**
 * Loads the mapping table at `path` (a JSON array of objects), parses each
 * object for `kind` with a zero-filled record of `record_size` bytes, and
 * links the entries. An object that does not parse is left out with one
 * error line naming it (after the library's own line). The JSON lives in
 * a json_arena (json_arena.h) that is dropped whole before the table is
 * returned. @return the table, or nullptr (logged) when the file cannot
 * be read or is not an array
 */
std::unique_ptr<point_table> load_table(const char *path, north_protocol_kind kind,
                                        std::size_t record_size);

/**
 * As load_table(), from a JSON array already in memory (borrowed); `name`
 * stands for the table in log lines. @return nullptr when not an array
 */
std::unique_ptr<point_table> parse_table(const json_t *array, const char *name,
                                         north_protocol_kind kind, std::size_t record_size);

/** Refreshes every entry; returns how many refreshes succeeded. */
std::size_t refresh_all(point_table &table);

/* ---------------------------------------------------------------------- */
/* command line                                                           */
/* ---------------------------------------------------------------------- */

/** The options every service takes. */
struct common_options {
    std::string status_path;           /**< --status FILE; default: default_status_path() */
    std::string store_dir;             /**< --store DIR; empty: the platform's location */
    long interval_ms = 1000;           /**< --interval MS, 10 to 3600000 */
    int cell = 1;                      /**< --cell 0|1 */
    int log_level = ZLOG_LEVEL_NOTICE; /**< --log-level NAME */
};

/** getopt_long codes of the common options (above any short option). */
enum { option_status = 0x1000, option_store, option_interval, option_cell, option_log_level };

/** The service's own getopt_long rows followed by the common rows and the end row. */
std::vector<option> with_common_options(std::vector<option> own);

/**
 * Takes a common option. @return 1 when `code` was one and its value is
 * good, 0 when `code` is not a common option, -1 when the value is bad
 * (a message on standard error names the option)
 */
int take_common_option(common_options &options, int code, const char *value);

/** Help lines of the common options, for --help. */
void print_common_help(std::FILE *out);

/**
 * Applies the options: the log threshold (host platform), the store
 * directory (host platform: opened now), the default status path for
 * `service` when none was given. @return 0, or -1 (on standard error)
 */
int apply_common_options(common_options &options, const char *service);

/** The build's status directory followed by "<service>.json". */
std::string default_status_path(const char *service);

/**
 * Reads a whole decimal number in [min, max] from `text`.
 * @return 0, or -1 (nothing written) for anything else
 */
int parse_number(const char *text, long min, long max, long &out);

/* ---------------------------------------------------------------------- */
/* status file                                                            */
/* ---------------------------------------------------------------------- */

/**
 * The status-file edits of a service, made in order on a thread of their
 * own: each edit rewrites the file and flushes it to disk, which takes
 * milliseconds (far more on flash), and a service's event loop must not
 * wait for that. The file is created at construction (status 1) and
 * deleted by remove(); the destructor writes what is queued. Edits are
 * made in the order they were queued, so the file lists the links that
 * are connected once the queue is empty. Make it after signal_watch, so
 * that its thread has the signals blocked too.
 */
class status_writer
{
  public:
    explicit status_writer(std::string path);
    ~status_writer();
    status_writer(const status_writer &) = delete;
    status_writer &operator=(const status_writer &) = delete;

    void add_link(const std::string &ip, int port, long id, int status);
    void del_link(const std::string &ip, int port, long id);
    /** Sets the status of the link of `ip` and `port` (added before). */
    void set_link(const std::string &ip, int port, int status);
    void set_service(int status);
    /** Writes what is queued, then deletes the file; later edits are dropped. */
    void remove();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

/* ---------------------------------------------------------------------- */
/* signals                                                                */
/* ---------------------------------------------------------------------- */

/**
 * SIGTERM, SIGINT and SIGHUP as a readable descriptor (signalfd): blocked
 * for the process, so create it before any thread. SIGPIPE is ignored
 * (a peer that goes away mid-answer is an error on that socket only).
 */
class signal_watch
{
  public:
    signal_watch();
    ~signal_watch();
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;

    /** For poll(); -1 when the descriptor could not be made (logged). */
    int fd() const { return fd_; }
    /** The next pending signal number, or 0 when none is pending. */
    int next();

  private:
    int fd_ = -1;
};

/** Process exit codes of the services. */
enum { exit_clean = 0, exit_runtime = 1, exit_usage = 2 };

} // namespace north::service

#endif /* NORTH_SERVICE_H */
