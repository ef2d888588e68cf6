// The write hook: a value written by a peer goes into the shared store
// through the platform's write path (shared_hash_file.h), and a request
// of several writes that fails part way puts back what it wrote.
#ifndef NORTH_SERVICE_WRITE_HOOK_H
#define NORTH_SERVICE_WRITE_HOOK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "north.h"

namespace north::service
{

/**
 * The write hook: hands the text of a point written by a master to the
 * acquisition side: it publishes `text` as both texts of the point's store
 * record (north_store_key(), the key the refresh reads),
 * with the entry's storeFlag and storeWord, through shf_set_key_value()
 * (shared_hash_file.h), so that the next refresh (and, on the host,
 * `north store get`) sees it.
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
 * texts (shf_set_key_value()), or, for a record that was not present, no
 * record at all (shf_del_key_value()).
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

/**
 * One write of a request of several: the record it replaced, and a copy of
 * the entry written, for its names (the store key), so that the write is
 * undone under the same key even when the table it came from was replaced
 * in between (the copy's cells are never read).
 */
struct write_step {
    mapping_table_entry entry{};
    point_record before;
    bool written = false; /**< the write went through */
};

/**
 * Reads the record that writing `text` to `entry` replaces into `step`,
 * then writes through `path.write`. @return 0 (step.written), or -1: the
 * write failed and replaced nothing
 */
int write_one(write_step &step, const mapping_table_entry &entry, const char *text,
              const write_path &path);

/**
 * Puts back the records of the steps that were written, the last first: a
 * point written twice in one request (configured twice, one store key)
 * comes back to what it held before the request, and a record that did not
 * exist is removed again. Each step is left not written.
 * @param steps  in the order they were written; nullptr entries are passed over
 * @param failed when not nullptr, gets the positions whose restore failed
 * @return 0, or -1 when a restore failed (logged by the hook)
 */
int undo_steps(const std::vector<write_step *> &steps, const write_path &path,
               std::vector<std::size_t> *failed = nullptr);

/** A write of write_all(): the point and the text for the write hook. */
struct point_write {
    const mapping_table_entry *entry;
    const char *text;
};

/**
 * A request's writes, all of them or none: each written in order with
 * write_one(); when one fails, the ones before it are put back with
 * undo_steps() and the store is as it was before the request. The caller
 * refreshes the points written after a success (so that a peer reads back
 * what it wrote) and none after a failure.
 * @param failed_at  when not nullptr and a write fails, gets its position
 * @return 0, or -1 when a write failed (logged by the hook)
 */
int write_all(const std::vector<point_write> &writes, const write_path &path = {},
              std::size_t *failed_at = nullptr);

} // namespace north::service

#endif /* NORTH_SERVICE_WRITE_HOOK_H */
