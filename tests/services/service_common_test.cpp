// The services' shared code: the data-type table with its register encoder
// and decoder, the text of written values, the read-out, the write hook
// and the mapping-table loader.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_arena.h"
#include "north_service.h"
#include "store_fixture.h"

namespace ns = north::service;
using regs = std::vector<std::uint16_t>;

namespace
{

ns::point_value integer(std::int64_t v)
{
    ns::point_value value;
    value.integer = v;
    return value;
}
ns::point_value real(double v)
{
    ns::point_value value;
    value.form = ns::point_value::shape::real;
    value.real = v;
    return value;
}
ns::point_value text(const char *v)
{
    ns::point_value value;
    value.form = ns::point_value::shape::text;
    value.text = v;
    return value;
}

std::string hex(const regs &r)
{
    std::string out;
    char word[8];
    for (auto w : r) {
        std::snprintf(word, sizeof word, "%04x ", w);
        out += word;
    }
    return out;
}

} // namespace

TEST(data_type_table, one_row_per_code_with_its_own_code)
{
    for (std::int32_t code = 1; code <= 14; ++code) {
        const ns::data_type *type = ns::data_type_of(code);
        ASSERT_NE(type, nullptr) << code;
        EXPECT_EQ(type->code, code);
    }
    for (std::int32_t code : {0, 15, -1})
        EXPECT_EQ(ns::data_type_of(code), nullptr) << code;
}

struct encoding_case {
    std::int32_t code;
    ns::point_value value;
    ns::word_order order;
    regs registers;
    bool round_trip; // decoding the registers gives the value back
};

TEST(registers, encode_each_type_and_decode_it_back)
{
    const auto big = ns::word_order::big, little = ns::word_order::little;
    const encoding_case cases[] = {
        {NORTH_TYPE_BIT, integer(1), big, {1}, true},
        {NORTH_TYPE_BIT, integer(5), big, {1}, false}, // any non-zero bit reads 1
        {NORTH_TYPE_BYTE, integer(200), big, {0x00c8}, true},
        {NORTH_TYPE_SINT, integer(-56), big, {0xffc8}, true}, // sign-extended
        {NORTH_TYPE_WORD, integer(65535), little, {0xffff}, true},
        {NORTH_TYPE_INT, integer(-2), big, {0xfffe}, true},
        {NORTH_TYPE_DWORD, integer(0x12345678), big, {0x1234, 0x5678}, true},
        {NORTH_TYPE_DWORD, integer(0x12345678), little, {0x5678, 0x1234}, true},
        {NORTH_TYPE_DINT, integer(-2), big, {0xffff, 0xfffe}, true},
        {NORTH_TYPE_DINT, integer(-2), little, {0xfffe, 0xffff}, true},
        {NORTH_TYPE_FLOAT, real(1.5), big, {0x3fc0, 0x0000}, true},
        {NORTH_TYPE_FLOAT, real(-1.5), little, {0x0000, 0xbfc0}, true},
        {NORTH_TYPE_BCD, integer(1234), big, {0x1234}, true},
        {NORTH_TYPE_BCD, integer(10000), big, {0xffff}, false}, // beyond four digits
        {NORTH_TYPE_BCD, integer(-1), big, {0xffff}, false},
        {NORTH_TYPE_BCD32, integer(12345678), big, {0x1234, 0x5678}, true},
        {NORTH_TYPE_BCD32, integer(12345678), little, {0x5678, 0x1234}, true},
        {NORTH_TYPE_BCD32, integer(100000000), big, {0xffff, 0xffff}, false},
        {NORTH_TYPE_ULONG,
         integer(0x0102030405060708),
         big,
         {0x0102, 0x0304, 0x0506, 0x0708},
         true},
        {NORTH_TYPE_ULONG,
         integer(0x0102030405060708),
         little,
         {0x0708, 0x0506, 0x0304, 0x0102},
         true},
        {NORTH_TYPE_ULONG, integer(-1), big, {0xffff, 0xffff, 0xffff, 0xffff}, true},
        {NORTH_TYPE_LONG, integer(-2), big, {0xffff, 0xffff, 0xffff, 0xfffe}, true},
        {NORTH_TYPE_DOUBLE, real(1.0), big, {0x3ff0, 0, 0, 0}, true},
        {NORTH_TYPE_DOUBLE, real(1.0), little, {0, 0, 0, 0x3ff0}, true},
        {NORTH_TYPE_STRING, text("abc"), big, {0x6162, 0x6300, 0x0000}, true},
        {NORTH_TYPE_STRING, text("abcdefg"), big, {0x6162, 0x6364}, false}, // cut to the range
        {NORTH_TYPE_STRING, text(""), little, {0, 0}, true},
    };
    for (const auto &c : cases) {
        const ns::data_type &type = *ns::data_type_of(c.code);
        const std::string name = std::string(type.name) + " " + hex(c.registers);
        regs out(c.registers.size(), 0x5a5a);
        ns::encode_registers(type, c.value, c.order, out.data(), out.size());
        EXPECT_EQ(hex(out), hex(c.registers)) << name;
        if (!c.round_trip)
            continue;
        ns::point_value back;
        ASSERT_EQ(ns::decode_registers(type, c.registers.data(), c.registers.size(), c.order, back),
                  0)
            << name;
        EXPECT_EQ(back.form, c.value.form) << name;
        EXPECT_EQ(back.integer, c.value.integer) << name;
        EXPECT_EQ(back.real, c.value.real) << name;
        EXPECT_EQ(back.text, c.value.text) << name;
    }
}

