// The nine protocol parsers behind north_parse_mapping_table(), called
// directly with an entry whose args points at the protocol's record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/protocols.h"
#include "json_fixture.h"
#include "log_capture.h"

namespace
{

using north::config::protocol_of;

using lines = std::vector<log_line>;

// Builds the line a parser is expected to log. Tests compare whole lists of these, so level,
// function name, text and order all count, down to the leading blanks of a message.
log_line debug(const char *func, const std::string &message)
{
    return {ZLOG_LEVEL_DEBUG, "config", func, message};
}
log_line error(const char *func, const std::string &message)
{
    return {ZLOG_LEVEL_ERROR, "config", func, message};
}
// The argument is quoted as the parser prints it. Most parsers put "mapping_table " before the
// key, while the HJ212 one prints the bare key, so the caller passes the prefix.
log_line missing(const char *func, const std::string &argument)
{
    return error(func, "Cannot find json key " + argument + " in the object");
}
log_line bad_type(const char *func, const std::string &argument)
{
    return error(func, "Bad json data type of " + argument);
}

// Runs the parser of `kind` on the object `json` for an entry PLC1/m1
// whose args is `record`, the record the kind's row says.
template <typename Record>
int run(north_protocol_kind kind, const std::string &json, Record &record)
{
    const north::config::protocol *row = protocol_of(kind);
    // The record travels to the parser through entry.args, so a record type that does not belong
    // to the kind is reported here by its size, before the parser writes to it.
    EXPECT_EQ(row->record_size, sizeof record) << row->name;
    const json_ptr object = parse_json(json);
    // The entry is cleared so that only the two names and args carry values. The names matter to
    // the SL651 test, whose error line prints them.
    mapping_table_entry entry;
    std::memset(&entry, 0, sizeof entry);
    std::strcpy(entry.ctrlName, "PLC1");
    std::strcpy(entry.measureName, "m1");
    // The parser writes straight into the caller's record, which is how a test sees what was
    // stored even when the result is -1.
    entry.args = &record;
    return north::config::parse_protocol_args(*row, object.get(), &entry);
}

// A JSON object {"key": text} for texts built in the test.
std::string object_with(const char *key, const std::string &text)
{
    // Going through Jansson leaves the escaping to the library. The length is passed along,
    // json_object_set_new() takes over the new string, and the dumped text is a separate
    // allocation that must be freed after it is copied.
    json_ptr object(json_object());
    json_object_set_new(object.get(), key, json_stringn(text.data(), text.size()));
    char *dumped = json_dumps(object.get(), JSON_COMPACT);
    std::string out(dumped);
    free(dumped);
    return out;
}

// ---------------------------------------------------------------- Modbus

constexpr const char *modbus = "parse_modbus_slave_args";

// Gives each field a value that no case stores by parsing, 77 or "old", so that a field left alone
// can be told from one written.
modbus_slave_args old_modbus()
{
    modbus_slave_args args;
    std::memset(&args, 0, sizeof args);
    args.function = args.startMapAddr = args.endMapAddr = 77;
    std::strcpy(args.startMapAddrText, "old");
    return args;
}

// The first character of the start text picks the function: 0 gives 1, 1 gives 2, 3 gives 4 and 4
// gives 3. The rest is a number counted from one, stored less one, so "400010" ends as function 3,
// address 9.
TEST(config_modbus, addresses)
{
    struct address_case {
        const char *start;
        const char *end;
        int32_t function, start_addr, end_addr;
    };
    // The last row pins the limits. 99999999999 is first held to INT32_MAX and then reduced by
    // one, giving INT32_MAX - 1; the negative end stays at INT32_MIN instead of wrapping round
    // when one is taken off.
    const address_case cases[] = {
        {"400001", "400010", 3, 0, 9},
        {"000001", "000008", 1, 0, 7},
        {"100005", "100005", 2, 4, 4},
        {"300001", "300002", 4, 0, 1},
        {"400000", "4", 3, -1, -1},    // number 0 and an empty remainder
        {"40", "", 3, -1, -1},         // an empty end text
        {"4abc", "412x", 3, -1, 11},   // letters; leading digits only
        {"4 12", "4-3", 3, 11, -4},    // white space skipped; negative end
        {"400010", "x00002", 3, 9, 1}, // the end's type byte is not examined
        {"400010", "000002", 3, 9, 1}, // nor compared with the start's
        {"499999999999", "4-99999999999", 3, INT32_MAX - 1, INT32_MIN},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.start) + ".." + c.end;
        // A capture per case keeps the lines of earlier cases out of the comparison.
        log_capture capture;
        modbus_slave_args args = old_modbus();
        const std::string json = std::string(R"({"startMapAddr": ")") + c.start +
                                 R"(", "endMapAddr": ")" + c.end + R"("})";
        EXPECT_EQ(run(NORTH_PROTO_MODBUS_SLAVE, json, args), 0) << name;
        EXPECT_EQ(args.function, c.function) << name;
        EXPECT_STREQ(args.startMapAddrText, c.start) << name;
        EXPECT_EQ(args.startMapAddr, c.start_addr) << name;
        EXPECT_EQ(args.endMapAddr, c.end_addr) << name;
        // The three debug lines are the whole log: an address of -1 from an empty or non-numeric
        // remainder is stored and reported like any other, with no error line.
        EXPECT_EQ(capture.lines(),
                  (lines{debug(modbus, "    function " + std::to_string(c.function)),
                         debug(modbus, "    startMapAddr " + std::to_string(c.start_addr)),
                         debug(modbus, "    endMapAddr " + std::to_string(c.end_addr))}))
            << name;
    }
}

// Parsing is not undone on failure. Each case lists what the record holds afterwards, which shows
// how far the parser came before it stopped.
TEST(config_modbus, failures)
{
    struct failure_case {
        const char *json;
        modbus_slave_args after; // function, text, start, end
        lines log;
    };
    // A bad start key leaves the whole record alone. An unknown type digit has already stored the
    // text and function -1, but no address. A bad end key leaves function, text and start address
    // in place: "400005" gives 3 and 4, and the end stays 77. A null value counts as present with
    // the wrong type, not as missing.
    const failure_case cases[] = {
        {R"({"endMapAddr": "400001"})",
         old_modbus(),
         {missing(modbus, "mapping_table startMapAddr")}},
        {R"({"startMapAddr": 400001, "endMapAddr": "400001"})",
         old_modbus(),
         {bad_type(modbus, "mapping_table startMapAddr")}},
        {R"({"startMapAddr": "200001", "endMapAddr": "200001"})",
         {-1, "200001", 77, 77},
         {error(modbus, "Unrecognized the function(2)")}},
        {R"({"startMapAddr": "400005"})",
         {3, "400005", 4, 77},
         {debug(modbus, "    function 3"), debug(modbus, "    startMapAddr 4"),
          missing(modbus, "mapping_table endMapAddr")}},
        {R"({"startMapAddr": "400005", "endMapAddr": null})",
         {3, "400005", 4, 77},
         {debug(modbus, "    function 3"), debug(modbus, "    startMapAddr 4"),
          bad_type(modbus, "mapping_table endMapAddr")}},
    };
    for (const auto &c : cases) {
        log_capture capture;
        modbus_slave_args args = old_modbus();
        EXPECT_EQ(run(NORTH_PROTO_MODBUS_SLAVE, c.json, args), -1) << c.json;
        EXPECT_EQ(args.function, c.after.function) << c.json;
        EXPECT_STREQ(args.startMapAddrText, c.after.startMapAddrText) << c.json;
        EXPECT_EQ(args.startMapAddr, c.after.startMapAddr) << c.json;
        EXPECT_EQ(args.endMapAddr, c.after.endMapAddr) << c.json;
        EXPECT_EQ(capture.lines(), c.log) << c.json;
    }
}

