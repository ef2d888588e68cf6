// The shared store as a whole, apart from its points: whether a service
// can read it at start, and, while it serves, a store that fails told once
// with its reason instead of as one unpublished point after another.
#ifndef NORTH_SERVICE_STORE_CHECK_H
#define NORTH_SERVICE_STORE_CHECK_H

#include <cstdint>
#include <string>

#include "north.h"

namespace north::service
{

/** What a look at the store found. */
struct store_look {
    enum class state {
        readable, /**< it opens for reading */
        absent,   /**< nothing there yet: the acquisition side has not made it */
        failing   /**< it cannot be opened or read: `reason` says why */
    } found = state::readable;
    std::string where;  /**< the store's location, for log lines */
    std::string reason; /**< absent, failing: the errno or store text */
};

/**
 * Looks at the store that the service reads: the one in `dir` (--store),
 * or, for nullptr or "", the platform's location. An absent or failing
 * store is remembered, so that the refresh (store_answers()) tells when it
 * can be read. Logs nothing.
 */
store_look look_at_store(const char *dir);

/**
 * look_at_store() at the start of a service: a failing store is one error
 * line "cannot read the store at WHERE: REASON"; an absent one a warning
 * (its points wait until it is made).
 * @return 0 (readable or absent), or -1 for a failing store: the service
 *         stops with exit_runtime
 */
int check_store(const char *dir);

/**
 * For the refresh of `entry` while the store is failing: at most once a
 * second (by `now_ms`, monotonic_ms()) the point's key is read again; when
 * the store answers (the record, or no record under the key), that is
 * logged once and the result is true. @return true: read the point
 */
bool store_answers(const mapping_table_entry &entry, std::int64_t now_ms);

/**
 * After a refresh of `entry` failed: when the store, not the key, failed
 * (a reason other than "no record"), the store is failing from now on,
 * logged once with the reason and its location.
 */
void note_failed_read(const mapping_table_entry &entry, std::int64_t now_ms);

/** Whether the store is failing now (no lock taken). */
bool store_failing();

/*
 * What this asks of the platform the service is built for (one source per
 * platform, as for the options).
 */

/** The look at the store in `dir` (nullptr or "": the platform's location). */
store_look platform_look_at_store(const char *dir);

/**
 * Reads the record of `key` and tells whether the store itself failed
 * (true, `reason` set) rather than answered, with the record or without.
 * A platform that cannot tell the two apart answers false.
 */
bool platform_store_fault(const char *key, std::string &reason);

} // namespace north::service

#endif /* NORTH_SERVICE_STORE_CHECK_H */
