// The subagent's identifier index: parsing, OID order, the first of two
// equal identifiers, GET and GETNEXT positions, registration regions, what
// a reload registers at once and what waits; and
// the status file's link texts for an AgentX master socket and the reason
// a master cannot be reached.
#include "agentx_address.h"
#include "oid_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using snmp_agent::oid_arcs;
using snmp_agent::oid_index;
using snmp_agent::region;

namespace
{

TEST(oid_index, parses_dotted_identifiers_only)
{
    // Each row's arcs are compared only when ok is true, so the rows to be refused leave them
    // empty, and nothing is asserted about what parse_oid() leaves in its output after a refusal.
    struct {
        const char *text;
        bool ok;
        oid_arcs arcs;
    } cases[] = {
        {"1.3.6.1.4.1.55555.1.1", true, {1, 3, 6, 1, 4, 1, 55555, 1, 1}},
        {".1.3.6", true, {1, 3, 6}}, // Net-SNMP's leading dot
        {"0.0", true, {0, 0}},
        {"1.4294967295", true, {1, 4294967295u}},
        {"1.4294967296", false, {}}, // arcs are 32-bit
        {"1", false, {}},            // one arc is no identifier
        {"", false, {}},
        {".", false, {}},
        {"1..3", false, {}},
        {"1.3.", false, {}}, // index 0 for the library, no OID here
        {"1.3.6.x", false, {}},
        {"1.3.-6", false, {}},
        {" 1.3.6", false, {}},
        {"1.3.6 ", false, {}},
        {"PLC.temp", false, {}},
    };
    for (const auto &c : cases) {
        oid_arcs arcs;
        EXPECT_EQ(snmp_agent::parse_oid(c.text, arcs), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(arcs, c.arcs) << c.text;
        }
    }
    // The text starts with one arc and the loop appends max_oid_arcs - 1 more, so it has exactly
    // the maximum. One further ".1" must then be refused, which checks both sides of the limit.
    std::string longest = "1";
    for (size_t i = 1; i < snmp_agent::max_oid_arcs; ++i)
        longest += ".1";
    oid_arcs arcs;
    EXPECT_TRUE(snmp_agent::parse_oid(longest, arcs));
    EXPECT_FALSE(snmp_agent::parse_oid(longest + ".1", arcs)) << "129 arcs";
}

// One report from seal(): slot is the entry left out, first the slot of the equal identifier that
// stays in the index.
struct dropped_pair {
    size_t slot, first;
};

// The callback given to seal(). ctx comes back untyped and is cast without a check, so whoever
// passes this function must pass a vector of dropped_pair with it.
void note_drop(void *ctx, size_t slot, size_t first)
{
    static_cast<std::vector<dropped_pair> *>(ctx)->push_back({slot, first});
}

// slot k holds texts[k]
oid_index build(const std::vector<const char *> &texts, std::vector<dropped_pair> *dropped)
{
    // A text that add() cannot parse still uses up its k, so slots stay equal to positions in
    // texts whatever is refused.
    oid_index index;
    for (size_t k = 0; k < texts.size(); ++k)
        index.add(texts[k], k);
    // note_drop() dereferences its context, so a caller that passes nullptr still needs a real
    // vector behind it. This one only has to live until seal() returns.
    std::vector<dropped_pair> ignore;
    index.seal(note_drop, dropped != nullptr ? dropped : &ignore);
    return index;
}

std::vector<size_t> slots(const oid_index &index)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < index.size(); ++i)
        out.push_back(index[i].slot);
    return out;
}