// An empty start text passes the key checks and fails only when its first character is looked up,
// so the text is stored as empty and the function becomes -1.
TEST(config_modbus, empty_start_text_is_no_address_type)
{
    log_capture capture;
    modbus_slave_args args = old_modbus();
    EXPECT_EQ(run(NORTH_PROTO_MODBUS_SLAVE, R"({"startMapAddr": "", "endMapAddr": "4"})", args),
              -1);
    EXPECT_EQ(args.function, -1);
    EXPECT_STREQ(args.startMapAddrText, "");
    // This must be an ASSERT, since the next line reads the first element and would run past an
    // empty list.
    ASSERT_EQ(capture.errors().size(), 1u);
    // rfind() with position 0 can match only at the start, so this is a prefix test. What is
    // printed between the parentheses is left open.
    EXPECT_EQ(capture.errors()[0].rfind("Unrecognized the function(", 0), 0u);
}

TEST(config_modbus, long_start_text_is_read_from_its_copy)
{
    // The digits after byte 1023 are not part of the address.
    const std::string start = "4" + std::string(1021, '0') + "12345" + std::string(473, 'x');
    // 1 + 1021 + 5 + 473 bytes. The stored copy keeps 1023 of them: the 4, the 1021 zeros and the
    // first digit of "12345". The number read is therefore 1, stored as address 0; reading the
    // full text would give 12344.
    ASSERT_EQ(start.size(), 1500u);
    // object_with() writes a single key, so its result is parsed again to add the end address and
    // then dumped once more.
    json_ptr object = parse_json(object_with("startMapAddr", start));
    json_object_set_new(object.get(), "endMapAddr", json_string("400002"));
    char *text = json_dumps(object.get(), 0);
    const std::string json(text);
    free(text);

    log_capture capture;
    modbus_slave_args args = old_modbus();
    EXPECT_EQ(run(NORTH_PROTO_MODBUS_SLAVE, json, args), 0);
    EXPECT_EQ(std::string(args.startMapAddrText), start.substr(0, 1023));
    EXPECT_EQ(args.startMapAddr, 0);
}

// ------------------------------------------------------- IEC 60870-5

constexpr const char *iec = "parse_iec_server_args";

// Lists the record in the order of its braced initialisers in the tests below, so that a single
// comparison covers it. The fourth value is service_field, which the parser must leave alone.
std::vector<int32_t> fields(const iec_server_args &a)
{
    return {a.asduAddr,      a.typeId,   a.startIOA, a.service_field,
            a.transformType, a.startBit, a.endBit};
}

// The bit range is read only when transformType is 3. The cases cover that switch, the order in
// which the keys are read and the point at which a bad key stops the parse.
TEST(config_iec, keys_and_bit_range)
{
    struct iec_case {
        const char *name;
        const char *json;
        int result;
        std::vector<int32_t> after;
        std::vector<std::string> debugs; // after the three address lines
        std::vector<log_line> errors;
    };
    // These lines are the same for each case, because the first three keys are valid in all of
    // them.
    const std::vector<std::string> head = {"    asduAddr 1", "    typeId 13", "    startIOA 16385"};
    // The 55 in each expected record is the untouched service_field, and -7 marks a field that was
    // not reached. A real such as 3.0 passes the type check but yields 0, as Jansson's integer
    // accessor does for a non-integer, so it does not switch the bit range on. An end bit below
    // the start bit is stored as given.
    const iec_case cases[] = {
        {"no bit range",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":1})",
         0,
         {1, 13, 16385, 55, 1, -7, -7},
         {"    transformType 1"},
         {}},
        {"bit range",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":3,"startBit":2,"endBit":5})",
         0,
         {1, 13, 16385, 55, 3, 2, 5},
         {"    transformType 3", "    startBit 2", "    endBit 5"},
         {}},
        {"bits present, not read",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":2,"startBit":"x"})",
         0,
         {1, 13, 16385, 55, 2, -7, -7},
         {"    transformType 2"},
         {}},
        {"3.0 reads as 0",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":3.0})",
         0,
         {1, 13, 16385, 55, 0, -7, -7},
         {"    transformType 0"},
         {}},
        {"end below start",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":3,"startBit":9,"endBit":-2})",
         0,
         {1, 13, 16385, 55, 3, 9, -2},
         {"    transformType 3", "    startBit 9", "    endBit -2"},
         {}},
        {"startBit missing",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":3,"endBit":5})",
         -1,
         {1, 13, 16385, 55, 3, -7, -7},
         {"    transformType 3"},
         {missing(iec, "mapping_table startBit")}},
        {"endBit a string",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385,"transformType":3,"startBit":2,"endBit":"5"})",
         -1,
         {1, 13, 16385, 55, 3, 2, -7},
         {"    transformType 3", "    startBit 2"},
         {bad_type(iec, "mapping_table endBit")}},
        {"transformType missing",
         R"({"asduAddr":1,"typeId":13,"startIOA":16385})",
         -1,
         {1, 13, 16385, 55, -7, -7, -7},
         {},
         {missing(iec, "mapping_table transformType")}},
    };
    for (const auto &c : cases) {
        log_capture capture;
        // A fresh record for each case, with -7 in the fields the parser may write and 55 in the
        // one it may not.
        iec_server_args args{-7, -7, -7, 55, -7, -7, -7};
        EXPECT_EQ(run(NORTH_PROTO_IEC_SERVER, c.json, args), c.result) << c.name;
        EXPECT_EQ(fields(args), c.after) << c.name;
        std::vector<log_line> expected;
        for (const auto &message : head)
            expected.push_back(debug(iec, message));
        for (const auto &message : c.debugs)
            expected.push_back(debug(iec, message));
        // Errors go last because the parser stops at the first one: no debug line can follow it.
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        EXPECT_EQ(capture.lines(), expected) << c.name;
    }
}

// asduAddr is the first key read, so a wrong type there must leave the record untouched although
// the other three keys are valid.
TEST(config_iec, wrong_first_key_stores_nothing)
{
    // One value of each JSON type that is not a number, with true standing for the booleans.
    for (const char *value : {"\"1\"", "null", "true", "[1]", "{}"}) {
        log_capture capture;
        iec_server_args args{-7, -7, -7, 55, -7, -7, -7};
        const std::string json = std::string(R"({"asduAddr":)") + value +
                                 R"(,"typeId":13,"startIOA":1,"transformType":1})";
        EXPECT_EQ(run(NORTH_PROTO_IEC_SERVER, json, args), -1) << value;
        EXPECT_EQ(fields(args), (std::vector<int32_t>{-7, -7, -7, 55, -7, -7, -7})) << value;
        // A single line shows that the parser did not go on to the remaining keys.
        EXPECT_EQ(capture.lines(), lines{bad_type(iec, "mapping_table asduAddr")}) << value;
    }
}

