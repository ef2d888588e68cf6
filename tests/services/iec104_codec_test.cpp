// The IEC 104 codec against octets written out by hand from the standard's
// field layouts (a second judge, scapy's decoder, reads our frames in
// iec104_scapy_test.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec.h"

namespace
{

using namespace north::iec104;
using bytes = std::vector<std::uint8_t>;

// The result has three meanings: 0 asks for more octets, -1 says these can't begin a frame, and a
// positive number is the size of the first whole frame. The length octet doesn't count itself or
// the start octet, so 0x04 means 6 octets and 0xFD, the largest, 255. A bad length is refused as
// soon as it is seen: {0x68, 0xFE} gives -1 without waiting for the rest.
TEST(Iec104Codec, FrameSizeWaitsRefusesOrTellsTheLength)
{
    struct {
        const char *name;
        bytes data;
        long expected;
    } cases[] = {
        {"nothing yet", {}, 0},
        {"start octet only", {0x68}, 0},
        {"no start octet", {0x69, 0x04, 0x07, 0, 0, 0}, -1},
        {"length below the control field", {0x68, 0x03, 0x07, 0, 0}, -1},
        {"length beyond 253", {0x68, 0xFE}, -1},
        {"control field not whole", {0x68, 0x04, 0x07, 0}, 0},
        {"a whole U frame", {0x68, 0x04, 0x07, 0, 0, 0}, 6},
        {"a whole frame and more", {0x68, 0x04, 0x07, 0, 0, 0, 0x68}, 6},
        {"the longest", bytes{0x68, 0xFD}, 255},
    };
    // Index 8 is the "longest" row, so a row inserted above it has to move this index too. The
    // added octets are zeros.
    cases[8].data.resize(255); // 253 octets after the length octet
    // The first row passes an empty vector, whose data() may be null, so the size has to be
    // checked before the first octet is read.
    for (const auto &c : cases)
        EXPECT_EQ(frame_size(c.data.data(), c.data.size()), c.expected) << c.name;
}

TEST(Iec104Codec, ControlFieldsOfEachFormat)
{
    struct {
        const char *name;
        bytes data;
        int rc;
        frame_format format;
        std::uint16_t send_seq, recv_seq;
        std::uint8_t function;
    } cases[] = {
        {"STARTDT act", {0x68, 4, 0x07, 0, 0, 0}, 0, frame_format::u, 0, 0, startdt_act},
        {"TESTFR con", {0x68, 4, 0x83, 0, 0, 0}, 0, frame_format::u, 0, 0, testfr_con},
        {"S, N(R) 5", {0x68, 4, 0x01, 0, 0x0A, 0}, 0, frame_format::s, 0, 5, 0},
        {"S, N(R) 32767", {0x68, 4, 0x01, 0, 0xFE, 0xFF}, 0, frame_format::s, 0, 32767, 0},
        {"I, N(S) 3 N(R) 2",
         {0x68, 10, 0x06, 0, 0x04, 0, 100, 1, 6, 0, 1, 0},
         0,
         frame_format::i,
         3,
         2,
         0},
        {"I, N(S) 16384",
         {0x68, 10, 0x00, 0x80, 0, 0, 100, 1, 6, 0, 1, 0},
         0,
         frame_format::i,
         16384,
         0,
         0},
        {"U with two functions", {0x68, 4, 0x0F, 0, 0, 0}, -1, frame_format::u, 0, 0, 0},
        {"U with no function", {0x68, 4, 0x03, 0, 0, 0}, -1, frame_format::u, 0, 0, 0},
        {"U with a third octet set", {0x68, 4, 0x07, 0, 1, 0}, -1, frame_format::u, 0, 0, 0},
        {"S with a second octet set", {0x68, 4, 0x01, 1, 0, 0}, -1, frame_format::s, 0, 0, 0},
        {"S with an ASDU", {0x68, 5, 0x01, 0, 0, 0, 0}, -1, frame_format::s, 0, 0, 0},
        {"I whose ASDU has no header", {0x68, 6, 0, 0, 0, 0, 100, 1}, -1, frame_format::i, 0, 0, 0},
        {"I with octet 3 bit 1 set",
         {0x68, 10, 0, 0, 1, 0, 100, 1, 6, 0, 1, 0},
         -1,
         frame_format::i,
         0,
         0,
         0},
        {"length octet beyond the bytes", {0x68, 5, 0x07, 0, 0, 0}, -1, frame_format::u, 0, 0, 0},
    };
    for (const auto &c : cases) {
        apdu frame;
        ASSERT_EQ(decode_apdu(c.data.data(), c.data.size(), frame), c.rc) << c.name;
        // In refused rows the remaining columns carry no expectation, and nothing is asserted
        // about what decode_apdu leaves in the frame. Among these rows, 0x0F sets two function
        // bits at once and 0x03 sets none, while a U frame needs exactly one.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(frame.format, c.format) << c.name;
        EXPECT_EQ(frame.send_seq, c.send_seq) << c.name;
        EXPECT_EQ(frame.recv_seq, c.recv_seq) << c.name;
        EXPECT_EQ(frame.function, c.function) << c.name;
    }
}

TEST(Iec104Codec, EncodedFramesAreTheOctetsOfTheStandard)
{
    bytes out;
    encode_u(out, stopdt_con);
    EXPECT_EQ(out, (bytes{0x68, 4, 0x23, 0, 0, 0}));
    out.clear();
    // 300 shifted by one bit is 600, or 0x0258, which goes out low octet first as 0x58, 0x02.
    encode_s(out, 300);
    EXPECT_EQ(out, (bytes{0x68, 4, 0x01, 0, 0x58, 0x02}));
    out.clear();
    const bytes asdu = {100, 1, 7, 0, 1, 0, 0, 0, 0, 20};
    encode_i(out, 32767, 1, asdu.data(), asdu.size());
    EXPECT_EQ(out, (bytes{0x68, 14, 0xFE, 0xFF, 0x02, 0, 100, 1, 7, 0, 1, 0, 0, 0, 0, 20}));
    apdu frame;
    ASSERT_EQ(decode_apdu(out.data(), out.size(), frame), 0);
    EXPECT_EQ(frame.send_seq, 32767);
    EXPECT_EQ(std::memcmp(frame.asdu, asdu.data(), asdu.size()), 0);
}

TEST(Iec104Codec, ElementsOfEveryMonitorKind)
{
    // Single and double points share one octet with their quality bits: on and invalid is 0x01 |
    // 0x80 = 0x81. The other kinds put quality in an octet after the value. A step position is a
    // 7-bit two's complement number, so -1 is 0x7F and -64 is 0x40, with the top bit left clear.
    // Wider values go low octet first: 1234 is 0x04D2 and is sent as 0xD2, 0x04.
    struct {
        const char *name;
        element_kind kind;
        monitor_value value;
        bytes expected;
    } cases[] = {
        {"single on, invalid", element_kind::single, {1, 0, quality_iv}, {0x81}},
        {"double on", element_kind::double_pt, {2, 0, 0}, {0x02}},
        {"double intermediate, not topical", element_kind::double_pt, {0, 0, quality_nt}, {0x40}},
        {"step -1", element_kind::step, {-1, 0, 0}, {0x7F, 0x00}},
        {"step -64, overflow", element_kind::step, {-64, 0, quality_ov}, {0x40, 0x01}},
        {"step 63", element_kind::step, {63, 0, 0}, {0x3F, 0x00}},
        {"bitstring", element_kind::bitstring, {0x12345678, 0, 0}, {0x78, 0x56, 0x34, 0x12, 0}},
        {"normalized -1", element_kind::normalized, {-32768, 0, 0}, {0x00, 0x80, 0}},
        {"scaled 1234, overflow", element_kind::scaled, {1234, 0, quality_ov}, {0xD2, 0x04, 0x01}},
        {"float 1.5", element_kind::short_float, {0, 1.5f, 0}, {0, 0, 0xC0, 0x3F, 0}},
        {"counter -1, invalid",
         element_kind::counter,
         {-1, 0, bcr_iv},
         {0xFF, 0xFF, 0xFF, 0xFF, 0x80}},
    };
    for (const auto &c : cases) {
        // Larger than the longest element in the table, which takes 5 octets; only as many octets
        // as the row expects are compared.
        std::uint8_t out[8] = {};
        encode_element(c.kind, c.value, out);
        EXPECT_EQ(bytes(out, out + c.expected.size()), c.expected) << c.name;
        const monitor_value back = decode_element(c.kind, c.expected.data());
        // Decoding fills just the member that fits the kind: a float leaves the integer 0, and the
        // other kinds leave `real` 0.
        EXPECT_EQ(back.integer, c.kind == element_kind::short_float ? 0 : c.value.integer)
            << c.name;
        EXPECT_EQ(back.real, c.value.real) << c.name;
        EXPECT_EQ(back.quality, c.value.quality) << c.name;
    }
}

TEST(Iec104Codec, Cp56Time2aOfUtcCalendarTimes)
{
    // The first two octets hold the milliseconds within the minute, seconds included: 42.123 s is
    // 42123 = 0xA48B, sent as 0x8B, 0xA4. The day octet has the weekday in its top three bits,
    // counted from Monday as 1: Monday the 4th is 1 * 32 + 4 = 0x24, and Tuesday the 29th is 2 *
    // 32 + 29 = 0x5D. The year keeps two digits, so 2000 is 0.
    struct {
        const char *name;
        std::int64_t unix_ms;
        bytes expected;
    } cases[] = {
        // Monday 2027-01-04 18:33:42.123
        {"a Monday", 1799087622123, {0x8B, 0xA4, 0x21, 0x12, 0x24, 0x01, 0x1B}},
        // Tuesday 2000-02-29 23:59:59.999: a leap day, the last millisecond of it
        {"a leap day", 951868799999, {0x5F, 0xEA, 0x3B, 0x17, 0x5D, 0x02, 0x00}},
    };
    for (const auto &c : cases) {
        std::uint8_t out[cp56_size];
        encode_cp56(cp56_from_unix_ms(c.unix_ms), out);
        EXPECT_EQ(bytes(out, out + cp56_size), c.expected) << c.name;
        std::uint8_t again[cp56_size];
        // Decoding and encoding again must give back the same octets, which checks the decoder
        // without comparing the time field by field.
        encode_cp56(decode_cp56(c.expected.data()), again);
        EXPECT_EQ(bytes(again, again + cp56_size), c.expected) << c.name;
    }
    // The top bit of the minute octet marks the time invalid and that of the hour octet summer
    // time. Both have to be masked off, or the minute would read as 133 instead of 5.
    const bytes flagged = {0, 0, 0x80 | 5, 0x80 | 3, 1, 1, 0};
    const cp56time t = decode_cp56(flagged.data());
    EXPECT_TRUE(t.invalid);
    EXPECT_TRUE(t.summer);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.hour, 3);
}

