// Refresh, read-out, comparison and lookup of point values, against a
// test double of the store (any header and texts, any result) and a
// recording compare_dead_zone(), both replacing the platform's at link
// time, and the allocation probe for failing and counting allocations.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "alloc_probe.h"
#include "common.h"
#include "log_capture.h"
#include "north.h"
#include "shared_hash_file.h"
#include "values/text_buffer.h"

namespace
{

// ---------------------------------------------------------------------------
// test doubles

struct fake_store {
    // Any non-zero value makes the store double return it before it writes the header or the
    // texts, so the caller's outputs stay as they were.
    int result = 0;
    std::uint8_t flag = 0;
    std::uint32_t word = 0;
    // Sent in the header independently of the texts' real sizes, so a test can announce 9 bytes
    // for "abc" or cut it by announcing 3.
    std::uint32_t lengths[2] = {0, 0};
    std::string texts[2];
    // The last key asked for, kept without allocating: the probe counts.
    char key[512] = "";
    int calls = 0;
    // Copies handed out by the last call. The caller has to free them; the pointers stay here just
    // to ask the probe whether that happened.
    char *handed[2] = {nullptr, nullptr};

    // The texts with the lengths a header gives, which need not be theirs.
    void publish(const std::string &text0, const std::string &text1, std::uint32_t length0,
                 std::uint32_t length1)
    {
        texts[0] = text0;
        texts[1] = text1;
        lengths[0] = length0;
        lengths[1] = length1;
    }
    // The lengths leave out the terminator. That makes no difference to a number, but a text point
    // stores at most length - 1 characters, so "12" published this way is kept as "1". Tests that
    // check stored text pass the lengths themselves, usually one more than the text.
    void publish(const std::string &text0, const std::string &text1)
    {
        publish(text0, text1, static_cast<std::uint32_t>(text0.size()),
                static_cast<std::uint32_t>(text1.size()));
    }
};

// Global because the replaced function is a plain C function that cannot be given a fixture. The
// fixture's SetUp() puts it back to its defaults for each test.
fake_store store;

struct dead_zone_call {
    double old_value;
    double new_value;
    double percent;
};

std::vector<dead_zone_call> dead_zone_calls;
// What compare_dead_zone() returns: 0 holds the new value back from value[1], 1 lets it through.
int dead_zone_answer = 1;

// Makes the heap copy that the code under test takes over and frees. It uses raw_malloc() because
// a text refresh is later expected to show no allocations in a probe window, although two of these
// copies are made inside it.
char *handed_text(const std::string &text)
{
    auto *copy = static_cast<char *>(alloc_probe::raw_malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    alloc_probe::watch_free(copy);
    return copy;
}

} // namespace

extern "C" int shf_get_key_value(const char *key, store_value_header *header, char **texts)
{
    // Cuts at 511 bytes and terminates. The longest key the tests expect is 255 bytes, so a key
    // that was not cut soon enough still shows up here as too long.
    std::snprintf(store.key, sizeof store.key, "%s", key);
    ++store.calls;
    // Cleared ahead of the failure return, so that a failed call leaves null pointers, which
    // expect_texts_freed() accepts, and not those of the call before.
    store.handed[0] = store.handed[1] = nullptr;
    alloc_probe::forget_watched();
    if (store.result != 0)
        return store.result;
    // Filled by position, so this line depends on the order of the fields in store_value_header:
    // flag, word, then the two lengths.
    const store_value_header filled{store.flag, store.word, store.lengths[0], store.lengths[1]};
    std::memcpy(header, &filled, sizeof filled);
    for (int i = 0; i < 2; ++i)
        texts[i] = store.handed[i] = handed_text(store.texts[i]);
    return 0;
}

extern "C" int compare_dead_zone(double old_value, double new_value, double percent)
{
    // Recording may allocate. That does not disturb the allocation windows, which are opened
    // around refreshes of text points, where the dead zone is not asked.
    dead_zone_calls.push_back({old_value, new_value, percent});
    return dead_zone_answer;
}

namespace
{

// No byte of the pattern or of its complement is zero, so a stray zeroing of neighbouring bytes is
// noticed as well as a stray copy.
constexpr std::uint64_t filler = 0xA5A5A5A5A5A5A5A5ull;

// Reads all eight bytes of the cell, whichever member was written last, so bytes a narrow store
// should have left alone can be checked too.
std::uint64_t bits_of(const mapping_table_value &cell)
{
    std::uint64_t bits;
    std::memcpy(&bits, &cell, sizeof bits);
    return bits;
}

// Narrow values are passed in the low bytes, which is where the narrow members lie on a
// little-endian machine: cell_with_bits(0xFF) reads as 255 through u8.
mapping_table_value cell_with_bits(std::uint64_t bits)
{
    mapping_table_value cell;
    std::memcpy(&cell, &bits, sizeof bits);
    return cell;
}

// Returns the 32 bits widened with zeros, so that float and double expectations fit the same
// 64-bit table columns and over_filler().
std::uint64_t bits_of(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Comparing bits tells -0.0 from 0.0, which == does not.
std::uint64_t bits_of(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The low `width` bytes hold `low`, the others the filler.
std::uint64_t over_filler(std::uint64_t low, unsigned width)
{
    // Without this case the shift below would be by 64 bits, which is undefined for a 64-bit type.
    if (width == 8)
        return low;
    // For low = 1 and width = 2 the mask is 0xFFFF and the result 0xA5A5A5A5A5A50001: two bytes of
    // value under six of filler.
    const std::uint64_t mask = (std::uint64_t(1) << (8 * width)) - 1;
    return (filler & ~mask) | (low & mask);
}

// Owns the entries the tests refresh and resets the global doubles and the probe around each test.
// Buffers that a refresh allocates for text points belong to the entry and are freed in
// TearDown(), so a test that puts its own memory into a text cell has to null the cell before it
// ends.
class values : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        store = fake_store{};
        dead_zone_calls.clear();
        dead_zone_answer = 1;
        alloc_probe::clear_failure();
        alloc_probe::forget_watched();
    }
    void TearDown() override
    {
        // A test that ends early may leave a failure armed that no allocation has used up; it must
        // not reach the next test.
        alloc_probe::clear_failure();
        // Just the text entries are walked: in the others the same cell bytes hold numbers, and
        // free() would take them for addresses. A cell that was never filled is null, which free()
        // accepts.
        for (auto *entry : text_entries_)
            for (auto &cell : entry->value)
                std::free(cell.text);
    }

    // Adds a zeroed entry for "PLC1.temp". The default upload mode 1 keeps the dead zone out of
    // play, so both cells take the new value on a refresh. The reference stays valid when more
    // entries are added, since the deque grows at its end.
    mapping_table_entry &entry(int code, int upload_mode = 1, int enable_bit = 0,
                               double percent = 0.0)
    {
        entries_.emplace_back();
        mapping_table_entry &made = entries_.back();
        // Zeroed cells are null pointers for a text point, which is what makes its first refresh
        // allocate the buffers.
        std::memset(&made, 0, sizeof made);
        std::strcpy(made.ctrlName, "PLC1");
        std::strcpy(made.measureName, "temp");
        made.northDataType = code;
        made.measureUploadType = upload_mode;
        made.enableBit = enable_bit;
        made.deadZonePercent = percent;
        // Registration goes by the code given here. Setting northDataType to text afterwards would
        // leave the entry's buffers out of the clean-up.
        if (code == NORTH_TYPE_STRING)
            text_entries_.push_back(&made);
        return made;
    }

    // Both texts the store handed out in the last call were freed.
    static void expect_texts_freed(const std::string &name)
    {
        // Without the probe there is nothing to ask, so the check passes silently; tests call this
        // without testing for the probe first.
        if (!alloc_probe::available())
            return;
        // Covers the last store call alone, so a loop has to call this after each refresh. Null
        // means that nothing was handed out.
        for (const char *text : store.handed)
            EXPECT_TRUE(text == nullptr || alloc_probe::freed(text)) << name;
    }

    // gtest builds a new fixture for each test, so the capture is new as well. Loops that compare
    // whole log contents clear it before each case.
    log_capture log_;

  private:
    std::deque<mapping_table_entry> entries_; // stable addresses
    // Pointers into entries_, not owners.
    std::vector<mapping_table_entry *> text_entries_;
};

// ---------------------------------------------------------------------------
// refresh: key, store failure, header

TEST_F(values, store_key_joins_the_names_with_a_full_stop_and_is_cut_at_255_bytes)
{
    // Lengths around the limit: 200 + 1 + 100 = 301 bytes are cut to 255, which leaves 54 bytes of
    // the measure name. A 254-byte controller leaves room for the full stop alone, a 255-byte one
    // not even for that.
    const std::string c200(200, 'c'), m100(100, 'm'), c255(255, 'c'), c254(254, 'c');
    // With 248 controller bytes and the full stop, six of the 20 measure bytes still fit: 248 + 1
    // + 6 = 255.
    const std::string c248(248, 'c'), m20(20, 'm'), c256(256, 'c'), m256(256, 'm');
    // The names are copied a word at a time: names ending at and around
    // word ends, the key's last word, bytes left in the fields after the
    // names, and fields without a terminator (a 256-byte name below fills
    // its field and has none).
    const struct {
        const char *name;
        std::string ctrl, measure, key;
        char stale; // what the fields held before the names were copied in
    } cases[] = {
        {"short names", "PLC1", "temp", "PLC1.temp", '\0'},
        {"200 + 100 bytes", c200, m100, (c200 + "." + m100).substr(0, 255), '\0'},
        {"255-byte controller", c255, "x", c255, '\0'},
        {"254-byte controller", c254, "x", c254 + ".", '\0'},
        {"empty names", "", "", ".", '\0'},
        {"7- and 8-byte names", "PLC1234", "abcdefgh", "PLC1234.abcdefgh", '\0'},
        {"stale bytes after the names", "PLC1", "temp", "PLC1.temp", 'x'},
        {"measure in the key's last word", c248, m20, c248 + "." + m20.substr(0, 6), 'x'},
        {"unterminated controller", c256, "x", c255, '\0'},
        {"unterminated measure", "PLC1", m256, ("PLC1." + m256).substr(0, 255), '\0'},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(NORTH_TYPE_WORD);
        // The fields are filled first and the names copied over the fill, so with 'x' the bytes
        // behind a name's terminator are not zero. A copy that took a whole word without stopping
        // at the terminator would carry them into the key.
        std::memset(e.ctrlName, c.stale, sizeof e.ctrlName);
        std::memset(e.measureName, c.stale, sizeof e.measureName);
        // The terminator is copied where there is room for it. A 256-byte name fills the field, so
        // its terminator is left out and the reader has to stop at the field's end.
        std::memcpy(e.ctrlName, c.ctrl.c_str(), std::min(c.ctrl.size() + 1, sizeof e.ctrlName));
        std::memcpy(e.measureName, c.measure.c_str(),
                    std::min(c.measure.size() + 1, sizeof e.measureName));
        store.publish("1", "1");
        EXPECT_EQ(update_mapping_table_value(&e), 0) << c.name;
        EXPECT_EQ(store.key, c.key) << c.name;
        // north.h's helper forms the same key, for the services' writes.
        char key[NORTH_STORE_KEY_SIZE];
        // The result is the length after the cut: 255, not 301, for the 200 + 100 byte names.
        EXPECT_EQ(north_store_key(&e, key), c.key.size()) << c.name;
        EXPECT_EQ(std::string(key), c.key) << c.name;
    }
}

TEST_F(values, store_failure_returns_minus_one_logs_the_cut_key_and_changes_nothing)
{
    const std::string c200(200, 'c'), m100(100, 'm');
    const struct {
        const char *name;
        int code;
        std::string ctrl, measure, key;
    } cases[] = {
        {"integer point", NORTH_TYPE_DWORD, "PLC1", "temp", "PLC1.temp"},
        {"text point", NORTH_TYPE_STRING, "PLC1", "temp", "PLC1.temp"},
        {"long names", NORTH_TYPE_DOUBLE, c200, m100, (c200 + "." + m100).substr(0, 255)},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(c.code);
        std::strcpy(e.ctrlName, c.ctrl.c_str());
        std::strcpy(e.measureName, c.measure.c_str());
        // The case before left -5 here; this first refresh has to succeed, so that the entry holds
        // values a failed refresh could spoil.
        store.result = 0;
        store.flag = 7;
        store.word = 70;
        store.publish("12", "34");
        ASSERT_EQ(update_mapping_table_value(&e), 0) << c.name;
        mapping_table_entry before;
        // Copied as raw bytes because the check below compares raw bytes, padding included. For a
        // text point this covers the buffer addresses in the cells, not the characters in the
        // buffers.
        std::memcpy(&before, &e, sizeof e);

        // Flag, word and texts all change along with the failure, so a partial update from the new
        // data would differ from the saved entry.
        store.result = -5;
        store.flag = 8;
        store.word = 80;
        store.publish("56", "78");
        log_.clear();
        // The store's own code, -5, is not passed on: the caller gets -1.
        EXPECT_EQ(update_mapping_table_value(&e), -1) << c.name;
        EXPECT_EQ(std::memcmp(&before, &e, sizeof e), 0) << c.name;
        // Whole lines are compared, so a second message or a key longer than 255 bytes fails too.
        const std::vector<log_line> want = {{ZLOG_LEVEL_ERROR, "north",
                                             "update_mapping_table_value",
                                             "shf_get_key_value(" + c.key + ") failed"}};
        EXPECT_EQ(log_.lines(), want) << c.name;
    }
}

TEST_F(values, header_flag_and_word_are_copied_for_every_code_unknown_ones_touch_nothing_else)
{
    for (int code : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 99}) {
        const std::string name = "code " + std::to_string(code);
        mapping_table_entry &e = entry(code);
        // The known codes run from 1 to 14; the list above takes neighbours on both sides and two
        // values further away.
        const bool known = code >= 1 && code <= 14;
        // Known codes keep their zeroed cells: a text point would take the pattern for the address
        // of an existing buffer and write through it.
        if (!known) {
            e.value[0] = cell_with_bits(filler);
            e.value[1] = cell_with_bits(~filler);
        }
        // The top bit is set, so widening with the sign would give -2 where 254 is expected.
        store.flag = 0xFE;
        store.word = 0xDEADBEEF;
        store.publish("5", "6");
        log_.clear();
        EXPECT_EQ(update_mapping_table_value(&e), 0) << name;
        EXPECT_EQ(e.storeFlag, 254) << name << ": the flag widens with zeros";
        EXPECT_EQ(e.storeWord, 0xDEADBEEFu) << name;
        // The two texts must be freed for an unknown code as well, although nothing is converted
        // from them.
        expect_texts_freed(name);
        if (!known) {
            EXPECT_EQ(bits_of(e.value[0]), filler) << name;
            EXPECT_EQ(bits_of(e.value[1]), ~filler) << name;
            EXPECT_EQ(e.valueLen, 0u) << name;
            EXPECT_TRUE(log_.lines().empty()) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// refresh: numeric rule

TEST_F(values, numeric_texts_convert_into_the_cell_form_and_leave_the_other_bytes)
{
    // The expected value is the text converted and then cut to the cell's width: 300 is 256 + 44,
    // so one byte holds 44, and -129 ends in the byte 0x7F, which is 127. For 64-bit cells there
    // is nothing to cut, and values out of range stop at the limits instead.
    const struct {
        int code;
        const char *text;
        // Bytes the conversion may write; those above must still hold the filler.
        unsigned width;
        std::uint64_t low;
    } cases[] = {
        {1, "300", 1, 44},
        {1, "7", 1, 7},
        {2, "300", 1, 44},
        {2, "-1", 1, 255},
        {2, "12.7", 1, 12},
        {2, "abc", 1, 0},
        {2, "  42", 1, 42},
        {3, "200", 1, 0xC8}, // -56
        {3, "-129", 1, 127},
        {4, "65537", 2, 1},
        {10, "65537", 2, 1},
        {4, "-1", 2, 0xFFFF},
        {10, "-1", 2, 0xFFFF},
        {5, "32768", 2, 0x8000}, // -32768
        {6, "-1", 4, 0xFFFFFFFF},
        {14, "-1", 4, 0xFFFFFFFF},
        {6, "4294967297", 4, 1},
        {14, "4294967297", 4, 1},
        {7, "2147483648", 4, 0x80000000},
        {7, "-1", 4, 0xFFFFFFFF},
        {11, "-1", 8, ~std::uint64_t(0)},
        {11, "18446744073709551615", 8, ~std::uint64_t(0)},
        {11, "9223372036854775808", 8, std::uint64_t(1) << 63},
        {11, "99999999999999999999", 8, ~std::uint64_t(0)},       // saturates
        {11, "-99999999999999999999", 8, std::uint64_t(1) << 63}, // as atoll
        {12, "18446744073709551615", 8, ~std::uint64_t(0) >> 1},  // as atoll
        {6, "18446744073709551615", 4, 0xFFFFFFFF},
        {12, "9007199254740993", 8, 9007199254740993ull},
        {12, "-2", 8, std::uint64_t(-2)},
        {8, "0.1", 4, bits_of(0.1f)},
        {8, "x", 4, bits_of(0.0f)},
        {13, "0.1", 8, bits_of(0.1)},
        {13, "  -2.5e3kg", 8, bits_of(-2500.0)},
        {13, "", 8, bits_of(0.0)},
    };
    for (const auto &c : cases) {
        const std::string name = "code " + std::to_string(c.code) + " text '" + c.text + "'";
        mapping_table_entry &e = entry(c.code);
        // Both cells start from the filler, so a write wider than the cell's type is seen in
        // either of them.
        e.value[0] = e.value[1] = cell_with_bits(filler);
        store.publish(c.text, c.text);
        EXPECT_EQ(update_mapping_table_value(&e), 0) << name;
        EXPECT_EQ(bits_of(e.value[0]), over_filler(c.low, c.width)) << name << ", value[0]";
        EXPECT_EQ(bits_of(e.value[1]), over_filler(c.low, c.width)) << name << ", value[1]";
        expect_texts_freed(name);
    }
}

TEST_F(values, dead_zone_is_asked_exactly_under_the_condition_of_the_code)
{
    // Upload mode 2 with the enable bit off and on, then two other modes, for which no type is
    // expected to ask.
    const struct {
        int upload_mode;
        int enable_bit;
    } settings[] = {{2, 0}, {2, 1}, {1, 0}, {3, 0}};
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
        const bool real = code == NORTH_TYPE_FLOAT || code == NORTH_TYPE_DOUBLE;
        for (const auto &s : settings) {
            const std::string name = "code " + std::to_string(code) + ", upload mode " +
                                     std::to_string(s.upload_mode) + ", enableBit " +
                                     std::to_string(s.enable_bit);
            // Mode 2 is needed in all cases, and bit and text points do not ask even then. A set
            // enableBit switches the question off for integers but not for float and double: under
            // {2, 1} code 6 stores 9 in value[1] unasked, while code 13 asks and keeps its 0.
            const bool asked = code != NORTH_TYPE_BIT && code != NORTH_TYPE_STRING &&
                               s.upload_mode == 2 && (s.enable_bit == 0 || real);
            mapping_table_entry &e = entry(code, s.upload_mode, s.enable_bit, 1.5);
            dead_zone_calls.clear();
            dead_zone_answer = 0; // if asked, value[1] keeps its 0
            store.publish("9", "9");
            EXPECT_EQ(update_mapping_table_value(&e), 0) << name;
            EXPECT_EQ(dead_zone_calls.size(), asked ? 1u : 0u) << name;
            // A text cell has no number to read back; that the dead zone was not asked has been
            // checked already.
            if (code == NORTH_TYPE_STRING)
                continue;
            // -1 is neither the kept 0 nor the new 9, so an output that was not written fails the
            // check.
            std::int64_t first = -1, second = -1;
            double first_real = -1, second_real = -1;
            get_old_mapping_table_value(&e, 0, &first, &first_real, nullptr);
            get_old_mapping_table_value(&e, 1, &second, &second_real, nullptr);
            if (real) {
                EXPECT_EQ(first_real, 9.0) << name;
                EXPECT_EQ(second_real, asked ? 0.0 : 9.0) << name;
            } else {
                EXPECT_EQ(first, 9) << name;
                EXPECT_EQ(second, asked ? 0 : 9) << name;
            }
        }
    }
}

TEST_F(values, dead_zone_answer_decides_whether_value_1_takes_the_new_value)
{
    // One entry goes through all steps, since each step's old value is what the steps before it
    // left in value[1]. The order of the table matters.
    mapping_table_entry &e = entry(NORTH_TYPE_BYTE, 2, 0, 5.0);
    const struct {
        const char *name;
        const char *text;
        int answer;
        std::uint64_t value0, value1;
        // The old value handed to the dead zone comes from value[1], the last one let through, not
        // from value[0]. The second step shows it: value[0] holds 10 by then, yet 0.0 is seen.
        double old_seen;
    } steps[] = {
        {"first refresh, held back", "10", 0, 10, 0, 0.0},
        {"second refresh, let through", "20", 1, 20, 20, 0.0},
        {"third refresh, held back", "21", 0, 21, 20, 20.0},
    };
    for (const auto &s : steps) {
        dead_zone_calls.clear();
        dead_zone_answer = s.answer;
        store.publish(s.text, s.text);
        EXPECT_EQ(update_mapping_table_value(&e), 0) << s.name;
        // Has to stop the test on failure, because the next lines index the first call.
        ASSERT_EQ(dead_zone_calls.size(), 1u) << s.name;
        EXPECT_EQ(dead_zone_calls[0].old_value, s.old_seen) << s.name;
        // 10, 20 and 21 all fit into one byte, so the text's own value and the cell's agree here.
        EXPECT_EQ(dead_zone_calls[0].new_value, std::atof(s.text)) << s.name;
        EXPECT_EQ(dead_zone_calls[0].percent, 5.0) << s.name;
        EXPECT_EQ(e.value[0].u8, s.value0) << s.name;
        EXPECT_EQ(e.value[1].u8, s.value1) << s.name;
    }
}

TEST_F(values, dead_zone_judges_both_values_in_the_cell_form_widened_to_double)
{
    const struct {
        int code;
        const char *old_text, *new_text;
        // What the dead zone sees comes from the cell and not from the text: "300" in a one-byte
        // cell arrives as 44.0. For code 11, "-1" sets all 64 bits, and 2^64 - 1 has no double, so
        // it arrives as 2^64.
        double old_seen, new_seen;
        // Read out as signed 64 bits, without the detour through double: 2^53 + 1 reaches the dead
        // zone as 2^53 but is stored exactly. The two real rows carry 0 here, as they are checked
        // against new_seen.
        std::int64_t stored; // value[1] read out after the new value passed
    } cases[] = {
        {2, "7", "300", 7.0, 44.0, 44},
        {3, "1", "200", 1.0, -56.0, -56},
        {5, "1", "32768", 1.0, -32768.0, -32768},
        {6, "1", "-1", 1.0, 4294967295.0, 4294967295},
        {7, "1", "-1", 1.0, -1.0, -1},
        {11, "1", "-1", 1.0, 18446744073709551616.0, -1},
        // 2^53 + 1 has no double: the nearest, ties to even, is 2^53.
        {12, "0", "9007199254740993", 0.0, 9007199254740992.0, 9007199254740993},
        {12, "0", "-9007199254740995", 0.0, -9007199254740996.0, -9007199254740995},
        {8, "1", "0.1", 1.0, static_cast<double>(0.1f), 0},
        {13, "1", "0.1", 1.0, 0.1, 0},
    };
    for (const auto &c : cases) {
        const std::string name =
            "code " + std::to_string(c.code) + " " + c.old_text + " -> " + c.new_text;
        mapping_table_entry &e = entry(c.code, 2, 0, 2.5);
        // The default answer 1 lets this first value into value[1], where it becomes the old value
        // of the second refresh.
        store.publish(c.old_text, c.old_text);
        ASSERT_EQ(update_mapping_table_value(&e), 0) << name;
        // The refresh that set the old value asked the dead zone too; its call must not be
        // counted.
        dead_zone_calls.clear();
        store.publish(c.new_text, c.new_text);
        ASSERT_EQ(update_mapping_table_value(&e), 0) << name;
        ASSERT_EQ(dead_zone_calls.size(), 1u) << name;
        EXPECT_EQ(dead_zone_calls[0].old_value, c.old_seen) << name;
        EXPECT_EQ(dead_zone_calls[0].new_value, c.new_seen) << name;
        EXPECT_EQ(dead_zone_calls[0].percent, 2.5) << name;
        std::int64_t stored = 0;
        double stored_real = 0;
        get_old_mapping_table_value(&e, 1, &stored, &stored_real, nullptr);
        if (c.code == NORTH_TYPE_FLOAT || c.code == NORTH_TYPE_DOUBLE)
            EXPECT_EQ(stored_real, c.new_seen) << name;
        else
            EXPECT_EQ(stored, c.stored) << name << ": stored with all its bits";
    }
}

// ---------------------------------------------------------------------------
// refresh: text rule

std::string zero_padded(const std::string &text, std::size_t size)
{
    // The text must not be longer than size: the subtraction is unsigned and would wrap to a huge
    // count. "ab" with size 4 gives "ab" and two zero bytes.
    return text + std::string(size - text.size(), '\0');
}

TEST_F(values, first_text_refresh_allocates_each_buffer_with_its_length_plus_one)
{
    const struct {
        const char *name;
        // A length of n gives a buffer of n + 1 bytes, but at most n - 1 characters are copied.
        // Length 3 stores "ab" of "abc" in 4 bytes; length 9 stores "abc" in 10 bytes, the other
        // seven being zero; length 0 gives one byte holding an empty text.
        std::uint32_t length0, length1;
        const char *text0, *text1;
        const char *want0, *want1;
    } cases[] = {
        {"lengths 4 and 6", 4, 6, "abc", "hello", "abc", "hello"},
        {"lengths 3 and 6", 3, 6, "abc", "hello", "ab", "hello"},
        {"lengths 0 and 1", 0, 1, "abc", "hello", "", ""},
        {"lengths beyond the texts", 9, 2, "abc", "hello", "abc", "h"},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(NORTH_TYPE_STRING);
        store.publish(c.text0, c.text1, c.length0, c.length1);
        alloc_probe::window window;
        EXPECT_EQ(update_mapping_table_value(&e), 0) << c.name;
        // Stopped before the checks, which build strings and would allocate inside the window.
        window.stop();
        ASSERT_NE(e.value[0].text, nullptr) << c.name;
        ASSERT_NE(e.value[1].text, nullptr) << c.name;
        EXPECT_NE(e.value[0].text, e.value[1].text) << c.name;
        // valueLen is the header's length for text 0 as it came, neither the buffer's size nor the
        // number of characters copied.
        EXPECT_EQ(e.valueLen, c.length0) << c.name;
        // Zero-filled: the bytes after the copy up to the buffer's end too.
        EXPECT_EQ(std::string(e.value[0].text, c.length0 + 1), zero_padded(c.want0, c.length0 + 1))
            << c.name;
        EXPECT_EQ(std::string(e.value[1].text, c.length1 + 1), zero_padded(c.want1, c.length1 + 1))
            << c.name;
        if (alloc_probe::available()) {
            EXPECT_EQ(window.size_of(e.value[0].text), c.length0 + 1u) << c.name;
            EXPECT_EQ(window.size_of(e.value[1].text), c.length1 + 1u) << c.name;
        }
        expect_texts_freed(c.name);
    }
}

TEST_F(values, later_text_refreshes_reuse_the_buffers_and_cut_at_their_first_size)
{
    mapping_table_entry &e = entry(NORTH_TYPE_STRING);
    store.publish("abc", "hello", 4, 6);
    ASSERT_EQ(update_mapping_table_value(&e), 0);
    // Kept to show that later refreshes write into the same buffers instead of replacing them.
    const char *buffer0 = e.value[0].text;
    const char *buffer1 = e.value[1].text;

    // Buffers of 5 and 7 bytes from here on.
    const struct {
        const char *name;
        // The copy holds min(length, buffer size) - 1 characters. Length 10 gives 4 in the 5-byte
        // buffer and 6 in the 7-byte one; length 2 gives one character in both.
        std::uint32_t length0, length1;
        const char *text0, *text1;
        // The step with lengths 0 expects "x" and "u", which are left over from the step before
        // it, so the steps must stay in this order.
        const char *want0, *want1;
    } steps[] = {
        {"longer texts", 10, 10, "abcdefghij", "0123456789", "abcd", "012345"},
        {"lengths one past the buffers", 6, 8, "hello!", "world!!!", "hell", "world!"},
        {"shorter texts", 2, 2, "xyz", "uvw", "x", "u"},
        {"lengths 0 write nothing", 0, 0, "new", "new", "x", "u"},
        {"the same lengths again", 4, 6, "abc", "hello", "abc", "hello"},
    };
    for (const auto &s : steps) {
        store.publish(s.text0, s.text1, s.length0, s.length1);
        alloc_probe::window window;
        EXPECT_EQ(update_mapping_table_value(&e), 0) << s.name;
        window.stop();
        EXPECT_EQ(e.value[0].text, buffer0) << s.name;
        EXPECT_EQ(e.value[1].text, buffer1) << s.name;
        EXPECT_STREQ(e.value[0].text, s.want0) << s.name;
        EXPECT_STREQ(e.value[1].text, s.want1) << s.name;
        EXPECT_EQ(e.valueLen, 4u) << s.name << ": set only when a cell is NULL";
        if (alloc_probe::available()) {
            // Not even a temporary allocation is allowed once the buffers exist.
            EXPECT_EQ(window.allocations(), 0) << s.name;
        }
        expect_texts_freed(s.name);
    }
}

// The size table holds one slot per buffer address; with a few hundred
// buffers it has grown several times past its first capacity. Each later
// copy is cut exactly at its buffer's first length, which a bound by the
// allocator's block alone would not give (blocks are rounded up).
TEST_F(values, every_text_buffer_keeps_its_own_size_as_the_size_table_grows)
{
    constexpr std::uint32_t count = 300;
    std::vector<mapping_table_entry *> made;
    for (std::uint32_t n = 0; n < count; ++n) {
        mapping_table_entry &e = entry(NORTH_TYPE_STRING);
        // Creates buffers of n + 1 and n + 2 bytes, so neighbouring entries differ by one byte and
        // a size taken from the wrong slot changes the length of the copy.
        store.publish("", "", n, n + 1);
        ASSERT_EQ(update_mapping_table_value(&e), 0) << "buffer " << n;
        made.push_back(&e);
    }
    const std::string longer(count + 10, 'x');
    // Runs after all 600 buffers have been recorded, so sizes noted early must have survived the
    // growth caused by later ones.
    for (std::uint32_t n = 0; n < count; ++n) {
        store.publish(longer, longer, count + 10, count + 10);
        ASSERT_EQ(update_mapping_table_value(made[n]), 0) << "buffer " << n;
        // For n = 10 the buffers have 11 and 12 bytes and therefore take 10 and 11 of the 310
        // characters offered.
        EXPECT_EQ(std::strlen(made[n]->value[0].text), n) << "buffer " << n;
        EXPECT_EQ(std::strlen(made[n]->value[1].text), n + 1) << "buffer " << n;
    }
}

// A service frees a text point's buffers; the allocator hands the address
// of the 5001-byte one out again for a smaller block (24 bytes, as a
// service's small allocations take it, or 1500), which ends up in another
// entry's text cell. The size recorded for the address is the old
// buffer's: a copy bounded by it alone would run thousands of bytes past
// the block. The copy stops at the block's end and the stale size is
// dropped.
TEST_F(values, a_text_copy_stays_inside_the_block_now_at_the_buffers_address)
{
    for (const std::size_t block_size : {std::size_t(24), std::size_t(1500)}) {
        SCOPED_TRACE("block of " + std::to_string(block_size) + " bytes");
        mapping_table_entry &first = entry(NORTH_TYPE_STRING);
        store.publish("a", "b", 5000, 1);
        ASSERT_EQ(update_mapping_table_value(&first), 0);
        // Kept as an address to look for after the buffer is freed.
        char *const gone = first.value[0].text;
        // Makes sure there is a recorded size that can go stale, or the rest of the test would
        // show nothing.
        ASSERT_EQ(north::recorded_text_buffer_size(gone), 5001u);
        std::free(first.value[1].text);
        std::free(first.value[0].text);
        // The entry stays registered for the clean-up, which would otherwise free both buffers a
        // second time. A plain free() does not tell the size table, so the record for the address
        // remains.
        first.value[0].text = first.value[1].text = nullptr;

        // The allocator hands out other free blocks of the size first.
        char *reused = nullptr;
        // Blocks at other addresses are held until the search ends; freed at once, the same one
        // could be handed out again and again.
        std::vector<void *> others;
        for (int attempt = 0; attempt < 4096 && reused == nullptr; ++attempt) {
            auto *block = static_cast<char *>(std::malloc(block_size));
            ASSERT_NE(block, nullptr);
            if (block == gone)
                reused = block;
            else
                others.push_back(block);
        }
        for (void *block : others)
            std::free(block);
        // Which address malloc() returns is the allocator's choice, so a miss says nothing about
        // the code under test.
        if (reused == nullptr)
            GTEST_SKIP() << "the allocator did not hand the freed address out again";
        // The block must be smaller than the recorded 5001 bytes, or the recorded size would still
        // fit and not be stale.
        ASSERT_LT(malloc_usable_size(reused), 5001u);
        std::strcpy(reused, "own");

        mapping_table_entry &second = entry(NORTH_TYPE_STRING);
        // From here on the second entry owns the block, and TearDown() frees it through this cell.
        // Since the cell is not null, the refresh copies into it rather than allocating.
        second.value[0].text = reused;
        store.publish(std::string(5000, 'a'), "b", 5000, 1);
        EXPECT_EQ(update_mapping_table_value(&second), 0);
        EXPECT_EQ(second.value[0].text, reused);
        // The usable size is the limit, as it is below both the length 5000 and the recorded 5001.
        // A block with 24 usable bytes ends up with 23 characters and a terminator.
        EXPECT_EQ(std::strlen(reused), malloc_usable_size(reused) - 1)
            << "cut at the block's end";
        // 0 stands for an address without a recorded size.
        EXPECT_EQ(north::recorded_text_buffer_size(reused), 0u) << "the stale size is dropped";
    }
}

// Dropping stale sizes keeps every other buffer's size: the table moves
// the slots behind a dropped one so that their probes still reach them.
TEST_F(values, dropping_stale_sizes_keeps_the_other_buffers_sizes)
{
    constexpr int count = 200;
    std::vector<char *> buffers;
    for (int n = 0; n < count; ++n) {
        // Room for 1000 characters, recorded as 1001 bytes with the terminator.
        buffers.push_back(north::new_text_buffer(1000));
        ASSERT_NE(buffers.back(), nullptr);
    }
    // Every third buffer shrinks in place to a block of a few bytes, as
    // glibc's realloc() does; its recorded 1001 bytes then no longer fit.
    for (int n = 0; n < count; n += 3) {
        char *shrunk = static_cast<char *>(std::realloc(buffers[n], 8));
        ASSERT_NE(shrunk, nullptr);
        if (shrunk != buffers[n]) {
            // realloc() has already freed the old block when it returns another address. The list
            // has to take the new one before the loop below frees everything.
            buffers[n] = shrunk;
            for (char *buffer : buffers)
                std::free(buffer);
            GTEST_SKIP() << "realloc() moved a shrunk block";
        }
    }
    const std::string longer(1200, 'y');
    // These copies come upon the stale sizes and drop them, 67 out of 200 slots. All drops are
    // done before the sizes are checked, so a neighbour lost at any point is noticed.
    for (int n = 0; n < count; n += 3)
        north::copy_into_text_buffer(buffers[n], longer.c_str(), 1200);
    for (int n = 0; n < count; ++n) {
        const bool stale = n % 3 == 0;
        // The other 133 buffers must still be found with their 1001 bytes; a probe that ended at a
        // gap left by a dropped slot would return 0.
        EXPECT_EQ(north::recorded_text_buffer_size(buffers[n]), stale ? 0u : 1001u)
            << "buffer " << n;
        if (!stale) {
            north::copy_into_text_buffer(buffers[n], longer.c_str(), 1200);
            // The recorded 1001 bytes limit the copy to 1000 of the 1200 characters offered.
            EXPECT_EQ(std::strlen(buffers[n]), 1000u) << "buffer " << n;
        }
    }
    for (char *buffer : buffers)
        std::free(buffer);
}

std::string malloc_failed_line()
{
    // Built from ENOMEM and strerror() at run time, so the expected line follows the wording of
    // the C library in use.
    return std::string("Malloc failed!error(") + std::to_string(ENOMEM) + ":" +
           std::strerror(ENOMEM) + ")";
}

TEST_F(values, failed_allocation_of_value_0_logs_leaves_both_cells_null_and_is_retried)
{
    if (!alloc_probe::available())
        GTEST_SKIP() << "the allocation probe is left out under sanitizers";
    mapping_table_entry &e = entry(NORTH_TYPE_STRING);
    store.publish("abc", "hello", 4, 6);
    // The argument is the size of the request that is to fail: length 4 asks for 5 bytes for
    // value[0], while value[1] would ask for 7.
    alloc_probe::fail_next_malloc(5);
    // A failed allocation is logged but not reported: the refresh still returns 0, and the null
    // cell is what shows it.
    EXPECT_EQ(update_mapping_table_value(&e), 0);
    const std::vector<log_line> want = {
        {ZLOG_LEVEL_ERROR, "north", "update_mapping_table_value", malloc_failed_line()}};
    // There is one line, not two, and value[1] stays null below: after the first failure the
    // second buffer is not attempted.
    EXPECT_EQ(log_.lines(), want);
    EXPECT_EQ(e.value[0].text, nullptr);
    EXPECT_EQ(e.value[1].text, nullptr);
    EXPECT_EQ(e.valueLen, 4u) << "set before the allocation";
    expect_texts_freed("failed value[0]");

    log_.clear();
    // The length differs from the failed attempt, so the retry must size its buffer from the new
    // header: 6 bytes, enough for "abcd".
    store.publish("abcd", "hello", 5, 6);
    EXPECT_EQ(update_mapping_table_value(&e), 0);
    EXPECT_TRUE(log_.lines().empty());
    ASSERT_NE(e.value[0].text, nullptr);
    ASSERT_NE(e.value[1].text, nullptr);
    EXPECT_STREQ(e.value[0].text, "abcd");
    EXPECT_STREQ(e.value[1].text, "hello");
    EXPECT_EQ(e.valueLen, 5u);
}

TEST_F(values, failed_allocation_of_value_1_keeps_value_0_and_the_null_cell_reads_as_empty)
{
    if (!alloc_probe::available())
        GTEST_SKIP() << "the allocation probe is left out under sanitizers";
    mapping_table_entry &e = entry(NORTH_TYPE_STRING);
    store.publish("abc", "hello", 4, 6);
    // Length 6 asks for 7 bytes for value[1]; the 5-byte request for value[0] goes through.
    alloc_probe::fail_next_malloc(7);
    EXPECT_EQ(update_mapping_table_value(&e), 0);
    EXPECT_EQ(log_.errors(), std::vector<std::string>{malloc_failed_line()});
    ASSERT_NE(e.value[0].text, nullptr);
    EXPECT_STREQ(e.value[0].text, "abc");
    EXPECT_EQ(e.value[1].text, nullptr);
    EXPECT_EQ(e.valueLen, 4u);
    expect_texts_freed("failed value[1]");

    // The cell without a buffer is never read through.
    char out[16];
    // Filled with a visible character, so the empty result below must come from a terminator the
    // call has written.
    std::memset(out, 'z', sizeof out);
    get_old_mapping_table_value(&e, 1, nullptr, nullptr, out);
    EXPECT_STREQ(out, "");
    // The null cell compares as an empty text: "" is no change, "x" is one.
    EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, nullptr, ""), 0);
    EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, nullptr, "x"), 1);
    get_old_mapping_table_value(&e, 0, nullptr, nullptr, out);
    EXPECT_STREQ(out, "abc");

    // The retry sets valueLen from this refresh's text 0, which no longer
    // bounds value[0]'s buffer: the copy is still cut to its 5 bytes.
    const char *buffer0 = e.value[0].text;
    log_.clear();
    // min(8, 5) - 1 leaves four characters for value[0], while valueLen becomes 8. The read-out
    // below still ends at the terminator, before valueLen is reached.
    store.publish("abcdefgh", "hello", 8, 6);
    EXPECT_EQ(update_mapping_table_value(&e), 0);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(e.valueLen, 8u);
    EXPECT_EQ(e.value[0].text, buffer0);
    EXPECT_STREQ(e.value[0].text, "abcd");
    ASSERT_NE(e.value[1].text, nullptr);
    EXPECT_STREQ(e.value[1].text, "hello");
    get_old_mapping_table_value(&e, 0, nullptr, nullptr, out);
    EXPECT_STREQ(out, "abcd");
}

