// north_parse_mapping_table(): the common keys, their order, the first
// failure, the data-type rules and the dispatch on the protocol kind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_fixture.h"
#include "log_capture.h"
#include "north.h"

namespace
{

// Expected lines built by the helpers below carry this as their function field. dispatch_by_kind
// spells out its expected line instead, since there the record parser logs under its own name.
constexpr const char *func = "north_parse_mapping_table";

log_line debug(const std::string &message)
{
    return {ZLOG_LEVEL_DEBUG, "config", func, message};
}
log_line error(const std::string &message)
{
    return {ZLOG_LEVEL_ERROR, "config", func, message};
}
// The argument is the key as the log words it, prefix included, because the prefix differs between
// fields: "mapping_table ctrlName" but "json_mapping_table measureUploadType".
log_line missing(const std::string &argument)
{
    return error("Cannot find json key " + argument + " in the object");
}
log_line bad_type(const std::string &argument)
{
    return error("Bad json data type of " + argument);
}

// An integer point in dead-zone mode: every common key is read.
constexpr const char *full_object = R"({
    "ctrlName": "PLC1", "measureName": "temp", "dataType": "WORD",
    "measureUploadType": "deadZone", "enableBit": 0, "deadZonePercent": "5",
    "northDataType": "FLOAT", "readWrite": "rw"})";

// The eight common fields in the order they are parsed, each as text.
std::vector<std::string> common_fields(const mapping_table_entry &entry)
{
    // Turning the fields into text lets numbers and names be compared as one vector, where an
    // index equals the field's place in the parse order. std::to_string prints a double with six
    // decimals, so 5.0 becomes "5.000000". args is left out and needs its own check.
    return {entry.ctrlName,
            entry.measureName,
            std::to_string(entry.dataType),
            std::to_string(entry.measureUploadType),
            std::to_string(entry.enableBit),
            std::to_string(entry.deadZonePercent),
            std::to_string(entry.northDataType),
            std::to_string(entry.readWrite)};
}

// An entry whose every field shows whether the parse wrote it.
mapping_table_entry sentinel_entry()
{
    mapping_table_entry entry;
    // Zeroing comes first so that what the lines below don't set, such as args and the rest of the
    // name buffers, has a known value. null_object_or_entry compares whole entries with memcmp and
    // depends on that.
    std::memset(&entry, 0, sizeof entry);
    std::strcpy(entry.ctrlName, "old ctrl");
    std::strcpy(entry.measureName, "old measure");
    // -7 and -7.5 must stay different from every value the tests expect a parse to store.
    // Otherwise a skipped field would look the same as a written one.
    entry.readWrite = entry.dataType = entry.northDataType = -7;
    entry.enableBit = entry.measureUploadType = -7;
    entry.deadZonePercent = -7.5;
    return entry;
}

TEST(config_entry, echoes_every_field_in_order)
{
    log_capture capture;
    const json_ptr object = parse_json(full_object);
    mapping_table_entry entry = sentinel_entry();
    // With NORTH_PROTO_NONE the parse ends after readWrite, so args can stay null and 0 reports on
    // the common keys alone.
    ASSERT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0);
    // The names became codes here: WORD is 4, deadZone is 2, FLOAT is 8 and rw is 3. The text "5"
    // became the number 5.0.
    EXPECT_EQ(common_fields(entry), (std::vector<std::string>{"PLC1", "temp", "4", "2", "0",
                                                              std::to_string(5.0), "8", "3"}));
    // The echo format is part of what is checked: names and data types follow a colon, the other
    // fields follow a space, and the percentage has two decimals.
    EXPECT_EQ(capture.lines(), (std::vector<log_line>{
                                   debug("  ctrlName:PLC1"), debug("  measureName:temp"),
                                   debug("  dataType:WORD"), debug("  measureUploadType deadZone"),
                                   debug("  enableBit 0"), debug("  deadZonePercent 5.00"),
                                   debug("  northDataType:FLOAT"), debug("  readWrite rw")}));
}

