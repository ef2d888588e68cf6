/*
 * Text points whose texts grow (northDataType 9).
 *
 * The library sizes a text cell's buffer once, at the refresh that finds
 * the cell NULL, to the length the store gives at that refresh; later,
 * longer texts are cut to it, and valueLen, which bounds the read-out and
 * the change check, stays text 0's first length (north.h, "text
 * buffers"). A service serves a text up to a capacity of its own (the
 * Modbus slave: two bytes per register of the point's range; the SNMP
 * agent: 255 bytes), so refresh_text_point() works through the library's
 * rules to serve it whole:
 *
 *  - after a refresh in which a cell's text may have been cut (it fills
 *    the buffer, and the buffer holds less than the capacity), it frees
 *    both buffers, sets the cells back to NULL and refreshes once more,
 *    which sizes them again to the texts of the store now;
 *  - it sets valueLen to the capacity, so that the read-out and the
 *    change check see the whole text up to the capacity; both stop at the
 *    cell's NUL, so a buffer shorter than that is never read past its end.
 *
 * A steady text is never sized again: a buffer sized to the store's text
 * holds that text with a byte to spare when the store's lengths count the
 * terminator (the host store's do), and holds one byte less than its
 * length when they do not (the library keeps at most the length less one
 * byte), so it never looks cut. A store that gives an empty text the
 * length 0 makes a buffer with no room: that cell is sized again at each
 * refresh while its text stays empty.
 *
 * The buffers stay the entry's, as north.h says: the service frees the
 * non-NULL cells with free() when it disposes of the entry.
 */
#ifndef NORTH_SERVICE_TEXT_CELLS_H
#define NORTH_SERVICE_TEXT_CELLS_H

#include <cstdint>

#include "north.h"

namespace north::service
{

/** A text point's capacity and what its cells' buffers hold. */
struct text_cells {
    std::uint32_t capacity = 0; /**< bytes served; 0: the library's first length, as it is */
    std::uint32_t room[2] = {0, 0}; /**< bytes of text each buffer holds, as far as known */
};

/**
 * Refreshes a text point (update_mapping_table_value()) and, as above,
 * lets its cells grow up to `cells.capacity`; with a capacity of 0 it is
 * the plain refresh. Two store reads when a text grew, one otherwise.
 * @return what the (last) refresh returned: 0, or -1 when the store failed
 *         (logged by the library); after a failed second refresh the
 *         cells are NULL and read as the empty text until the next one
 */
int refresh_text_point(mapping_table_entry &entry, text_cells &cells);

} // namespace north::service

#endif
