// The services' shared code: the data-type table, the text of written
// values, the read-out, text cells, the refresh and its upload rule, the
// write hook and the mapping-table loader.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include "json_arena.h"
#include "log_capture.h"
#include "north_service.h"
#include "store_fixture.h"
#include "point_values.h"

namespace ns = north::service;

namespace
{

using north::service::testing::integer;
using north::service::testing::real;
using north::service::testing::text;

} // namespace

TEST(data_type_table, one_row_per_code_with_its_own_code)
{
    for (std::int32_t code = 1; code <= NORTH_DATA_TYPE_COUNT; ++code) {
        const ns::data_type *type = ns::data_type_of(code);
        ASSERT_NE(type, nullptr) << code;
        EXPECT_EQ(type->code, code);
    }
    for (std::int32_t code : {0, NORTH_DATA_TYPE_COUNT + 1, -1})
        EXPECT_EQ(ns::data_type_of(code), nullptr) << code;
}

struct text_case {
    std::int32_t code;
    ns::point_value value;
    const char *text; // nullptr: refused
};

TEST(value_text, range_of_each_type_and_texts_that_read_back_exactly)
{
    const text_case cases[] = {
        {NORTH_TYPE_BIT, integer(1), "1"},
        {NORTH_TYPE_BIT, integer(2), nullptr},
        {NORTH_TYPE_BYTE, integer(255), "255"},
        {NORTH_TYPE_BYTE, integer(256), nullptr},
        {NORTH_TYPE_BYTE, integer(-1), nullptr},
        {NORTH_TYPE_SINT, integer(-128), "-128"},
        {NORTH_TYPE_SINT, integer(200), nullptr}, // a register 0x00c8 is no SINT
        {NORTH_TYPE_WORD, integer(65536), nullptr},
        {NORTH_TYPE_INT, integer(-32769), nullptr},
        {NORTH_TYPE_DWORD, integer(4294967295LL), "4294967295"},
        {NORTH_TYPE_DWORD, integer(-1), nullptr},
        {NORTH_TYPE_DINT, integer(-2147483648LL), "-2147483648"},
        {NORTH_TYPE_BCD, integer(9999), "9999"},
        {NORTH_TYPE_BCD, integer(10000), nullptr},
        {NORTH_TYPE_BCD32, integer(99999999), "99999999"},
        {NORTH_TYPE_ULONG, integer(-1), "-1"}, // all 64 bits, as atoll reads them back
        {NORTH_TYPE_LONG, integer(-9), "-9"},
        {NORTH_TYPE_FLOAT, real(0.1), "0.100000001"},
        {NORTH_TYPE_DOUBLE, real(0.1), "0.10000000000000001"},
        // NaN in every shape; the infinities read back as themselves (below).
        {NORTH_TYPE_FLOAT, real(std::nan("")), nullptr},
        {NORTH_TYPE_FLOAT, real(-std::nan("")), nullptr},
        {NORTH_TYPE_DOUBLE, real(std::nan("1")), nullptr},
        {NORTH_TYPE_FLOAT, real(-HUGE_VAL), "-inf"},
        {NORTH_TYPE_DOUBLE, real(HUGE_VAL), "inf"},
        {NORTH_TYPE_FLOAT, real(1e39), nullptr}, // would arrive as an infinity
        {NORTH_TYPE_FLOAT, real(-3.4028234663852886e38), "-3.40282347e+38"},
        {NORTH_TYPE_DOUBLE, real(1e300), "1.0000000000000001e+300"},
        {NORTH_TYPE_STRING, text("on"), "on"},
        {NORTH_TYPE_WORD, real(1.0), nullptr}, // wrong form
        {NORTH_TYPE_STRING, integer(1), nullptr},
    };
    for (const auto &c : cases) {
        const ns::data_type &type = *ns::data_type_of(c.code);
        std::string out = "untouched";
        const int rc = ns::value_text(type, c.value, out);
        const std::string name = std::string(type.name) + " " + std::to_string(c.value.integer) +
                                 " " + std::to_string(c.value.real);
        if (c.text == nullptr) {
            EXPECT_EQ(rc, -1) << name;
        } else {
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(out, c.text) << name;
        }
    }
}

// Tests that need records open the store themselves and build their entries by hand, without a
// mapping table. The status writer tests use the fixture just for root().
class service_point : public store_dir
{
  protected:
    // Everything not set here is zero, which is the state of a point before its first refresh. The
    // two names make the record key, so entry("w", ...) belongs to the record PLC1.w.
    mapping_table_entry entry(const char *measure, std::int32_t code)
    {
        mapping_table_entry e{};
        std::snprintf(e.ctrlName, sizeof e.ctrlName, "PLC1");
        std::snprintf(e.measureName, sizeof e.measureName, "%s", measure);
        e.northDataType = code;
        return e;
    }
    // The type decides whether the cells hold allocated text, so entries of other types are left
    // alone. Cells that were never filled are null, which free accepts. The pointers are not
    // cleared, so the entry must not be read or refreshed afterwards.
    void free_text(mapping_table_entry &e)
    {
        if (e.northDataType == NORTH_TYPE_STRING)
            for (auto &cell : e.value)
                std::free(cell.text);
    }
};