TEST(oid_index, sorts_in_oid_order_and_keeps_the_first_of_equal_identifiers)
{
    std::vector<dropped_pair> dropped;
    // Slot 6, "bad", is no identifier: it must show up neither in the index nor among the dropped
    // pairs, which are for duplicates only.
    oid_index index =
        build({"1.3.10", "1.3.9", "1.3.9.1", "1.3.10", "1.2.99", "1.3.9", "bad"}, &dropped);
    // 1.2.99 < 1.3.9 < 1.3.9.1 < 1.3.10: arcs compare as numbers, a
    // prefix sorts first.
    EXPECT_EQ(slots(index), (std::vector<size_t>{4, 1, 2, 0}));
    // Drops are reported in OID order, not in slot order: the duplicate of 1.3.9 (slot 5) comes
    // before that of 1.3.10 (slot 3). The size is asserted first because the lines below index
    // into the vector.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].slot, 5u); // 1.3.9 again: slot 1 stays
    EXPECT_EQ(dropped[0].first, 1u);
    EXPECT_EQ(dropped[1].slot, 3u); // 1.3.10 again: slot 0 stays
    EXPECT_EQ(dropped[1].first, 0u);
}

TEST(oid_index, finds_exact_and_next_positions)
{
    oid_index index = build({"1.3.5", "1.3.7", "1.3.7.2", "1.4"}, nullptr);
    // Both find() and next() answer "no such position" with the size of the index, here 4, so a
    // caller must compare with it before using the result.
    const size_t end = index.size();
    struct {
        oid_arcs query;
        size_t exact, next, at_or_next;
    } cases[] = {
        {{1, 3, 5}, 0, 1, 0},      {{1, 3, 7}, 1, 2, 1},
        {{1, 3, 7, 2}, 2, 3, 2},   {{1, 3, 6}, end, 1, 1},
        {{1}, end, 0, 0}, // before everything
        {{1, 3, 7, 1}, end, 2, 2}, {{1, 3, 7, 2, 0}, end, 3, 3},
        {{1, 4}, 3, end, 3},       {{1, 4, 0}, end, end, end},
        {{2}, end, end, end},
    };
    for (const auto &c : cases) {
        std::string name = snmp_agent::oid_text(c.query.data(), c.query.size());
        EXPECT_EQ(index.find(c.query.data(), c.query.size()), c.exact) << name;
        // With false the result lies strictly after the query, with true an exact match counts
        // too. For 1.3.7, at position 1, that gives 2 and 1. For 1.3.6, which is not in the index,
        // both give 1, the position of 1.3.7.
        EXPECT_EQ(index.next(c.query.data(), c.query.size(), false), c.next) << name;
        EXPECT_EQ(index.next(c.query.data(), c.query.size(), true), c.at_or_next) << name;
    }
}

TEST(oid_index, one_region_per_prefix_spanning_its_last_arcs)
{
    // A region's prefix is an identifier without its last arc, and its range runs from the
    // smallest to the largest last arc found under that prefix. The last arcs 7, 3 and 5 under
    // 1.3.6.1.9.1 give 3 to 7, gaps at 4 and 6 included. 1.3.6.1.9.1.3.4 has a longer prefix and
    // so gets a region of its own, although it lies below 1.3.6.1.9.1.3.
    oid_index index = build(
        {"1.3.6.1.9.1.7", "1.3.6.1.9.1.3", "1.3.6.1.9.1.3.4", "1.3.6.1.9.2.0", "1.3.6.1.9.1.5"},
        nullptr);
    std::vector<region> regions = index.regions();
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].prefix, (oid_arcs{1, 3, 6, 1, 9, 1}));
    EXPECT_EQ(regions[0].first, 3u);
    EXPECT_EQ(regions[0].last, 7u);
    EXPECT_EQ(regions[1].prefix, (oid_arcs{1, 3, 6, 1, 9, 1, 3})); // nested in the first
    EXPECT_EQ(regions[1].first, 4u);
    EXPECT_EQ(regions[1].last, 4u);
    EXPECT_EQ(regions[2].prefix, (oid_arcs{1, 3, 6, 1, 9, 2}));
    EXPECT_EQ(regions[2].first, 0u);
    EXPECT_EQ(regions[2].last, 0u);

    // column only points into the strings that texts owns. The pointers are taken in a second
    // loop, once texts has stopped growing, because a reallocation could leave earlier ones
    // dangling.
    std::vector<const char *> column;
    std::vector<std::string> texts;
    // Rows go in from the highest down, so the expected range of 1 to 10000 cannot come from
    // taking the first and last rows as added.
    for (int row = 10000; row >= 1; --row)
        texts.push_back("1.3.6.1.4.1.55555.9.1." + std::to_string(row));
    for (const auto &t : texts)
        column.push_back(t.c_str());
    regions = build(column, nullptr).regions();
    ASSERT_EQ(regions.size(), 1u) << "a column of 10 000 rows";
    EXPECT_EQ(regions[0].first, 1u);
    EXPECT_EQ(regions[0].last, 10000u);
}

