// The services' table reload (table_reload.h): what collect() gives for a
// load that ends, fails or is overtaken by another SIGHUP, and where a
// replaced table is freed; what a reloaded table keeps of the one before
// it (carry_over()).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "json_arena.h"
#include "north_service.h"
#include "store_fixture.h"
#include "table_reload.h"

namespace ns = north::service;

namespace
{

// A table that tells which load made it and on which thread it died.
struct table {
    int load;
    std::thread::id *died_on;
    ~table()
    {
        if (died_on != nullptr)
            *died_on = std::this_thread::get_id();
    }
};

// Loads that wait at a gate until the test opens it; load N makes table N,
// or nothing when `fail`.
struct loads {
    std::mutex lock;
    std::condition_variable opened;
    int gates_open = 0;
    int started = 0;
    bool fail = false;

    std::unique_ptr<table> next()
    {
        std::unique_lock<std::mutex> held(lock);
        const int n = ++started;
        opened.wait(held, [&] { return gates_open >= n; });
        if (fail)
            return nullptr;
        return std::unique_ptr<table>(new table{n, nullptr});
    }
    void open_gate()
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            ++gates_open;
        }
        opened.notify_all();
    }
};

bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

} // namespace

TEST(table_reload, collects_each_load_once_it_has_ended)
{
    loads l;
    ns::table_reload<table> reload([&] { return l.next(); });
    ASSERT_GE(reload.fd(), 0);
    std::unique_ptr<table> got;
    EXPECT_EQ(reload.collect(got), ns::reload_result::none) << "no load yet";

    reload.request();
    EXPECT_EQ(reload.collect(got), ns::reload_result::none) << "the load has not ended";
    l.open_gate();
    ASSERT_TRUE(readable(reload.fd()));
    ASSERT_EQ(reload.collect(got), ns::reload_result::loaded);
    EXPECT_EQ(got->load, 1);
    EXPECT_EQ(reload.collect(got), ns::reload_result::none) << "collected twice";

    l.fail = true;
    reload.request();
    l.open_gate();
    ASSERT_TRUE(readable(reload.fd()));
    EXPECT_EQ(reload.collect(got), ns::reload_result::failed);
}

TEST(table_reload, a_request_during_a_load_drops_its_table_for_a_new_load)
{
    loads l;
    ns::table_reload<table> reload([&] { return l.next(); });
    reload.request();
    reload.request(); // the file may have changed after load 1 read it
    reload.request(); // ... one more load covers both
    l.open_gate();
    std::unique_ptr<table> got;
    ASSERT_TRUE(readable(reload.fd()));
    EXPECT_EQ(reload.collect(got), ns::reload_result::none) << "load 1 is dropped";
    l.open_gate();
    ASSERT_TRUE(readable(reload.fd()));
    ASSERT_EQ(reload.collect(got), ns::reload_result::loaded);
    EXPECT_EQ(got->load, 2);
    EXPECT_EQ(l.started, 2);
}

TEST(table_reload, a_retired_table_is_freed_off_the_callers_thread)
{
    std::thread::id died_on;
    {
        ns::table_reload<table> reload([] { return std::unique_ptr<table>(); });
        reload.retire(std::unique_ptr<table>(new table{0, &died_on})); // no temporary to die here
    } // the destructor waits for the retiring thread
    EXPECT_NE(died_on, std::thread::id());
    EXPECT_NE(died_on, std::this_thread::get_id());
}

namespace
{

// One point of a kind-8 table (no protocol record): `type` names both
// data types, `rule` the upload rule; `dead_zone` is read for deadZone
// points, `enable_bit` for integer types.
std::string point(const char *measure, const char *type, const char *rule,
                  const char *dead_zone = "5", int enable_bit = 0, const char *ctrl = "PLC1",
                  const char *north_type = nullptr)
{
    return std::string("{\"ctrlName\": \"") + ctrl + "\", \"measureName\": \"" + measure +
           "\", \"dataType\": \"" + type + "\", \"northDataType\": \"" +
           (north_type != nullptr ? north_type : type) + "\", \"readWrite\": \"ro\"" +
           ", \"measureUploadType\": \"" + rule +
           "\", \"enableBit\": " + std::to_string(enable_bit) + ", \"deadZonePercent\": \"" +
           dead_zone + "\"}";
}

std::unique_ptr<ns::point_table> table_of(const std::vector<std::string> &points)
{
    std::string text = "[";
    for (const std::string &p : points)
        text += (text.size() > 1 ? ", " : "") + p;
    text += "]";
    ns::json_arena arena;
    json_error_t error;
    const json_t *root = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(root, nullptr) << error.text;
    auto table = ns::parse_table(root, "test", NORTH_PROTO_NONE, 0);
    EXPECT_EQ(table->points.size(), points.size()) << text;
    return table;
}

void publish_all(const ns::point_table &t, const char *value)
{
    for (const auto &p : t.points) {
        const std::string key = std::string(p->entry.ctrlName) + "." + p->entry.measureName;
        ASSERT_EQ(north_store_put(key.c_str(), 0, 0, value, value), 0) << key;
    }
}

class carry : public store_dir
{
};

} // namespace