TEST_F(service_point, never_refreshed_reads_zero_then_each_cell_its_value)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    auto word = entry("w", NORTH_TYPE_WORD);
    auto dbl = entry("d", NORTH_TYPE_DOUBLE);
    auto str = entry("s", NORTH_TYPE_STRING);
    // The cells are still zero from entry(), so a STRING cell has no text yet and read_point has
    // to turn that into an empty string.
    for (int cell : {0, 1}) {
        EXPECT_EQ(ns::read_point(word, cell).integer, 0);
        EXPECT_EQ(ns::read_point(dbl, cell).real, 0.0);
        EXPECT_EQ(ns::read_point(str, cell).text, "");
    }
    // A missing record is a failed refresh: still 0.
    EXPECT_EQ(update_mapping_table_value(&word), -1);
    EXPECT_EQ(ns::read_point(word, 1).integer, 0);

    // The first text of a record is read back from cell 0 and the second from cell 1. They differ
    // in every record, so swapped cells would be noticed.
    ASSERT_EQ(north_store_put("PLC1.w", 0, 0, "42", "43"), 0);
    ASSERT_EQ(north_store_put("PLC1.d", 0, 0, "-0.5", "2.25"), 0);
    ASSERT_EQ(north_store_put("PLC1.s", 0, 0, "latest", "upload"), 0);
    for (auto *e : {&word, &dbl, &str})
        ASSERT_EQ(update_mapping_table_value(e), 0);
    EXPECT_EQ(ns::read_point(word, 0).integer, 42);
    EXPECT_EQ(ns::read_point(word, 1).integer, 43);
    EXPECT_EQ(ns::read_point(dbl, 0).real, -0.5);
    EXPECT_EQ(ns::read_point(dbl, 1).form, ns::point_value::shape::real);
    EXPECT_EQ(ns::read_point(dbl, 1).real, 2.25);
    EXPECT_EQ(ns::read_point(str, 0).text, "latest");
    EXPECT_EQ(ns::read_point(str, 1).text, "upload");
    // Has to follow the last read_point on str, which reads the text freed here.
    free_text(str);
}

TEST_F(service_point, text_cells_grow_to_the_capacity_and_keep_the_change_check)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    // Texts published in turn, and what each cell serves after the refresh
    // with a capacity of 10 bytes (a STRING of five registers).
    struct {
        const char *text0, *text1;
        const char *served0, *served1;
        bool sized_again; // the refresh may give the cells new buffers
    } const steps[] = {
        {"hello", "hello", "hello", "hello", true}, // the first refresh sizes them
        {"hello", "hello", "hello", "hello", false},
        {"0123456789", "0123456789", "0123456789", "0123456789", true},
        {"0123456789", "0123456789", "0123456789", "0123456789", false},
        {"hi", "ABCDEFGHIJKLMNOP", "hi", "ABCDEFGHIJ", false}, // beyond the capacity: cut to it
        {"hi", "ABCDEFGHIJKLMNOP", "hi", "ABCDEFGHIJ", false},
        {"", "", "", "", false},
        {"ABCDEFGHIJKL", "x", "ABCDEFGHIJ", "x", false}, // room for the capacity already
    };
    auto e = entry("s", NORTH_TYPE_STRING);
    ns::text_cells cells;
    cells.capacity = 10;
    const char *before[2] = {nullptr, nullptr};
    for (const auto &step : steps) {
        const std::string name = std::string(step.text0) + "|" + step.text1;
        ASSERT_EQ(north_store_put("PLC1.s", 0, 0, step.text0, step.text1), 0);
        ASSERT_EQ(ns::refresh_text_point(e, cells), 0) << name;
        EXPECT_EQ(ns::read_point(e, 0).text, step.served0) << name;
        EXPECT_EQ(ns::read_point(e, 1).text, step.served1) << name;
        if (!step.sized_again) { // a steady text keeps its buffers
            EXPECT_TRUE(e.value[0].text == before[0] && e.value[1].text == before[1]) << name;
        }
        before[0] = e.value[0].text;
        before[1] = e.value[1].text;
        // The change check sees the whole served text, not a first length.
        EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, nullptr, step.served1), 0)
            << name;
        const std::string other = std::string(step.served1) + "?";
        EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, nullptr, other.c_str()),
                  other.size() <= cells.capacity ? 1 : 0)
            << name;
    }
    free_text(e);

    // Without a capacity the library's rule stands: cut to the first length.
    auto plain = entry("p", NORTH_TYPE_STRING);
    ns::text_cells none;
    ASSERT_EQ(north_store_put("PLC1.p", 0, 0, "hello", "hello"), 0);
    ASSERT_EQ(ns::refresh_text_point(plain, none), 0);
    ASSERT_EQ(north_store_put("PLC1.p", 0, 0, "0123456789", "0123456789"), 0);
    ASSERT_EQ(ns::refresh_text_point(plain, none), 0);
    EXPECT_EQ(ns::read_point(plain, 1).text, "012345");
    free_text(plain);
}

TEST_F(service_point, a_point_the_store_cannot_give_backs_off_doubling_up_to_a_minute)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    ns::table_point point;
    point.entry = entry("late", NORTH_TYPE_WORD);
    // (time in ms, published before it, force, result): -1 read and failed,
    // 1 not read (backing off), 0 read.
    struct {
        std::int64_t now;
        bool publish, force;
        int result;
    } const steps[] = {
        {0, false, false, -1},      {999, false, false, 1},     {1000, false, false, -1},
        {2999, false, false, 1},    {3000, false, false, -1},   {7000, false, false, -1},
        {15000, false, false, -1},  {31000, false, false, -1},  {63000, false, false, -1},
        {122999, false, false, 1},  {123000, false, false, -1}, // 60 s at most
        {123001, false, true, -1},                              // forced: read at once
        {183000, true, false, 1},                               // still waiting its turn
        {183001, true, false, 0},   {183002, true, false, 0},   // back at once
    };
    for (const auto &step : steps) {
        if (step.publish) {
            ASSERT_EQ(north_store_put("PLC1.late", 0, 0, "5", "5"), 0);
        }
        EXPECT_EQ(ns::refresh_point(point, step.now, step.force), step.result) << step.now;
    }
    EXPECT_TRUE(point.state.published);
    EXPECT_EQ(ns::read_point(point.entry, 1).integer, 5);
}

