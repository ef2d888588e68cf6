/*
 * What the northbound services in services/ share (a static library,
 * north_service_common), one header per concern; this one includes them
 * all. Each service is a consumer of libnorth: it uses north.h and the
 * platform headers only, and so does this code.
 *
 * Contents
 *  service_log.h    SERVICE_LOG, the log call under the service's name.
 *  data_types.h     the data-type table: one row per type of north.h's
 *                   NORTH_DATA_TYPES with its kind, width, signedness, writable range
 *                   and 16-bit register count (the Modbus slave's register
 *                   encoder and decoder read it); point_readable() and
 *                   point_writable(); point_value, a point's cell in one
 *                   uniform form (read_point(): a point whose refresh never
 *                   succeeded reads 0 or the empty text); value_text(), a
 *                   written value as the text the acquisition side
 *                   publishes, after the range check of its data type.
 *  write_hook.h     service_write_point(), the one write hook that hands
 *                   such a text on (into the shared store, both texts,
 *                   through the platform's shf_set_key_value());
 *                   service_read_record() and service_restore_record()
 *                   undo it, and write_path carries the three to the code
 *                   that writes; write_all() (and write_one() and
 *                   undo_steps() for a request in phases) writes a
 *                   request's points all or none.
 *  point_table.h    the mapping-table loader and the refresh of its points
 *                   (refresh_point(): text cells that grow, a backoff for
 *                   points the store cannot give, BCD ranges); the
 *                   loader's JSON lives in a json_arena (json_arena.h).
 *  text_cells.h     the text cells of a STRING point, grown up to a
 *                   capacity through the library's rules.
 *  options.h        the command line as one table of option rows, the
 *                   common options (--status, --store, --interval, --cell,
 *                   --log-level, --help), the status-file default path,
 *                   the exit codes.
 *  status_writer.h  the status file, kept on a thread of its own.
 *  store_check.h    the store as a whole: check_store() at start, and a
 *                   store that fails while serving told once, not per point.
 *  signals.h        the signal descriptor (TERM, INT, HUP).
 *
 * Conventions: functions return 0 / -1 (or a pointer / nullptr); every
 * failure is logged through the platform log under the service's name.
 * Nothing here is thread-safe unless it says so; a service calls it from
 * its event loop. The interface is extended, never changed: both services
 * build on it.
 */
#ifndef NORTH_SERVICE_H
#define NORTH_SERVICE_H

#include "data_types.h"
#include "options.h"
#include "point_table.h"
#include "service_log.h"
#include "signals.h"
#include "status_writer.h"
#include "store_check.h"
#include "text_cells.h"
#include "write_hook.h"

#endif /* NORTH_SERVICE_H */