// Integers wider than the field are accepted and cut to their low 32 bits: 4294967297 is 2^32 + 1
// and gives 1, 2147483648 is 2^31 and turns into INT32_MIN, and -4294967296 is -2^32 and gives 0.
TEST(config_iec, low_32_bits)
{
    log_capture capture;
    iec_server_args args{};
    EXPECT_EQ(run(NORTH_PROTO_IEC_SERVER,
                  R"({"asduAddr":4294967297,"typeId":2147483648,"startIOA":-4294967296,
                      "transformType":-1})",
                  args),
              0);
    EXPECT_EQ(args.asduAddr, 1);
    EXPECT_EQ(args.typeId, INT32_MIN);
    EXPECT_EQ(args.startIOA, 0);
    EXPECT_EQ(args.transformType, -1);
}

// ------------------------------------------------------------ OPC UA

constexpr const char *opcua = "parse_opcua_server_args";

// The node id is stored as text and also split at the ';' into a namespace number and an
// identifier. idType decides where the identifier goes: 1 to numericId, 0 to stringId, and with 2
// it goes to neither.
TEST(config_opcua, node_id_split)
{
    struct node_case {
        const char *name;
        std::string node_id;
        int32_t id_type;
        int32_t ns, numeric;
        std::string string_id;
    };
    // Four bytes of "ns=7" and these 122 put the ';' at byte 126, the last one that a copy of 127
    // bytes can hold.
    const std::string pad122(122, 'x');
    // The two bytes after the ';' are skipped whatever they are, so "ns=2;i=850" with idType 0
    // stores the string "850", and "s=Pump" read as a number gives 0. Without a ';' nothing is
    // split and the old values stay, yet the parse succeeds. With the ';' at byte 123, "i=5" fills
    // bytes 124 to 126, so 567 is read as 5.
    const node_case cases[] = {
        {"numeric", "ns=2;i=850", 1, 2, 850, "old"},
        {"string", "ns=3;s=Line1.Temp", 0, 3, -7, "Line1.Temp"},
        {"numeric text as string", "ns=2;i=850", 0, 2, -7, "850"},
        {"string text as number", "ns=2;s=Pump", 1, 2, 0, "old"},
        {"idType 2 splits the namespace only", "ns=2;s=Pump", 2, 2, -7, "old"},
        {"no ';'", "i=850", 1, -7, -7, "old"},
        {"no ';', string", "s=Pump", 0, -7, -7, "old"},
        {"empty namespace", "ns=;i=5", 1, 0, 5, "old"},
        {"nothing before ';'", ";i=5", 1, 0, 5, "old"},
        {"negative namespace", "ns=-1;i=2", 1, -1, 2, "old"},
        {"empty identifier, numeric", "ns=2;", 1, 2, 0, "old"},
        {"empty identifier, string", "ns=2;", 0, 2, -7, ""},
        {"two bytes after ';'", "ns=2;i=", 0, 2, -7, ""},
        // A work copy of 127 bytes: the ';' at byte 123 leaves one byte of
        // identifier, at bytes 124 to 126 none.
        {"';' at byte 123", "ns=7" + std::string(119, 'x') + ";i=567", 1, 7, 5, "old"},
        {"';' at byte 124", "ns=7" + std::string(120, 'x') + ";i=567", 1, 7, 0, "old"},
        {"';' at byte 125", "ns=7" + std::string(121, 'x') + ";i=567", 0, 7, -7, ""},
        {"';' as the last byte", "ns=7" + pad122 + ";i=567", 1, 7, 0, "old"},
        {"';' beyond the work copy", std::string(150, 'a') + ";i=5" + std::string(46, 'b'), 1, -7,
         -7, "old"},
    };
    for (const auto &c : cases) {
        log_capture capture;
        opcua_server_args args;
        std::memset(&args, 0, sizeof args);
        // -7 and "old" show which of the parts the split has written.
        args.nsIndex = args.numericId = -7;
        // The type is an input here: the JSON has only nodeId, and the parser takes idType from
        // the record as it finds it.
        args.idType = c.id_type;
        std::strcpy(args.stringId, "old");
        EXPECT_EQ(run(NORTH_PROTO_OPCUA_SERVER, object_with("nodeId", c.node_id), args), 0)
            << c.name;
        // The stored text is complete even where the split worked on its shorter copy, as in the
        // cases with the ';' far to the right.
        EXPECT_EQ(std::string(args.nodeId), c.node_id) << c.name;
        EXPECT_EQ(args.idType, c.id_type) << c.name;
        EXPECT_EQ(args.nsIndex, c.ns) << c.name;
        EXPECT_EQ(args.numericId, c.numeric) << c.name;
        EXPECT_EQ(std::string(args.stringId), c.string_id) << c.name;
        // The debug line prints the number for idType 1 and the string for the others. It shows
        // the record as it stands, so with no ';' it reports the old values, such as ns:-7.
        const std::string echo = c.id_type == 1
                                     ? "    nodeId " + c.node_id + "(ns:" + std::to_string(c.ns) +
                                           ", i:" + std::to_string(c.numeric) + ")"
                                     : "    nodeId " + c.node_id + "(ns:" + std::to_string(c.ns) +
                                           ", s:" + c.string_id + ")";
        EXPECT_EQ(capture.lines(), lines{debug(opcua, echo)}) << c.name;
    }
}

// Calls the split by itself, because its result does not show through the parser: a node id
// without a ';' makes it return -1, while the parser still returns 0, as the cases above expect.
TEST(config_opcua, split_reports_the_semicolon)
{
    opcua_server_args args;
    std::memset(&args, 0, sizeof args);
    mapping_table_entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.args = &args;
    std::strcpy(args.nodeId, "ns=1;s=A");
    EXPECT_EQ(north::config::prase_nodeId(0, &entry), 0);
    std::strcpy(args.nodeId, "s=A");
    EXPECT_EQ(north::config::prase_nodeId(0, &entry), -1);
}

TEST(config_opcua, node_id_cut_and_errors)
{
    {
        log_capture capture;
        opcua_server_args args{};
        // 300 bytes are cut to the 255 that fit, which is no error. There is no ';' in the text
        // either, so nothing is split.
        EXPECT_EQ(run(NORTH_PROTO_OPCUA_SERVER, object_with("nodeId", std::string(300, 'n')), args),
                  0);
        EXPECT_EQ(std::string(args.nodeId), std::string(255, 'n'));
    }
    struct failure_case {
        const char *json;
        log_line line;
    };
    // Keys are matched with their case, so "nodeid" counts as missing.
    const failure_case cases[] = {
        {R"({"nodeid": "ns=2;i=1"})", missing(opcua, "mapping_table nodeId")},
        {R"({"nodeId": 850})", bad_type(opcua, "mapping_table nodeId")},
    };
    for (const auto &c : cases) {
        log_capture capture;
        opcua_server_args args{};
        std::strcpy(args.nodeId, "old");
        EXPECT_EQ(run(NORTH_PROTO_OPCUA_SERVER, c.json, args), -1) << c.json;
        // The old text survives, so the value is checked before anything is copied.
        EXPECT_STREQ(args.nodeId, "old") << c.json;
        EXPECT_EQ(capture.lines(), lines{c.line}) << c.json;
    }
}

// ------------------------------------------------------------- SL651

constexpr const char *sl651 = "parse_sl651_args";

