/*
 * The subagent's view of its points: object identifiers parsed from the
 * mapping table's "oid" texts, kept in one array sorted in SNMP's
 * lexicographic order, and the regions the subagent registers with the
 * master. Nothing here knows Net-SNMP, so it is tested on its own.
 */
#ifndef NORTH_SNMP_AGENT_OID_INDEX_H
#define NORTH_SNMP_AGENT_OID_INDEX_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace snmp_agent
{

/** An object identifier: its arcs, each an unsigned 32-bit number. */
using oid_arcs = std::vector<uint32_t>;

/** Longest identifier accepted, in arcs (SNMP's limit, RFC 2578 section 3.5). */
constexpr size_t max_oid_arcs = 128;

/**
 * Parses dotted decimal text such as "1.3.6.1.4.1.55555.1.1" (an optional
 * leading '.' is accepted, as Net-SNMP's tools write it). At least two
 * arcs, each 0 to 4294967295 in plain digits, no empty arc, at most
 * max_oid_arcs. @return false, with `out` unspecified, for anything else
 */
bool parse_oid(std::string_view text, oid_arcs &out);

/** Dotted text of `arcs`, without a leading '.'. */
std::string oid_text(const uint32_t *arcs, size_t len);

/** <0, 0, >0 as `a` sorts before, equals or sorts after `b` (lexicographic). */
int compare_oid(const uint32_t *a, size_t alen, const uint32_t *b, size_t blen);

/** Identifiers prefix.first .. prefix.last, one registration with the master. */
struct region {
    oid_arcs prefix; /**< the served identifiers less their last arc */
    uint32_t first;  /**< lowest last arc served under `prefix` */
    uint32_t last;   /**< highest last arc served under `prefix` */
};

/**
 * What a new table changes in the registered names, in the order that
 * keeps Net-SNMP's master safe. The master keeps one record per
 * registered name (split where names nest) and a request it has sent to
 * the subagent points into the record it was routed by until the answer
 * comes: unregistering that name, or registering a name inside it (which
 * splits it), while a request is under way leaves the master reading freed
 * memory when the answer arrives. So a reload registers at once only the
 * names that no registered name holds, longest first (a name around a
 * registered one leaves that one's record whole), and leaves the rest for
 * when the names it would change have had no request for a while.
 */
struct registration_plan {
    std::vector<oid_arcs> add_now;   /**< wanted names no registered name holds, longest first */
    std::vector<oid_arcs> add_later; /**< wanted names inside a registered name, longest first */
    std::vector<oid_arcs> drop;      /**< registered names no longer wanted */
    /** Registered names that add_later and drop change: they must be quiet first. */
    std::vector<oid_arcs> touched;

    bool settled() const { return add_later.empty() && drop.empty(); }
};

/** The change from the names `registered` to the names `wanted`. */
registration_plan plan_registrations(const std::set<oid_arcs> &registered,
                                     const std::set<oid_arcs> &wanted);

/** True when `outer` is a proper prefix of `inner` (its subtree holds it). */
bool holds(const oid_arcs &outer, const oid_arcs &inner);

/**
 * Identifiers of the caller's items, sorted once; an item is named by its
 * position `slot` in the caller's array.
 */
class oid_index
{
  public:
    struct item {
        oid_arcs oid;
        size_t slot; /**< the caller's position of the item */
    };
    /**
     * Adds `text` for the caller's `slot`. @return false, adding nothing,
     * for text that parse_oid() refuses
     */
    bool add(std::string_view text, size_t slot);

    /**
     * Sorts what was added and drops each identifier added more than once
     * but the first (lowest slot), after calling `dropped(ctx, slot,
     * first_slot)` for it. Call once, after the last add().
     */
    void seal(void (*dropped)(void *ctx, size_t slot, size_t first_slot), void *ctx);

    size_t size() const { return items_.size(); }
    const item &operator[](size_t i) const { return items_[i]; }

    /** Position of exactly `oid`, or size() when it is not served. */
    size_t find(const uint32_t *oid, size_t len) const;

    /**
     * Position of the first identifier after `oid` (at or after it when
     * `inclusive`), or size() when there is none.
     */
    size_t next(const uint32_t *oid, size_t len, bool inclusive) const;

    /**
     * One region per distinct prefix, in order, with the span of last arcs
     * served under it; every identifier is in the region of its prefix.
     * Regions may nest (1.5.[1..2] holds 1.5.1.7, whose own region is
     * 1.5.1.[7..7]). A table column of 10 000 rows is one region.
     */
    std::vector<region> regions() const;

  private:
    std::vector<item> items_; /**< sorted by oid */
};

} // namespace snmp_agent

#endif
