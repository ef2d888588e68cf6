// The records' layout and the width rules on the build's own target. The
// gateway is 32-bit ARM (armhf): its services are compiled against this
// header and its store's writers lay out the 13-byte header, so the same
// offsets must come out there. scripts/hardening armhf runs this program
// under qemu-arm; on the build machine it checks the 64-bit layout.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "north.h"

#include "common.h"
#include "log_capture.h"
#include "shared_hash_file.h"
#include "status_fixture.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace
{

constexpr bool ilp32 = sizeof(void *) == 4;

} // namespace

/* the target ------------------------------------------------------------- */

TEST(target, armhf_is_ilp32_with_eight_byte_aligned_doubles)
{
#if defined(__arm__)
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(sizeof(std::size_t), 4u);
    EXPECT_EQ(sizeof(long long), 8u);
    // AAPCS: 8-byte types are 8-byte aligned in records, unlike i386.
    EXPECT_EQ(alignof(double), 8u);
    EXPECT_EQ(alignof(std::uint64_t), 8u);
    // The hard-float ABI, the one the gateway's firmware uses.
    EXPECT_TRUE(__ARM_PCS_VFP);
#else
    GTEST_SKIP() << "not the 32-bit ARM target";
#endif
}

/* records ---------------------------------------------------------------- */

struct field_case {
    const char *name;
    std::size_t offset;
    std::size_t on_ilp32;
    std::size_t on_lp64;
};

#define FIELD(type, member, ilp32_offset, lp64_offset)                                             \
    field_case                                                                                     \
    {                                                                                              \
#type "." #member, offsetof(type, member), ilp32_offset, lp64_offset                       \
    }

TEST(layout, entry_fields_where_the_services_expect_them)
{
    const field_case cases[] = {
        FIELD(mapping_table_entry, ctrlName, 0, 0),
        FIELD(mapping_table_entry, measureName, 256, 256),
        FIELD(mapping_table_entry, readWrite, 512, 512),
        FIELD(mapping_table_entry, dataType, 516, 516),
        FIELD(mapping_table_entry, northDataType, 520, 520),
        FIELD(mapping_table_entry, enableBit, 524, 524),
        FIELD(mapping_table_entry, measureUploadType, 528, 528),
        FIELD(mapping_table_entry, deadZonePercent, 536, 536),
        FIELD(mapping_table_entry, args, 544, 544),
        FIELD(mapping_table_entry, storeFlag, 548, 552),
        FIELD(mapping_table_entry, storeWord, 552, 556),
        FIELD(mapping_table_entry, value, 560, 560),
        FIELD(mapping_table_entry, valueLen, 576, 576),
        FIELD(mapping_table_entry, next, 580, 584),
    };
    for (const field_case &c : cases)
        EXPECT_EQ(c.offset, ilp32 ? c.on_ilp32 : c.on_lp64) << c.name;
    EXPECT_EQ(sizeof(mapping_table_entry), ilp32 ? 584u : 592u);
}

TEST(layout, value_cells_are_eight_bytes_and_aligned)
{
    EXPECT_EQ(sizeof(mapping_table_value), 8u);
    EXPECT_EQ(alignof(mapping_table_value), 8u);
    EXPECT_EQ(sizeof(((mapping_table_entry *)nullptr)->value), 16u);
    EXPECT_EQ(offsetof(mapping_table_entry, value) % 8, 0u);
    // Every form starts at the cell's first byte.
    mapping_table_value cell;
    const void *start = &cell;
    for (const void *member :
         {(const void *)&cell.u8, (const void *)&cell.i16, (const void *)&cell.u32,
          (const void *)&cell.f32, (const void *)&cell.text, (const void *)&cell.u64,
          (const void *)&cell.f64})
        EXPECT_EQ(member, start);
}

