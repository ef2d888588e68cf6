// north mib: an SMIv2 MIB module (RFC 2578, 2579, 2580) of the points of an
// SNMP agent table, so that a manager shows them by name. The points and
// their types are the agent's own (snmp_points.h).
//
// Layout of the module under its root (the enterprise OID):
//  - the MODULE-IDENTITY at the root;
//  - a point whose identifier ends in .0 and that is alone below its
//    parent is a scalar: the OBJECT-TYPE is the parent, the point its
//    instance (RFC 2578 section 7.2); any other point is an OBJECT-TYPE at
//    its own identifier;
//  - points at T.1.c.i, where nothing else lies below T, form a table:
//    T the table, T.1 its entry, each c a column, each i a row of the
//    column's points, indexed by a not-accessible index column;
//  - an OBJECT IDENTIFIER for every node between, and a conformance node
//    with one object group and one compliance statement (RFC 2580).
// Descriptors come from the module's name and the points' names, so that
// they stay the same from run to run while the table does.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "snmp_points.h"
#include "tool.h"

namespace north::tool
{

namespace
{

using arcs = std::vector<std::uint32_t>;

// What the command line of north mib gives. The option parser fills it, and write_mib and
// mib_writer only read it.
struct mib_settings {
    // A file path, or "-" for standard input, which print and update_time treat as a case of its
    // own.
    std::string table;
    std::string module;
    // Empty when the option is not given: choose_root then takes the root from the points
    // themselves.
    std::string enterprise;
};

// The arcs from index `from` on, joined by `separator`. With `from` at the root's length and 'x'
// as separator it gives the path used in descriptors: 2.1.3 below the root is "2x1x3". The
// separator keeps 1.12 and 11.2 apart, as "1x12" and "11x2". It returns an empty string when
// nothing lies past `from`.
std::string dotted(const arcs &oid, std::size_t from = 0, char separator = '.')
{
    std::string text;
    for (std::size_t i = from; i < oid.size(); ++i) {
        if (i > from)
            text += separator;
        text += std::to_string(oid[i]);
    }
    return text;
}

// Accepts one leading dot, and a single number as an OID of one arc, which choose_root reads as an
// enterprise number. On failure `out` may hold the arcs read so far, so a caller must not use it.
bool parse_dotted(std::string_view text, arcs &out)
{
    out.clear();
    if (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    std::uint64_t arc = 0;
    std::size_t digits = 0;
    // The loop runs one step past the text, so that the end closes the last arc just as a dot
    // does.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // An arc without digits: this refuses "", "1..3" and "1.3." alike.
            if (digits == 0)
                return false;
            out.push_back(static_cast<std::uint32_t>(arc));
            arc = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            arc = arc * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked at each digit: the arc is at most UINT32_MAX before it is multiplied by ten,
            // so the 64-bit sum cannot overflow however many digits follow.
            if (arc > UINT32_MAX)
                return false;
            ++digits;
        } else {
            return false;
        }
    }
    return true;
}

// Whether `prefix` is a proper prefix of `oid`.
bool below(const arcs &oid, const arcs &prefix)
{
    // The length test comes first because std::equal reads as many arcs of `oid` as `prefix` has.
    // Equal OIDs give false; callers rely on that to tell a node from what lies below it.
    return oid.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

// The nodes of SNMPv2-SMI a module may hang from, deepest first.
struct anchor {
    const char *name;
    arcs oid;
};
// The order matters twice. anchor_of returns the first match, so enterprises must precede private
// and mib-2 must precede mgmt; and choose_root takes anchors[0] to be enterprises.
const anchor anchors[] = {
    {"enterprises", {1, 3, 6, 1, 4, 1}}, {"mib-2", {1, 3, 6, 1, 2, 1}},
    {"experimental", {1, 3, 6, 1, 3}},   {"private", {1, 3, 6, 1, 4}},
    {"mgmt", {1, 3, 6, 1, 2}},           {"internet", {1, 3, 6, 1}},
};

// The root must lie strictly below the anchor: 1.3.6.1.4.1.55555 hangs from enterprises, while
// 1.3.6.1.4.1 itself hangs from private, as its arc 1. Returns null for a root outside internet.
const anchor *anchor_of(const arcs &root)
{
    for (const anchor &a : anchors)
        if (below(root, a.oid))
            return &a;
    return nullptr;
}

// ---------------------------------------------------------------------------
// SYNTAX from the agent's type rows

struct smi_syntax {
    std::string base; // the type: "Gauge32", "OCTET STRING"
    std::string full; // with its range or size, when the row gives one
};

// Tells a range, which belongs in the SYNTAX, from a note for people. "0..100" and "SIZE (0..255)"
// pass; "set: also decimal text" and a lone number do not.
bool is_range(std::string_view text)
{
    // Drops the six characters of "SIZE (" and the closing parenthesis: of the 13 characters of
    // "SIZE (0..255)", the 6 of "0..255" stay.
    if (text.compare(0, 6, "SIZE (") == 0 && text.back() == ')')
        text = text.substr(6, text.size() - 7);
    const std::size_t dots = text.find("..");
    if (dots == std::string_view::npos || dots == 0 || dots + 2 == text.size())
        return false;
    const auto number = [](std::string_view n) {
        if (!n.empty() && n.front() == '-')
            n.remove_prefix(1);
        return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return number(text.substr(0, dots)) && number(text.substr(dots + 2));
}

// The agent's rows give the SMI type and its range, and notes for people in
// parentheses ("Counter64 (set: also decimal text)"): the notes go.
smi_syntax smi_syntax_of(const snmp_point &p)
{
    static const std::set<std::string, std::less<>> bases = {
        "INTEGER",   "Integer32", "Unsigned32", "Gauge32",     "Counter32",
        "Counter64", "TimeTicks", "IpAddress",  "OCTET STRING"};
    std::string text = p.syntax;
    std::string range;
    // Takes parenthesised groups off the end, one each time round. "OCTET STRING (SIZE (0..255))
    // (note)" first loses "(note)", which is no range, then "(SIZE (0..255))", which is kept as
    // the range; "OCTET STRING" is left for the lookup in `bases`.
    while (!text.empty() && text.back() == ')') {
        int depth = 0;
        std::size_t open = text.size();
        // Walks back to the parenthesis that matches the last one. The depth count is what keeps
        // the inner pair of "(SIZE (0..255))" from ending the group too early.
        while (open-- > 0) {
            depth += text[open] == ')' ? 1 : text[open] == '(' ? -1 : 0;
            if (depth == 0)
                break;
        }
        // No match was found: `open` has wrapped round to the largest size_t. The text keeps its
        // stray parenthesis, is not found in `bases`, and is refused below.
        if (open >= text.size())
            break;
        const std::string inner = text.substr(open + 1, text.size() - open - 2);
        // The groups are read from the right, so if a row had two ranges the last one would count.
        if (range.empty() && is_range(inner))
            range = " (" + inner + ")";
        text.erase(open);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
    }
    if (bases.count(text) == 0)
        throw tool_error(exit_failed, "the SNMP agent's type row of " + p.type_name + " (\"" +
                                          p.syntax + "\") names no SMI type");
    // The same tag and encoding (RFC 2578 section 7.1.1); SMIv2 prefers the
    // name Integer32 for a range that is not an enumeration.
    if (text == "INTEGER")
        text = "Integer32";
    return {text, text + range};
}

// ---------------------------------------------------------------------------
// descriptors

// The ASCII letters and digits of `text` as capitalised words:
// "battery_capacity" -> "BatteryCapacity". Other bytes separate words.
std::string camel_words(std::string_view text)
{
    // Comes out empty when the text has no ASCII letter or digit, and name_nodes then falls back
    // on the node's path. Capitals inside a word stay, so "batteryCapacity" and "battery_capacity"
    // give the same words. The ranges are spelt out so that the locale plays no part.
    std::string out;
    bool start = true;
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            start = true;
            continue;
        }
        out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out;
}

// A module name: an upper-case letter, then letters, digits and single
// hyphens, no hyphen at the end (RFC 2578 section 3.1).
bool valid_module_name(const std::string &name)
{
    // The test of the first letter also serves the descriptors: descriptor_prefix lower-cases it,
    // and sequence_name counts on a lower-case letter to raise again.
    if (name.empty() || name.size() > 64 || name.front() < 'A' || name.front() > 'Z' ||
        name.back() == '-' || name.find("--") != std::string::npos)
        return false;
    return name.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
           std::string::npos;
}

// "UPS-POINTS-MIB" -> "upsPoints": the descriptors' common beginning.
std::string descriptor_prefix(std::string module)
{
    // A module called just "MIB" or "-MIB" long keeps its name, since cutting it would leave no
    // prefix.
    if (module.size() > 4 && module.compare(module.size() - 4, 4, "-MIB") == 0)
        module.erase(module.size() - 4);
    std::string out;
    std::size_t word = 0;
    // One word each time round, split at the hyphens. "UPS-POINTS" gives "ups" for word 0 and
    // "Points" for word 1. After the last word `end` is the length, so `start` passes it and the
    // loop ends.
    for (std::size_t start = 0; start <= module.size();) {
        std::size_t end = module.find('-', start);
        if (end == std::string::npos)
            end = module.size();
        for (std::size_t i = start; i < end; ++i) {
            char c = module[i];
            // From the second word on, the first letter is made or left a capital; every other
            // letter becomes lower case.
            const bool upper_first = word > 0 && i == start;
            if (upper_first && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (!upper_first && c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            out += c;
        }
        ++word;
        start = end + 1;
    }
    return out;
}

// Hands out descriptors, each once. A descriptor has at most 64
// characters (RFC 2578 section 3.1); one already taken gets the node's
// identifier below the root as a suffix.
class descriptors
{
  public:
    explicit descriptors(std::string prefix) : prefix_(std::move(prefix)) {}

    const std::string &prefix() const { return prefix_; }

    // The result depends on the order of the calls: the first to ask for a name gets it plain.
    // With the prefix "upsPoints", two points named battery_capacity at arcs 3 and 4 become
    // upsPointsBatteryCapacity and upsPointsBatteryCapacityN4.
    std::string take(const std::string &words, const std::string &path)
    {
        // Names are cut before they are looked up, so two long names that differ only after the
        // 64th character also count as a clash.
        std::string name = fit(prefix_ + words);
        if (!taken_.insert(name).second) {
            const std::string suffix = "N" + path;
            // The beginning is cut to make room for the suffix; cutting the finished name could
            // remove the very part that tells the two apart.
            name = fit(prefix_ + words, suffix.size()) + suffix;
            // The suffixed name can be taken as well, so a counter follows it, from v2 on. The
            // four characters set aside hold "v2" to "v999". The loop's condition also records the
            // name it settles on.
            for (int n = 2; !taken_.insert(name).second; ++n)
                name = fit(prefix_ + words, suffix.size() + 4) + suffix + "v" + std::to_string(n);
        }
        return name;
    }

  private:
    static std::string fit(std::string name, std::size_t room = 0)
    {
        if (name.size() + room > 64)
            name.resize(64 - room);
        return name;
    }

    std::string prefix_;
    std::set<std::string> taken_;
};

// A DESCRIPTION's text: printable ASCII, a quote or any other byte as \xNN.
std::string smi_text(std::string_view text)
{
    // A quote would end the quoted string and becomes \x22, and a line feed becomes \x0a, so that
    // a table's path in the module's comment stays on one line. The bytes are read as unsigned, so
    // those from 0x80 up also give two digits: c3 a9 becomes \xc3\xa9.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// the tree

enum class node_kind { branch, object, table, entry, column, index };

// One definition of the module; its OID is the key in nodes_. Branches, tables and entries leave
// `points`, `syntax` and `access` empty, and an index has a syntax and an access but no points.
// The points are borrowed from the writer's points_.
struct mib_node {
    node_kind kind = node_kind::branch;
    std::string name;
    std::vector<const snmp_point *> points; // object: one; column: its rows
    smi_syntax syntax;
    std::string access; // MAX-ACCESS
};

std::string access_of(const snmp_point &p)
{
    // SMIv2 has no write-only (RFC 2578 section 7.3): a `wo` point is
    // read-write, and its DESCRIPTION says that reads are refused.
    return p.writable ? "read-write" : "read-only";
}

// Shared by the descriptions of scalars and of columns, where it becomes part of a longer
// sentence, hence no full stop.
std::string point_text(const snmp_point &p)
{
    std::string text = "store key " + p.key + ", data type " + p.type_name;
    if (!p.readable && p.writable)
        text += ", written only (a read answers noSuchObject)";
    return text;
}

// Builds the module's tree in memory, then prints it. build must have run to its end before print,
// which looks up names and OIDs that only build sets.
class mib_writer
{
  public:
    // Keeps a reference to the settings, so they must outlive the writer, and takes the points
    // over. The module's name must have passed valid_module_name, because the prefix of every
    // descriptor is made from it.
    mib_writer(const mib_settings &s, std::vector<snmp_point> points)
        : settings_(s), points_(std::move(points)), names_(descriptor_prefix(s.module))
    {
    }

    void build();
    void print(std::FILE *out, const std::string &updated) const;

  private:
    void choose_root();
    void keep_points();
    void find_tables();
    void place_objects();
    void add_branches();
    void name_nodes();
    // Meant for OIDs at or below the root; for nodes above it name_nodes counts from the anchor
    // instead.
    std::string path_of(const arcs &oid) const { return dotted(oid, root_.size(), 'x'); }
    // The descriptor and arc of the node's parent, as "{ parent arc }".
    std::string assignment(const arcs &oid) const;

    const mib_settings &settings_;
    // kept_ and the nodes point into this vector, so it must not change once keep_points has run.
    std::vector<snmp_point> points_;
    // The points the module describes, in the order of points_. for_points_below searches it by
    // halves and so needs it in OID order.
    std::vector<const snmp_point *> kept_;
    arcs root_;
    // Points into the table of anchors; set by choose_root, which throws if there is none.
    const anchor *anchor_ = nullptr;
    // Neither the root nor the conformance nodes are in here: print writes those by themselves,
    // before and after the walk.
    std::map<arcs, mib_node> nodes_; // in OID order
    // The descriptor of each node by its OID, the root included, for assignment to find a parent's
    // name.
    std::map<arcs, std::string> names_of_;
    descriptors names_;
    std::string identity_, conformance_, groups_, compliances_, group_, compliance_;
    // Lies outside nodes_, one arc past the root's last child.
    arcs conformance_oid_;
};

void mib_writer::choose_root()
{
    if (!settings_.enterprise.empty()) {
        if (!parse_dotted(settings_.enterprise, root_))
            throw tool_error(exit_usage, "--enterprise " + settings_.enterprise +
                                             ": not a dotted OID (1.3.6.1.4.1.55555) or an "
                                             "enterprise number (55555)");
        // A single arc is an enterprise number: 55555 becomes 1.3.6.1.4.1.55555.
        if (root_.size() == 1)
            root_.insert(root_.begin(), anchors[0].oid.begin(), anchors[0].oid.end());
    } else {
        // Every point's enterprise, 1.3.6.1.4.1.N, when they share one.
        const arcs &enterprises = anchors[0].oid;
        for (const snmp_point &p : points_) {
            arcs of;
            // A point needs at least one arc after N, since a point at 1.3.6.1.4.1.N would be the
            // root itself. `of` stays empty for it, and for a point outside enterprises, and the
            // next test refuses both.
            if (p.oid.size() > enterprises.size() + 1 && below(p.oid, enterprises))
                of.assign(p.oid.begin(), p.oid.begin() + static_cast<long>(enterprises.size()) + 1);
            // root_ is empty until the first point has set it; from then on each point must agree
            // with it.
            if (of.empty() || (!root_.empty() && of != root_))
                throw tool_error(exit_usage, "the points lie below no one enterprise "
                                             "(1.3.6.1.4.1.N; " +
                                                 p.described + " has " + dotted(p.oid) +
                                                 "): give the module's root with --enterprise OID");
            root_ = of;
        }
    }
    anchor_ = anchor_of(root_);
    if (anchor_ == nullptr)
        throw tool_error(exit_usage, "--enterprise " + dotted(root_) +
                                         ": a module's root lies below internet (1.3.6.1)");
}

// Points outside the root, and points below another point, which no MIB
// object can hold, are left out.
void mib_writer::keep_points()
{
    std::map<arcs, const snmp_point *> kept;
    for (const snmp_point &p : points_) {
        if (!below(p.oid, root_)) {
            std::fprintf(stderr, "north: %s: oid %s lies outside the module's root %s; left out\n",
                         escape_text(p.described).c_str(), dotted(p.oid).c_str(),
                         dotted(root_).c_str());
            continue;
        }
        const snmp_point *above = nullptr;
        // Looks up each proper prefix of the point's OID that lies below the root, shortest first.
        // Only points already visited can be found, so points_ has to be in OID order, where a
        // prefix comes before all that lies below it. A point left out need not be recorded: what
        // lies below it also lies below the point that is in its way.
        for (std::size_t len = root_.size() + 1; len < p.oid.size() && above == nullptr; ++len)
            if (auto it = kept.find(arcs(p.oid.begin(), p.oid.begin() + static_cast<long>(len)));
                it != kept.end())
                above = it->second;
        if (above != nullptr) {
            std::fprintf(stderr,
                         "north: %s: oid %s lies below the point %s, and a MIB object has "
                         "nothing below it; left out\n",
                         escape_text(p.described).c_str(), dotted(p.oid).c_str(),
                         escape_text(above->described).c_str());
            continue;
        }
        kept_.push_back(&p);
        kept.emplace(p.oid, &p);
    }
    if (kept_.empty())
        throw tool_error(exit_failed, "no point of " + settings_.table + " to describe");
}

// The points below `prefix`, in OID order (kept_ is sorted).
template <class Fn>
void for_points_below(const std::vector<const snmp_point *> &points, const arcs &prefix, Fn fn)
{
    // An OID's descendants follow it directly in lexicographic order, so one search finds the
    // first and the walk stops at the first OID that is not below `prefix`. If `prefix` were
    // itself a point the walk would stop at once, which is right, as keep_points leaves nothing
    // below a point.
    auto it = std::lower_bound(points.begin(), points.end(), prefix,
                               [](const snmp_point *p, const arcs &o) { return p->oid < o; });
    for (; it != points.end() && below((*it)->oid, prefix); ++it)
        fn(**it);
}

void mib_writer::find_tables()
{
    // A table T.1.c.i: T below the root, entry arc 1, and nothing else
    // below T; the points of a column share their syntax and access.
    std::set<arcs> tried;
    for (const snmp_point *p : kept_) {
        const std::size_t n = p->oid.size();
        // Four arcs past the root are the least that fit: one for T, then 1, c and i. With the
        // root 1.3.6.1.4.1.55555, the point 55555.2.1.3.5 gives T = 55555.2, column 3 and row 5. A
        // shorter T would be the root, which is the MODULE-IDENTITY.
        if (n < root_.size() + 4 || p->oid[n - 3] != 1)
            continue;
        const arcs table(p->oid.begin(), p->oid.end() - 3);
        // All points of a table lead to the same T, so it is examined once, whether or not it
        // fits.
        if (!tried.insert(table).second)
            continue;
        bool fits = true;
        std::size_t count = 0;
        std::map<std::uint32_t, std::vector<const snmp_point *>> columns;
        for_points_below(kept_, table, [&](const snmp_point &q) {
            ++count;
            // The length is tested before the arcs past the entry are read, and the return skips
            // the column arc, which a shorter OID does not have.
            if (q.oid.size() != table.size() + 3 || q.oid[table.size()] != 1) {
                fits = false;
                return;
            }
            auto &column = columns[q.oid[table.size() + 1]];
            // An OBJECT-TYPE has one SYNTAX and one MAX-ACCESS for all its rows. A single row that
            // differs makes the whole of T no table, and place_objects then takes its points one
            // by one.
            if (!column.empty() &&
                (column.front()->syntax != q.syntax || access_of(*column.front()) != access_of(q)))
                fits = false;
            column.push_back(&q);
        });
        // A lone point is not made a table: with 55555.2.1.3.0 alone, place_objects makes it the
        // scalar 55555.2.1.3.
        if (!fits || count < 2)
            continue;
        nodes_[table].kind = node_kind::table;
        arcs entry = table;
        entry.push_back(1);
        nodes_[entry].kind = node_kind::entry;
        // The index column takes column 1 when no points do, else the
        // next arc after the last column.
        const std::uint32_t index_arc = columns.count(1) == 0 ? 1 : columns.rbegin()->first + 1;
        for (auto &[arc, rows] : columns) {
            arcs column = entry;
            column.push_back(arc);
            mib_node &node = nodes_[column];
            node.kind = node_kind::column;
            // The rows stay in OID order, and so do the row numbers in the column's description.
            node.points = rows;
            node.syntax = smi_syntax_of(*rows.front());
            node.access = access_of(*rows.front());
        }
        arcs index = entry;
        index.push_back(index_arc);
        mib_node &node = nodes_[index];
        node.kind = node_kind::index;
        // The range is that of an arc, because the index of a row is the last arc of its points.
        node.syntax = {"Unsigned32", "Unsigned32 (0..4294967295)"};
        node.access = "not-accessible";
    }
}

// Whether a table has been found above `oid`; it looks at proper prefixes, longest first. The
// answer is complete only after find_tables.
bool in_table(const std::map<arcs, mib_node> &nodes, const arcs &oid)
{
    for (std::size_t len = oid.size(); len-- > 0;) {
        auto it = nodes.find(arcs(oid.begin(), oid.begin() + static_cast<long>(len)));
        if (it != nodes.end() && it->second.kind == node_kind::table)
            return true;
    }
    return false;
}

void mib_writer::place_objects()
{
    for (const snmp_point *p : kept_) {
        if (in_table(nodes_, p->oid))
            continue;
        // A scalar's instance is its object's identifier and .0; the
        // parent holds no other point and is not the root.
        arcs object = p->oid;
        // The length test keeps a point at root.0 where it is: its parent is the root, which the
        // MODULE-IDENTITY already holds.
        if (object.back() == 0 && object.size() > root_.size() + 1) {
            const arcs parent(object.begin(), object.end() - 1);
            std::size_t others = 0;
            for_points_below(kept_, parent, [&](const snmp_point &) { ++others; });
            // The count includes the point itself, so 1 means that it is alone. 55555.4.0 alone
            // becomes the object 55555.4; with 55555.4.1 beside it both keep their own
            // identifiers.
            if (others == 1)
                object = parent;
        }
        mib_node &node = nodes_[object];
        node.kind = node_kind::object;
        node.points = {p};
        node.syntax = smi_syntax_of(*p);
        node.access = access_of(*p);
    }
}

void mib_writer::add_branches()
{
    // The OIDs are copied first so that the loop goes over the defined nodes and not also over the
    // branches it adds.
    std::vector<arcs> defined;
    for (const auto &[oid, node] : nodes_)
        defined.push_back(oid);
    // Fills in each missing node from just below the anchor down to a definition's parent, so that
    // assignment finds a name for every parent. That includes nodes above the root: with the root
    // 55555.3 below enterprises, 55555 gets a branch. emplace leaves a node that is already there
    // as it is, so tables and entries keep their kind.
    for (const arcs &oid : defined)
        for (std::size_t len = anchor_->oid.size() + 1; len < oid.size(); ++len) {
            const arcs prefix(oid.begin(), oid.begin() + static_cast<long>(len));
            if (prefix != root_)
                nodes_.emplace(prefix, mib_node{});
        }
    // The conformance node after the root's last child.
    std::uint32_t last = 0;
    for (const auto &[oid, node] : nodes_)
        if (below(oid, root_))
            last = std::max(last, oid[root_.size()]);
    // Without this test the addition below would wrap round to arc 0.
    if (last == UINT32_MAX)
        throw tool_error(exit_failed, "no arc left below " + dotted(root_) + " for conformance");
    conformance_oid_ = root_;
    // Children 1, 2 and 5 put conformance at 6. The arc follows from the points, so a table that
    // gains a point under a higher first arc moves this node.
    conformance_oid_.push_back(last + 1);
}

void mib_writer::name_nodes()
{
    // Taken first, so that no point can claim this name. The conformance names come last and give
    // way: if a point is already upsPointsGroups, the group node becomes upsPointsGroupsN.
    identity_ = names_.take("MIB", "");
    names_of_[root_] = identity_;
    // The words of a field that all rows share, or an empty string if one row differs; the column
    // is then named by its path.
    const auto common = [](const std::vector<const snmp_point *> &points, auto field) {
        for (const snmp_point *p : points)
            if (p->*field != points.front()->*field)
                return std::string();
        return camel_words(points.front()->*field);
    };
    // In OID order, so of two nodes with the same words the one with the lower OID gets the plain
    // name.
    for (auto &[oid, node] : nodes_) {
        // Nodes above the root have no path below it, so theirs starts at the anchor; "Branch"
        // instead of "Node" keeps the two kinds of path apart.
        const std::string path =
            below(oid, root_) ? path_of(oid) : dotted(oid, anchor_->oid.size(), 'x');
        switch (node.kind) {
        case node_kind::branch:
            node.name = names_.take(below(oid, root_) ? "Node" + path : "Branch" + path, path);
            break;
        case node_kind::object: {
            const snmp_point &p = *node.points.front();
            std::string words = camel_words(p.ctrl_name) + camel_words(p.measure_name);
            node.name = names_.take(words.empty() ? "Point" + path : words, path);
            break;
        }
        case node_kind::table: node.name = names_.take("Table" + path, path); break;
        case node_kind::entry: node.name = names_.take("Entry" + path, path); break;
        case node_kind::column: {
            std::string words = common(node.points, &snmp_point::measure_name);
            node.name = names_.take(words.empty() ? "Column" + path : words, path);
            break;
        }
        case node_kind::index: node.name = names_.take("Index" + path, path); break;
        }
        names_of_[oid] = node.name;
    }
    conformance_ = names_.take("Conformance", path_of(conformance_oid_));
    groups_ = names_.take("Groups", "");
    compliances_ = names_.take("Compliances", "");
    group_ = names_.take("PointGroup", "");
    compliance_ = names_.take("Compliance", "");
}

// The order is fixed: each step reads what the ones before it stored. Tables must be found before
// place_objects, which skips their points; branches fill the gaps between the nodes of both; and
// names wait until every node exists.
void mib_writer::build()
{
    choose_root();
    keep_points();
    find_tables();
    place_objects();
    add_branches();
    name_nodes();
}

// With the module UPS-POINTS-MIB the root gives "{ enterprises 55555 }" and its child 2 "{
// upsPointsMIB 2 }". The parent must be the anchor or have a name in names_of_; at() throws
// otherwise, so this works only after name_nodes.
std::string mib_writer::assignment(const arcs &oid) const
{
    const arcs parent(oid.begin(), oid.end() - 1);
    std::string parent_name;
    if (parent == anchor_->oid)
        parent_name = anchor_->name;
    else
        parent_name = names_of_.at(parent);
    return "{ " + parent_name + " " + std::to_string(oid.back()) + " }";
}

// A SEQUENCE's type name: the entry's descriptor with an upper-case first letter.
std::string sequence_name(std::string entry)
{
    // Plain arithmetic on the letter: it needs a lower-case one, which each descriptor has as its
    // first from descriptor_prefix.
    entry[0] = static_cast<char>(entry[0] - 'a' + 'A');
    return entry;
}

// DESCRIPTION and its text, the text wrapped at blanks to lines of about
// 72 columns.
void print_description(std::FILE *out, const std::string &indent, const std::string &text)
{
    // Escaped before it is wrapped, so that the width counts what is printed and the only line
    // breaks are those added here.
    const std::string body = smi_text(text);
    const std::string lead = indent + "    ";
    std::string wrapped;
    // The extra column is the opening quote on the first line and the blank that lines up with it
    // on later ones. With an indent of 4, text starts after column 9.
    std::size_t column = lead.size() + 1;
    for (std::size_t start = 0; start < body.size();) {
        std::size_t end = body.find(' ', start);
        if (end == std::string::npos)
            end = body.size();
        const std::size_t length = end - start;
        // The 1 is the blank before the word. A word too long for any line is not split: it goes
        // on a line by itself and runs past 72.
        if (!wrapped.empty() && column + 1 + length > 72) {
            wrapped += "\n" + lead + " ";
            column = lead.size() + 1;
        } else if (!wrapped.empty()) {
            wrapped += ' ';
            ++column;
        }
        wrapped.append(body, start, length);
        column += length;
        start = end + 1;
    }
    std::fprintf(out, "%sDESCRIPTION\n%s\"%s\"\n", indent.c_str(), lead.c_str(), wrapped.c_str());
}

void mib_writer::print(std::FILE *out, const std::string &updated) const
{
    // Only the types in use are imported. OCTET STRING is left out of the list below because it is
    // built into ASN.1 and needs no import.
    std::set<std::string> types;
    for (const auto &[oid, node] : nodes_)
        if (node.kind == node_kind::object || node.kind == node_kind::column ||
            node.kind == node_kind::index)
            types.insert(node.syntax.base);
    std::string smi = "MODULE-IDENTITY, OBJECT-TYPE";
    for (const char *t :
         {"Integer32", "Unsigned32", "Gauge32", "Counter32", "Counter64", "TimeTicks", "IpAddress"})
        if (types.count(t) != 0)
            smi += std::string(", ") + t;
    smi += std::string(", ") + anchor_->name;

    const std::string table = settings_.table == "-" ? "standard input" : settings_.table;
    std::fprintf(out,
                 "%s DEFINITIONS ::= BEGIN\n\n"
                 "-- Written by north mib: the points that north-snmp-agent serves from\n"
                 "-- %s, with the types of its type table.\n\n"
                 "IMPORTS\n    %s\n        FROM SNMPv2-SMI\n"
                 "    MODULE-COMPLIANCE, OBJECT-GROUP\n        FROM SNMPv2-CONF;\n\n",
                 settings_.module.c_str(), smi_text(table).c_str(), smi.c_str());
    std::fprintf(out,
                 "%s MODULE-IDENTITY\n    LAST-UPDATED \"%s\"\n"
                 "    ORGANIZATION \"The operator of the gateway\"\n"
                 "    CONTACT-INFO \"The operator of the gateway that serves these points\"\n",
                 identity_.c_str(), updated.c_str());
    print_description(out, "    ",
                      "The points of the SNMP agent mapping table " + table +
                          ", each named after its ctrlName and measureName.");
    std::fprintf(out, "    REVISION \"%s\"\n", updated.c_str());
    print_description(out, "    ", "Written by north mib.");
    std::fprintf(out, "    ::= %s\n", assignment(root_).c_str());

    std::vector<std::string> members;
    // OID order puts a table before its entry and the entry before its columns. The accessible
    // objects are gathered on the way for the object group at the end.
    for (const auto &[oid, node] : nodes_) {
        std::fprintf(out, "\n");
        switch (node.kind) {
        case node_kind::branch:
            std::fprintf(out, "%s OBJECT IDENTIFIER ::= %s\n", node.name.c_str(),
                         assignment(oid).c_str());
            break;
        case node_kind::object:
        case node_kind::column:
        case node_kind::index: {
            std::fprintf(out,
                         "%s OBJECT-TYPE\n    SYNTAX      %s\n    MAX-ACCESS  %s\n"
                         "    STATUS      current\n",
                         node.name.c_str(), node.syntax.full.c_str(), node.access.c_str());
            std::string text;
            if (node.kind == node_kind::index) {
                text = "The row of the table: the last arc of each point's identifier.";
            } else if (node.kind == node_kind::object) {
                text = "The point with " + point_text(*node.points.front()) + ".";
            } else {
                text = "A column of points; by row:";
                for (const snmp_point *p : node.points)
                    text += " " + std::to_string(p->oid.back()) + ", " + point_text(*p) + ";";
                // Turns the semicolon after the last row into the full stop.
                text.back() = '.';
            }
            print_description(out, "    ", text);
            std::fprintf(out, "    ::= %s\n", assignment(oid).c_str());
            // The index is not-accessible, and an object group lists only objects that can be
            // accessed.
            if (node.kind != node_kind::index)
                members.push_back(node.name);
            break;
        }
        case node_kind::table: {
            // find_tables stores the entry at T.1 whenever it stores a table, so the lookup finds
            // it.
            arcs entry = oid;
            entry.push_back(1);
            const std::string &entry_name = names_of_.at(entry);
            std::fprintf(out,
                         "%s OBJECT-TYPE\n    SYNTAX      SEQUENCE OF %s\n"
                         "    MAX-ACCESS  not-accessible\n    STATUS      current\n",
                         node.name.c_str(), sequence_name(entry_name).c_str());
            print_description(out, "    ", "A table of points.");
            std::fprintf(out, "    ::= %s\n", assignment(oid).c_str());
            break;
        }
        case node_kind::entry: {
            std::string index_name, sequence;
            // Starts after the entry itself. All that lies below it is its columns and the index,
            // since find_tables accepts no other shape below T.
            for (auto it = nodes_.upper_bound(oid); it != nodes_.end() && below(it->first, oid);
                 ++it) {
                if (it->second.kind == node_kind::index)
                    index_name = it->second.name;
                // A SEQUENCE names the bare type; the range stays in the column's own SYNTAX.
                sequence += std::string(sequence.empty() ? "" : ",\n") + "    " + it->second.name +
                            " " + it->second.syntax.base;
            }
            std::fprintf(out,
                         "%s OBJECT-TYPE\n    SYNTAX      %s\n"
                         "    MAX-ACCESS  not-accessible\n    STATUS      current\n",
                         node.name.c_str(), sequence_name(node.name).c_str());
            print_description(out, "    ", "A row of points.");
            std::fprintf(out, "    INDEX       { %s }\n    ::= %s\n\n%s ::= SEQUENCE {\n%s\n}\n",
                         index_name.c_str(), assignment(oid).c_str(),
                         sequence_name(node.name).c_str(), sequence.c_str());
            break;
        }
        }
    }

    std::string objects;
    // The list cannot be empty: keep_points refuses a table without points, and each point kept
    // ends up in an object or a column.
    for (const std::string &m : members)
        objects += std::string(objects.empty() ? "" : ",\n") + "        " + m;
    // These nodes are not in nodes_, so their arcs are written out here: groups at 1 and
    // compliances at 2 below the conformance node.
    std::fprintf(out,
                 "\n%s OBJECT IDENTIFIER ::= %s\n"
                 "%s OBJECT IDENTIFIER ::= { %s 1 }\n"
                 "%s OBJECT IDENTIFIER ::= { %s 2 }\n\n"
                 "%s OBJECT-GROUP\n    OBJECTS {\n%s\n    }\n    STATUS      current\n",
                 conformance_.c_str(), assignment(conformance_oid_).c_str(), groups_.c_str(),
                 conformance_.c_str(), compliances_.c_str(), conformance_.c_str(), group_.c_str(),
                 objects.c_str());
    print_description(out, "    ", "Every point of the table.");
    std::fprintf(out, "    ::= { %s 1 }\n\n%s MODULE-COMPLIANCE\n    STATUS      current\n",
                 groups_.c_str(), compliance_.c_str());
    print_description(out, "    ", "An agent that serves the table serves every point.");
    std::fprintf(out, "    MODULE\n        MANDATORY-GROUPS { %s }\n    ::= { %s 1 }\n\nEND\n",
                 group_.c_str(), compliances_.c_str());
}

// LAST-UPDATED and REVISION: the time of the table's last change, so that
// the same table gives the same module (SOURCE_DATE_EPOCH overrides it,
// as for reproducible builds); the time now for standard input.
std::string update_time(const std::string &table)
{
    // The time now also stands when the table's file cannot be examined.
    std::time_t when = std::time(nullptr);
    struct stat info;
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0')
        when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    else if (table != "-" && stat(table.c_str(), &info) == 0)
        when = info.st_mtime;
    std::tm utc{};
    // In UTC, as the Z at the end of the format says. The stamp is exact to the minute, so two
    // changes within one minute give the same one.
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%MZ", &utc);
    return text;
}

int write_mib(const mib_settings &s)
{
    // Checked before the table is read, because the constructor below already builds on the name.
    if (!valid_module_name(s.module))
        throw tool_error(exit_usage, "--module " + s.module +
                                         ": a module name is an upper-case letter, then "
                                         "letters, digits and single hyphens (UPS-POINTS-MIB)");
    const json_ptr table = load_table(s.table);
    mib_writer writer(s, snmp_served_points(table.get(), s.table));
    // All refusals of the writer's own come from here, before the first byte goes to standard
    // output; the notes on points left out go to standard error and do not mix with the module.
    writer.build();
    writer.print(stdout, update_time(s.table));
    return exit_ok;
}

} // namespace

void add_mib_command(CLI::App &app, command_table &commands, const tool_options &)
{
    // Shared because the parser fills the settings and the command runs after this function has
    // returned: the options refer to the fields, and the copy held by the lambda keeps them alive.
    auto s = std::make_shared<mib_settings>();
    CLI::App *mib = app.add_subcommand("mib", "Write an SMIv2 MIB module of an SNMP agent table");
    mib->add_option("--table", s->table, "The SNMP agent's mapping table; - reads standard input")
        ->required();
    mib->add_option("--module", s->module, "The module's name, e.g. UPS-POINTS-MIB")->required();
    mib->add_option("--enterprise", s->enterprise,
                    "The module's root: a dotted OID, or an enterprise number N for "
                    "1.3.6.1.4.1.N (default: the points' common enterprise)");
    mib->footer(
        "One OBJECT-TYPE per point the agent serves, named from the module and the point's\n"
        "ctrlName and measureName, its SYNTAX from the agent's type table, MAX-ACCESS from\n"
        "readWrite; points at T.1.c.i with nothing else below T form a table, a point at\n"
        "X.0 alone below X is the scalar X. Points the agent leaves out are left out with\n"
        "its error lines, and so are points outside the root or below another point. The\n"
        "module goes to standard output.\n\n"
        "Example:\n  north mib --table examples/snmp_agent.json --module UPS-POINTS-MIB "
        ">UPS-POINTS-MIB\n  snmpwalk -m +UPS-POINTS-MIB -M +. -v2c -c public 127.0.0.1 "
        "1.3.6.1.4.1.55555");
    commands.add(mib, [s] { return write_mib(*s); });
}

} // namespace north::tool
