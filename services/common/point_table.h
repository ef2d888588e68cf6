// A service's mapping table: the points it parsed, owned together with
// their protocol records, linked for the library's lookup.
#ifndef NORTH_SERVICE_POINT_TABLE_H
#define NORTH_SERVICE_POINT_TABLE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "north.h"

namespace north::service
{

/** One parsed point: the entry and its protocol record, owned together. */
struct table_point {
    mapping_table_entry entry{};
    std::unique_ptr<unsigned char[]> record; /**< entry.args points here */
    std::size_t object = 0;                  /**< index of its object in the table */
    table_point() = default;
    table_point(const table_point &) = delete;
    table_point &operator=(const table_point &) = delete;
    ~table_point(); /**< frees the text cells of a STRING point */

    /** "ctrlName.measureName (object N)", for log lines. */
    std::string describe() const;
};

/** A loaded mapping table: its points in order, linked into `head`. */
struct point_table {
    std::vector<std::unique_ptr<table_point>> points;
    north_link head{}; /**< the entries' list (north.h) for find_mapping_table_by_name */
};

/**
 * Loads the mapping table at `path` (a JSON array of objects), parses each
 * object for `kind` with a zero-filled record of `record_size` bytes, and
 * links the entries. An object that does not parse is left out with one
 * error line naming it (after the library's own line). @return the table,
 * or nullptr (logged) when the file cannot be read or is not an array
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

} // namespace north::service

#endif /* NORTH_SERVICE_POINT_TABLE_H */
