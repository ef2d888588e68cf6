// Point values end to end: an acquisition process publishes into the real
// store, and this process refreshes the entries of mapping tables (the
// examples and a table of every data type) and reads every value out.
// Also: what a steady refresh allocates.

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "alloc_probe.h"
#include "json_fixture.h"
#include "log_capture.h"
#include "north.h"
#include "store_fixture.h"

namespace
{

// What a cell should read out as.
struct expected {
    enum { integer, real, text } kind;
    std::int64_t int_value;
    double real_value;
    std::string text_value;
};

expected I(std::int64_t value)
{
    return {expected::integer, value, 0.0, ""};
}
expected R(double value)
{
    return {expected::real, 0, value, ""};
}
expected T(const char *value)
{
    return {expected::text, 0, 0.0, value};
}

struct sample {
    const char *text0, *text1;
    expected value0, value1;
};

// The first publication of a point of each northDataType, and what a
// zero-filled entry reads out after its first refresh. Every second value
// differs from 0, so a dead zone (nothing passes from 0 but a change) lets
// it in. A text cell reads out bounded by valueLen, the length of text 0
// with its terminator.
const std::map<int, sample> first_samples = {
    {1, {"1", "300", I(1), I(44)}},
    {2, {"300", "-1", I(44), I(255)}},
    {3, {"200", "-129", I(-56), I(127)}},
    {4, {"65537", "-1", I(1), I(65535)}},
    {5, {"32768", "-2", I(-32768), I(-2)}},
    {6, {"-1", "4294967297", I(4294967295), I(1)}},
    {7, {"2147483648", "-7", I(std::numeric_limits<std::int32_t>::min()), I(-7)}},
    {8, {"0.1", "-2.5", R(0.100000001490116119384765625), R(-2.5)}},
    {9, {"run", "batch-42", T("run"), T("batc")}},
    {10, {"65537", "-1", I(1), I(65535)}},
    // ULONG's top half reads as unsigned: all 64 bits set, read out as -1.
    {11, {"-1", "9223372036854775808", I(-1), I(std::numeric_limits<std::int64_t>::min())}},
    {12, {"9007199254740993", "-9007199254740993", I(9007199254740993), I(-9007199254740993)}},
    {13, {"0.1", "1e300", R(0.1), R(1e300)}},
    {14, {"-1", "4294967297", I(4294967295), I(1)}},
};

// A second publication for the table of every data type (tests/data),
// by measure name, after the first: the dead zones of that table hold some
// second values back.
const std::map<std::string, sample> second_samples = {
    {"bit", {"0", "1", I(0), I(1)}},          // never filtered
    {"byte", {"45", "250", I(45), I(255)}},   // within 10 % of 255
    {"sint", {"-1", "-2", I(-1), I(-2)}},     // periodic
    {"word", {"2", "65534", I(2), I(65534)}}, // enableBit 1
    {"int", {"1", "-3", I(1), I(-2)}},        // within 50 % of -2
    {"dword", {"0", "7", I(0), I(7)}},
    {"dint", {"5", "-8", I(5), I(-8)}},
    {"float", {"0.2", "-2.6", R(static_cast<double>(0.2f)), R(-2.5)}}, // within 10 %
    {"string", {"stopped!", "b", T("stop"), T("b")}}, // cut at the first buffer's 5 bytes
    {"bcd", {"2", "8", I(2), I(8)}},                  // 0 %: any change passes
    {"ulong", {"1", "2", I(1), I(2)}},
    {"long",
     {"9007199254740993", "-9007199254740994", I(9007199254740993),
      I(-9007199254740993)}},                           // within 1 %
    {"double", {"0.2", "1.001e300", R(0.2), R(1e300)}}, // within 1 %
    {"bcd32", {"3", "4", I(3), I(4)}},
};

struct table {
    std::string name;
    std::vector<mapping_table_entry *> entries;
};

// Entries as a service keeps them: zero-filled, parsed, text cells freed
// at the end.
class entries
{
  public:
    entries() = default;
    entries(const entries &) = delete;
    entries &operator=(const entries &) = delete;
    ~entries()
    {
        for (auto &entry : entries_)
            if (entry.northDataType == NORTH_TYPE_STRING)
                for (auto &cell : entry.value)
                    std::free(cell.text);
    }

