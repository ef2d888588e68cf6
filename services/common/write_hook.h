// The write hook: a value written by a peer goes into the shared store
// through the platform's write path (shared_hash_file.h), and a request
// of several writes that fails part way puts back what it wrote.
#ifndef NORTH_SERVICE_WRITE_HOOK_H
#define NORTH_SERVICE_WRITE_HOOK_H

#include <cstdint>
#include <string>

#include "north.h"

namespace north::service
{

/**
 * The write hook: hands the text of a point written by a master to the
 * acquisition side: it publishes `text` as both texts of the point's store
 * record ("ctrlName.measureName", cut to 255 bytes as the refresh cuts it),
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

} // namespace north::service

#endif /* NORTH_SERVICE_WRITE_HOOK_H */