// Walks the full set of names and their codes. The list is written out here apart from the
// library's table, so that a changed or swapped entry there makes a case fail.
TEST(config_sl_651, every_element_name)
{
    struct element {
        int code;
        const char *name;
    };
    // These codes fit in one byte and have gaps, so each stands beside its name.
    const element one_byte[] = {
        {3, "水温"},          {56, "电源电压"},     {69, "遥测站状态及报警信息"},
        {70, "pH值"},         {71, "溶解氧"},       {72, "电导率"},
        {73, "浊度"},         {74, "高锰酸盐指数"}, {75, "氧化还原电位"},
        {76, "氨氮"},         {77, "总磷"},         {78, "总氮"},
        {112, "交流A相电压"}, {113, "交流B相电压"}, {114, "交流C相电压"},
        {115, "交流A相电流"}, {116, "交流B相电流"}, {117, "交流C相电流"},
    };
    // 0xFF01 onwards, one more per name.
    const char *const two_byte[] = {
        "化学需氧量(COD)",  "pH值2",         "溶解氧2",       "电导率2",       "浊度2",
        "高锰酸盐指数2",    "氧化还原电位2", "氨氮2",         "总磷2",         "总氮2",
        "化学需氧量(COD)2", "pH值3",         "溶解氧3",       "电导率3",       "浊度3",
        "高锰酸盐指数3",    "氧化还原电位3", "氨氮3",         "总磷3",         "总氮3",
        "化学需氧量(COD)3", "进口累计流量1", "进口瞬时流量1", "进口流速1",     "进口累计流量2",
        "进口瞬时流量2",    "进口流速2",     "进口累计流量3", "进口瞬时流量3", "进口流速3",
        "出口累计流量1",    "出口瞬时流量1", "出口流速1",     "出口累计流量2", "出口瞬时流量2",
        "出口流速2",        "出口累计流量3", "出口瞬时流量3", "出口流速3",     "总用电量",
        "信号强度",         "悬浮物",        "悬浮物2",       "悬浮物3",
    };
    std::vector<element> all(std::begin(one_byte), std::end(one_byte));
    // The codes of the second list come from position alone: the first name gets 0xFF01 and the
    // second 0xFF02. A name inserted in the middle would shift the codes of those after it.
    int code = 0xFF01;
    for (const char *name : two_byte)
        all.push_back({code++, name});
    // 18 names with one-byte codes and 44 with two-byte codes.
    ASSERT_EQ(all.size(), 62u);
    // After the loop the counter is one past the last code given out: 0xFF01 plus 44 names leaves
    // 0xFF2C as the last.
    EXPECT_EQ(code - 1, 0xFF2C);

    // Collects the names so that the count after the loop shows that none was listed twice.
    std::set<std::string> names;
    for (const auto &e : all) {
        names.insert(e.name);
        log_capture capture;
        // 77 is the code of one of the names, but each case expects its own code, so a parser that
        // stored nothing would fail on the other 61.
        sl651_args args{77};
        EXPECT_EQ(run(NORTH_PROTO_SL651, object_with("identifi", e.name), args), 0) << e.name;
        EXPECT_EQ(args.identifi, e.code) << e.name;
        EXPECT_TRUE(capture.lines().empty()) << e.name << ": a success logs nothing";
    }
    // A repeated name would leave the set smaller than the list, and the size comparison with the
    // library's table would then prove nothing.
    EXPECT_EQ(names.size(), 62u);
    // The library's table holds these and nothing else.
    EXPECT_EQ(north::config::sl651_elements.size(), 62u);
}

// The lookup compares whole names byte for byte: no trimming, no folding of case or width, and no
// match on a part such as "COD".
TEST(config_sl_651, unknown_names)
{
    const char *const names[] = {
        "化学需氧量（COD）", // full-width parentheses
        "水温 ",             // trailing blank
        "",
        "COD",
        "ph值",
    };
    for (const char *name : names) {
        log_capture capture;
        sl651_args args{77};
        EXPECT_EQ(run(NORTH_PROTO_SL651, object_with("identifi", name), args), -1) << name;
        // An unknown name overwrites the old code with 0, unlike a missing or mistyped key, which
        // keeps it.
        EXPECT_EQ(args.identifi, 0) << name;
        // Two lines are expected: the lookup names the text it did not find, then the parser names
        // the entry it belongs to. PLC1 and m1 come from run().
        EXPECT_EQ(capture.lines(),
                  (lines{error("parse_identifi", std::string("Identifier not found: ") + name),
                         error(sl651, "    ctrName :PLC1  ,meaName:m1  parse_identifi error")}))
            << name;
    }
}

// When the key is absent or is not a string, the lookup is not reached, so the old code of 77
// stays and only one line is logged.
TEST(config_sl_651, key_errors_keep_the_code)
{
    struct failure_case {
        const char *json;
        log_line line;
    };
    const failure_case cases[] = {
        {R"({"identifi": 3})", bad_type(sl651, "mapping_table identifi")},
        {R"({"identifi": null})", bad_type(sl651, "mapping_table identifi")},
        {R"({"Identifi": "水温"})", missing(sl651, "mapping_table identifi")},
    };
    for (const auto &c : cases) {
        log_capture capture;
        sl651_args args{77};
        EXPECT_EQ(run(NORTH_PROTO_SL651, c.json, args), -1) << c.json;
        EXPECT_EQ(args.identifi, 77) << c.json;
        EXPECT_EQ(capture.lines(), lines{c.line}) << c.json;
    }
}

// ------------------------------------------------------------- HJ212

constexpr const char *hj212 = "parse_hj212_client_args";

// encode holds 11 bytes of text and block 67. Longer texts are cut to that length and the parse
// still succeeds.
TEST(config_hj_212, texts_are_cut)
{
    struct text_case {
        const char *name;
        std::string encode, block;
        std::string stored_encode, stored_block;
    };
    // The cut counts bytes, not characters: four characters of three bytes make 12, and keeping 11
    // leaves the last one without its final byte. The blocks of 67 and 68 bytes stand on either
    // side of the limit.
    const text_case cases[] = {
        {"short", "w01018", "Rtd", "w01018", "Rtd"},
        {"encode of 20 bytes", std::string(20, 'e'), "Rtd", std::string(11, 'e'), "Rtd"},
        // 12 bytes of two three-byte characters twice: the cut splits one.
        {"cut inside a character", "温度温度", "Rtd", std::string("温度温度").substr(0, 11), "Rtd"},
        {"block of 67 bytes", "a", std::string(67, 'b'), "a", std::string(67, 'b')},
        {"block of 68 bytes", "a", std::string(68, 'b'), "a", std::string(67, 'b')},
        {"empty texts", "", "", "", ""},
    };
    for (const auto &c : cases) {
        log_capture capture;
        hj212_client_args args{};
        // The first key goes through object_with() and the second is added to the parsed object,
        // as that helper writes only one key.
        json_ptr object = parse_json(object_with("encode", c.encode));
        json_object_set_new(object.get(), "block", json_stringn(c.block.data(), c.block.size()));
        char *json = json_dumps(object.get(), 0);
        EXPECT_EQ(run(NORTH_PROTO_HJ212_CLIENT, json, args), 0) << c.name;
        // run() has taken its own string from the dump, so the dump can be released before the
        // record is examined.
        free(json);
        EXPECT_EQ(std::string(args.encode), c.stored_encode) << c.name;
        EXPECT_EQ(std::string(args.block), c.stored_block) << c.name;
        // The log shows the texts as stored, after the cut, not as they were configured.
        EXPECT_EQ(capture.lines(), (lines{debug(hj212, "    encode:" + c.stored_encode),
                                          debug(hj212, "    block:" + c.stored_block)}))
            << c.name;
    }
}