// A key missing or of the wrong type stops the parse there: the fields
// before it are written and echoed, it and those after keep their values.
TEST(config_entry, first_failure_keeps_earlier_fields)
{
    struct failure_case {
        const char *key;
        const char *value; // nullptr: the key is removed
        // Also the number of debug lines before the error, since each field written gives one
        // echo.
        size_t written;    // fields written before the failure
        log_line line;
    };
    // Values are JSON text, so "\"0\"" is a string and fails for enableBit, which wants a number,
    // while 5 and 5.0 are numbers and fail for deadZonePercent, which wants a string. Rows follow
    // the parse order, and written grows by one with each new key.
    const failure_case cases[] = {
        {"ctrlName", nullptr, 0, missing("mapping_table ctrlName")},
        {"ctrlName", "null", 0, bad_type("mapping_table ctrlName")},
        {"measureName", nullptr, 1, missing("mapping_table measureName")},
        {"measureName", "5", 1, bad_type("mapping_table measureName")},
        {"dataType", nullptr, 2, missing("mapping_table dataType")},
        {"dataType", "true", 2, bad_type("mapping_table dataType")},
        {"measureUploadType", nullptr, 3, missing("json_mapping_table measureUploadType")},
        {"measureUploadType", "[]", 3, bad_type("json_mapping_table measureUploadType")},
        {"enableBit", nullptr, 4, missing("mapping_table enableBit")},
        {"enableBit", "\"0\"", 4, bad_type("mapping_table enableBit")},
        {"enableBit", "true", 4, bad_type("mapping_table enableBit")},
        {"deadZonePercent", nullptr, 5, missing("mapping_table deadZonePercent")},
        {"deadZonePercent", "5", 5, bad_type("mapping_table deadZonePercent")},
        {"deadZonePercent", "5.0", 5, bad_type("mapping_table deadZonePercent")},
        {"northDataType", nullptr, 6, missing("mapping_table northDataType")},
        {"northDataType", "{}", 6, bad_type("mapping_table northDataType")},
        {"readWrite", nullptr, 7, missing("mapping_table readWrite")},
        {"readWrite", "3", 7, bad_type("mapping_table readWrite")},
    };
    const json_ptr full = parse_json(full_object);
    // One successful parse supplies the reference values and echoes from which the loop below
    // builds its expectations. full_object reads all eight keys, so echo n belongs to field n.
    mapping_table_entry parsed = sentinel_entry();
    std::vector<log_line> echoes;
    {
        // The inner block ends this capture before the loop starts its own; the lines are copied
        // out because they are needed afterwards.
        log_capture capture;
        ASSERT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, full.get(), &parsed), 0);
        echoes = capture.lines();
    }
    const std::vector<std::string> new_fields = common_fields(parsed);
    const std::vector<std::string> old_fields = common_fields(sentinel_entry());

    for (const auto &c : cases) {
        const std::string name = std::string(c.key) + " = " + (c.value ? c.value : "(absent)");
        log_capture capture;
        // full serves all the cases, so each works on an altered object of its own.
        const json_ptr object = with_key(full.get(), c.key, c.value);
        mapping_table_entry entry = sentinel_entry();
        // This kind has a record parser, yet args is null in the entry. A common key that fails
        // has to return before the dispatch, or lines beyond the expected error would turn up.
        EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_MODBUS_SLAVE, object.get(), &entry), -1)
            << name;

        // Splices the two references at the failure point. For measureUploadType, written is 3:
        // "PLC1", "temp" and "4" come from the new fields, and the five from measureUploadType on
        // keep their sentinel values.
        std::vector<std::string> expected(new_fields.begin(), new_fields.begin() + c.written);
        expected.insert(expected.end(), old_fields.begin() + c.written, old_fields.end());
        EXPECT_EQ(common_fields(entry), expected) << name;

        // The same cut applies to the log: the echoes of the fields already written, then the one
        // error and nothing after it. A failure at ctrlName leaves the error alone.
        std::vector<log_line> lines(echoes.begin(), echoes.begin() + c.written);
        lines.push_back(c.line);
        EXPECT_EQ(capture.lines(), lines) << name;
    }
}