TEST(registers, decode_refuses_nibbles_above_nine_in_bcd)
{
    ns::point_value value;
    const regs bcd = {0x12a4};
    EXPECT_EQ(ns::decode_registers(*ns::data_type_of(NORTH_TYPE_BCD), bcd.data(), 1,
                                   ns::word_order::big, value),
              -1);
    const regs bcd32 = {0x0000, 0x000f};
    EXPECT_EQ(ns::decode_registers(*ns::data_type_of(NORTH_TYPE_BCD32), bcd32.data(), 2,
                                   ns::word_order::big, value),
              -1);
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
        {NORTH_TYPE_STRING, text("on"), "on"},
        {NORTH_TYPE_WORD, real(1.0), nullptr}, // wrong form
        {NORTH_TYPE_STRING, integer(1), nullptr},
    };
    for (const auto &c : cases) {
        const ns::data_type &type = *ns::data_type_of(c.code);
        std::string out = "untouched";
        const int rc = ns::value_text(type, c.value, out);
        const std::string name = std::string(type.name) + " " + std::to_string(c.value.integer);
        if (c.text == nullptr) {
            EXPECT_EQ(rc, -1) << name;
        } else {
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(out, c.text) << name;
        }
    }
}

class service_point : public store_dir
{
  protected:
    mapping_table_entry entry(const char *measure, std::int32_t code)
    {
        mapping_table_entry e{};
        std::snprintf(e.ctrlName, sizeof e.ctrlName, "PLC1");
        std::snprintf(e.measureName, sizeof e.measureName, "%s", measure);
        e.northDataType = code;
        return e;
    }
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
    for (int cell : {0, 1}) {
        EXPECT_EQ(ns::read_point(word, cell).integer, 0);
        EXPECT_EQ(ns::read_point(dbl, cell).real, 0.0);
        EXPECT_EQ(ns::read_point(str, cell).text, "");
    }
    // A missing record is a failed refresh: still 0.
    EXPECT_EQ(update_mapping_table_value(&word), -1);
    EXPECT_EQ(ns::read_point(word, 1).integer, 0);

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
    free_text(str);
}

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
        auto e = entry(type.name, c.code);
        std::string published;
        ASSERT_EQ(ns::value_text(type, c.value, published), 0) << type.name;
        ASSERT_EQ(ns::service_write_point(&e, published.c_str()), 0) << type.name;
        ASSERT_EQ(update_mapping_table_value(&e), 0) << type.name;
        for (int cell : {0, 1}) {
            const ns::point_value back = ns::read_point(e, cell);
            EXPECT_EQ(back.integer, c.value.integer) << type.name << " cell " << cell;
            EXPECT_EQ(back.text, c.value.text) << type.name << " cell " << cell;
            if (c.code == NORTH_TYPE_FLOAT)
                EXPECT_EQ(static_cast<float>(back.real), static_cast<float>(c.value.real));
            else
                EXPECT_EQ(back.real, c.value.real) << type.name << " cell " << cell;
        }
        free_text(e);
    }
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

TEST(common_options, values_in_range_and_the_default_status_path)
{
    struct {
        int code;
        const char *value;
        int result;
    } const cases[] = {
        {ns::option_interval, "10", 1},
        {ns::option_interval, "9", -1},
        {ns::option_interval, "1s", -1},
        {ns::option_cell, "0", 1},
        {ns::option_cell, "2", -1},
        {ns::option_log_level, "debug", 1},
        {ns::option_log_level, "loud", -1},
        {ns::option_status, "/tmp/x.json", 1},
        {'x', "anything", 0},
    };
    for (const auto &c : cases) {
        ns::common_options options;
        EXPECT_EQ(ns::take_common_option(options, c.code, c.value), c.result)
            << c.code << " " << c.value;
    }
    const std::string path = ns::default_status_path("modbus_slave");
    EXPECT_EQ(path.substr(path.size() - std::string("/modbus_slave.json").size()),
              "/modbus_slave.json");
}

namespace
{

// The links of the status file at `path`, in order: "port " each, or
// "port:status " with `with_status`; "" when there is no file.
std::string status_links(const std::string &path, bool with_status)
{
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
        ns::status_writer status(path);
        EXPECT_EQ(links(), "") << "created before the constructor returns";
        for (int port : {1, 2, 3})
            status.add_link("127.0.0.1", port, port, 1);
        status.del_link("127.0.0.1", 2, 2);
        status.add_link("127.0.0.1", 2, 4, 1);
        status.set_service(2);
    } // the destructor writes what is queued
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
        status.add_link("/run/agentx", 0, 1, 0);
        status.add_link("127.0.0.1", 705, 2, 0);
        status.set_link("/run/agentx", 0, 1);
        status.set_link("127.0.0.1", 705, 1);
        status.set_link("127.0.0.1", 705, 0);
        status.set_link("127.0.0.1", 9, 1); // no such link: nothing changes
    }
    EXPECT_EQ(statuses(), "0:1 705:0 ");
}