// Each case is one point refreshed in turn: what the store holds before
// each refresh (no record: nullptr), and what the refresh returns and
// whether it reports. Steps lie 100 s apart, past any backoff, unless a
// step says otherwise.
TEST_F(service_point, refresh_and_report_reports_by_the_upload_rule)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    struct step {
        const char *text0, *text1; // nullptr: no record
        int result;
        bool report;
        std::int64_t later_ms = 100000;
    };
    struct {
        const char *name;
        std::int32_t code;
        int upload;
        std::vector<step> steps;
    } const cases[] = {
        {"periodic: every successful refresh",
         NORTH_TYPE_WORD,
         NORTH_UPLOAD_PERIODIC,
         {{"1", "1", 0, true}, {"1", "1", 0, true}, {"2", "1", 0, true}}},
        {"deadZone: cell 1 only",
         NORTH_TYPE_WORD,
         NORTH_UPLOAD_DEAD_ZONE,
         {{"1", "1", 0, true}, // the first refresh reports whatever it holds
          {"1", "1", 0, false},
          {"5", "1", 0, false}, // cell 0 moved within the dead zone
          {"5", "6", 0, true},
          {"5", "6", 0, false}}},
        {"onChange: cell 0 only",
         NORTH_TYPE_WORD,
         NORTH_UPLOAD_ON_CHANGE,
         {{"1", "1", 0, true}, {"1", "1", 0, false}, {"1", "9", 0, false}, {"2", "9", 0, true}}},
        {"onChange of a real",
         NORTH_TYPE_DOUBLE,
         NORTH_UPLOAD_ON_CHANGE,
         {{"0.5", "0.5", 0, true}, {"0.5", "0.5", 0, false}, {"0.25", "0.5", 0, true}}},
        {"onChange of a text",
         NORTH_TYPE_STRING,
         NORTH_UPLOAD_ON_CHANGE,
         {{"abc", "abc", 0, true},
          {"abc", "abc", 0, false},
          {"abd", "abc", 0, true},
          {"abd", "xyz", 0, false}}}, // cell 1 moved alone
        {"deadZone of a text",
         NORTH_TYPE_STRING,
         NORTH_UPLOAD_DEAD_ZONE,
         {{"abc", "abc", 0, true}, {"xyz", "abc", 0, false}, {"xyz", "xyz", 0, true}}},
        {"failed refreshes report nothing and do not count as the first",
         NORTH_TYPE_WORD,
         NORTH_UPLOAD_ON_CHANGE,
         {{nullptr, nullptr, -1, false},
          {nullptr, nullptr, 1, false, 10}, // backing off: not read
          {"3", "3", 0, true},              // the first success reports
          {nullptr, nullptr, -1, false},
          {"3", "3", 0, false}, // back as it was: no change to report
          {"4", "4", 0, true}}},
    };
    for (const auto &c : cases) {
        ns::table_point point;
        point.entry = entry("p", c.code);
        point.entry.measureUploadType = c.upload;
        bool refreshed = false;
        std::int64_t now = 0;
        std::size_t n = 0;
        north_store_delete("PLC1.p"); // each case begins without a record
        for (const step &s : c.steps) {
            const std::string name = std::string(c.name) + ", step " + std::to_string(n++);
            now += s.later_ms;
            if (s.text0 != nullptr) {
                ASSERT_EQ(north_store_put("PLC1.p", 0, 0, s.text0, s.text1), 0) << name;
            } else {
                north_store_delete("PLC1.p");
            }
            bool report = !s.report; // set either way by the call
            EXPECT_EQ(ns::refresh_and_report(point, refreshed, report, now), s.result) << name;
            EXPECT_EQ(report, s.report) << name;
            EXPECT_EQ(refreshed, point.state.published) << name;
        }
    }
}

// Takes each value the whole way round: value_text makes the text, the hook puts it into the
// store, the refresh parses it into the entry and read_point returns it. The hook gets one text,
// yet both cells must show it.
TEST_F(service_point, write_hook_publishes_both_texts_that_the_refresh_reads_back)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    struct {
        std::int32_t code;
        ns::point_value value;
    } const cases[] = {
        {NORTH_TYPE_ULONG, integer(-1)},  {NORTH_TYPE_LONG, integer(INT64_MIN)},
        {NORTH_TYPE_FLOAT, real(0.1)},    {NORTH_TYPE_DOUBLE, real(-1e-300)},
        {NORTH_TYPE_SINT, integer(-128)}, {NORTH_TYPE_STRING, text("written")},
    };
    for (const auto &c : cases) {
        const ns::data_type &type = *ns::data_type_of(c.code);
        // The type name serves as the measure name, so each case has a record of its own and
        // cannot pass on what an earlier case stored.
        auto e = entry(type.name, c.code);
        std::string published;
        ASSERT_EQ(ns::value_text(type, c.value, published), 0) << type.name;
        ASSERT_EQ(ns::service_write_point(&e, published.c_str()), 0) << type.name;
        ASSERT_EQ(update_mapping_table_value(&e), 0) << type.name;
        for (int cell : {0, 1}) {
            const ns::point_value back = ns::read_point(e, cell);
            EXPECT_EQ(back.integer, c.value.integer) << type.name << " cell " << cell;
            EXPECT_EQ(back.text, c.value.text) << type.name << " cell " << cell;
            // The FLOAT text "0.100000001" parsed as a double is not the double 0.1, but both
            // round to the same float, and that is all a FLOAT point promises.
            if (c.code == NORTH_TYPE_FLOAT)
                EXPECT_EQ(static_cast<float>(back.real), static_cast<float>(c.value.real));
            else
                EXPECT_EQ(back.real, c.value.real) << type.name << " cell " << cell;
        }
        free_text(e);
    }
}