TEST(config_entry, null_object_or_entry)
{
    const json_ptr object = parse_json(full_object);
    const mapping_table_entry untouched = sentinel_entry();
    // Kind 1 has a record parser, 8 and 0 have none. The null check has to give the same result
    // for them all, so it can't depend on the dispatch.
    for (north_protocol_kind kind : {1, 8, 0}) {
        log_capture capture;
        mapping_table_entry entry = sentinel_entry();
        EXPECT_EQ(north_parse_mapping_table(kind, nullptr, &entry), -1) << "kind " << kind;
        // Compares the whole entry rather than common_fields(), so a change to args would show as
        // well.
        EXPECT_EQ(std::memcmp(&entry, &untouched, sizeof entry), 0) << "kind " << kind;
        EXPECT_EQ(north_parse_mapping_table(kind, object.get(), nullptr), -1) << "kind " << kind;
        EXPECT_EQ(north_parse_mapping_table(kind, nullptr, nullptr), -1) << "kind " << kind;
        // One line for each of the three calls, and no echo: the arguments are checked before any
        // key is read, and two nulls still give a single error.
        EXPECT_EQ(capture.lines(), std::vector<log_line>(3, error("args is null")))
            << "kind " << kind;
    }
}

TEST(config_entry, non_object_has_no_keys)
{
    log_capture capture;
    // The array holds an object that does have ctrlName, which shows that the parse doesn't look
    // inside elements. The array is reported as a missing key, not as a bad type.
    const json_ptr array = parse_json(R"([{"ctrlName": "PLC1"}])");
    mapping_table_entry entry = sentinel_entry();
    EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, array.get(), &entry), -1);
    EXPECT_EQ(capture.lines(), std::vector<log_line>{missing("mapping_table ctrlName")});
}

TEST(config_entry, key_names_are_case_sensitive)
{
    log_capture capture;
    const json_ptr full = parse_json(full_object);
    json_ptr object = with_key(full.get(), "ctrlName", nullptr);
    // json_object_set_new takes over the reference to the new string, so it must not be released
    // here. The object now differs from a valid one just in the case of one letter.
    json_object_set_new(object.get(), "CtrlName", json_string("PLC1"));
    mapping_table_entry entry = sentinel_entry();
    EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), -1);
    EXPECT_EQ(capture.lines(), std::vector<log_line>{missing("mapping_table ctrlName")});
    EXPECT_STREQ(entry.ctrlName, "old ctrl");
}