    // Parses every object of the mapping table in `path`.
    table load(const std::string &path, north_protocol_kind kind)
    {
        table out{path.substr(path.find_last_of('/') + 1), {}};
        json_error_t error;
        json_t *root = json_load_file(path.c_str(), 0, &error);
        EXPECT_TRUE(json_is_array(root)) << path << ": " << error.text;
        for (std::size_t i = 0; i < json_array_size(root); ++i) {
            mapping_table_entry &entry = entries_.emplace_back();
            north_any_args &args = args_.emplace_back();
            std::memset(&entry, 0, sizeof entry);
            std::memset(&args, 0, sizeof args);
            entry.args = &args;
            EXPECT_EQ(north_parse_mapping_table(kind, json_array_get(root, i), &entry), 0)
                << path << " object " << i;
            out.entries.push_back(&entry);
        }
        json_decref(root);
        return out;
    }

  private:
    std::deque<mapping_table_entry> entries_;
    std::deque<north_any_args> args_;
};

std::string key_of(const mapping_table_entry &entry)
{
    return std::string(entry.ctrlName) + "." + entry.measureName;
}

// One publication: the texts of each entry, by its position in the table.
struct publication {
    const table *points;
    std::vector<const sample *> samples;
};

std::uint8_t flag_of(std::size_t round, std::size_t point)
{
    return static_cast<std::uint8_t>(round * 16 + point);
}
std::uint32_t word_of(std::size_t round, std::size_t point)
{
    return static_cast<std::uint32_t>(round * 100000 + point);
}

void expect_cell(const mapping_table_entry &entry, int which, const expected &want,
                 const std::string &name)
{
    std::int64_t int_out = 0;
    double real_out = 0.0;
    std::vector<char> text_out(entry.valueLen + 1, 'z');
    get_old_mapping_table_value(&entry, which, &int_out, &real_out, text_out.data());
    const char *cell = which == 0 ? "value[0]" : "value[1]";
    switch (want.kind) {
    case expected::integer:
        EXPECT_EQ(int_out, want.int_value) << name << " " << cell;
        EXPECT_EQ(
            check_mapping_table_value_update(&entry, which, &want.int_value, nullptr, nullptr), 0)
            << name << " " << cell;
        break;
    case expected::real:
        EXPECT_EQ(real_out, want.real_value) << name << " " << cell;
        EXPECT_EQ(
            check_mapping_table_value_update(&entry, which, nullptr, &want.real_value, nullptr), 0)
            << name << " " << cell;
        break;
    case expected::text:
        EXPECT_STREQ(text_out.data(), want.text_value.c_str()) << name << " " << cell;
        EXPECT_EQ(check_mapping_table_value_update(&entry, which, nullptr, nullptr,
                                                   want.text_value.c_str()),
                  0)
            << name << " " << cell;
        break;
    }
}

using refresh_from_store = store_dir;

TEST_F(refresh_from_store, entries_of_mapping_tables_read_out_what_another_process_published)
{
    const struct {
        const char *file;
        north_protocol_kind kind;
    } files[] = {
        {"examples/modbus_slave.json", NORTH_PROTO_MODBUS_SLAVE},
        {"examples/iec_server.json", NORTH_PROTO_IEC_SERVER},
        {"examples/opcua_server.json", NORTH_PROTO_OPCUA_SERVER},
        {"examples/sl651.json", NORTH_PROTO_SL651},
        {"examples/hj212_client.json", NORTH_PROTO_HJ212_CLIENT},
        {"examples/bacnet_server.json", NORTH_PROTO_BACNET_SERVER},
        {"examples/dnp3.json", NORTH_PROTO_DNP3},
        {"examples/none.json", NORTH_PROTO_NONE},
        {"examples/iec61850_server.json", NORTH_PROTO_IEC61850_SERVER},
        {"examples/snmp_agent.json", NORTH_PROTO_SNMP_AGENT},
        {"tests/data/all_types.json", NORTH_PROTO_NONE},
    };
    entries kept;
    std::deque<table> tables;
    for (const auto &f : files)
        tables.push_back(kept.load(std::string(NORTH_SOURCE_DIR) + "/" + f.file, f.kind));

    // Each table has its round (the examples share names); the table of
    // every data type has a second one.
    std::vector<publication> rounds;
    for (const table &t : tables) {
        EXPECT_FALSE(t.entries.empty()) << t.name;
        publication r{&t, {}};
        for (const mapping_table_entry *entry : t.entries) {
            const auto found = first_samples.find(entry->northDataType);
            ASSERT_NE(found, first_samples.end()) << t.name << " " << key_of(*entry);
            r.samples.push_back(&found->second);
        }
        rounds.push_back(r);
    }
    publication second{&tables.back(), {}};
    for (const mapping_table_entry *entry : tables.back().entries)
        second.samples.push_back(&second_samples.at(entry->measureName));
    rounds.push_back(second);

    channel published, next;
    child_process acquisition([&] {
        CHILD_CHECK(north_store_open(dir().c_str()) == 0, 1);
        for (std::size_t r = 0; r < rounds.size(); ++r) {
            for (std::size_t i = 0; i < rounds[r].samples.size(); ++i) {
                const sample &s = *rounds[r].samples[i];
                CHILD_CHECK(north_store_put(key_of(*rounds[r].points->entries[i]).c_str(),
                                            flag_of(r, i), word_of(r, i), s.text0, s.text1) == 0,
                            2);
            }
            CHILD_CHECK(published.send('p'), 3);
            CHILD_CHECK(next.receive() == 'n', 4);
        }
        return 0;
    });
    published.close_write_end();

    for (std::size_t r = 0; r < rounds.size(); ++r) {
        ASSERT_EQ(published.receive(), 'p') << "round " << r;
        const table &t = *rounds[r].points;
        for (std::size_t i = 0; i < t.entries.size(); ++i) {
            mapping_table_entry &entry = *t.entries[i];
            const std::string name = t.name + " " + key_of(entry) + " round " + std::to_string(r);
            ASSERT_EQ(update_mapping_table_value(&entry), 0) << name;
            EXPECT_EQ(entry.storeFlag, flag_of(r, i)) << name;
            EXPECT_EQ(entry.storeWord, word_of(r, i)) << name;
            expect_cell(entry, 0, rounds[r].samples[i]->value0, name);
            expect_cell(entry, 1, rounds[r].samples[i]->value1, name);
        }
        ASSERT_TRUE(next.send('n'));
    }
    EXPECT_EQ(acquisition.wait(), 0);

    // A point the acquisition side never published.
    mapping_table_entry absent;
    std::memset(&absent, 0, sizeof absent);
    std::strcpy(absent.ctrlName, "PLC7");
    std::strcpy(absent.measureName, "absent");
    absent.northDataType = NORTH_TYPE_WORD;
    log_capture log;
    EXPECT_EQ(update_mapping_table_value(&absent), -1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"shf_get_key_value(PLC7.absent) failed"});
}