// Why value_text() refuses NaN and keeps the infinities: what the store's
// texts of each give back through the refresh and the change check, after
// a finite value, with and without the dead zone.
TEST_F(service_point, an_infinity_reads_back_as_itself_and_nan_as_never_the_same)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    struct {
        const char *text;
        bool same; // both cells hold it, and the change check calls it unchanged
    } const cases[] = {{"inf", true}, {"-inf", true}, {"nan", false}, {"-nan", false}};
    for (std::int32_t code : {NORTH_TYPE_FLOAT, NORTH_TYPE_DOUBLE})
        for (int upload_type : {0, 2})
            for (const auto &c : cases) {
                const std::string name = std::string(c.text) + " code " + std::to_string(code) +
                                         " upload " + std::to_string(upload_type);
                auto e = entry("x", code);
                e.measureUploadType = upload_type;
                e.deadZonePercent = 1.0;
                ASSERT_EQ(ns::service_write_point(&e, "1.5"), 0);
                ASSERT_EQ(update_mapping_table_value(&e), 0);
                ASSERT_EQ(ns::service_write_point(&e, c.text), 0);
                const double written = std::strtod(c.text, nullptr);
                for (int refresh = 0; refresh < 2; ++refresh) {
                    ASSERT_EQ(update_mapping_table_value(&e), 0) << name;
                    for (int cell : {0, 1}) {
                        const double back = ns::read_point(e, cell).real;
                        const int changed =
                            check_mapping_table_value_update(&e, cell, nullptr, &back, nullptr);
                        if (c.same) {
                            EXPECT_EQ(back, written) << name << " cell " << cell;
                            EXPECT_EQ(changed, 0) << name << " cell " << cell;
                        } else {
                            EXPECT_TRUE(std::isnan(back)) << name << " cell " << cell;
                            EXPECT_EQ(changed, 1) << name << " cell " << cell;
                        }
                    }
                }
            }
}

// A store the service cannot read, made so that it cannot be read by root
// too (the tests run as root, where a mode of 000 keeps nobody out): a
// file where the directory should be, a data file that is no LMDB file.
class store_check : public service_point
{
  protected:
    void SetUp() override
    {
#ifndef NORTH_PLATFORM_HOST
        GTEST_SKIP() << "the gateway's store gives no reason to tell a failing store";
#endif
        service_point::SetUp();
    }
    void make_file(const std::string &path, const char *text)
    {
        std::ofstream(path) << text;
    }
    void make_garbage_store()
    {
        north_store_close();
        std::filesystem::remove_all(dir());
        std::filesystem::create_directory(dir());
        make_file(dir() + "/data.mdb", std::string(8192, 'x').c_str());
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        // The look is the process's: leave it readable for the next test.
        std::filesystem::remove_all(dir());
        ASSERT_EQ(north_store_open(nullptr), 0);
        ns::look_at_store(nullptr);
        service_point::TearDown();
    }
};

TEST_F(store_check, at_start_a_store_that_cannot_be_read_stops_the_service_with_its_reason)
{
    using state = ns::store_look::state;
    struct {
        const char *name;
        std::function<void()> make;
        state found;
        const char *reason; // nullptr: none
    } const cases[] = {
        {"no directory", [] {}, state::absent, "no store at this location"},
        {"an empty directory", [&] { std::filesystem::create_directory(dir()); }, state::absent,
         "no store at this location"},
        {"a store", [&] { ASSERT_EQ(north_store_open(nullptr), 0); }, state::readable, nullptr},
        {"a file in its place", [&] { make_file(dir(), "x"); }, state::failing, "Not a directory"},
        {"no LMDB data file", [&] { make_garbage_store(); }, state::failing,
         "File is not an LMDB file"},
    };
    for (const auto &c : cases) {
        north_store_close();
        std::filesystem::remove_all(dir());
        c.make();
        north_store_close();
        log_capture log(ZLOG_LEVEL_NOTICE);
        const ns::store_look look = ns::look_at_store(nullptr);
        EXPECT_EQ(look.found, c.found) << c.name;
        EXPECT_EQ(look.where, dir()) << c.name;
        if (c.reason != nullptr) {
            EXPECT_NE(look.reason.find(c.reason), std::string::npos)
                << c.name << ": " << look.reason;
        }
        EXPECT_TRUE(log.lines().empty()) << c.name; // the look logs nothing

        const int rc = ns::check_store(dir().c_str());
        EXPECT_EQ(rc, c.found == state::failing ? -1 : 0) << c.name;
        const std::vector<std::string> errors = log.errors();
        if (c.found == state::failing) {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0], "cannot read the store at " + dir() + ": " + look.reason)
                << c.name;
        } else {
            EXPECT_TRUE(errors.empty()) << c.name;
            EXPECT_EQ(log.messages(ZLOG_LEVEL_WARN).size(), c.found == state::absent ? 1u : 0u)
                << c.name;
        }
    }
}