// "enableBit" and "deadZonePercent" are read by the dataType code and the
// upload mode: when read they are required, when not read they may be
// absent and the fields keep their values.
TEST(config_entry, data_type_rules)
{
    struct rule_case {
        const char *data_type;
        const char *upload;
        int enable_bit;
        bool reads_enable_bit;
        bool reads_dead_zone;
    };
    // The integer types read enableBit, and then deadZonePercent only if the bit is 0 and the mode
    // is exactly "deadZone"; "deadzone" doesn't count. FLOAT and DOUBLE skip enableBit, so a 1
    // there doesn't keep them from reading the percentage. STRING, BIT and REAL read neither.
    const rule_case cases[] = {
        {"BYTE", "deadZone", 0, true, true},     {"SINT", "deadZone", 0, true, true},
        {"WORD", "deadZone", 0, true, true},     {"INT", "deadZone", 0, true, true},
        {"DWORD", "deadZone", 0, true, true},    {"DINT", "deadZone", 0, true, true},
        {"BCD", "deadZone", 0, true, true},      {"ULONG", "deadZone", 0, true, true},
        {"LONG", "deadZone", 0, true, true},     {"BCD32", "deadZone", 0, true, true},
        {"WORD", "deadZone", 1, true, false},    {"WORD", "deadZone", -1, true, false},
        {"WORD", "periodic", 0, true, false},    {"WORD", "onChange", 0, true, false},
        {"WORD", "deadzone", 0, true, false},    {"FLOAT", "deadZone", 0, false, true},
        {"FLOAT", "deadZone", 1, false, true},   {"FLOAT", "periodic", 0, false, false},
        {"DOUBLE", "deadZone", 1, false, true},  {"DOUBLE", "onChange", 0, false, false},
        {"STRING", "deadZone", 0, false, false}, {"BIT", "deadZone", 0, false, false},
        {"REAL", "deadZone", 0, false, false},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.data_type) + "/" + c.upload + "/enableBit " +
                                 std::to_string(c.enable_bit);
        // Parsed anew for each case because the calls below change the object in place.
        json_ptr object = parse_json(full_object);
        json_object_set_new(object.get(), "dataType", json_string(c.data_type));
        json_object_set_new(object.get(), "measureUploadType", json_string(c.upload));
        json_object_set_new(object.get(), "enableBit", json_integer(c.enable_bit));
        // 7.5 differs from both the sentinel -7.5 and the 5 in full_object, so the stored value
        // can only come from this key.
        json_object_set_new(object.get(), "deadZonePercent", json_string("7.5"));

        {
            log_capture capture;
            mapping_table_entry entry = sentinel_entry();
            EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0) << name;
            // Both keys are present in this run, so a sentinel left in the entry shows that the
            // key was ignored, not that it was absent.
            EXPECT_EQ(entry.enableBit, c.reads_enable_bit ? c.enable_bit : -7) << name;
            EXPECT_EQ(entry.deadZonePercent, c.reads_dead_zone ? 7.5 : -7.5) << name;
            // Six keys are read for any type, and each bool adds one: WORD in deadZone mode with
            // bit 0 gives 8 echoes, FLOAT in the same mode 7, STRING 6.
            EXPECT_EQ(capture.debugs().size(), 6u + c.reads_enable_bit + c.reads_dead_zone) << name;
        }
        // Second half of the rule: a key that is read can't be left out, and one that isn't read
        // can. WORD with enableBit 1 still parses without deadZonePercent, but fails without
        // enableBit.
        for (const char *key : {"enableBit", "deadZonePercent"}) {
            const bool required =
                std::strcmp(key, "enableBit") == 0 ? c.reads_enable_bit : c.reads_dead_zone;
            log_capture capture;
            const json_ptr without = with_key(object.get(), key, nullptr);
            mapping_table_entry entry = sentinel_entry();
            EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, without.get(), &entry),
                      required ? -1 : 0)
                << name << " without " << key;
            const std::vector<std::string> errors =
                required ? std::vector<std::string>{"Cannot find json key mapping_table " +
                                                    std::string(key) + " in the object"}
                         : std::vector<std::string>{};
            EXPECT_EQ(capture.errors(), errors) << name << " without " << key;
        }
    }
}

TEST(config_entry, dead_zone_percent_is_a_text)
{
    struct percent_case {
        const char *value;
        double stored;
        const char *echo;
    };
    // The text is converted as far as it reads as a number: leading spaces are skipped, "2.5%"
    // stops at the percent sign, and "abc" gives 0 without failing the parse.
    const percent_case cases[] = {
        {R"("5")", 5.0, "  deadZonePercent 5.00"},
        {R"("abc")", 0.0, "  deadZonePercent 0.00"},
        {R"("2.5%")", 2.5, "  deadZonePercent 2.50"},
        {R"("  12.5e-1")", 1.25, "  deadZonePercent 1.25"},
        {R"("-4")", -4.0, "  deadZonePercent -4.00"},
        {R"("")", 0.0, "  deadZonePercent 0.00"},
    };
    const json_ptr full = parse_json(full_object);
    for (const auto &c : cases) {
        log_capture capture;
        const json_ptr object = with_key(full.get(), "deadZonePercent", c.value);
        mapping_table_entry entry = sentinel_entry();
        EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0) << c.value;
        // Exact comparison works because each expected value, such as 2.5 or 1.25, has an exact
        // binary form. A value like 0.1 would need more care.
        EXPECT_EQ(entry.deadZonePercent, c.stored) << c.value;
        ASSERT_GE(capture.lines().size(), 6u) << c.value;
        EXPECT_EQ(capture.lines()[5], debug(c.echo)) << c.value;
    }
}