TEST(layout, protocol_records_have_no_pointer_or_wide_field)
{
    // Same sizes on every target: nothing in them depends on the ABI.
    const struct {
        const char *name;
        std::size_t size;
        std::size_t expected;
    } cases[] = {
        {"modbus_slave_args", sizeof(modbus_slave_args), 4 + 1024 + 4 + 4},
        {"iec_server_args", sizeof(iec_server_args), 7 * 4},
        {"opcua_server_args", sizeof(opcua_server_args), 256 + 3 * 4 + 256},
        {"sl651_args", sizeof(sl651_args), 4},
        {"hj212_client_args", sizeof(hj212_client_args), 12 + 68},
        {"bacnet_server_args", sizeof(bacnet_server_args), 8},
        {"dnp3_args", sizeof(dnp3_args), 8},
        {"iec61850_server_args", sizeof(iec61850_server_args),
         4 + 1024 + 1024 + 4 + 4 + 256 + 3 * 4},
        {"snmp_agent_args", sizeof(snmp_agent_args), 1024 + 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.size, c.expected) << c.name;
    EXPECT_EQ(offsetof(iec61850_server_args, dataSetName), 4u + 1024 + 1024 + 4 + 4);
}

/* the store's 13-byte header --------------------------------------------- */

TEST(layout, store_header_is_thirteen_packed_little_endian_bytes)
{
    EXPECT_EQ(sizeof(store_value_header), 13u);
    EXPECT_EQ(alignof(store_value_header), 1u);
    EXPECT_EQ(offsetof(store_value_header, flag), 0u);
    EXPECT_EQ(offsetof(store_value_header, word), 1u);
    EXPECT_EQ(offsetof(store_value_header, text0_len), 5u);
    EXPECT_EQ(offsetof(store_value_header, text1_len), 9u);

    const unsigned char bytes[13] = {0xA5, 0x78, 0x56, 0x34, 0x12, 0x04, 0x03,
                                     0x02, 0x01, 0xFF, 0x00, 0x00, 0x80};
    // At every misalignment: on ARM a word load that assumed alignment
    // would fault (qemu-arm enforces it for the instructions that need it).
    for (std::size_t shift = 0; shift < 8; ++shift) {
        alignas(8) unsigned char buffer[32] = {};
        std::memcpy(buffer + shift, bytes, sizeof bytes);
        const auto *header = reinterpret_cast<const store_value_header *>(buffer + shift);
        // Read by value: EXPECT_EQ binds references, and a reference to a
        // packed member is exactly the misaligned access to avoid.
        const std::uint8_t flag = header->flag;
        const std::uint32_t word = header->word;
        const std::uint32_t text0_len = header->text0_len;
        const std::uint32_t text1_len = header->text1_len;
        EXPECT_EQ(flag, 0xA5) << "at offset " << shift;
        EXPECT_EQ(word, 0x12345678u) << "at offset " << shift;
        EXPECT_EQ(text0_len, 0x01020304u) << "at offset " << shift;
        EXPECT_EQ(text1_len, 0x800000FFu) << "at offset " << shift;

        alignas(8) unsigned char written[32] = {};
        auto *out = reinterpret_cast<store_value_header *>(written + shift);
        out->flag = flag;
        out->word = word;
        out->text0_len = text0_len;
        out->text1_len = text1_len;
        EXPECT_EQ(std::memcmp(written + shift, bytes, sizeof bytes), 0) << "at offset " << shift;
    }
}

/* low-32-bit rules ------------------------------------------------------- */

// JSON numbers are 64-bit on every target (json_int_t is long long); a
// 32-bit field keeps their low 32 bits. A `long` in the way would cut them
// differently on the target than on the build machine.
TEST(width, json_numbers_keep_their_low_32_bits)
{
    const struct {
        const char *json;
        std::int32_t expected;
    } cases[] = {
        {"4294967297", 1},          // 2^32 + 1
        {"2147483648", INT32_MIN},  // 2^31
        {"-2147483649", INT32_MAX}, // -(2^31) - 1
        {"-4294967295", 1},         // -(2^32) + 1
        {"9007199254740993", 1},    // 2^53 + 1: not through a double
        {"-1", -1},
    };
    for (const auto &c : cases) {
        const std::string text = std::string(R"({"ctrlName":"c","measureName":"m",)") +
                                 R"("dataType":"WORD","measureUploadType":"periodic",)" +
                                 R"("enableBit":)" + c.json +
                                 R"(,"northDataType":"WORD","readWrite":"ro",)" + R"("addrType":)" +
                                 c.json + R"(,"addr":)" + c.json + "}";
        json_error_t error;
        json_t *object = json_loads(text.c_str(), 0, &error);
        ASSERT_NE(object, nullptr) << c.json << ": " << error.text;
        mapping_table_entry entry{};
        dnp3_args args{};
        entry.args = &args;
        log_capture quiet(ZLOG_LEVEL_FATAL);
        EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_DNP3, object, &entry), 0) << c.json;
        EXPECT_EQ(entry.enableBit, c.expected) << c.json;
        EXPECT_EQ(args.addrType, c.expected) << c.json;
        EXPECT_EQ(args.addr, c.expected) << c.json;
        json_decref(object);
    }
}

// The same rules for store texts, through the host store: a 32-bit
// conversion (atol, strtol) on the target would saturate these instead of
// keeping their low bits.
class store_on_target : public store_dir
{
};