TEST_F(carry, a_point_that_stays_goes_on_from_the_cells_of_the_table_before)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    const std::string stay = point("p", "FLOAT", "deadZone");
    struct pair_case {
        const char *name;
        std::vector<std::string> old, fresh;
        std::vector<std::size_t> carried; // per fresh point: the old one it goes on from, or -1
        bool old_read = true;             // the old table had a value
    };
    const std::size_t none = static_cast<std::size_t>(-1);
    const pair_case cases[] = {
        {"stays", {stay}, {stay}, {0}},
        {"upload rule changed", {stay}, {point("p", "FLOAT", "onChange")}, {none}},
        {"dead zone changed", {stay}, {point("p", "FLOAT", "deadZone", "2")}, {none}},
        {"northDataType changed",
         {stay},
         {point("p", "FLOAT", "deadZone", "5", 0, "PLC1", "DOUBLE")},
         {none}},
        {"dataType changed",
         {point("w", "WORD", "deadZone")},
         {point("w", "DWORD", "deadZone", "5", 0, "PLC1", "WORD")},
         {none}},
        {"enableBit changed",
         {point("w", "WORD", "deadZone")},
         {point("w", "WORD", "deadZone", "5", 1)},
         {none}},
        {"integer stays", {point("w", "WORD", "deadZone")}, {point("w", "WORD", "deadZone")}, {0}},
        {"new point", {point("q", "FLOAT", "deadZone")}, {stay}, {none}},
        {"other ctrlName", {stay}, {point("p", "FLOAT", "deadZone", "5", 0, "PLC2")}, {none}},
        {"dropped point", {point("q", "FLOAT", "deadZone"), stay}, {stay}, {1}},
        {"moved in the table",
         {stay, point("w", "WORD", "deadZone")},
         {point("w", "WORD", "deadZone"), stay},
         {1, 0}},
        // The n-th of a repeated key goes on from the n-th, whether or not it stays.
        {"repeated key",
         {stay, point("p", "WORD", "deadZone")},
         {stay, point("p", "WORD", "deadZone")},
         {0, 1}},
        {"repeated key, the first dropped",
         {stay, point("p", "WORD", "deadZone")},
         {point("p", "WORD", "deadZone")},
         {none}},
        {"never read by the old table", {stay}, {stay}, {none}, false},
    };
    for (const auto &c : cases) {
        auto old = table_of(c.old);
        auto fresh = table_of(c.fresh);
        // The old table saw 100, then 104 inside the 5 % band: it serves 100.
        if (c.old_read) {
            publish_all(*old, "100");
            ns::refresh_all(*old);
            publish_all(*old, "104");
            ns::refresh_all(*old);
        }
        // A reloaded table is refreshed before the swap (from zero: 104).
        publish_all(*fresh, "104");
        ns::refresh_all(*fresh);

        const std::vector<ns::carried_point> pairs = ns::carry_over(*fresh, *old);
        std::vector<std::size_t> got(fresh->points.size(), none);
        for (const auto &pair : pairs)
            got[pair.fresh] = pair.old;
        EXPECT_EQ(got, c.carried) << c.name;

        ns::refresh_all(*fresh);
        for (std::size_t k = 0; k < fresh->points.size(); ++k) {
            const ns::table_point &p = *fresh->points[k];
            const ns::point_value served = ns::read_point(p.entry, 1);
            const double number = served.form == ns::point_value::shape::real
                                      ? served.real
                                      : static_cast<double>(served.integer);
            const bool filtered =
                p.entry.measureUploadType == NORTH_UPLOAD_DEAD_ZONE && p.entry.enableBit == 0;
            // Carried, the dead zone holds 100; afresh it let 104 in.
            EXPECT_EQ(number, c.carried[k] != none && filtered ? 100.0 : 104.0)
                << c.name << ", point " << k;
            EXPECT_EQ(ns::read_point(p.entry, 0).form, served.form) << c.name;
        }
    }
}

TEST_F(carry, a_text_point_takes_the_buffers_and_gives_its_own_to_the_old_table)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    const std::string text = point("s", "STRING", "onChange");
    ASSERT_EQ(north_store_put("PLC1.s", 0, 0, "0123456789", "0123456789"), 0);
    struct text_case {
        const char *name;
        std::uint32_t old_capacity, fresh_capacity;
        bool carried;
    };
    const text_case cases[] = {
        {"same capacity", 10, 10, true},
        {"capacity changed", 10, 4, false}, // its registers were cut: the text is another
    };
    for (const auto &c : cases) {
        auto old = table_of({text});
        auto fresh = table_of({text});
        old->points[0]->text.capacity = c.old_capacity;
        fresh->points[0]->text.capacity = c.fresh_capacity;
        ns::refresh_all(*old);
        ns::refresh_all(*fresh);
        char *const old_cells[2] = {old->points[0]->entry.value[0].text,
                                    old->points[0]->entry.value[1].text};
        char *const fresh_cells[2] = {fresh->points[0]->entry.value[0].text,
                                      fresh->points[0]->entry.value[1].text};
        EXPECT_EQ(ns::carry_over(*fresh, *old).size(), c.carried ? 1u : 0u) << c.name;
        for (int k = 0; k < 2; ++k) {
            // Exchanged, not copied: each buffer has one owner, freed once with it.
            EXPECT_EQ(fresh->points[0]->entry.value[k].text,
                      c.carried ? old_cells[k] : fresh_cells[k])
                << c.name;
            EXPECT_EQ(old->points[0]->entry.value[k].text,
                      c.carried ? fresh_cells[k] : old_cells[k])
                << c.name;
        }
        EXPECT_EQ(fresh->points[0]->entry.valueLen, c.fresh_capacity) << c.name;
        EXPECT_EQ(ns::read_point(fresh->points[0]->entry, 1).text,
                  std::string("0123456789").substr(0, c.fresh_capacity))
            << c.name;
    }
}