TEST(config_entry, enable_bit_is_a_number_cut_to_32_bits)
{
    struct enable_bit_case {
        const char *value;
        int32_t stored;
        bool reads_dead_zone;
    };
    // Only the low 32 bits are kept: 4294967297 is 2^32 + 1 and becomes 1, and 2147483648 is 2^31
    // and becomes INT32_MIN. The dead-zone decision uses the cut value, so 4294967296, cut to 0,
    // makes the parse read deadZonePercent although the configured number isn't 0.
    const enable_bit_case cases[] = {
        {"1.0", 0, true}, // a real reads as 0, so the dead zone is needed
        {"4294967297", 1, false}, {"2147483648", INT32_MIN, false},
        {"4294967296", 0, true},  {"-1", -1, false},
    };
    const json_ptr full = parse_json(full_object);
    for (const auto &c : cases) {
        log_capture capture;
        const json_ptr object = with_key(full.get(), "enableBit", c.value);
        mapping_table_entry entry = sentinel_entry();
        EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0) << c.value;
        EXPECT_EQ(entry.enableBit, c.stored) << c.value;
        EXPECT_EQ(entry.deadZonePercent, c.reads_dead_zone ? 5.0 : -7.5) << c.value;
        ASSERT_GE(capture.lines().size(), 5u) << c.value;
        EXPECT_EQ(capture.lines()[4], debug("  enableBit " + std::to_string(c.stored))) << c.value;
    }
}

TEST(config_entry, names_are_cut_at_255_bytes)
{
    struct name_case {
        const char *name;
        std::string configured;
        std::string stored;
    };
    const std::string a255(255, 'a');
    // The lengths sit around the limit: 255 bytes pass whole, and the 256th is dropped. In the
    // last case 254 bytes plus a two-byte character make 256, so just its first byte, 0xc3, is
    // kept.
    const name_case cases[] = {
        {"300 bytes", std::string(300, 'c'), std::string(255, 'c')},
        {"255 bytes", a255, a255},
        {"256 bytes", a255 + "b", a255},
        // The cut counts bytes and falls inside the two-byte U+00E9.
        {"cut inside a character", std::string(254, 'a') + "\xc3\xa9",
         std::string(254, 'a') + "\xc3"},
    };
    const json_ptr full = parse_json(full_object);
    for (const auto &c : cases) {
        for (const char *key : {"ctrlName", "measureName"}) {
            log_capture capture;
            // A deep copy leaves full unchanged for the next key and case; object takes over the
            // reference that json_deep_copy returns.
            json_ptr object(json_deep_copy(full.get()));
            json_object_set_new(object.get(), key,
                                json_stringn(c.configured.data(), c.configured.size()));
            mapping_table_entry entry = sentinel_entry();
            EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0)
                << c.name << " " << key;
            const bool ctrl = std::strcmp(key, "ctrlName") == 0;
            EXPECT_EQ(std::string(ctrl ? entry.ctrlName : entry.measureName), c.stored)
                << c.name << " " << key;
            ASSERT_GE(capture.lines().size(), 2u);
            // The echo shows the stored name, not the configured one: for 300 bytes the log line
            // carries 255. ctrlName is the first line and measureName the second.
            EXPECT_EQ(capture.lines()[ctrl ? 0 : 1],
                      debug(std::string(ctrl ? "  ctrlName:" : "  measureName:") + c.stored))
                << c.name << " " << key;
        }
    }
}

