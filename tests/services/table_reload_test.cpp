// The services' table reload (table_reload.h): what collect() gives for a
// load that ends, fails or is overtaken by another SIGHUP, and where a
// replaced table is freed.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>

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