// Here the messages name the bare key, without the "mapping_table " that the other parsers print.
TEST(config_hj_212, bare_key_errors)
{
    struct failure_case {
        const char *json;
        const char *encode, *block; // afterwards
        lines log;
    };
    // encode is stored and logged before block is looked at, so a bad block leaves the new encode
    // beside the old block. A bad encode stops the parse with both texts unchanged.
    const failure_case cases[] = {
        {R"({"block": "Rtd"})", "old", "old", {missing(hj212, "encode")}},
        {R"({"encode": 1018, "block": "Rtd"})", "old", "old", {bad_type(hj212, "encode")}},
        {R"({"encode": "w01018", "block": null})",
         "w01018",
         "old",
         {debug(hj212, "    encode:w01018"), bad_type(hj212, "block")}},
        {R"({"encode": "w01018"})",
         "w01018",
         "old",
         {debug(hj212, "    encode:w01018"), missing(hj212, "block")}},
    };
    for (const auto &c : cases) {
        log_capture capture;
        hj212_client_args args{"old", "old"};
        EXPECT_EQ(run(NORTH_PROTO_HJ212_CLIENT, c.json, args), -1) << c.json;
        EXPECT_STREQ(args.encode, c.encode) << c.json;
        EXPECT_STREQ(args.block, c.block) << c.json;
        EXPECT_EQ(capture.lines(), c.log) << c.json;
    }
}

// ------------------------------------------------------------ BACnet

constexpr const char *bacnet = "parse_bacnet_server_args";

