/*
 * Turns dotted identifier texts into a sorted, duplicate-free array and answers exact and
 * next-identifier lookups on it by binary search. Items are collected with add() and put in order
 * by seal(); until then the lookups have no sorted array to rely on. compare_oid() defines the one
 * order that sorting, searching and region gathering share, so a change to it affects them
 * together. The registration planning at the end keeps no state and works only on the two sets of
 * names it is given.
 */
#include "oid_index.h"

#include <algorithm>

namespace snmp_agent
{

bool parse_oid(std::string_view text, oid_arcs &out)
{
    out.clear();
    if (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    size_t i = 0;
    for (;;) {
        uint64_t arc = 0;
        size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            arc = arc * 10 + uint64_t(text[i] - '0');
            // Checked after each digit, so `arc` is at most 4294967295 before the next
            // multiplication and cannot overflow 64 bits. "4294967296" is refused at its last
            // digit.
            if (arc > UINT32_MAX)
                return false;
        }
        // Refuses an empty arc, as in "1..3", and the 129th arc before it is stored.
        if (digits == 0 || out.size() == max_oid_arcs)
            return false;
        out.push_back(uint32_t(arc));
        if (i == text.size())
            break;
        if (text[i] != '.')
            return false;
        ++i; // a '.' at the end leaves an empty arc, refused above
    }
    return out.size() >= 2;
}

std::string oid_text(const uint32_t *arcs, size_t len)
{
    std::string text;
    for (size_t i = 0; i < len; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(arcs[i]);
    }
    return text;
}

int compare_oid(const uint32_t *a, size_t alen, const uint32_t *b, size_t blen)
{
    size_t n = std::min(alen, blen);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    // With all shared arcs equal the shorter one sorts first: 1.5 comes before 1.5.1.
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

static bool oid_less(const oid_arcs &a, const oid_arcs &b)
{
    return compare_oid(a.data(), a.size(), b.data(), b.size()) < 0;
}

bool oid_index::add(std::string_view text, size_t slot)
{
    item it{{}, slot};
    if (!parse_oid(text, it.oid))
        return false;
    items_.push_back(std::move(it));
    return true;
}

void oid_index::seal(void (*dropped)(void *ctx, size_t slot, size_t first_slot), void *ctx)
{
    // Items were added in slot order, so a stable sort keeps the first of
    // equal identifiers in front.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const item &a, const item &b) { return oid_less(a.oid, b.oid); });
    size_t kept = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        // Compares with the last kept item, since the one at i - 1 may have been moved from.
        if (kept > 0 && items_[i].oid == items_[kept - 1].oid) {
            dropped(ctx, items_[i].slot, items_[kept - 1].slot);
            continue;
        }
        // Skips moving an item onto itself, which could empty its vector.
        if (kept != i)
            items_[kept] = std::move(items_[i]);
        ++kept;
    }
    items_.resize(kept);
}

size_t oid_index::find(const uint32_t *oid, size_t len) const
{
    size_t at = next(oid, len, true);
    if (at < items_.size() &&
        compare_oid(items_[at].oid.data(), items_[at].oid.size(), oid, len) == 0)
        return at;
    return items_.size();
}

size_t oid_index::next(const uint32_t *oid, size_t len, bool inclusive) const
{
    // The predicate must hold for a leading run of the sorted items. With 1.5.1 and 1.5.2 stored,
    // asking for 1.5.1 gives position 0 when inclusive and 1 otherwise.
    auto it = std::partition_point(items_.begin(), items_.end(), [&](const item &x) {
        int c = compare_oid(x.oid.data(), x.oid.size(), oid, len);
        return inclusive ? c < 0 : c <= 0;
    });
    return size_t(it - items_.begin());
}

std::vector<region> oid_index::regions() const
{
    // Identifiers with the same prefix need not be neighbours in the sorted
    // order (1.5.1 < 1.5.1.7 < 1.5.2), so regions are gathered by prefix.
    std::vector<region> out;
    for (const item &x : items_) {
        // parse_oid() refuses fewer than two arcs, so there is a last arc to take off and the
        // prefix is never empty.
        oid_arcs prefix(x.oid.begin(), x.oid.end() - 1);
        uint32_t last = x.oid.back();
        auto at = std::lower_bound(
            out.begin(), out.end(), prefix,
            [](const region &r, const oid_arcs &p) { return oid_less(r.prefix, p); });
        // The span can cover arcs that are not served: 1.5.1 and 1.5.9 give prefix 1.5 with 1 to
        // 9.
        if (at != out.end() && at->prefix == prefix) {
            at->first = std::min(at->first, last);
            at->last = std::max(at->last, last);
        } else {
            out.insert(at, region{std::move(prefix), last, last});
        }
    }
    return out;
}

// Equal names do not hold each other; the size test also keeps std::equal within `inner`.
bool holds(const oid_arcs &outer, const oid_arcs &inner)
{
    return outer.size() < inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

registration_plan plan_registrations(const std::set<oid_arcs> &registered,
                                     const std::set<oid_arcs> &wanted)
{
    registration_plan plan;
    auto held = [&](const oid_arcs &name) {
        return std::any_of(registered.begin(), registered.end(),
                           [&](const oid_arcs &r) { return holds(r, name); });
    };
    for (const oid_arcs &name : wanted)
        if (registered.count(name) == 0)
            (held(name) ? plan.add_later : plan.add_now).push_back(name);
    for (const oid_arcs &name : registered)
        if (wanted.count(name) == 0)
            plan.drop.push_back(name);
    // From registered {1.5, 1.6} to wanted {1.5, 1.5.1}, 1.5.1 is added later and 1.6 dropped, so
    // both registered names are touched: 1.5 because it holds 1.5.1, 1.6 because it goes.
    for (const oid_arcs &name : registered) {
        bool changed = wanted.count(name) == 0 ||
                       std::any_of(plan.add_later.begin(), plan.add_later.end(),
                                   [&](const oid_arcs &a) { return holds(name, a); });
        if (changed)
            plan.touched.push_back(name);
    }
    auto longest_first = [](const oid_arcs &a, const oid_arcs &b) {
        return a.size() != b.size() ? a.size() > b.size() : oid_less(a, b);
    };
    std::sort(plan.add_now.begin(), plan.add_now.end(), longest_first);
    std::sort(plan.add_later.begin(), plan.add_later.end(), longest_first);
    return plan;
}

} // namespace snmp_agent
