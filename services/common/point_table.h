// A service's mapping table: the points it parsed, owned together with
// their protocol records, linked for the library's lookup.
#ifndef NORTH_SERVICE_POINT_TABLE_H
#define NORTH_SERVICE_POINT_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "north.h"
#include "text_cells.h"

namespace north::service
{

/** What the refresh keeps of a point between refreshes (refresh_point()). */
struct refresh_state {
    bool published = false;    /**< a refresh has succeeded since the table was loaded */
    int failures = 0;          /**< store reads failed in a row */
    std::int64_t retry_ms = 0; /**< while failing: no store read before this time */
    /** BCD, BCD32: the number of the text behind each cell does not fit the cell */
    bool beyond_cell[2] = {false, false};
};

/**
 * One parsed point: the entry and its protocol record. The records of a
 * parsed table lie in one block of the table's (point_table::records);
 * `record` owns one only for a point made by other code.
 */
struct table_point {
    mapping_table_entry entry{};
    std::unique_ptr<unsigned char[]> record; /**< entry.args points here, when set */
    std::size_t object = 0;                  /**< index of its object in the table */
    text_cells text; /**< STRING: the capacity the service serves (text_cells.h) */
    refresh_state state;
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
 * The services' heap is one malloc arena (M_ARENA_MAX 1, set at start),
 * so that a table loaded or freed on another thread is trimmed as well.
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

/** What a caller of parse_table() adds to the parse of each object. */
struct parse_hooks {
    /** Before an object's parse: fills in what its record takes from elsewhere. */
    std::function<void(const json_t *object, void *record)> prepare;
    /** After an object was refused, before its "left out" line. */
    std::function<void(std::size_t object, const mapping_table_entry &entry)> refused;
};

/**
 * As load_table(), from a JSON array already in memory (borrowed); `name`
 * stands for the table in log lines. @return nullptr when not an array
 */
std::unique_ptr<point_table> parse_table(const json_t *array, const char *name,
                                         north_protocol_kind kind, std::size_t record_size,
                                         const parse_hooks &hooks = {});

/** A point whose store read fails waits 1 s, then twice as long each time, at most 60 s. */
constexpr std::int64_t first_backoff_ms = 1000;
constexpr std::int64_t last_backoff_ms = 60000;

/**
 * Refreshes one point from the store: update_mapping_table_value(), a
 * STRING through refresh_text_point() with the point's capacity. A point
 * whose store read fails (never published, or the store failing) is not
 * read again before its backoff has passed, so the library's error line
 * for it comes at most once per backoff; the first read that succeeds
 * ends the backoff. A failing store (not a missing record) is logged once
 * (store_check.h); while it fails the points are not read and do not back
 * off, and the first read after it answers again goes ahead. For BCD and BCD32 the store's texts are read once
 * more, to see the numbers before the 16- and 32-bit cells wrap them
 * (state.beyond_cell).
 * @param now_ms  a monotonic clock in milliseconds (monotonic_ms()), or -1:
 *                read it when needed, which is only for a point that is
 *                backing off or fails now (a steady refresh reads no clock)
 * @param force   read the store even while backing off (a write just
 *                published the point)
 * @return 0 refreshed, -1 the store failed, 1 not read (backing off)
 */
int refresh_point(table_point &point, std::int64_t now_ms = -1, bool force = false);

/**
 * refresh_point() and the upload rule, the one place that decides whether
 * a refresh reports the point: a point reports at its first successful
 * refresh, then a periodic point at every successful refresh, a deadZone
 * point when cell 1 (the uploaded value) changed, an onChange point when
 * cell 0 changed. A failed refresh, or one not read, reports nothing.
 * @param refreshed  the caller's "a refresh of this point has succeeded
 *                   since I began serving it"; set by the first success
 *                   (the caller's, not state.published, which a reload
 *                   carries over)
 * @param report     set: whether this refresh reports the point
 * @return as refresh_point()
 */
int refresh_and_report(table_point &point, bool &refreshed, bool &report, std::int64_t now_ms = -1,
                       bool force = false);

/**
 * Whether cell `cell` (0: value[0], other: value[1]) of a BCD or BCD32
 * point holds a number that is no BCD value: above 9999 (BCD32: 99999999)
 * in the cell, or a text's number that the cell wrapped, negative or
 * beyond its 16 (32) bits (state.beyond_cell: "70000" is stored as 4464).
 * A service serves such a cell as no value. False for every other type.
 */
bool bcd_out_of_range(const table_point &point, int cell);

/** CLOCK_MONOTONIC in milliseconds. */
std::int64_t monotonic_ms();

/** CLOCK_MONOTONIC in microseconds: the budget of a refresh slice. */
std::int64_t monotonic_us();

/** Refreshes every entry with refresh_point(); returns how many refreshes succeeded. */
std::size_t refresh_all(point_table &table);

/** A point of a reloaded table and the point of the table before it that it goes on from. */
struct carried_point {
    std::size_t fresh; /**< index in the reloaded table's points */
    std::size_t old;   /**< index in the replaced table's points */
};

/**
 * What a reload keeps: every point of `fresh` that stays from `old` takes
 * over what `old`'s point holds, so that its dead zone and its change check
 * go on as if no reload had happened. Points are matched by ctrlName and
 * measureName, the n-th point of a repeated pair to the n-th; a matched
 * point stays when its dataType, northDataType, measureUploadType,
 * enableBit, deadZonePercent and text capacity are the old point's (any
 * of them decides what the cells hold or how the dead zone judges them),
 * otherwise it starts afresh, as a new point does. A point that `old`
 * never refreshed (state.published false) has nothing to keep.
 *
 * For each point that stays the two points exchange their cells
 * (value[0], value[1] with the text buffers of a STRING), valueLen,
 * storeFlag, storeWord, text and state: the fresh point holds what the
 * old one did, and the old one, served no more, holds what the fresh one
 * had (its buffers are freed with it). Call it where the old table is
 * refreshed, at the swap, so that it carries the cells as they are then.
 * @return the pairs carried, in the order of `fresh`'s points
 */
std::vector<carried_point> carry_over(point_table &fresh, point_table &old);

} // namespace north::service

#endif /* NORTH_SERVICE_POINT_TABLE_H */