// Checks each short name against its number, with an instance that stays the same so that only the
// type varies.
TEST(config_bacnet, object_types_by_name)
{
    // BACnetObjectType numbers.
    struct type_case {
        const char *name;
        int32_t code;
    };
    // The numbers have gaps after BV and after MSO, so a code cannot be taken from a name's
    // position in the list.
    const type_case cases[] = {{"AI", 0}, {"AO", 1},    {"AV", 2},   {"BI", 3},   {"BO", 4},
                               {"BV", 5}, {"LOOP", 12}, {"MSI", 13}, {"MSO", 14}, {"MSV", 19}};
    for (const auto &c : cases) {
        log_capture capture;
        bacnet_server_args args{-7, -7};
        const std::string json =
            std::string(R"({"objectType": ")") + c.name + R"(", "objectInstance": 7})";
        EXPECT_EQ(run(NORTH_PROTO_BACNET_SERVER, json, args), 0) << c.name;
        EXPECT_EQ(args.objectType, c.code) << c.name;
        EXPECT_EQ(args.objectInstance, 7) << c.name;
        // Both values share one debug line, which is logged only once both are known.
        EXPECT_EQ(capture.lines(), lines{debug(bacnet, "    objectType:" + std::to_string(c.code) +
                                                           ", objectInstance:7")})
            << c.name;
    }
}

// The instance is stored without a range check. The values are put into the JSON without quotes,
// so that they arrive as numbers.
TEST(config_bacnet, instances_as_configured)
{
    struct instance_case {
        const char *value;
        int32_t stored;
    };
    // 3.7 is a real and yields 0. 4194304 is 2^22, one above the largest instance BACnet can
    // carry, and is kept. 4294967303 is 2^32 + 7, of which the low 32 bits leave 7.
    const instance_case cases[] = {{"3.7", 0}, {"4194304", 4194304}, {"-5", -5}, {"4294967303", 7}};
    for (const auto &c : cases) {
        log_capture capture;
        bacnet_server_args args{-7, -7};
        const std::string json =
            std::string(R"({"objectType": "AV", "objectInstance": )") + c.value + "}";
        EXPECT_EQ(run(NORTH_PROTO_BACNET_SERVER, json, args), 0) << c.value;
        EXPECT_EQ(args.objectInstance, c.stored) << c.value;
    }
}

// Both keys are checked before the name is looked up; every failure
// leaves the record as it was.
TEST(config_bacnet, failures_in_order)
{
    // Just one line per case: the first check that fails ends the parse.
    struct failure_case {
        const char *json;
        log_line line;
    };
    // "XX" is no known type, but with the instance missing or a string the error is about the
    // instance, which shows that the name is looked up last. The final case has two faults, and
    // the missing objectType is the one reported. Names must match exactly, in case and in blanks.
    const failure_case cases[] = {
        {R"({"objectType": "ai", "objectInstance": 1})", error(bacnet, "error bacnet object type")},
        {R"({"objectType": " AI", "objectInstance": 1})",
         error(bacnet, "error bacnet object type")},
        {R"({"objectType": "AI ", "objectInstance": 1})",
         error(bacnet, "error bacnet object type")},
        {R"({"objectType": "", "objectInstance": 1})", error(bacnet, "error bacnet object type")},
        {R"({"objectType": "XX"})", missing(bacnet, "mapping_table objectInstance")},
        {R"({"objectType": "XX", "objectInstance": "1"})",
         bad_type(bacnet, "mapping_table objectInstance")},
        {R"({"objectType": 0, "objectInstance": 1})", bad_type(bacnet, "mapping_table objectType")},
        {R"({"objectInstance": "x"})", missing(bacnet, "mapping_table objectType")},
    };
    for (const auto &c : cases) {
        log_capture capture;
        bacnet_server_args args{-7, -7};
        EXPECT_EQ(run(NORTH_PROTO_BACNET_SERVER, c.json, args), -1) << c.json;
        // The type stays at -7 even when its own key was fine, since nothing is written until both
        // keys and the name have passed.
        EXPECT_EQ(args.objectType, -7) << c.json;
        EXPECT_EQ(args.objectInstance, -7) << c.json;
        EXPECT_EQ(capture.lines(), lines{c.line}) << c.json;
    }
}

// -------------------------------------------------------------- DNP3

constexpr const char *dnp3 = "parse_dnp3_args";

// The keys are read in turn and stored one by one, so a bad addr leaves the new addrType behind.
// Only addrType is logged on success.
TEST(config_dnp_3, keys)
{
    struct dnp3_case {
        const char *json;
        int result;
        int32_t addr_type, addr;
        lines log;
    };
    // 2.5 passes as a number but reads as 0. 4294967298 is 2^32 + 2 and gives 2, and 2147483648
    // turns into INT32_MIN. A false value is not a number, so it is reported as a bad type.
    const dnp3_case cases[] = {
        {R"({"addrType": 1, "addr": 10})", 0, 1, 10, {debug(dnp3, "    addrType 1")}},
        {R"({"addrType": 2.5, "addr": -3})", 0, 0, -3, {debug(dnp3, "    addrType 0")}},
        {R"({"addrType": 4294967298, "addr": 2147483648})",
         0,
         2,
         INT32_MIN,
         {debug(dnp3, "    addrType 2")}},
        {R"({"addrType": 1})",
         -1,
         1,
         -7,
         {debug(dnp3, "    addrType 1"), missing(dnp3, "mapping_table addr")}},
        {R"({"addrType": 1, "addr": "10"})",
         -1,
         1,
         -7,
         {debug(dnp3, "    addrType 1"), bad_type(dnp3, "mapping_table addr")}},
        {R"({"addr": 10})", -1, -7, -7, {missing(dnp3, "mapping_table addrType")}},
        {R"({"addrType": false, "addr": 10})",
         -1,
         -7,
         -7,
         {bad_type(dnp3, "mapping_table addrType")}},
    };
    for (const auto &c : cases) {
        log_capture capture;
        dnp3_args args{-7, -7};
        EXPECT_EQ(run(NORTH_PROTO_DNP3, c.json, args), c.result) << c.json;
        EXPECT_EQ(args.addrType, c.addr_type) << c.json;
        EXPECT_EQ(args.addr, c.addr) << c.json;
        EXPECT_EQ(capture.lines(), c.log) << c.json;
    }
}

// ---------------------------------------------------------- IEC 61850

constexpr const char *iec61850 = "parse_iec61850_server_args";

// Fills the record with values that the cases can recognise, so that a failed parse shows exactly
// which fields it had reached.
iec61850_server_args old_iec61850()
{
    iec61850_server_args args;
    std::memset(&args, 0, sizeof args);
    args.cdcType = args.addDataSet = args.transformType = args.startBit = args.endBit = -7;
    std::strcpy(args.daRef, "old.da.ref");
    std::strcpy(args.doRef, "old.do");
    // Four plain bytes with no terminator: the tests compare them with memcmp() to see that the
    // parser leaves the service's own bytes alone.
    std::memcpy(args.service_bytes, "SRVC", 4);
    std::strcpy(args.dataSetName, "oldSet");
    return args;
}

// The keys are read as cdcType, daRef, addDataSet, dataSetName, transformType, startBit, endBit.
// dataSetName is read when addDataSet is 1 and skipped when it is 0; the bits are read only for
// transformType 3.
TEST(config_iec_61850, keys_in_order)
{
    struct iec61850_case {
        const char *name;
        const char *json;
        int result;
        int32_t cdc, add, transform, start, end;
        const char *da, *do_ref, *set;
        std::vector<std::string> debugs;
        std::vector<log_line> errors;
    };
    // An unknown class such as "mv" is stored as 0 and does not fail, whereas a cdcType that is no
    // string does. doRef is derived as soon as daRef is stored, so it is set even when a later key
    // fails. addDataSet 1.0 is a real and reads as 0, which is why its case needs no dataSetName.
    const iec61850_case cases[] = {
        {"everything",
         R"({"cdcType":"MV","daRef":"LD0/MMXU1.TotW.mag.f","addDataSet":1,"dataSetName":"ds1",
             "transformType":3,"startBit":0,"endBit":7})",
         0,
         4,
         1,
         3,
         0,
         7,
         "LD0/MMXU1.TotW.mag.f",
         "LD0/MMXU1.TotW",
         "ds1",
         {"    cdcType 4", "  daRef LD0/MMXU1.TotW.mag.f", "    doRef LD0/MMXU1.TotW",
          "    addDataSet 1", "  dataSetName:ds1", "    transformType 3", "    startBit 0",
          "    endBit 7"},
         {}},
        {"no data set, no bit range",
         R"({"cdcType":"mv","daRef":"LD0/GGIO1.Ind1","addDataSet":0,"transformType":2})",
         0,
         0,
         0,
         2,
         -7,
         -7,
         "LD0/GGIO1.Ind1",
         "LD0/GGIO1.Ind1",
         "oldSet",
         {"    cdcType 0", "  daRef LD0/GGIO1.Ind1", "    doRef LD0/GGIO1.Ind1", "    addDataSet 0",
          "    transformType 2"},
         {}},
        {"addDataSet 1.0 reads as 0",
         R"({"cdcType":"SPS","daRef":"a.b.c","addDataSet":1.0,"transformType":0})",
         0,
         1,
         0,
         0,
         -7,
         -7,
         "a.b.c",
         "a.b",
         "oldSet",
         {"    cdcType 1", "  daRef a.b.c", "    doRef a.b", "    addDataSet 0",
          "    transformType 0"},
         {}},
        {"cdcType a number",
         R"({"cdcType":4,"daRef":"a.b.c"})",
         -1,
         -7,
         -7,
         -7,
         -7,
         -7,
         "old.da.ref",
         "old.do",
         "oldSet",
         {},
         {bad_type(iec61850, "mapping_table cdcType")}},
        {"daRef missing",
         R"({"cdcType":"APC"})",
         -1,
         8,
         -7,
         -7,
         -7,
         -7,
         "old.da.ref",
         "old.do",
         "oldSet",
         {"    cdcType 8"},
         {missing(iec61850, "mapping_table daRef")}},
        {"dataSetName missing",
         R"({"cdcType":"DPC","daRef":"x.y","addDataSet":1})",
         -1,
         6,
         1,
         -7,
         -7,
         -7,
         "x.y",
         "x.y",
         "oldSet",
         {"    cdcType 6", "  daRef x.y", "    doRef x.y", "    addDataSet 1"},
         {missing(iec61850, "mapping_table dataSetName")}},
        {"endBit missing",
         R"({"cdcType":"INS","daRef":"x","addDataSet":0,"transformType":3,"startBit":4})",
         -1,
         3,
         0,
         3,
         4,
         -7,
         "x",
         "x",
         "oldSet",
         {"    cdcType 3", "  daRef x", "    doRef x", "    addDataSet 0", "    transformType 3",
          "    startBit 4"},
         {missing(iec61850, "mapping_table endBit")}},
    };
    for (const auto &c : cases) {
        log_capture capture;
        iec61850_server_args args = old_iec61850();
        EXPECT_EQ(run(NORTH_PROTO_IEC61850_SERVER, c.json, args), c.result) << c.name;
        EXPECT_EQ(args.cdcType, c.cdc) << c.name;
        EXPECT_STREQ(args.daRef, c.da) << c.name;
        EXPECT_STREQ(args.doRef, c.do_ref) << c.name;
        // Checked for failed parses as well as for successful ones.
        EXPECT_EQ(std::memcmp(args.service_bytes, "SRVC", 4), 0) << c.name;
        EXPECT_EQ(args.addDataSet, c.add) << c.name;
        EXPECT_STREQ(args.dataSetName, c.set) << c.name;
        EXPECT_EQ(args.transformType, c.transform) << c.name;
        EXPECT_EQ(args.startBit, c.start) << c.name;
        EXPECT_EQ(args.endBit, c.end) << c.name;
        std::vector<log_line> expected;
        for (const auto &message : c.debugs)
            expected.push_back(debug(iec61850, message));
        // At most one error is expected, after the debug lines of the keys that were read before
        // it.
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        EXPECT_EQ(capture.lines(), expected) << c.name;
    }
}

TEST(config_iec_61850, long_da_ref_is_cut_before_do_ref)
{
    // The second '.' lies beyond the cut, so doRef is the whole cut daRef.
    const std::string da =
        std::string(1000, 'a') + "." + std::string(100, 'b') + "." + std::string(398, 'c');
    // 1000 + 1 + 100 + 1 + 398 bytes. The first '.' is at byte 1000 and the second at 1101, while
    // the copy ends after byte 1022.
    ASSERT_EQ(da.size(), 1500u);
    json_ptr object = parse_json(object_with("daRef", da));
    // The remaining keys hold the smallest valid set: 0 for addDataSet and transformType means
    // that no data set name and no bits are needed.
    json_object_set_new(object.get(), "cdcType", json_string("MV"));
    json_object_set_new(object.get(), "addDataSet", json_integer(0));
    json_object_set_new(object.get(), "transformType", json_integer(0));
    char *json = json_dumps(object.get(), 0);
    log_capture capture;
    iec61850_server_args args = old_iec61850();
    EXPECT_EQ(run(NORTH_PROTO_IEC61850_SERVER, json, args), 0);
    free(json);
    EXPECT_EQ(std::string(args.daRef), da.substr(0, 1023));
    // Had doRef been taken from the full text, it would hold 1101 bytes, up to the second '.',
    // instead of these 1023.
    EXPECT_EQ(std::string(args.doRef), da.substr(0, 1023));
    // Two texts of the greatest length were just written to the record, and neither may run over
    // into the service's bytes.
    EXPECT_EQ(std::memcmp(args.service_bytes, "SRVC", 4), 0);
}