TEST_F(refresh_from_store, a_steady_refresh_allocates_only_the_stores_two_texts)
{
    if (!alloc_probe::available())
        GTEST_SKIP() << "the allocation probe is left out under sanitizers";
    ASSERT_EQ(north_store_open(dir().c_str()), 0);
    ASSERT_EQ(north_store_put("PLC1.level", 0, 0, "12.5", "12.25"), 0);
    ASSERT_EQ(north_store_put("PLC1.state", 0, 0, "running", "idle"), 0);
    mapping_table_entry number, text;
    std::memset(&number, 0, sizeof number);
    std::memset(&text, 0, sizeof text);
    for (auto *entry : {&number, &text}) {
        std::strcpy(entry->ctrlName, "PLC1");
        entry->measureUploadType = 2; // dead zone
        entry->deadZonePercent = 1.0;
    }
    std::strcpy(number.measureName, "level");
    number.northDataType = NORTH_TYPE_DOUBLE;
    std::strcpy(text.measureName, "state");
    text.northDataType = NORTH_TYPE_STRING;
    for (int warm = 0; warm < 2; ++warm) { // the first ones open the store and give buffers
        ASSERT_EQ(update_mapping_table_value(&number), 0);
        ASSERT_EQ(update_mapping_table_value(&text), 0);
    }

    constexpr int refreshes = 50;
    int failed = 0;
    alloc_probe::window window;
    for (int i = 0; i < refreshes; ++i) {
        failed += update_mapping_table_value(&number) != 0;
        failed += update_mapping_table_value(&text) != 0;
    }
    window.stop();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(window.allocations(), 2 * 2 * refreshes);
    // The store's copies: each text, its stored terminator and one more.
    const std::vector<std::size_t> first = {6, 7, 9, 6};
    const std::vector<std::size_t> sizes = window.sizes();
    ASSERT_GE(sizes.size(), first.size());
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 4), first);
    EXPECT_STREQ(text.value[0].text, "running");
    EXPECT_STREQ(text.value[1].text, "idle");
    std::free(text.value[0].text);
    std::free(text.value[1].text);
}

} // namespace