TEST(Iec104Codec, AsduObjectsInBothAddressingModes)
{
    // The header takes 6 octets. With SQ=0 each object brings its own 3-octet address, so two
    // single points need 6 + 2 * (3 + 1) = 14. With SQ=1, the top bit of the count octet, one
    // address serves all and goes up by one per element, carrying from 0xFFFF into 0x10000. The
    // length must match exactly, one octet more or less being refused. A type without a known
    // element size can't be checked that way: it succeeds with its header and no objects.
    struct {
        const char *name;
        bytes data;
        int rc;
        std::vector<std::uint32_t> ioas;
    } cases[] = {
        {"SQ=0, two singles", {1, 2, 3, 0, 7, 0, 1, 0, 0, 0x01, 0x10, 0, 0, 0x00}, 0, {1, 16}},
        {"SQ=1, three scaled",
         {11, 0x83, 20, 1, 7, 0, 0xFF, 0xFF, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0},
         0,
         {0xFFFF, 0x10000, 0x10001}},
        {"negative, test", {45, 1, 0xC7, 0, 1, 0, 5, 0, 0, 0x81}, 0, {5}},
        {"one octet short", {1, 2, 3, 0, 7, 0, 1, 0, 0, 0x01, 0x10, 0, 0}, -1, {}},
        {"one octet too many", {1, 1, 3, 0, 7, 0, 1, 0, 0, 0x01, 0}, -1, {}},
        {"no object", {1, 0, 3, 0, 7, 0}, -1, {}},
        {"interrogation", {100, 1, 6, 0, 1, 0, 0, 0, 0, 20}, 0, {0}},
        {"read has no element", {102, 1, 5, 0, 1, 0, 9, 0, 0}, 0, {9}},
        {"a type we do not know", {99, 1, 6, 0, 1, 0, 1, 2}, 0, {}},
        {"no header", {1, 1, 3, 0, 7}, -1, {}},
    };
    for (const auto &c : cases) {
        asdu_header header;
        std::vector<info_object> objects;
        ASSERT_EQ(decode_asdu(c.data.data(), c.data.size(), header, objects), c.rc) << c.name;
        if (c.rc != 0)
            continue;
        std::vector<std::uint32_t> ioas;
        for (const auto &o : objects)
            ioas.push_back(o.ioa);
        EXPECT_EQ(ioas, c.ioas) << c.name;
    }
    // The cause octet 0xC7 packs three things: 0x80 is the test bit, 0x40 the negative bit, and
    // the low six bits are the cause, 7. The common address comes low octet first, so 0x34, 0x12
    // is 0x1234.
    const bytes negative = {45, 1, 0xC7, 0x2A, 0x34, 0x12, 5, 0, 0, 0x81};
    asdu_header header;
    std::vector<info_object> objects;
    ASSERT_EQ(decode_asdu(negative.data(), negative.size(), header, objects), 0);
    EXPECT_TRUE(header.negative);
    EXPECT_TRUE(header.test);
    EXPECT_EQ(header.cause, cot_activation_con);
    EXPECT_EQ(header.originator, 0x2A);
    EXPECT_EQ(header.common_address, 0x1234);
    EXPECT_EQ(objects[0].element[0], 0x81);
}