// doRef is the part of daRef before its second '.', or the whole text when there are fewer than
// two.
TEST(config_iec_61850, do_ref_derivation)
{
    struct do_ref_case {
        const char *da, *do_ref;
    };
    // Empty parts count too: in ".." the second '.' is at byte 1, which leaves ".", and "a..b"
    // leaves "a.".
    const do_ref_case cases[] = {
        {"LD0/MMXU1.TotW.mag.f", "LD0/MMXU1.TotW"},
        {"LD0/MMXU1.PhV.phsA.cVal.mag.f", "LD0/MMXU1.PhV"},
        {"LD0/GGIO1.Ind1", "LD0/GGIO1.Ind1"},
        {"LD0", "LD0"},
        {"", ""},
        {"..", "."},
        {"a..b", "a."},
        {".a.b", ".a"},
    };
    for (const auto &c : cases) {
        // A longer old text must not show behind the new one.
        char do_ref[1024];
        // The buffer starts out full of text, so a result that was not terminated would show the
        // letters behind it.
        std::memset(do_ref, 'z', sizeof do_ref - 1);
        do_ref[sizeof do_ref - 1] = '\0';
        get_doRef_by_addr(c.da, do_ref);
        EXPECT_STREQ(do_ref, c.do_ref) << c.da;
    }
}

// The eight class names map to 1 through 8. Anything else gives 0, including a null pointer,
// another case or a trailing blank.
TEST(config_iec_61850, cdc_type_names)
{
    struct cdc_case {
        const char *name;
        int code;
    };
    const cdc_case cases[] = {{"SPS", 1}, {"DPS", 2}, {"INS", 3},  {"MV", 4}, {"SPC", 5},
                              {"DPC", 6}, {"INC", 7}, {"APC", 8},  {"mv", 0}, {"MV ", 0},
                              {"M", 0},   {"", 0},    {nullptr, 0}};
    // The failure message replaces a null name with text, because streaming a null char pointer is
    // undefined.
    for (const auto &c : cases)
        EXPECT_EQ(prase_cdcType(c.name), c.code) << (c.name != nullptr ? c.name : "NULL");
}

// -------------------------------------------------------------- SNMP

constexpr const char *snmp = "parse_snmp_agent_args";

// The index is the number after the last '.'. The parser stores the text first and logs it, so oid
// and its debug line are the same whether or not an index is found.
TEST(config_snmp, index_of_the_last_arc)
{
    struct oid_case {
        std::string oid;
        int32_t index;
        bool no_dot;
    };
    // An arc that is empty or has no leading digits gives 0, while a text with no '.' gives -1.
    // For the 31-byte limit, 29 zeros leave room for "12" only, and 28 zeros for all of "123". A
    // number too large is held at INT32_MAX, unlike JSON integers, which keep their low 32 bits.
    const oid_case cases[] = {
        {"1.3.6.1.2.1.1.5.0", 0, false},
        {"1.3.6.1.2.1.2.2.1.10.12", 12, false},
        {"1.3.6.", 0, false},
        {"1.3.12abc", 12, false},
        {"1.3.abc", 0, false},
        {"1.3. 7", 7, false},
        {"1.3.-5", -5, false},
        // Only the first 31 bytes of the arc are read.
        {"1.3." + std::string(29, '0') + "123", 12, false},
        {"1.3." + std::string(28, '0') + "123", 123, false},
        {"1.3.4294967295", INT32_MAX, false},
        {"sysName", -1, true},
        {"", -1, true},
    };
    for (const auto &c : cases) {
        log_capture capture;
        snmp_agent_args args{};
        args.index = -7;
        EXPECT_EQ(run(NORTH_PROTO_SNMP_AGENT, object_with("oid", c.oid), args), 0) << c.oid;
        EXPECT_EQ(std::string(args.oid), c.oid) << c.oid;
        EXPECT_EQ(args.index, c.index) << c.oid;
        // A text without a '.' adds an error line from the index function, yet the parser still
        // returns 0.
        lines expected{debug(snmp, "  oid " + c.oid)};
        if (c.no_dot)
            expected.push_back(error("get_oid_index", "args is null"));
        EXPECT_EQ(capture.lines(), expected) << c.oid;
    }
}

TEST(config_snmp, long_oid_is_cut_first)
{
    // 1018 + 6 bytes make 1024, one more than is stored. The copy ends in ".42.7", so the index is
    // 7; the text as configured would give 77.
    const std::string oid = std::string(1018, '1') + ".42.77";
    log_capture capture;
    snmp_agent_args args{};
    EXPECT_EQ(run(NORTH_PROTO_SNMP_AGENT, object_with("oid", oid), args), 0);
    EXPECT_EQ(std::string(args.oid), oid.substr(0, 1023));
    EXPECT_EQ(args.index, 7);
}

TEST(config_snmp, null_and_key_errors)
{
    {
        log_capture capture;
        // A null text gives the same result and the same message as a text with no '.', so the log
        // alone does not tell them apart.
        EXPECT_EQ(north::config::get_oid_index(nullptr), -1);
        EXPECT_EQ(capture.lines(), lines{error("get_oid_index", "args is null")});
    }
    struct failure_case {
        const char *json;
        log_line line;
    };
    // The key is matched with its case, and an OID written as a number or as an array is refused,
    // not converted.
    const failure_case cases[] = {
        {R"({"OID": "1.3.6"})", missing(snmp, "mapping_table oid")},
        {R"({"oid": 1.3})", bad_type(snmp, "mapping_table oid")},
        {R"({"oid": ["1", "3"]})", bad_type(snmp, "mapping_table oid")},
    };
    for (const auto &c : cases) {
        log_capture capture;
        snmp_agent_args args{};
        std::strcpy(args.oid, "old");
        args.index = -7;
        EXPECT_EQ(run(NORTH_PROTO_SNMP_AGENT, c.json, args), -1) << c.json;
        EXPECT_STREQ(args.oid, "old") << c.json;
        // The index is also kept, so it is not derived unless the text has been stored.
        EXPECT_EQ(args.index, -7) << c.json;
        EXPECT_EQ(capture.lines(), lines{c.line}) << c.json;
    }
}