// Names in short form: "4" is 1.9.4, "6.1" is 1.9.6.1.
std::set<oid_arcs> names(std::initializer_list<const char *> texts)
{
    // A gtest ASSERT needs a function returning void, so a text that does not parse is reported
    // with EXPECT and the loop goes on. The set sorts the names and merges equal ones.
    std::set<oid_arcs> out;
    for (const char *t : texts) {
        oid_arcs arcs;
        EXPECT_TRUE(snmp_agent::parse_oid(std::string("1.9.") + t, arcs)) << t;
        out.insert(arcs);
    }
    return out;
}

std::vector<oid_arcs> in_order(std::initializer_list<const char *> texts)
{
    std::vector<oid_arcs> out;
    // Keeps the order as written, since the plan's lists are compared element by element. Each
    // text goes through a one-element set, and push_back copies the arcs out before that temporary
    // set is destroyed.
    for (const char *t : texts)
        out.push_back(*names({t}).begin());
    return out;
}

TEST(registration_plan, registers_at_once_only_what_splits_no_registered_name)
{
    // A wanted name waits in add_later when it lies below a name that is registered now, whether
    // that one is kept or dropped; otherwise it goes to add_now. touched holds the registered
    // names that are dropped or that enclose a waiting name: with 6 registered and 6 and 6.1.7
    // wanted, 6.1.7 waits and 6 is touched though it is not dropped.
    struct {
        const char *what;
        std::set<oid_arcs> registered, wanted;
        std::vector<oid_arcs> add_now, add_later, drop, touched;
    } cases[] = {
        {"the same names", names({"1", "5.1"}), names({"1", "5.1"}), {}, {}, {}, {}},
        {"a region for another: the new one at once, the old one when quiet",
         names({"1", "4"}),
         names({"1", "2"}),
         in_order({"2"}),
         {},
         in_order({"4"}),
         in_order({"4"})},
        {"a point alone inside a dropped subtree waits for the subtree",
         names({"6"}),
         names({"6.1"}),
         {},
         in_order({"6.1"}),
         in_order({"6"}),
         in_order({"6"})},
        {"inside a kept subtree it waits too, and the subtree is watched",
         names({"6"}),
         names({"6", "6.1.7"}),
         {},
         in_order({"6.1.7"}),
         {},
         in_order({"6"})},
        {"a subtree around a registered point splits nothing: at once",
         names({"6.1"}),
         names({"6"}),
         in_order({"6"}),
         {},
         in_order({"6.1"}),
         in_order({"6.1"})},
        {"new names nested in each other: the longest first",
         names({"1"}),
         names({"1", "3", "3.1.7", "3.1"}),
         in_order({"3.1.7", "3.1", "3"}),
         {},
         {},
         {}},
        {"nothing registered", names({}), names({"2", "1"}), in_order({"1", "2"}), {}, {}, {}},
        {"nothing wanted",
         names({"2", "1"}),
         names({}),
         {},
         {},
         in_order({"1", "2"}),
         in_order({"1", "2"})},
    };
    for (const auto &c : cases) {
        snmp_agent::registration_plan plan = snmp_agent::plan_registrations(c.registered, c.wanted);
        EXPECT_EQ(plan.add_now, c.add_now) << c.what;
        EXPECT_EQ(plan.add_later, c.add_later) << c.what;
        EXPECT_EQ(plan.drop, c.drop) << c.what;
        EXPECT_EQ(plan.touched, c.touched) << c.what;
        // Names to add at once do not unsettle a plan: going from nothing to 1 and 2 is settled,
        // while a waiting name or a drop leaves work for later.
        EXPECT_EQ(plan.settled(), c.add_later.empty() && c.drop.empty()) << c.what;
    }
}