TEST_F(store_check, a_store_that_fails_while_serving_is_told_once_and_again_when_it_answers)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    ASSERT_EQ(ns::look_at_store(nullptr).found, ns::store_look::state::readable);
    std::vector<std::unique_ptr<ns::table_point>> points;
    for (const char *measure : {"a", "b", "c"}) {
        points.push_back(std::make_unique<ns::table_point>());
        points.back()->entry = entry(measure, NORTH_TYPE_WORD);
        ASSERT_EQ(north_store_put((std::string("PLC1.") + measure).c_str(), 0, 0, "7", "7"), 0);
    }
    // A point without a record is the point's matter, not the store's.
    auto unpublished = std::make_unique<ns::table_point>();
    unpublished->entry = entry("none", NORTH_TYPE_WORD);
    log_capture log(ZLOG_LEVEL_NOTICE);
    EXPECT_EQ(ns::refresh_point(*unpublished, 0), -1);
    EXPECT_FALSE(ns::store_failing());
    for (auto &p : points)
        ASSERT_EQ(ns::refresh_point(*p, 0), 0);
    log.clear();

    make_garbage_store();
    // (time in ms, what each refresh gives, error lines and notices by then)
    struct {
        std::int64_t now;
        int result;
        std::size_t errors, notices;
    } const steps[] = {
        {10000, -1, 2, 0}, // the library's line for the first point, then the store's
        {10500, -1, 2, 0}, // nothing more while it fails
        {11000, -1, 2, 0}, // read again once a second: still failing, still quiet
        {11999, -1, 2, 0}, // repaired meanwhile, not yet read again
        {12000, 0, 2, 1},  // read at the next second: told once
        {12001, 0, 2, 1},
    };
    for (const auto &step : steps) {
        if (step.now == 11999) {
            std::filesystem::remove_all(dir());
            ASSERT_EQ(north_store_open(nullptr), 0);
            for (const char *key : {"PLC1.a", "PLC1.b", "PLC1.c"})
                ASSERT_EQ(north_store_put(key, 0, 0, "9", "9"), 0);
        }
        for (auto &p : points) {
            // The first point backs off after its failure: only the others count here.
            const int rc = ns::refresh_point(*p, step.now);
            if (rc != 1) {
                EXPECT_EQ(rc, step.result) << step.now << " " << p->entry.measureName;
            }
            EXPECT_EQ(ns::read_point(p->entry, 1).integer, step.result == 0 && rc == 0 ? 9 : 7)
                << step.now << " " << p->entry.measureName;
        }
        EXPECT_EQ(log.errors().size(), step.errors) << step.now;
        EXPECT_EQ(log.messages(ZLOG_LEVEL_NOTICE).size(), step.notices) << step.now;
        EXPECT_EQ(ns::store_failing(), step.result != 0) << step.now;
    }
    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "shf_get_key_value(PLC1.a) failed");
    EXPECT_EQ(errors[1].rfind("cannot read the store at " + dir() + ": MDB_INVALID", 0), 0u)
        << errors[1];
    EXPECT_EQ(log.messages(ZLOG_LEVEL_NOTICE),
              std::vector<std::string>{"the store at " + dir() + " can be read again"});
}

TEST_F(service_point, table_loader_leaves_out_objects_that_do_not_parse)
{
    const std::string path = root() + "/table.json";
    std::ofstream(path) << R"([
      {"ctrlName": "PLC1", "measureName": "a", "dataType": "WORD", "measureUploadType": "periodic",
       "enableBit": 0, "northDataType": "WORD", "readWrite": "rw",
       "startMapAddr": "400001", "endMapAddr": "400001"},
      {"ctrlName": "PLC1", "measureName": "broken"},
      {"ctrlName": "PLC1", "measureName": "b", "dataType": "BIT", "measureUploadType": "periodic",
       "northDataType": "BIT", "readWrite": "ro", "startMapAddr": "000003", "endMapAddr": "000003"}
    ])";
    auto table = ns::load_table(path.c_str(), NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->points.size(), 2u);
    EXPECT_EQ(table->points[1]->object, 2u);
    EXPECT_EQ(table->points[1]->describe(), "PLC1.b (object 2)");
    const auto *args = static_cast<const modbus_slave_args *>(table->points[1]->entry.args);
    EXPECT_EQ(args->function, 1);
    EXPECT_EQ(args->startMapAddr, 2);
    EXPECT_EQ(find_mapping_table_by_name(&table->head, "PLC1", "b"), &table->points[1]->entry);
    // Once the service has placed the points, the records go; the entries stay.
    table->drop_records();
    EXPECT_EQ(table->points[0]->entry.args, nullptr);
    EXPECT_EQ(table->points[1]->entry.args, nullptr);
    EXPECT_EQ(find_mapping_table_by_name(&table->head, "PLC1", "b"), &table->points[1]->entry);

    // A syntax error after some values were made: jansson frees them in the
    // loader's arena.
    std::ofstream(path) << R"([{"ctrlName": "PLC1", "measureName": "a", "x": [1, 2, "three"]}, {)";
    EXPECT_EQ(ns::load_table(path.c_str(), NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args)),
              nullptr);
    std::ofstream(path) << R"({"not": "an array"})";
    EXPECT_EQ(ns::load_table(path.c_str(), NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args)),
              nullptr);
    EXPECT_EQ(ns::load_table((root() + "/missing.json").c_str(), NORTH_PROTO_MODBUS_SLAVE,
                             sizeof(modbus_slave_args)),
              nullptr);
}

TEST(json_arena, only_this_threads_values_while_it_lives_are_its_own)
{
    json_t *before = json_pack("{s:s}", "made", "before");
    json_t *other = nullptr;
    {
        ns::json_arena arena;
        json_t *inside = json_loads(R"({"a": [1, 2.5, "three"], "b": {"c": null}})", 0, nullptr);
        ASSERT_NE(inside, nullptr);
        EXPECT_TRUE(arena.owns(inside));
        EXPECT_STREQ(json_string_value(json_array_get(json_object_get(inside, "a"), 2)), "three");
        // Another thread meanwhile allocates as before, and its value outlives the arena.
        std::thread([&] { other = json_pack("[s, i]", "other", 7); }).join();
        EXPECT_FALSE(arena.owns(other));
        EXPECT_FALSE(arena.owns(before));
        json_decref(before); // made before the arena: freed at once
        json_decref(inside); // the arena's: freed with it
    }
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(json_integer_value(json_array_get(other, 1)), 7);
    json_decref(other);
}