// ---------------------------------------------------------------------------
// read-out

TEST_F(values, integer_cells_read_out_widened_to_signed_64_bits)
{
    // The sign follows the code: the byte 0xFF reads as 255 for code 2 and as -1 for code 3. Code
    // 11 fills all 64 bits, so its upper half comes out negative, and 2^63 becomes the lowest
    // signed value.
    const struct {
        int code;
        std::uint64_t low;
        unsigned width;
        std::int64_t want;
    } cases[] = {
        {1, 0xFF, 1, 255},
        {2, 0xFF, 1, 255},
        {3, 0xFF, 1, -1},
        {3, 0x7F, 1, 127},
        {4, 0xFFFF, 2, 65535},
        {10, 0xFFFF, 2, 65535},
        {5, 0xFFFF, 2, -1},
        {5, 0x8000, 2, -32768},
        {6, 0xFFFFFFFF, 4, 4294967295},
        {14, 0xFFFFFFFF, 4, 4294967295},
        {7, 0xFFFFFFFF, 4, -1},
        {11, ~std::uint64_t(0), 8, -1},
        {11, std::uint64_t(1) << 63, 8, std::numeric_limits<std::int64_t>::min()},
        {12, std::uint64_t(1) << 63, 8, std::numeric_limits<std::int64_t>::min()},
        {12, 9007199254740993ull, 8, 9007199254740993},
    };
    for (const auto &c : cases) {
        // 0 selects value[0]; the other numbers tried, 2 and -1 among them, select value[1].
        for (int which : {0, 1, 2, -1}) {
            const std::string name = "code " + std::to_string(c.code) + " cell " +
                                     std::to_string(c.low) + " which " + std::to_string(which);
            mapping_table_entry &e = entry(c.code);
            // A pattern that matches none of the expected results, so reading the wrong cell
            // cannot pass unnoticed.
            const mapping_table_value other = cell_with_bits(0x1111111111111111ull);
            e.value[0] = which == 0 ? cell_with_bits(over_filler(c.low, c.width)) : other;
            e.value[1] = which != 0 ? cell_with_bits(over_filler(c.low, c.width)) : other;
            // The three outputs start with recognisable values, so a call that writes to one not
            // belonging to the cell's type is caught.
            std::int64_t got = 12345;
            double real = -7.5;
            char text[4] = "zz";
            get_old_mapping_table_value(&e, which, &got, &real, text);
            EXPECT_EQ(got, c.want) << name;
            EXPECT_EQ(real, -7.5) << name << ": not its output";
            EXPECT_STREQ(text, "zz") << name << ": not its output";
        }
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(values, floating_cells_read_out_as_double)
{
    const struct {
        const char *name;
        int code;
        mapping_table_value cell;
        // For the float cell this is the exact double value of the float nearest to 0.1, which is
        // not the double 0.1.
        double want;
    } cases[] = {
        {"float nearest 0.1", 8, cell_with_bits(over_filler(bits_of(0.1f), 4)),
         0.100000001490116119384765625},
        {"float -0", 8, cell_with_bits(over_filler(bits_of(-0.0f), 4)), -0.0},
        {"double 0.1", 13, cell_with_bits(bits_of(0.1)), 0.1},
        {"double 1e300", 13, cell_with_bits(bits_of(1e300)), 1e300},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(c.code);
        e.value[1] = c.cell;
        std::int64_t integer = 99;
        double got = 0;
        get_old_mapping_table_value(&e, 1, &integer, &got, nullptr);
        // Compared by bits, since == would accept +0.0 for the -0.0 case.
        EXPECT_EQ(bits_of(got), bits_of(c.want)) << c.name;
        EXPECT_EQ(integer, 99) << c.name << ": not its output";
    }
}

TEST_F(values, text_cells_read_out_bounded_by_value_len)
{
    // A stack array in place of an allocated buffer, so the cell must be nulled again before
    // TearDown() frees what it finds.
    char hello[] = "hello";
    const struct {
        const char *name;
        char *cell;
        // Here valueLen counts characters: 3 reads out "hel" and a terminator, so the caller's
        // buffer needs valueLen + 1 bytes. A refresh with length 3 stores just two characters.
        std::uint32_t value_len;
        const char *want;
    } cases[] = {
        {"valueLen 3", hello, 3, "hel"},   {"valueLen 5", hello, 5, "hello"},
        {"valueLen 9", hello, 9, "hello"}, {"valueLen 0", hello, 0, ""},
        {"no buffer yet", nullptr, 5, ""},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(NORTH_TYPE_STRING);
        e.value[0].text = c.cell;
        e.valueLen = c.value_len;
        char out[16];
        std::memset(out, 'z', sizeof out);
        std::int64_t integer = 99;
        get_old_mapping_table_value(&e, 0, &integer, nullptr, out);
        EXPECT_STREQ(out, c.want) << c.name;
        EXPECT_EQ(integer, 99) << c.name;
        get_old_mapping_table_value(&e, 0, nullptr, nullptr, nullptr); // nothing to copy into
        e.value[0].text = nullptr;                                     // not the test's to free
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(values, unknown_codes_write_nothing_compare_unchanged_and_log)
{
    for (int code : {0, 15, -3}) {
        const std::string name = "code " + std::to_string(code);
        mapping_table_entry &e = entry(code);
        // 42 differs from the candidate 1 below, so the "unchanged" answer comes from the unknown
        // code and not from equal values.
        e.value[0] = cell_with_bits(42);
        std::int64_t integer = 7;
        double real = 7.5;
        char text[4] = "zz";
        const std::int64_t candidate_int = 1;
        const double candidate_real = 1.0;
        log_.clear();
        get_old_mapping_table_value(&e, 0, &integer, &real, text);
        EXPECT_EQ(check_mapping_table_value_update(&e, 0, &candidate_int, &candidate_real, "x"), 0)
            << name;
        EXPECT_EQ(integer, 7) << name;
        EXPECT_EQ(real, 7.5) << name;
        EXPECT_STREQ(text, "zz") << name;
        // Both calls log the same text under their own function names, in the order they were
        // made.
        const std::vector<log_line> want = {
            {ZLOG_LEVEL_ERROR, "north", "get_old_mapping_table_value",
             "This type of data could not be found"},
            {ZLOG_LEVEL_ERROR, "north", "check_mapping_table_value_update",
             "This type of data could not be found"}};
        EXPECT_EQ(log_.lines(), want) << name;
    }
}

// ---------------------------------------------------------------------------
// change check

TEST_F(values, integer_candidates_compare_in_64_bits_without_cutting)
{
    const struct {
        int code;
        std::uint64_t cell;
        // The cell is widened and the candidate left whole: 511 ends in the same byte as 255, yet
        // counts as a change. For code 12, 2^53 + 1 and 2^53 would be equal as doubles, but differ
        // here.
        std::int64_t candidate;
        int changed;
    } cases[] = {
        {2, 255, 255, 0},
        {2, 255, -1, 1},
        {2, 255, 511, 1},
        {1, 1, 1, 0},
        {3, 0xFF, -1, 0},
        {3, 0xFF, 255, 1},
        {4, 0xFFFF, 65535, 0},
        {10, 0xFFFF, -1, 1},
        {5, 0xFFFF, -1, 0},
        {6, 0xFFFFFFFF, 4294967295, 0},
        {14, 0xFFFFFFFF, -1, 1},
        {7, 0xFFFFFFFF, -1, 0},
        {11, ~std::uint64_t(0), -1, 0},
        {12, 9007199254740993ull, 9007199254740992, 1},
        {12, 9007199254740993ull, 9007199254740993, 0},
    };
    for (const auto &c : cases) {
        const std::string name = "code " + std::to_string(c.code) + " cell " +
                                 std::to_string(c.cell) + " candidate " +
                                 std::to_string(c.candidate);
        mapping_table_entry &e = entry(c.code);
        e.value[0] = cell_with_bits(c.cell);
        e.value[1] = cell_with_bits(c.cell);
        EXPECT_EQ(check_mapping_table_value_update(&e, 0, &c.candidate, nullptr, nullptr),
                  c.changed)
            << name;
        // -1 selects value[1], as in the read-out.
        EXPECT_EQ(check_mapping_table_value_update(&e, -1, &c.candidate, nullptr, nullptr),
                  c.changed)
            << name << ", value[1]";
    }
}

TEST_F(values, floating_candidates_are_unchanged_only_when_both_ordered_comparisons_hold)
{
    // Ordered comparisons with NaN are false, so a NaN on either side counts as a change, even
    // against another NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        int code;
        mapping_table_value cell;
        // For a float cell the candidate is judged in float precision: 2^24 + 1 rounds to 2^24 and
        // is no change. A double cell gets no such rounding, so 0.1 and the float's 0.1 differ.
        double candidate;
        int changed;
    } cases[] = {
        {"float 0.1 against double 0.1", 8, cell_with_bits(bits_of(0.1f)), 0.1, 0},
        {"float 2^24 against 2^24 + 1", 8, cell_with_bits(bits_of(16777216.0f)), 16777217.0, 0},
        {"float 1 against 1.5", 8, cell_with_bits(bits_of(1.0f)), 1.5, 1},
        {"float NaN against NaN", 8, cell_with_bits(bits_of(std::nanf(""))), nan, 1},
        {"double 0.1 against float's 0.1", 13, cell_with_bits(bits_of(0.1)),
         static_cast<double>(0.1f), 1},
        {"double +0 against -0", 13, cell_with_bits(bits_of(0.0)), -0.0, 0},
        {"double 1 against NaN", 13, cell_with_bits(bits_of(1.0)), nan, 1},
        {"double NaN against 1", 13, cell_with_bits(bits_of(nan)), 1.0, 1},
        {"double NaN against NaN", 13, cell_with_bits(bits_of(nan)), nan, 1},
        {"double equal", 13, cell_with_bits(bits_of(-2.5)), -2.5, 0},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(c.code);
        e.value[1] = c.cell;
        EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, &c.candidate, nullptr),
                  c.changed)
            << c.name;
    }
}

TEST_F(values, text_candidates_compare_over_at_most_value_len_bytes)
{
    char abc[] = "abc";
    const struct {
        const char *name;
        char *cell;
        // Differences behind the first valueLen bytes do not count: "abx" against "abc" is
        // unchanged for 2 and changed for 3, and with 0 any text is unchanged.
        std::uint32_t value_len;
        // NULL means there is nothing to compare and gives 0, with or without a buffer in the
        // cell. An empty string is a real candidate and matches a cell without a buffer.
        const char *candidate;
        int changed;
    } cases[] = {
        {"same text", abc, 4, "abc", 0},
        {"longer candidate within valueLen", abc, 4, "abcd", 1},
        {"longer candidate beyond valueLen", abc, 3, "abcd", 0},
        {"difference beyond valueLen", abc, 2, "abx", 0},
        {"difference within valueLen", abc, 3, "abx", 1},
        {"valueLen 0", abc, 0, "xyz", 0},
        {"NULL candidate", abc, 4, nullptr, 0},
        {"no buffer, empty candidate", nullptr, 4, "", 0},
        {"no buffer, a candidate", nullptr, 4, "x", 1},
        {"no buffer, valueLen 0", nullptr, 0, "x", 0},
        {"no buffer, NULL candidate", nullptr, 4, nullptr, 0},
    };
    for (const auto &c : cases) {
        mapping_table_entry &e = entry(NORTH_TYPE_STRING);
        e.value[1].text = c.cell;
        e.valueLen = c.value_len;
        EXPECT_EQ(check_mapping_table_value_update(&e, 1, nullptr, nullptr, c.candidate), c.changed)
            << c.name;
        e.value[1].text = nullptr; // not the test's to free
    }
    EXPECT_TRUE(log_.lines().empty());
}

// ---------------------------------------------------------------------------
// lookup

TEST_F(values, lookup_walks_the_list_in_order_and_matches_names_exactly)
{
    // The first and the fourth pair are the same on purpose: the walk must stop at the one nearer
    // the head.
    const struct {
        const char *ctrl, *measure;
    } names[] = {
        {"PLC1", "temp"}, {"PLC1", "press"}, {"PLC2", "temp"}, {"PLC1", "temp"}, {"PLC9", "last"}};
    mapping_table_entry list[5];
    std::memset(list, 0, sizeof list);
    // The links point at the next member inside an entry, not at the entry's start, so the lookup
    // has to step back from the member to the entry it returns.
    north_link head{&list[0].next};
    for (int i = 0; i < 5; ++i) {
        std::strcpy(list[i].ctrlName, names[i].ctrl);
        std::strcpy(list[i].measureName, names[i].measure);
        // The last link is null; the list is not a ring.
        list[i].next.next = i + 1 < 5 ? &list[i + 1].next : nullptr;
    }
    const struct {
        const char *ctrl, *measure;
        const mapping_table_entry *want;
    } cases[] = {
        {"PLC1", "temp", &list[0]},  // first, and nearer the head than its twin
        {"PLC1", "press", &list[1]}, // the walk passes an entry whose measure differs
        {"PLC2", "temp", &list[2]},  {"PLC9", "last", &list[4]}, // last
        {"plc1", "temp", nullptr},   {"PLC1 ", "temp", nullptr}, {"PLC1", "temp ", nullptr},
        {"PLC1", "", nullptr},       {"PLC3", "temp", nullptr},
    };
    // Matching takes case, trailing blanks and empty names literally: "plc1", "PLC1 " and an empty
    // measure name all find nothing.
    for (const auto &c : cases)
        EXPECT_EQ(find_mapping_table_by_name(&head, c.ctrl, c.measure), c.want)
            << "'" << c.ctrl << "' '" << c.measure << "'";

    // An empty list is an ordinary miss and is not logged, unlike a NULL head.
    const north_link empty{nullptr};
    EXPECT_EQ(find_mapping_table_by_name(&empty, "PLC1", "temp"), nullptr);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(values, lookup_with_a_null_argument_logs_and_finds_nothing)
{
    // The entry would match "PLC1" and "temp", so the null argument alone explains why nothing is
    // found.
    mapping_table_entry only;
    std::memset(&only, 0, sizeof only);
    std::strcpy(only.ctrlName, "PLC1");
    std::strcpy(only.measureName, "temp");
    // The entry's own next is null from the memset, which ends the list after one entry.
    const north_link head{&only.next};
    const struct {
        const char *name;
        const north_link *head;
        const char *ctrl, *measure;
    } cases[] = {
        {"NULL head", nullptr, "PLC1", "temp"},
        {"NULL controller name", &head, nullptr, "temp"},
        {"NULL measure name", &head, "PLC1", nullptr},
    };
    for (const auto &c : cases) {
        log_.clear();
        EXPECT_EQ(find_mapping_table_by_name(c.head, c.ctrl, c.measure), nullptr) << c.name;
        const std::vector<log_line> want = {
            {ZLOG_LEVEL_ERROR, "north", "find_mapping_table_by_name", "args is null"}};
        EXPECT_EQ(log_.lines(), want) << c.name;
    }
}

} // namespace