// The protocol table: one row per kind, in kind order, each complete
// enough for the tool to describe and check tables of that kind.
TEST(config_protocols, one_row_per_kind)
{
    using north::config::protocol;
    using north::config::text_field;
    // The checks below hold the table's rows against each other and against the record types. A
    // new kind needs a row that meets them, and a new row count in this test.
    const auto rows = north::config::protocols();
    ASSERT_EQ(rows.size(), 10u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const protocol &row = rows[i];
        // Kinds start at 1 and rows at 0: row 0 must have kind 1 and row 9 kind 10.
        EXPECT_EQ(row.kind, static_cast<north_protocol_kind>(i + 1)) << row.name;
        // Compares addresses: the lookup must return the table's own row, not a copy of it.
        EXPECT_EQ(protocol_of(row.kind), &row) << row.name;
        // insert() reports false for a name that is already in the set, so two rows cannot share
        // one.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // The row for no protocol is the one without a record. For it the parser, size, signature
        // key and keys must all be absent, and for the others present.
        const bool has_record = row.kind != NORTH_PROTO_NONE;
        // A parser written as code, or a table walk under the parser's name.
        EXPECT_EQ(row.parse != nullptr || row.parser != nullptr, has_record) << row.name;
        // Rows to walk and a parser name go together: neither is any use to the table walk without
        // the other.
        EXPECT_EQ(row.rows.empty(), row.parser == nullptr) << row.name;
        // Together with the check that one of them is set, this leaves exactly one way of parsing
        // for each kind that has a record.
        EXPECT_TRUE(row.parse == nullptr || row.parser == nullptr) << row.name;
        EXPECT_EQ(row.record_size > 0, has_record) << row.name;
        EXPECT_EQ(row.signature_key != nullptr, has_record) << row.name;
        // north_any_args must have room for the record of whichever kind is in use.
        EXPECT_LE(row.record_size, sizeof(north_any_args)) << row.name;

        // Every key the parser reads is described, once.
        std::set<std::string> keys;
        // A row may have no key; it reads nothing from the object, so it needs no note and is left
        // out of the set.
        for (const auto &key : row.rows)
            if (key.key != nullptr) {
                EXPECT_NE(key.note, nullptr) << row.name << " " << key.key;
                EXPECT_TRUE(keys.insert(key.key).second) << row.name << " " << key.key;
            }
        // Keys that are not among the rows go into the same set, so a key described in both places
        // is caught as a repeat.
        for (const auto &key : row.custom_keys) {
            EXPECT_NE(key.note, nullptr) << row.name << " " << key.key;
            EXPECT_TRUE(keys.insert(key.key).second) << row.name << " " << key.key;
        }
        EXPECT_EQ(keys.empty(), !has_record) << row.name;
        if (row.signature_key != nullptr) {
            // The key that identifies the kind must be one that its own parser reads.
            EXPECT_EQ(keys.count(row.signature_key), 1u) << row.name;
        }

        // The address columns are int32 or text fields inside the record.
        for (const auto &part : row.address)
            EXPECT_LE(part.offset + sizeof(std::int32_t), row.record_size) << row.name;
        // Only some kinds have a range. Its three offsets are each read as an int32, so four bytes
        // from each must still lie inside the record.
        if (row.range != nullptr) {
            for (std::size_t offset : {row.range->function, row.range->first, row.range->last})
                EXPECT_LE(offset + sizeof(std::int32_t), row.record_size) << row.name;
        }

        // The text fields, the copy rows' and the others, lie inside the
        // record, each once, and hold every text the tool shows.
        std::set<std::size_t> text_offsets;
        // Visits the text fields through the same helper that the record test below uses. Their
        // offsets are kept to compare with the address columns afterwards.
        north::config::for_each_text_field(row, [&](const text_field &field) {
            EXPECT_GT(field.size, 0u) << row.name << " " << field.name;
            EXPECT_LE(field.offset + field.size, row.record_size) << row.name << " " << field.name;
            EXPECT_TRUE(text_offsets.insert(field.offset).second) << row.name << " " << field.name;
        });
        // An address column marked as text has to start where a known text field starts, since the
        // column itself has no size; the field supplies it.
        for (const auto &part : row.address)
            if (part.text) {
                EXPECT_EQ(text_offsets.count(part.offset), 1u) << row.name << " " << part.label;
            }
    }
    // The values just outside 1 to 10 and the two extremes must give null. INT32_MIN matters for a
    // lookup by index, where taking one off would overflow.
    for (const north_protocol_kind kind : {0, 11, -1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(protocol_of(kind), nullptr) << kind;
}

// The fields that tools show of a record (the Node binding's point.args)
// are the whole record: each int32 and char array once, none overlapping,
// the text fields among them as texts. A member added to a record and not
// to the table leaves bytes no field covers; the bytes a record keeps for
// its service are no field.
TEST(config_protocols, record_fields_cover_each_record_once)
{
    using north::config::record_field;
    using north::config::text_field;
    // Lists the bytes that a service keeps for itself inside a record. They are not shown as
    // fields, so the coverage check has to be told where they are.
    const struct {
        north_protocol_kind kind;
        std::size_t offset, size;
    } service_own[] = {
        {NORTH_PROTO_IEC_SERVER, offsetof(iec_server_args, service_field), sizeof(std::int32_t)},
        {NORTH_PROTO_IEC61850_SERVER, offsetof(iec61850_server_args, service_bytes),
         sizeof(iec61850_server_args::service_bytes)},
    };
    for (const auto &row : north::config::protocols()) {
        std::map<std::size_t, std::size_t> spans; // offset -> size
        // The service's bytes are entered first. A field shown at the same offset then fails to
        // insert, and without them the walk would report a gap.
        for (const auto &own : service_own)
            if (own.kind == row.kind)
                spans[own.offset] = own.size;
        // A record field carries no size for its text, so the sizes are collected here from the
        // text field list.
        std::map<std::size_t, std::size_t> texts; // text field offset -> size
        north::config::for_each_text_field(
            row, [&](const text_field &field) { texts[field.offset] = field.size; });
        std::set<std::string> names;
        north::config::for_each_record_field(row, [&](const record_field &field) {
            EXPECT_TRUE(names.insert(field.name).second) << row.name << " " << field.name;
            // The two lists must agree: a field marked as text is in the text list, and a number
            // is not.
            EXPECT_EQ(texts.count(field.offset), field.text ? 1u : 0u) << row.name << " " << field.name;
            // A field that is not text counts as an int32, the only other type these records hold.
            const std::size_t size = field.text ? texts[field.offset] : sizeof(std::int32_t);
            // emplace() does not replace an entry, so a second field at the same offset is
            // reported instead of hiding the first.
            EXPECT_TRUE(spans.emplace(field.offset, size).second) << row.name << " " << field.name;
        });
        std::size_t end = 0;
        // The map is ordered by offset, so each span must begin where the one before ended: after
        // int32 fields at 0 and 4 the next must start at 8. A larger offset is a gap and a smaller
        // one an overlap, and padding between members would also show as a gap.
        for (const auto &[offset, size] : spans) {
            EXPECT_EQ(offset, end) << row.name << ": a gap or an overlap at " << offset;
            end = offset + size;
        }
        // Catches a member missing at the very end, which the walk cannot see because no later
        // span follows it.
        EXPECT_EQ(end, row.record_size) << row.name;
        // The kind without a record has no fields, and its end stays at 0, so the check above
        // holds for it too.
        EXPECT_EQ(names.size() > 0, row.record_size > 0) << row.name;
    }
}

// A signature key tells a kind's objects apart: no other kind reads it.
TEST(config_protocols, signature_keys_belong_to_one_kind)
{
    // Compares each kind that has a signature key with the other rows. Giving a parser a new key
    // that is already another kind's signature makes this fail, and both names are printed.
    for (const auto &owner : north::config::protocols()) {
        if (owner.signature_key == nullptr)
            continue;
        for (const auto &other : north::config::protocols()) {
            // A kind reads its own signature key, so its row is left out.
            if (&other == &owner)
                continue;
            // A row without a key is accepted before strcmp() is called, which must not be given a
            // null pointer.
            for (const auto &key : other.rows)
                EXPECT_TRUE(key.key == nullptr || std::strcmp(key.key, owner.signature_key) != 0)
                    << owner.name << " " << other.name;
            for (const auto &key : other.custom_keys)
                EXPECT_STRNE(key.key, owner.signature_key) << owner.name << " " << other.name;
        }
    }
}

} // namespace