TEST(access, each_access_code_reads_and_writes_as_named)
{
    struct {
        const char *name;
        bool readable, writable;
    } const cases[] = {{"ro", true, false}, {"wo", false, true}, {"rw", true, true}};
    for (const auto &c : cases) {
        json_t *array =
            json_pack("[{s:s, s:s, s:s, s:s, s:i, s:s, s:s, s:s, s:s}]", "ctrlName", "PLC1",
                      "measureName", "a", "dataType", "WORD", "measureUploadType", "periodic",
                      "enableBit", 0, "northDataType", "WORD", "startMapAddr", "400001",
                      "endMapAddr", "400001", "readWrite", c.name);
        auto table =
            ns::parse_table(array, "test", NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args));
        // Released before the table is read, so the table must not depend on the JSON it was
        // parsed from.
        json_decref(array);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->points.size(), 1u) << c.name;
        const mapping_table_entry &entry = table->points[0]->entry;
        EXPECT_EQ(ns::point_readable(entry), c.readable) << c.name;
        EXPECT_EQ(ns::point_writable(entry), c.writable) << c.name;
    }
    mapping_table_entry unknown{};
    unknown.readWrite = 7; // a code no name gives: read-only
    EXPECT_TRUE(ns::point_readable(unknown));
    EXPECT_FALSE(ns::point_writable(unknown));
}

// A command line through the common rows and one required row of a
// service's own: what it stores, what it refuses and how it says so.
TEST(common_options, one_table_parses_stores_and_refuses_with_the_range)
{
    struct parsed {
        ns::common_options common;
        std::string table;
        int rc = 0;
        std::string error;
    };
    auto parse = [](std::vector<std::string> args) {
        parsed out;
        ns::option_table rows = {ns::text_option("table", "FILE", "the table", out.table, true)};
        for (auto &row : ns::common_option_rows(out.common, "modbus_slave"))
            rows.push_back(std::move(row));
        args.insert(args.begin(), "prog");
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        out.rc = ns::parse_options(rows, static_cast<int>(args.size()), argv.data(), "prog");
        out.error = ::testing::internal::GetCapturedStderr();
        return out;
    };
    const struct {
        std::vector<std::string> args;
        int rc;
        const char *error; // a part of the message on standard error
    } cases[] = {
        {{"--table", "t.json", "--interval", "10"}, 0, ""},
        {{"--table", "t.json", "--interval", "9"},
         2,
         "prog: --interval: bad value '9' (10 to 3600000)\nTry 'prog --help'.\n"},
        {{"--table", "t.json", "--interval", "1s"}, 2, "--interval: bad value '1s'"},
        {{"--table", "t.json", "--cell", "0"}, 0, ""},
        {{"--table", "t.json", "--cell", "2"}, 2, "--cell: bad value '2' (0 or 1)"},
        {{"--table", "t.json", "--log-level", "debug"}, 0, ""},
        {{"--table", "t.json", "--log-level", "loud"},
         2,
         "(debug, info, notice, warn, error or fatal)"},
        {{"--table", "t.json", "--status", "/tmp/x.json"}, 0, ""},
        {{"--table", "t.json", "--bogus"}, 2, "Try 'prog --help'."},
        {{"--table", "t.json", "--interval"}, 2, "Try 'prog --help'."},
        {{"--table", "t.json", "extra"}, 2, "prog: unexpected argument 'extra'"},
        {{"--interval", "100"}, 2, "prog: --table FILE is required"},
        {{"--help"}, 0, ""}, // help asks for nothing else
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &arg : c.args)
            name += arg + " ";
        const parsed got = parse(c.args);
        EXPECT_EQ(got.rc, c.rc) << name;
        EXPECT_NE(got.error.find(c.error), std::string::npos) << name << ": " << got.error;
        if (c.rc == 0 && *c.error == '\0') {
            EXPECT_EQ(got.error, "") << name;
        }
    }
    const parsed all =
        parse({"--table", "t.json", "--interval", "250", "--cell", "0", "--log-level", "warn",
               "--status", "/tmp/x.json", "--store", "/tmp/store"});
    ASSERT_EQ(all.rc, 0);
    EXPECT_EQ(all.table, "t.json");
    EXPECT_EQ(all.common.interval_ms, 250);
    EXPECT_EQ(all.common.cell, 0);
    EXPECT_EQ(all.common.log_level, ZLOG_LEVEL_WARN);
    EXPECT_EQ(all.common.status_path, "/tmp/x.json");
    EXPECT_EQ(all.common.store_dir, "/tmp/store");
    EXPECT_FALSE(all.common.help);
    EXPECT_TRUE(parse({"--help"}).common.help);
    const std::string path = ns::default_status_path("modbus_slave");
    EXPECT_EQ(path.substr(path.size() - std::string("/modbus_slave.json").size()),
              "/modbus_slave.json");
}

// --help from the same rows: every option at the start of a line, its
// range and default after its help, no line past 80 columns.
TEST(common_options, help_shows_each_row_with_its_range_and_default)
{
    ns::common_options common;
    ns::option_table rows = ns::common_option_rows(common, "modbus_slave");
    std::string order = "big";
    rows.push_back(ns::choice_option<std::string>("a-rather-long-option", "big|little",
                                                  "a value whose name is longer than the column",
                                                  order, {{"big", "big"}, {"little", "little"}}));
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    ns::print_options(rows, out);
    std::fclose(out);
    const std::string help(text, size);
    std::free(text);
    std::string joined; // the help without its line breaks and indents
    std::size_t start = 0;
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = help.substr(start, end - start);
        EXPECT_LE(line.size(), 80u) << line;
        joined += " " + line.substr(line.find_first_not_of(' '));
    }
    for (const char *option :
         {"\n  --status FILE ", "\n  --store DIR ", "\n  --interval MS ", "\n  --cell 0|1 ",
          "\n  --log-level LEVEL ", "\n  --help ", "\n  --a-rather-long-option big|little\n"})
        EXPECT_NE(("\n" + help).find(option), std::string::npos) << option << "\n" << help;
    for (const std::string &part :
         std::vector<std::string>{"(10 to 3600000; default 1000)", "(0 or 1; default 1)",
                                  "(debug, info, notice, warn, error or fatal; default notice)",
                                  "(default " + ns::default_status_path("modbus_slave") + ")",
                                  "(big or little; default big)"})
        EXPECT_NE(joined.find(part), std::string::npos) << part << "\n" << help;
}