TEST_F(store_on_target, store_texts_keep_their_low_bits_and_the_header_crosses_whole)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    const struct {
        std::int32_t code;
        const char *text;
        std::int64_t expected;
    } cases[] = {
        {NORTH_TYPE_WORD, "65537", 1},
        {NORTH_TYPE_DWORD, "4294967297", 1},
        {NORTH_TYPE_BCD32, "-1", 0xFFFFFFFF},
        {NORTH_TYPE_DINT, "2147483648", INT32_MIN},
        {NORTH_TYPE_DINT, "-2147483649", INT32_MAX},
        {NORTH_TYPE_ULONG, "4294967296", 4294967296LL},
        {NORTH_TYPE_ULONG, "-1", -1}, // all 64 bits set reads as -1
        {NORTH_TYPE_LONG, "-9223372036854775808", INT64_MIN},
        {NORTH_TYPE_LONG, "9223372036854775807", INT64_MAX},
    };
    std::uint8_t flag = 0x80;
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.code) + " " + c.text;
        const std::uint32_t word = 0x89ABCDEFu ^ static_cast<std::uint32_t>(c.code);
        ASSERT_EQ(north_store_put("PLC1.point", flag, word, c.text, c.text), 0) << what;
        mapping_table_entry entry{};
        std::strcpy(entry.ctrlName, "PLC1");
        std::strcpy(entry.measureName, "point");
        entry.northDataType = c.code;
        ASSERT_EQ(update_mapping_table_value(&entry), 0) << what;
        EXPECT_EQ(entry.storeFlag, flag) << what;
        EXPECT_EQ(entry.storeWord, word) << what;
        for (int which : {0, 1}) {
            std::int64_t out = 0;
            get_old_mapping_table_value(&entry, which, &out, nullptr, nullptr);
            EXPECT_EQ(out, c.expected) << what << " cell " << which;
        }
        ++flag;
    }
}

TEST_F(store_on_target, text_point_through_the_store)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    ASSERT_EQ(north_store_put("PLC1.name", 1, 2, "abc", "hello"), 0);
    mapping_table_entry entry{};
    std::strcpy(entry.ctrlName, "PLC1");
    std::strcpy(entry.measureName, "name");
    entry.northDataType = NORTH_TYPE_STRING;
    ASSERT_EQ(update_mapping_table_value(&entry), 0);
    // The host store counts the terminator in its lengths.
    EXPECT_EQ(entry.valueLen, 4u);
    char out[5] = {};
    get_old_mapping_table_value(&entry, 0, nullptr, nullptr, out);
    EXPECT_STREQ(out, "abc");
    get_old_mapping_table_value(&entry, 1, nullptr, nullptr, out);
    EXPECT_STREQ(out, "hell"); // cut to valueLen
    std::free(entry.value[0].text);
    std::free(entry.value[1].text);
}

/* the status file's long members ----------------------------------------- */

namespace
{

json_int_t member_of(const json_t *object, const char *key)
{
    const json_t *value = json_object_get(object, key);
    EXPECT_TRUE(json_is_integer(value)) << key;
    return json_integer_value(value);
}

class status_longs : public status_dir_test
{
  protected:
    json_t *load()
    {
        json_error_t error;
        json_t *doc = json_load_file(path_.c_str(), 0, &error);
        EXPECT_NE(doc, nullptr) << read_file(path_).value_or("<missing>");
        return doc;
    }
};

} // namespace

TEST_F(status_longs, runtime_and_linktime_are_the_uptime_as_a_long)
{
    const long before = get_system_uptime();
    north_basic_status_create_file(path_.c_str());
    ASSERT_EQ(north_basic_status_add_link(path_.c_str(), "10.0.0.1", 502, 7, 1), 0);
    const long after = get_system_uptime();

    json_t *doc = load();
    ASSERT_NE(doc, nullptr);
    const json_int_t runtime = member_of(json_object_get(doc, "service_status"), "runtime");
    const json_t *link = json_array_get(json_object_get(doc, "link_status"), 0);
    const json_int_t linktime = member_of(link, "linktime");
    EXPECT_GE(runtime, before);
    EXPECT_LE(runtime, after);
    EXPECT_GE(linktime, runtime);
    EXPECT_LE(linktime, after);
    json_decref(doc);
}

TEST_F(status_longs, link_ids_keep_the_full_range_of_long)
{
    north_basic_status_create_file(path_.c_str());
    const long ids[] = {LONG_MAX, LONG_MIN, -1, 0};
    for (long id : ids)
        ASSERT_EQ(north_basic_status_add_link(path_.c_str(), "10.0.0.1", 502, id, 1), 0) << id;

    json_t *doc = load();
    ASSERT_NE(doc, nullptr);
    const json_t *links = json_object_get(doc, "link_status");
    ASSERT_EQ(json_array_size(links), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(member_of(json_array_get(links, i), "id"), ids[i]) << "item " << i;
    json_decref(doc);

    // Removal by id finds LONG_MIN itself, not an item that shares its low
    // bits or its sign.
    ASSERT_EQ(north_basic_status_del_link(path_.c_str(), nullptr, 0, LONG_MIN), 0);
    doc = load();
    ASSERT_NE(doc, nullptr);
    links = json_object_get(doc, "link_status");
    ASSERT_EQ(json_array_size(links), 3u);
    EXPECT_EQ(member_of(json_array_get(links, 0), "id"), LONG_MAX);
    EXPECT_EQ(member_of(json_array_get(links, 1), "id"), -1);
    EXPECT_EQ(member_of(json_array_get(links, 2), "id"), 0);
    json_decref(doc);
}