TEST(agentx_address, link_texts_of_each_socket_form)
{
    // A path, with or without "unix:", gives port 0. For TCP forms the brackets and the scheme are
    // stripped, and 705 stands in when the port is absent or is no number.
    struct {
        const char *socket, *ip;
        int port;
    } cases[] = {
        {"/var/agentx/master", "/var/agentx/master", 0},
        {"unix:/run/agentx", "/run/agentx", 0},
        {"tcp:127.0.0.1:1705", "127.0.0.1", 1705},
        {"localhost:705", "localhost", 705},
        {"tcp:gateway", "gateway", 705},
        {"tcp6:[::1]:7050", "::1", 7050},
        {"[::1]", "::1", 705},
        {"::1", "::1", 705}, // a bare IPv6 address has no port
        {"tcp:host:notaport", "host", 705},
    };
    for (const auto &c : cases) {
        std::string ip;
        // No row expects -1, so a call that leaves port unwritten fails the comparison.
        int port = -1;
        snmp_agent::agentx_link_address(c.socket, ip, port);
        EXPECT_EQ(ip, c.ip) << c.socket;
        EXPECT_EQ(port, c.port) << c.socket;
    }
}

// A listening socket of each family: the unix one at `path`, the TCP one on
// a free loopback port; -1 when it cannot be made.
int listening_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy is unbounded, so path and its terminator must fit in sun_path; the test's 31
    // characters do.
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // A successful bind() creates the socket file at path. Closing the descriptor does not remove
    // it, so the caller has to delete it.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listening_tcp(int &port)
{
    // The port stays zero from the initialiser, which makes bind() pick a free one; getsockname()
    // then reads it back. port is written only when all three calls succeed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

TEST(agentx_address, the_reason_a_master_cannot_be_reached)
{
    // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir_template[] = "/tmp/north-agentx-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string file = dir + "/plain-file", master = dir + "/master";
    // An empty regular file: the path exists but nobody listens there, which connect() reports as
    // refused, unlike a path that does not exist.
    std::fclose(std::fopen(file.c_str(), "w"));
    // Neither master ever calls accept(). The kernel completes a connection into the listen queue,
    // which is enough for connect() to succeed.
    const int unix_master = listening_unix(master);
    int port = 0;
    const int tcp_master = listening_tcp(port);
    ASSERT_GE(unix_master, 0);
    ASSERT_GE(tcp_master, 0);
    int closed_port = 0; // a port that was free a moment ago and is closed now
    close(listening_tcp(closed_port));

    // An empty reason means the master was reached. The long path has 121 characters, over the 107
    // that fit in sun_path beside the terminator.
    struct {
        std::string socket, reason;
    } cases[] = {
        {master, ""},
        {"unix:" + master, ""},
        {"tcp:127.0.0.1:" + std::to_string(port), ""},
        {dir + "/missing", "connect: No such file or directory"},
        {file, "connect: Connection refused"},
        {"/" + std::string(120, 'x'), "socket path longer than 107 bytes"},
        {"tcp:127.0.0.1:" + std::to_string(closed_port), "connect: Connection refused"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(snmp_agent::agentx_connect_error(c.socket), c.reason) << c.socket;

    close(unix_master);
    close(tcp_master);
    // rmdir() removes only an empty directory, so the socket file and the plain file have to go
    // first.
    for (const std::string &path : {master, file})
        std::remove(path.c_str());
    rmdir(dir.c_str());
}

} // namespace