// What a row says it takes (the binding hands it to the Node services,
// which parse by it) is what its parser takes: each bound and choice, and
// the value just past each.
TEST(common_options, each_row_takes_what_its_kind_bounds_and_choices_say)
{
    ns::common_options common;
    const ns::option_table rows = ns::common_option_rows(common, "modbus_slave");
    for (const ns::option_row &row : rows) {
        std::vector<std::pair<std::string, int>> cases; // value, take()'s result
        switch (row.kind) {
        case ns::option_kind::number:
            cases = {{std::to_string(row.min), 0}, {std::to_string(row.max), 0},
                     {std::to_string(row.min - 1), -1}, {std::to_string(row.max + 1), -1}};
            break;
        case ns::option_kind::choice:
            ASSERT_FALSE(row.choices.empty()) << row.name;
            for (const std::string &choice : row.choices)
                cases.push_back({choice, 0});
            cases.push_back({row.choices.front() + "x", -1});
            break;
        case ns::option_kind::text:
            cases = {{"any text", 0}};
            break;
        case ns::option_kind::flag:
            EXPECT_EQ(row.value, nullptr) << row.name;
            break;
        }
        for (const auto &[value, rc] : cases)
            EXPECT_EQ(row.take(value.c_str()), rc) << "--" << row.name << " " << value;
    }
    const auto kind_of = [&rows](const char *name) {
        for (const ns::option_row &row : rows)
            if (std::string(row.name) == name)
                return row.kind;
        ADD_FAILURE() << name;
        return ns::option_kind::flag;
    };
    EXPECT_EQ(kind_of("interval"), ns::option_kind::number);
    EXPECT_EQ(kind_of("log-level"), ns::option_kind::choice);
    EXPECT_EQ(kind_of("status"), ns::option_kind::text);
    EXPECT_EQ(kind_of("help"), ns::option_kind::flag);
}

// The services' level names are the host log's (which `north` and the
// platform's NORTH_GATEWAY_LOG_LEVEL read): each name the same level.
TEST(common_options, log_levels_are_the_host_logs_by_name)
{
    ASSERT_EQ(ns::log_levels().size(), 6u);
    for (const auto &[name, level] : ns::log_levels()) {
        EXPECT_EQ(ns::log_level_from_name(name), level) << name;
        EXPECT_EQ(north_host_log_level_from_name(name), level) << name;
    }
    EXPECT_EQ(ns::log_level_from_name("loud"), -1);
    EXPECT_EQ(ns::log_level_from_name(nullptr), -1);
}

namespace
{

// The links of the status file at `path`, in order: "port " each, or
// "port:status " with `with_status`; "" when there is no file.
std::string status_links(const std::string &path, bool with_status)
{
    // Without a file doc is null. Jansson accepts null in the lookup, the loop and the release
    // below, so the result is simply empty.
    json_t *doc = json_load_file(path.c_str(), 0, nullptr);
    std::string out;
    std::size_t k;
    json_t *link;
    json_array_foreach(json_object_get(doc, "link_status"), k, link)
    {
        out += std::to_string(json_integer_value(json_object_get(link, "port")));
        if (with_status)
            out += ":" + std::to_string(json_integer_value(json_object_get(link, "status")));
        out += " ";
    }
    json_decref(doc);
    return out;
}

} // namespace

TEST_F(service_point, status_writer_edits_in_order_and_removes_the_file)
{
    const std::string path = root() + "/status.json";
    auto links = [&] { return status_links(path, false); };
    {
        // The edits are queued, so the file is compared only after this scope has ended; a read in
        // between could find any intermediate state.
        ns::status_writer status(path);
        EXPECT_EQ(links(), "") << "created before the constructor returns";
        for (int port : {1, 2, 3})
            status.add_link("127.0.0.1", port, port, 1);
        status.del_link("127.0.0.1", 2, 2);
        status.add_link("127.0.0.1", 2, 4, 1);
        status.set_service(2);
    } // the destructor writes what is queued
    // Link 2 is deleted and then added again with another third argument, so it moves behind 3.
    // Were the edits applied in a different order, the deletion could miss it or remove the new
    // one.
    EXPECT_EQ(links(), "1 3 2 ");
    {
        ns::status_writer status(path);
        status.add_link("127.0.0.1", 5, 5, 1);
        status.remove();
        status.add_link("127.0.0.1", 6, 6, 1); // dropped: the file stays gone
    }
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(service_point, status_writer_sets_a_link_status)
{
    const std::string path = root() + "/status.json";
    auto statuses = [&] { return status_links(path, true); };
    {
        ns::status_writer status(path);
        // The last argument is the starting status. Both links start at 0; the first is set to 1,
        // the second to 1 and back to 0, so the final file shows that the last edit of each link
        // wins.
        status.add_link("/run/agentx", 0, 1, 0);
        status.add_link("127.0.0.1", 705, 2, 0);
        // A link is found by address and port together, without the third argument of add_link;
        // for a socket path the port is 0.
        status.set_link("/run/agentx", 0, 1);
        status.set_link("127.0.0.1", 705, 1);
        status.set_link("127.0.0.1", 705, 0);
        status.set_link("127.0.0.1", 9, 1); // no such link: nothing changes
    }
    EXPECT_EQ(statuses(), "0:1 705:0 ");
}

namespace
{

// The service status of the status file at `path`, or -1 without a file.
int service_status(const std::string &path)
{
    json_t *doc = json_load_file(path.c_str(), 0, nullptr);
    const json_t *status = json_object_get(json_object_get(doc, "service_status"), "status");
    const int out = status != nullptr ? static_cast<int>(json_integer_value(status)) : -1;
    json_decref(doc);
    return out;
}

// Counts the replaces of the file `name` in `dir` (each is one
// IN_MOVED_TO event of the directory).
class replace_counter
{
  public:
    replace_counter(const std::string &dir, std::string name) : name_(std::move(name))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    }
    ~replace_counter() { close(fd_); }
    replace_counter(const replace_counter &) = delete;
    replace_counter &operator=(const replace_counter &) = delete;

    int count()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                seen_ += event->len > 0 && name_ == event->name;
                at += sizeof(inotify_event) + event->len;
            }
        return seen_;
    }

  private:
    int fd_ = -1;
    std::string name_;
    int seen_ = 0;
};

} // namespace