TEST(Iec104Codec, BuilderFillsAnAsduUpToTheApduLimit)
{
    // An object's size includes its 3-octet address: a float with time tag is 3 + 5 + 7 = 15. What
    // remains after the division stays unused: 243 / 4 is 60.75, so 60 single points fit.
    struct {
        const char *name;
        std::uint8_t type;
        std::size_t object_size, fits;
    } cases[] = {
        {"single points", M_SP_NA_1, 4, 60},          // (249 - 6) / 4
        {"floats with time tags", M_ME_TF_1, 15, 16}, // (249 - 6) / 15
        {"counters", M_IT_NA_1, 8, 30},
    };
    for (const auto &c : cases) {
        asdu_builder b(c.type, cot_spontaneous, 7);
        EXPECT_EQ(b.object_size(), c.object_size) << c.name;
        const std::uint8_t element[16] = {};
        std::uint32_t ioa = 1;
        // fits() is asked before each add(), so the loop stops at the last object that still has
        // room. Addresses start at 1 and go up by one, which makes the last address equal to the
        // number of objects.
        while (b.fits())
            b.add(ioa++, element);
        EXPECT_EQ(b.count(), c.fits) << c.name;
        EXPECT_LE(b.bytes().size(), max_asdu_size) << c.name;
        asdu_header header;
        std::vector<info_object> objects;
        ASSERT_EQ(decode_asdu(b.bytes().data(), b.bytes().size(), header, objects), 0) << c.name;
        EXPECT_EQ(objects.size(), c.fits) << c.name;
        EXPECT_EQ(objects.back().ioa, c.fits) << c.name;
    }
}

TEST(Iec104Codec, EveryTypeRowIsConsistent)
{
    // The commands write the points of their monitor type; a tagged type
    // has an untagged sibling of the same kind and element.
    for (int id = 0; id < 256; ++id) {
        // The loop counter is an int because an 8-bit one would wrap from 255 to 0 and never end
        // the loop. Numbers without a row give null and are skipped.
        const type_info *t = type_of(static_cast<std::uint8_t>(id));
        if (t == nullptr)
            continue;
        const type_info *plain = type_of(t->untagged);
        ASSERT_NE(plain, nullptr) << id;
        // C_TS_TA_1 is the exception: it may have a time tag and still be what `untagged` leads
        // to.
        EXPECT_FALSE(plain->time_tag && plain->id != C_TS_TA_1) << id;
        EXPECT_EQ(plain->element_size, t->element_size) << id;
        if (t->kind == element_kind::command) {
            EXPECT_NE(type_of(t->monitor), nullptr) << id;
        }
    }
}

} // namespace