TEST(config_entry, unknown_names_give_code_0_and_parse_on)
{
    log_capture capture;
    // enableBit and deadZonePercent are absent on purpose. The lower-case "word" gets code 0,
    // which reads neither of them, so the parse still succeeds and both fields keep their
    // sentinels.
    const json_ptr object = parse_json(R"({"ctrlName": "PLC1", "measureName": "m",
        "dataType": "word", "measureUploadType": "sometimes", "northDataType": "",
        "readWrite": "all"})");
    mapping_table_entry entry = sentinel_entry();
    EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), &entry), 0);
    EXPECT_EQ(common_fields(entry), (std::vector<std::string>{"PLC1", "m", "0", "0", "-7",
                                                              std::to_string(-7.5), "0", "0"}));
    EXPECT_EQ(capture.debugs(),
              (std::vector<std::string>{"  ctrlName:PLC1", "  measureName:m", "  dataType:word",
                                        "  measureUploadType sometimes",
                                        "  northDataType:", "  readWrite all"}));
}

TEST(config_entry, kinds_without_record_stop_after_read_write)
{
    const json_ptr object = parse_json(full_object);
    // 8 is a gap between kinds that have a record, 11 lies just past the last of them, and the
    // negative and extreme values check that an unknown kind falls through to success.
    for (north_protocol_kind kind : {8, 0, 11, -1, INT32_MIN, INT32_MAX}) {
        log_capture capture;
        unsigned char guard[64];
        std::memset(guard, 0x5a, sizeof guard);
        mapping_table_entry entry = sentinel_entry();
        // args points at bytes with a known pattern, so a write through it shows up in the loop
        // below and a replaced pointer in the comparison before it.
        entry.args = guard;
        EXPECT_EQ(north_parse_mapping_table(kind, object.get(), &entry), 0) << "kind " << kind;
        EXPECT_EQ(entry.args, guard) << "kind " << kind;
        for (unsigned char byte : guard)
            ASSERT_EQ(byte, 0x5a) << "kind " << kind;
        // back() is undefined on an empty vector, so this has to stop the test first.
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_EQ(capture.lines().back(), debug("  readWrite rw")) << "kind " << kind;
    }
}

// Each kind with a record hands over to its parser, whose first key's
// error becomes the call's -1.
TEST(config_entry, dispatch_by_kind)
{
    struct dispatch_case {
        north_protocol_kind kind;
        const char *parser;
        const char *first_key;
    };
    // parser is the function name the log line must carry, which proves where the dispatch went.
    // first_key is worded as that parser logs it, so "encode" stands without the prefix the others
    // have.
    const dispatch_case cases[] = {
        {1, "parse_modbus_slave_args", "mapping_table startMapAddr"},
        {2, "parse_iec_server_args", "mapping_table asduAddr"},
        {3, "parse_opcua_server_args", "mapping_table nodeId"},
        {4, "parse_sl651_args", "mapping_table identifi"},
        {5, "parse_hj212_client_args", "encode"},
        {6, "parse_bacnet_server_args", "mapping_table objectType"},
        {7, "parse_dnp3_args", "mapping_table addrType"},
        {9, "parse_iec61850_server_args", "mapping_table cdcType"},
        {10, "parse_snmp_agent_args", "mapping_table oid"},
    };
    // full_object satisfies the common keys but has none of the record keys, so each parser gets
    // its turn and then fails at its first key.
    const json_ptr object = parse_json(full_object);
    for (const auto &c : cases) {
        log_capture capture;
        // Zeroed storage for the parser to work on through args; it is declared inside the loop,
        // so no case sees what an earlier one left.
        north_any_args record;
        std::memset(&record, 0, sizeof record);
        mapping_table_entry entry = sentinel_entry();
        entry.args = &record;
        EXPECT_EQ(north_parse_mapping_table(c.kind, object.get(), &entry), -1) << c.parser;
        ASSERT_FALSE(capture.lines().empty()) << c.parser;
        EXPECT_EQ(capture.lines().back(),
                  (log_line{ZLOG_LEVEL_ERROR, "config", c.parser,
                            "Cannot find json key " + std::string(c.first_key) + " in the object"}))
            << c.parser;
        // The parser's own line is the only error: the caller passes on the -1 without logging a
        // second one.
        EXPECT_EQ(capture.errors().size(), 1u) << c.parser;
    }
}

} // namespace