TEST_F(service_point, status_writer_makes_a_lost_file_again_with_the_whole_state)
{
    const std::string path = root() + "/status.json";
    ns::status_writer status(path);
    status.add_link("127.0.0.1", 1, 1, 1);
    status.add_link("127.0.0.1", 2, 2, 0);
    status.set_service(2);
    status.flush();
    ASSERT_EQ(std::remove(path.c_str()), 0);
    status.add_link("127.0.0.1", 3, 3, 1); // the next change brings it back, all of it
    status.flush();
    EXPECT_EQ(status_links(path, true), "1:1 2:0 3:1 ");
    EXPECT_EQ(service_status(path), 2);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    status.set_service(3); // a change of the service alone, too
    status.flush();
    EXPECT_EQ(status_links(path, true), "1:1 2:0 3:1 ");
    EXPECT_EQ(service_status(path), 3);
}

TEST_F(service_point, status_writer_coalesces_a_storm_of_connects_and_closes)
{
    const std::string path = root() + "/status.json";
    ns::status_writer status(path);
    replace_counter replaces(root(), "status.json");
    // The writers' lock of the directory held: the writer's first edit
    // waits for it (up to 5 s), while 5,000 peers come and go and two stay.
    const int dir = open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    status.add_link("10.0.0.1", 502, 0, 1);
    for (int k = 1; k <= 5000; ++k) {
        status.add_link("10.0.0.2", 1000 + k, k, 1);
        status.set_link("10.0.0.2", 1000 + k, 0);
        status.del_link("10.0.0.2", 1000 + k, k);
    }
    status.add_link("10.0.0.3", 502, 5001, 1);
    flock(dir, LOCK_UN);
    close(dir);
    status.flush();
    EXPECT_EQ(status_links(path, true), "502:1 502:1 ");
    // The edit that waited, then the second link: not one per event.
    const int count = replaces.count();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 3);
}

// A Node.js service's loop goes on changing while its flush() waits on
// another thread: flush() returns once the changes before it are written,
// where waiting for a moment with nothing pending might never end.
TEST_F(service_point, status_writer_flush_returns_while_another_thread_keeps_changing)
{
    const std::string path = root() + "/status.json";
    ns::status_writer status(path);
    std::atomic<bool> flushed{false}, churn_ended{false};
    std::atomic<int> changes{0};
    std::thread churn([&] {
        // Bounded, so that a flush() that waits for the churn to end fails
        // the test instead of hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A peer comes as the one before it goes: every pass has edits
        // to make, and the churn changes the state during each.
        for (int k = 1; !flushed && std::chrono::steady_clock::now() < end; ++k) {
            status.add_link("10.0.0.2", 1000 + k % 100, k, 1);
            status.del_link("10.0.0.2", 1000 + (k - 1) % 100, k - 1);
            ++changes;
            // A turn for the writer under valgrind, which runs one thread at a time.
            std::this_thread::yield();
        }
        churn_ended = true;
    });
    while (changes < 1000)
        std::this_thread::yield();
    status.add_link("10.0.0.1", 502, 1, 1);
    status.flush();
    const bool waited_for_the_churn = churn_ended;
    flushed = true;
    churn.join();
    EXPECT_FALSE(waited_for_the_churn) << "flush() returned only once the other thread stopped";
    EXPECT_NE(status_links(path, true).find("502:1"), std::string::npos);
}

TEST_F(service_point, status_writer_failures_name_the_path_and_the_reason)
{
    const std::string dir = root() + "/run";
    const std::string path = dir + "/status.json";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    log_capture log(ZLOG_LEVEL_NOTICE);
    ns::status_writer status(path);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0); // a remount that took the directory along
    status.add_link("127.0.0.1", 1, 1, 1);
    status.flush();
    status.add_link("127.0.0.1", 2, 2, 1);
    status.flush();
    // One line for the run of failures, not one per change.
    std::vector<std::string> ours;
    for (const auto &line : log.lines())
        if (line.source == ns::log_source)
            ours.push_back(line.message);
    EXPECT_EQ(ours, std::vector<std::string>{"cannot create status file " + path + ": " + dir +
                                             ": No such file or directory"});
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); // back: the next change makes the file
    status.set_service(2);
    status.flush();
    EXPECT_EQ(status_links(path, false), "1 2 ");
    EXPECT_EQ(service_status(path), 2);
}
