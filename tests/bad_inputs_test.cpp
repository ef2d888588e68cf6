// The bad inputs of docs/bad-inputs.md, one row each: what the library
// answers (result and error lines) and that nothing else was lost or
// corrupted: a failed status-file edit leaves the file byte for byte as it
// was and no temporary file behind, a failed refresh leaves the entry as it
// was, a failed parse writes nothing outside the entry and its record.
// docs/bad-inputs.md is this file's table in prose; keep the two together.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/protocols.h"
#include "north.h"

#include "json_fixture.h"
#include "log_capture.h"
#include "status_fixture.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace
{

// Makes the over-long values of the rows below, each length chosen against a limit: 300 bytes for
// a name that keeps 255, 3000 brackets for the parser's depth, 5000 bytes for a text buffer of 4.
std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

} // namespace

/* mapping-table objects -------------------------------------------------- */

namespace
{

// The inside of a JSON object without its braces, which good_object() adds. The values matter to
// the rows: "WORD" as northDataType is the code 4 that the "readWrite missing" row finds already
// stored, and "PLC1" and "temp" appear in the error line of the SL651 row.
const char common_keys[] = R"("ctrlName":"PLC1","measureName":"temp","dataType":"WORD",)"
                           R"("measureUploadType":"deadZone","enableBit":0,)"
                           R"("deadZonePercent":"2.5","northDataType":"WORD","readWrite":"rw")";

// A valid object of each kind that the rows spoil one key of: the kind's
// own keys from the first object of its example table (examples/<name>.json,
// the "none" one for a kind outside the table), the common keys above.
json_ptr good_object(north_protocol_kind kind)
{
    const north::config::protocol *row = north::config::protocol_of(kind);
    // The files are read from the source tree, so a protocol row's name must also be the name of a
    // file under examples/.
    const std::string path = std::string(NORTH_SOURCE_DIR) + "/examples/" +
                             (row != nullptr ? row->name : "none") + ".json";
    json_error_t error;
    const json_ptr table(json_load_file(path.c_str(), 0, &error));
    EXPECT_TRUE(table) << path << ": " << error.text;
    // json_array_get() only lends a reference that belongs to `table`, which ends with this
    // function, so the object needs a copy of its own. After a failed load both jansson calls pass
    // NULL along, and the expectation below reports it instead of a crash.
    json_ptr object(json_deep_copy(json_array_get(table.get(), 0)));
    EXPECT_TRUE(json_is_object(object.get())) << path;
    // The update overwrites keys that the example already has, so the common keys have the same
    // values for each kind, and a row can rely on them whatever the example file says.
    json_object_update(object.get(), parse_json(std::string("{") + common_keys + "}").get());
    return object;
}

// The entry and the record its args points to, kept in one object so that a single pair of guards
// encloses both. The test clears it with memset(), so its members must stay plain data.
struct parsed {
    mapping_table_entry entry;
    north_any_args record;
};

// One spoilt object and what the parser makes of it. A row with a null `key` must have a `value`,
// because the loop then dereferences it without a check.
struct config_case {
    const char *name;
    north_protocol_kind kind;
    const char *key;                  // the key spoilt; nullptr: `value` is the whole object
    std::optional<std::string> value; // its JSON text; nullopt removes the key
    int result;
    std::vector<std::string> errors;
    // Runs after the comparisons common to the rows, and may be empty when the result and the
    // error lines say enough.
    std::function<void(const parsed &)> check; // what was stored or kept
};

} // namespace

// Each row takes a valid object of its kind, spoils one key, parses it into a zeroed entry between
// guards, and then compares the result, the complete list of error lines, the args pointer and the
// guards. Since the rest of the object is valid, the outcome can be put down to the one key.
TEST(bad_mapping_tables, each_gets_its_line_and_result_and_keeps_its_record_whole)
{
    // Captured by reference in the ctrlName row's check, so it must be declared before the table
    // and outlive the loop.
    const std::string long_name = repeat('n', 300);
    // Some expected numbers follow from arithmetic. 4294967297 is 2^32 + 1, whose low 32 bits are
    // 1. A Modbus address is a type digit and a number that is stored less one: "499999999999" is
    // type 4 with a number held at INT32_MAX, giving INT32_MAX - 1, and "4" has no number, so 0
    // gives -1. Rows that fail late show what was stored before the failure, such as northDataType
    // 4 when readWrite is missing.
    const config_case cases[] = {
        {"not an object",
         NORTH_PROTO_NONE,
         nullptr,
         std::string(R"(["PLC1","temp"])"),
         -1,
         {"Cannot find json key mapping_table ctrlName in the object"},
         nullptr},
        {"ctrlName null",
         NORTH_PROTO_NONE,
         "ctrlName",
         std::string("null"),
         -1,
         {"Bad json data type of mapping_table ctrlName"},
         nullptr},
        {"ctrlName of 300 bytes",
         NORTH_PROTO_NONE,
         "ctrlName",
         "\"" + long_name + "\"",
         0,
         {},
         [&](const parsed &p) {
             // The field keeps 255 of the 300 bytes and a terminator; the cut is silent, with
             // result 0 and no error line.
             EXPECT_EQ(std::string(p.entry.ctrlName), long_name.substr(0, 255));
         }},
        {"key name in another case",
         NORTH_PROTO_NONE,
         "CtrlName",
         std::string("\"PLC1\""),
         0,
         {},
         nullptr}, // an extra key, ignored: ctrlName is still there
        {"measureUploadType a number",
         NORTH_PROTO_NONE,
         "measureUploadType",
         std::string("2"),
         -1,
         {"Bad json data type of json_mapping_table measureUploadType"},
         nullptr},
        {"enableBit true",
         NORTH_PROTO_NONE,
         "enableBit",
         std::string("true"),
         -1,
         {"Bad json data type of mapping_table enableBit"},
         [](const parsed &p) { EXPECT_EQ(p.entry.northDataType, 0); }},
        {"enableBit a text",
         NORTH_PROTO_NONE,
         "enableBit",
         std::string("\"0\""),
         -1,
         {"Bad json data type of mapping_table enableBit"},
         nullptr},
        {"enableBit 2^32 + 1",
         NORTH_PROTO_NONE,
         "enableBit",
         std::string("4294967297"),
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(p.entry.enableBit, 1); }},
        {"deadZonePercent a number",
         NORTH_PROTO_NONE,
         "deadZonePercent",
         std::string("5"),
         -1,
         {"Bad json data type of mapping_table deadZonePercent"},
         nullptr},
        {"deadZonePercent without digits",
         NORTH_PROTO_NONE,
         "deadZonePercent",
         std::string("\"abc\""),
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(p.entry.deadZonePercent, 0.0); }},
        {"unknown dataType name",
         NORTH_PROTO_NONE,
         "dataType",
         std::string("\"word\""),
         0,
         {},
         [](const parsed &p) {
             // "word" is unknown although "WORD" is a valid name: names are matched with case. An
             // unknown name is stored as code 0 and is not an error.
             EXPECT_EQ(p.entry.dataType, 0);
             EXPECT_EQ(p.entry.enableBit, 0); // not read for an unknown code
         }},
        {"readWrite missing",
         NORTH_PROTO_NONE,
         "readWrite",
         std::nullopt,
         -1,
         {"Cannot find json key mapping_table readWrite in the object"},
         [](const parsed &p) { EXPECT_EQ(p.entry.northDataType, 4); }},
        {"kind outside 1 to 10", 11, "ctrlName", std::string("\"PLC1\""), 0, {}, nullptr},
        {"Modbus address of no address type",
         NORTH_PROTO_MODBUS_SLAVE,
         "startMapAddr",
         std::string("\"x00001\""),
         -1,
         {"Unrecognized the function(x)"},
         [](const parsed &p) { EXPECT_EQ(p.record.modbus.function, -1); }},
        {"Modbus address past 32 bits",
         NORTH_PROTO_MODBUS_SLAVE,
         "startMapAddr",
         std::string("\"499999999999\""),
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(p.record.modbus.startMapAddr, INT32_MAX - 1); }},
        {"Modbus address without a number",
         NORTH_PROTO_MODBUS_SLAVE,
         "startMapAddr",
         std::string("\"4\""),
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(p.record.modbus.startMapAddr, -1); }},
        {"OPC UA node id without ';'",
         NORTH_PROTO_OPCUA_SERVER,
         "nodeId",
         std::string("\"i=850\""),
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(p.record.opcua.nsIndex, 0); }},
        {"SL651 unknown element",
         NORTH_PROTO_SL651,
         "identifi",
         std::string("\"XX\""),
         -1,
         {"Identifier not found: XX", "    ctrName :PLC1  ,meaName:temp  parse_identifi error"},
         nullptr},
        {"HJ212 encode of 40 bytes",
         NORTH_PROTO_HJ212_CLIENT,
         "encode",
         "\"" + repeat('e', 40) + "\"",
         0,
         {},
         [](const parsed &p) { EXPECT_EQ(std::string(p.record.hj212.encode), repeat('e', 11)); }},
        {"BACnet unknown object type",
         NORTH_PROTO_BACNET_SERVER,
         "objectType",
         std::string("\"ZZ\""),
         -1,
         {"error bacnet object type"},
         [](const parsed &p) { EXPECT_EQ(p.record.bacnet.objectInstance, 0); }},
        {"BACnet instance a text",
         NORTH_PROTO_BACNET_SERVER,
         "objectInstance",
         std::string("\"3\""),
         -1,
         {"Bad json data type of mapping_table objectInstance"},
         nullptr},
        {"IEC 61850 reference of 2000 bytes",
         NORTH_PROTO_IEC61850_SERVER,
         "daRef",
         "\"LD0/" + repeat('r', 1000) + "." + repeat('s', 995) + "\"",
         0,
         {},
         [](const parsed &p) {
             // The reference is 4 + 1000 + 1 + 995 = 2000 bytes long. Both fields keep 1023 bytes
             // and a terminator, so neither the whole reference nor the part taken from it runs on
             // into the next field.
             EXPECT_EQ(std::strlen(p.record.iec61850.daRef), 1023u);
             EXPECT_EQ(std::strlen(p.record.iec61850.doRef), 1023u);
         }},
        {"SNMP oid without '.'",
         NORTH_PROTO_SNMP_AGENT,
         "oid",
         std::string("\"1\""),
         0,
         {"args is null"},
         [](const parsed &p) { EXPECT_EQ(p.record.snmp.index, -1); }},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.name);
        json_ptr object;
        // A null key means that the row's text replaces the object outright, which is how a value
        // that is not an object gets to the parser.
        if (c.key == nullptr) {
            object = parse_json(*c.value);
        } else {
            const json_ptr good = good_object(c.kind);
            // A missing value is passed on as a null pointer, which removes the key; that differs
            // from the text "null", which leaves the key there with a JSON null.
            object = with_key(good.get(), c.key, c.value ? c.value->c_str() : nullptr);
        }
        ASSERT_TRUE(object);

        // The entry and record sit between guards that must stay as they are.
        struct {
            // Bytes on both sides of the entry and record. A write that runs over either end
            // changes a guard byte, even a lone terminator, since the pattern is not zero.
            unsigned char before[64];
            parsed p;
            unsigned char after[64];
        } space;
        std::memset(&space, 0xA5, sizeof space);
        // Must come after the fill of the whole struct, which would otherwise overwrite it. The
        // zeros let a check tell a field that was never stored from one that was.
        std::memset(&space.p, 0, sizeof space.p);
        // Set after the zeroing, which would wipe it. The kind's own fields are checked in this
        // record, and the pointer itself is compared again after the call to show that the parser
        // left it alone.
        space.p.entry.args = &space.p.record;

        // Opened only now, so that lines logged while the object was being prepared do not count
        // as the parser's.
        log_capture log(ZLOG_LEVEL_ERROR);
        EXPECT_EQ(north_parse_mapping_table(c.kind, object.get(), &space.p.entry), c.result);
        // Compares whole lists, so an extra line, a missing one or a different order fails the row
        // as much as a wrong text does.
        EXPECT_EQ(log.errors(), c.errors);
        EXPECT_EQ(space.p.entry.args, &space.p.record);
        EXPECT_TRUE(std::all_of(std::begin(space.before), std::end(space.before),
                                [](unsigned char b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(std::begin(space.after), std::end(space.after),
                                [](unsigned char b) { return b == 0xA5; }));
        // Calling an empty std::function throws, so rows that give nullptr have to be skipped
        // here.
        if (c.check)
            c.check(space.p);
    }
}

// Either missing argument is refused with -1 and one line of its own. The entry starts zeroed, so
// its empty ctrlName shows that the call without an object stored no name.
TEST(bad_mapping_tables, null_object_or_entry)
{
    mapping_table_entry entry{};
    const json_ptr object = good_object(NORTH_PROTO_NONE);
    log_capture log(ZLOG_LEVEL_ERROR);
    EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, nullptr, &entry), -1);
    EXPECT_EQ(north_parse_mapping_table(NORTH_PROTO_NONE, object.get(), nullptr), -1);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"args is null", "args is null"}));
    EXPECT_EQ(entry.ctrlName[0], '\0');
}

/* status files ----------------------------------------------------------- */

namespace
{

// The edits a row can ask for. Each enumerator needs a case both in run() and in func_of(),
// because the test takes the call from one and the name expected in the log from the other.
enum class edit {
    set_service,
    add,
    add_null_ip,
    add_bad_ip,
    del_by_address,
    del_by_id,
    set_link,
    set_null_ip
};

int run(edit op, const char *path)
{
    switch (op) {
    case edit::set_service: return north_basic_status_set_service(path, 2);
    case edit::add: return north_basic_status_add_link(path, "10.0.0.9", 502, 9, 1);
    case edit::add_null_ip: return north_basic_status_add_link(path, nullptr, 502, 9, 1);
    // The byte 0xff never occurs in valid UTF-8, so jansson refuses to make a string of this
    // address and the item cannot be built.
    case edit::add_bad_ip: return north_basic_status_add_link(path, "10.0.0.\xff", 502, 9, 1);
    case edit::del_by_address: return north_basic_status_del_link(path, "10.0.0.9", 502, 0);
    case edit::del_by_id: return north_basic_status_del_link(path, nullptr, 0, 9);
    case edit::set_link: return north_basic_status_set_link(path, "10.0.0.9", 502, 3);
    case edit::set_null_ip: return north_basic_status_set_link(path, nullptr, 502, 3);
    }
    // Reached only by a value without a case. No row expects 99, so the result comparison fails
    // rather than passing by accident.
    return 99;
}

// The exported function that logs each edit's lines.
const char *func_of(edit op)
{
    switch (op) {
    case edit::set_service: return "north_basic_status_set_service";
    case edit::add:
    case edit::add_null_ip:
    case edit::add_bad_ip: return "north_basic_status_add_link";
    case edit::del_by_address:
    case edit::del_by_id: return "north_basic_status_del_link";
    case edit::set_link:
    case edit::set_null_ip: return "north_basic_status_set_link";
    }
    return "?";
}

// What a row expects of the file afterwards.
enum class kept {
    // Also covers a file that was absent: the edit must not create one.
    bytes,    // byte for byte the same (or still missing)
    document, // rewritten, the same JSON document
};

// One starting file, one edit and the outcome. `error` is compared only for a row whose result is
// not 0; for a successful row the test requires that no error was logged.
struct status_case {
    const char *name;
    // No file and an empty file are different cases: nullopt leaves the path free, while an empty
    // string creates a file of 0 bytes. They fail with different messages.
    std::optional<std::string> content; // nullopt: no file at the path
    edit op;
    int result;
    std::string error; // "{path}" stands for the status file's path; "" for none
    kept file;
};

const char good_file[] = R"({"service_status":{"status":1,"runtime":730},"link_status":[)"
                         R"({"id":4,"ip":"10.0.0.4","port":502,"status":1,"linktime":731}]})";

// The brackets balance and the document is otherwise well formed, so the nesting depth is the only
// thing the parser can object to.
std::string deep_nesting()
{
    return R"({"service_status":{"status":1,"runtime":730},"link_status":)" + repeat('[', 3000) +
           repeat(']', 3000) + "}";
}

class bad_status_files : public status_dir_test
{
};

// Replaces the first "{path}" only, and returns a text without the mark unchanged, so it can be
// applied to each expected error alike.
std::string with_path(std::string text, const std::string &path)
{
    const std::string mark = "{path}";
    const std::size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), path);
    return text;
}

} // namespace

// Each row starts from a freshly written file, or none, runs one edit, and then checks the log,
// the file and the directory listing. The listing is what shows a temporary file left behind,
// which the content of status.json alone would not.
TEST_F(bad_status_files, each_gets_its_line_and_result_and_leaves_the_file_whole)
{
    // jansson gives line -1 when it could not open the file at all, as no line was read.
    const std::string missing_open = "on line -1: unable to open {path}: No such file or directory";
    const std::string truncated = R"({"service_status":{"status":1,"runtime":730},"link_st)";
    // The "NUL byte" row gives its length, 20, explicitly: 18 bytes up to the colon, the NUL and
    // the brace. Built from the literal alone, the string would end at the NUL and the row would
    // test a file that is merely cut short. Removing an absent link counts as success and rewrites
    // the file, whereas changing one is refused and leaves the bytes alone.
    const status_case cases[] = {
        {"no file", std::nullopt, edit::set_service, -1, "Load status error: " + missing_open,
         kept::bytes},
        {"no file, add", std::nullopt, edit::add, -1, "Load status error: " + missing_open,
         kept::bytes},
        {"no file, remove", std::nullopt, edit::del_by_address, -1,
         "Load modbus status error: " + missing_open, kept::bytes},
        {"no file, change", std::nullopt, edit::set_link, -1, "Load status error: " + missing_open,
         kept::bytes},
        {"invalid JSON on line 2", "{\"service_status\": {\"status\": 1,\n\"runtime\": }",
         edit::del_by_id, -1, "Load modbus status error: on line 2: unexpected token near '}'",
         kept::bytes},
        {"a bare number", std::string("42"), edit::add, -1,
         "Load status error: on line 1: '[' or '{' expected near '42'", kept::bytes},
        {"empty file", std::string(), edit::set_service, -1,
         "Load status error: on line 1: '[' or '{' expected near end of file", kept::bytes},
        {"cut short", truncated, edit::add, -1,
         "Load status error: on line 1: premature end of input near '\"link_st'", kept::bytes},
        {"byte that is not UTF-8",
         std::string(R"({"service_status":{"status":1,"runtime":7)") + "\xff" + "}}",
         edit::set_link, -1, "Load status error: on line 1: unable to decode byte 0xff near '7'",
         kept::bytes},
        {"NUL byte", std::string("{\"service_status\":\0}", 20), edit::set_service, -1,
         "Load status error: on line 1: invalid token near end of file", kept::bytes},
        {"integer past 64 bits",
         R"({"service_status":{"status":1,"runtime":99999999999999999999},"link_status":[]})",
         edit::set_service, -1,
         "Load status error: on line 1: too big integer near '99999999999999999999'", kept::bytes},
        {"real overflow", R"({"service_status":{"status":1e999},"link_status":[]})",
         edit::set_service, -1, "Load status error: on line 1: real number overflow near '1e999'",
         kept::bytes},
        {"3000 nested arrays", deep_nesting(), edit::del_by_id, -1,
         "Load modbus status error: on line 1: maximum parsing depth reached near '['",
         kept::bytes},
        {"top level an array", std::string("[1,2]"), edit::set_service, -1,
         "Get service_status failed", kept::bytes},
        {"top level an array, add", std::string("[]"), edit::add, -1, "Get link_status failed",
         kept::bytes},
        {"no service_status", R"({"link_status":[]})", edit::set_service, -1,
         "Get service_status failed", kept::bytes},
        {"service_status an array", R"({"service_status":[],"link_status":[]})", edit::set_service,
         -1, "Set service_status failed", kept::bytes},
        {"no link_status, add", R"({"service_status":{"status":1,"runtime":730}})", edit::add, -1,
         "Get link_status failed", kept::bytes},
        {"no link_status, remove", R"({"service_status":{"status":1,"runtime":730}})",
         edit::del_by_id, -1, "Get link_status failed", kept::bytes},
        {"no link_status, change", R"({"service_status":{"status":1,"runtime":730}})",
         edit::set_link, -1, "Get link_status failed", kept::bytes},
        {"link_status an object, add",
         R"({"service_status":{"status":1,"runtime":730},"link_status":{}})", edit::add, -1,
         "Append link_status item failed", kept::bytes},
        {"link_status an object, change",
         R"({"service_status":{"status":1,"runtime":730},"link_status":{}})", edit::set_link, -1,
         "Set link_status failed:not found ip:10.0.0.9:502", kept::bytes},
        {"link_status an object, remove",
         R"({"service_status":{"status":1,"runtime":730},"link_status":{}})", edit::del_by_address,
         0, "", kept::document},
        {"absent link, change", good_file, edit::set_link, -1,
         "Set link_status failed:not found ip:10.0.0.9:502", kept::bytes},
        {"absent link, remove by address", good_file, edit::del_by_address, 0, "", kept::document},
        {"absent link, remove by id", good_file, edit::del_by_id, 0, "", kept::document},
        {"NULL ip, add", good_file, edit::add_null_ip, -1, "Add link args is NULL", kept::bytes},
        {"NULL ip, change", good_file, edit::set_null_ip, -1, "ARGS is NULL", kept::bytes},
        {"ip not UTF-8", good_file, edit::add_bad_ip, -1, "Create link_status item failed",
         kept::bytes},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Clears what the previous row left, so that a row without content really finds no file.
        // The overload with an error code does not throw.
        fs::remove(path_, ignored);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the edit opens it. Binary mode keeps the bytes exactly as the row
        // gives them.
        if (c.content)
            std::ofstream(path_, std::ios::binary) << *c.content;

        // Captured at debug level, unlike in the other tests: at error level a debug note logged
        // before a refusal would go unseen.
        log_capture log(ZLOG_LEVEL_DEBUG);
        EXPECT_EQ(run(c.op, path_.c_str()), c.result);
        // A refusal logs its one error line, in the name of its function,
        // and none of the debug notes of a change.
        if (c.result != 0) {
            // The level, the source and the function name are compared along with the text, so a
            // line logged under an inner helper's name would fail.
            const log_line expected{ZLOG_LEVEL_ERROR, "north", func_of(c.op),
                                    with_path(c.error, path_)};
            EXPECT_EQ(log.lines(), std::vector<log_line>{expected});
        } else {
            // A successful edit may log debug notes, so only error lines are ruled out here.
            EXPECT_EQ(log.errors(), std::vector<std::string>{});
        }

        const std::optional<std::string> now = read_file(path_);
        if (c.file == kept::bytes) {
            // Two optionals without a value compare equal, so this one line also accepts a missing
            // file that is still missing.
            EXPECT_EQ(now, c.content);
        } else {
            // Both are dereferenced below, so a missing one must stop here. ASSERT leaves the
            // whole test, not just this row.
            ASSERT_TRUE(now && c.content);
            const json_ptr before = parse_json(*c.content);
            const json_ptr after = parse_json(*now);
            // Compares the documents and not their text: a rewrite may change the layout or the
            // order of keys, but not a value.
            EXPECT_TRUE(json_equal(before.get(), after.get())) << *now;
        }
        // No temporary file is left beside it.
        EXPECT_EQ(dir_entries(),
                  c.content ? std::vector<std::string>{"status.json"} : std::vector<std::string>{});
    }
}

// Two paths that cannot hold a status file: one in a directory that does not exist, and one that
// is itself a directory. Neither may be created or replaced.
TEST_F(bad_status_files, path_that_cannot_be_written)
{
    log_capture log(ZLOG_LEVEL_ERROR);
    const std::string in_missing_dir = dir_ + "/no-such-dir/status.json";
    // The result of the call is not looked at, so the log line and the directory still missing are
    // the evidence that it failed.
    north_basic_status_create_file(in_missing_dir.c_str());
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Open Status file failed"});
    EXPECT_FALSE(fs::exists(dir_ + "/no-such-dir"));

    // A directory where the file should be: loaded as nothing, not replaced.
    log.clear();
    fs::create_directory(path_);
    // The directory can be opened for reading but yields no bytes, so the loader reports the same
    // line as for an empty file, and the edit ends before it writes.
    EXPECT_EQ(north_basic_status_set_service(path_.c_str(), 2), -1);
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{
                  "Load status error: on line 1: '[' or '{' expected near end of file"});
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"status.json"});
}

/* store records ---------------------------------------------------------- */

namespace
{

// One record as the store holds it, the type code of the entry that reads it, and the outcome of
// one refresh. With `text0` null nothing is published and `text1` is not used.
struct store_case {
    const char *name;
    const char *text0; // published under PLC1.point; nullptr: nothing published
    const char *text1;
    std::int32_t code;
    int result;
    std::vector<std::string> errors;
    std::function<void(const mapping_table_entry &)> check;
};

class bad_store_records : public store_dir
{
};

// Its two names join to the key "PLC1.point" under which the tests publish. The rest is zero, so
// the text pointers of both cells start out NULL, as a refresh expects of an entry it has not
// seen.
mapping_table_entry point_entry(std::int32_t code)
{
    mapping_table_entry entry{};
    std::strcpy(entry.ctrlName, "PLC1");
    std::strcpy(entry.measureName, "point");
    entry.northDataType = code;
    return entry;
}

// Reads a cell through the library's own readout, asking only for the integer. A type that is
// neither a number nor text writes nothing, so the 0 set here comes back; that is why the rows
// with unknown types look at the cell directly.
std::int64_t int_of(const mapping_table_entry &entry, int which)
{
    std::int64_t out = 0;
    get_old_mapping_table_value(&entry, which, &out, nullptr, nullptr);
    return out;
}

double real_of(const mapping_table_entry &entry, int which)
{
    double out = 0;
    get_old_mapping_table_value(&entry, which, nullptr, &out, nullptr);
    return out;
}

} // namespace

// Refreshes a new entry from one published record per row. A text that is no proper number is not
// an error: it is converted as far as it goes and the refresh succeeds. Only a record that cannot
// be fetched gives -1, and then the entry must be unchanged byte for byte.
TEST_F(bad_store_records, each_gets_its_line_and_result_and_a_failure_changes_nothing)
{
    const store_case cases[] = {
        {"no record under the key",
         nullptr,
         nullptr,
         NORTH_TYPE_WORD,
         -1,
         {"shf_get_key_value(PLC1.point) failed"},
         nullptr},
        {"integer point, text without digits",
         "abc",
         "",
         NORTH_TYPE_WORD,
         0,
         {},
         [](const mapping_table_entry &e) {
             EXPECT_EQ(int_of(e, 0), 0);
             EXPECT_EQ(int_of(e, 1), 0);
         }},
        {"integer point, blanks and a fraction",
         "  12.7",
         "\t-3.9",
         NORTH_TYPE_INT,
         0,
         {},
         [](const mapping_table_entry &e) {
             // Leading blanks are skipped and the conversion stops at the point, so the fraction
             // is dropped and not rounded: -3.9 gives -3, not -4.
             EXPECT_EQ(int_of(e, 0), 12);
             EXPECT_EQ(int_of(e, 1), -3);
         }},
        {"byte point, out of range",
         "300",
         "-1",
         NORTH_TYPE_BYTE,
         0,
         {},
         [](const mapping_table_entry &e) {
             // Only the low 8 bits are kept, read as unsigned: 300 - 256 = 44, and -1 becomes 255.
             EXPECT_EQ(int_of(e, 0), 44);
             EXPECT_EQ(int_of(e, 1), 255);
         }},
        {"64-bit point past 64 bits",
         "99999999999999999999",
         "-99999999999999999999",
         NORTH_TYPE_LONG,
         0,
         {},
         [](const mapping_table_entry &e) {
             EXPECT_EQ(int_of(e, 0), INT64_MAX); // atoll saturates
             EXPECT_EQ(int_of(e, 1), INT64_MIN);
         }},
        {"float point past its range",
         "1e999",
         "1e39",
         NORTH_TYPE_FLOAT,
         0,
         {},
         [](const mapping_table_entry &e) {
             // 1e999 is past even a double, so the conversion already gives infinity; 1e39 fits a
             // double and overflows only in the float.
             EXPECT_EQ(real_of(e, 0), HUGE_VAL);
             EXPECT_EQ(real_of(e, 1), HUGE_VAL); // rounded to float: infinity
         }},
        {"double point, nan",
         "nan",
         "-inf",
         NORTH_TYPE_DOUBLE,
         0,
         {},
         [](const mapping_table_entry &e) {
             // A NaN is unequal to itself, so it cannot be tested with EXPECT_EQ.
             EXPECT_TRUE(std::isnan(real_of(e, 0)));
             EXPECT_EQ(real_of(e, 1), -HUGE_VAL);
         }},
        {"data type 0",
         "5",
         "6",
         0,
         0,
         {},
         [](const mapping_table_entry &e) {
             // An unknown type leaves the cells alone, but the refresh stores the record's flag
             // and word before it looks at the type, so 7 still arrives and the result is 0
             // without an error line.
             EXPECT_EQ(e.value[0].u64, 0u);
             EXPECT_EQ(e.storeFlag, 7);
         }},
        {"data type 15",
         "5",
         "6",
         15,
         0,
         {},
         [](const mapping_table_entry &e) {
             EXPECT_EQ(e.value[1].u64, 0u);
             EXPECT_EQ(e.storeWord, 9u);
         }},
    };
    ASSERT_EQ(north_store_open(nullptr), 0);
    for (const store_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one key, so the record of the row before has to go; otherwise a row that
        // publishes nothing would read it.
        north_store_delete("PLC1.point");
        if (c.text0 != nullptr) {
            // The same flag 7 and word 9 go into each record; the rows with unknown types look for
            // them in storeFlag and storeWord.
            ASSERT_EQ(north_store_put("PLC1.point", 7, 9, c.text0, c.text1), 0);
        }
        mapping_table_entry entry = point_entry(c.code);
        const mapping_table_entry before = entry;

        log_capture log(ZLOG_LEVEL_ERROR);
        EXPECT_EQ(update_mapping_table_value(&entry), c.result);
        EXPECT_EQ(log.errors(), c.errors);
        if (c.result != 0) {
            // Holds because the refresh writes to the entry only after the store call has
            // succeeded.
            EXPECT_EQ(std::memcmp(&before, &entry, sizeof entry), 0);
        }
        if (c.check)
            c.check(entry);
    }
}

// Closes the store and points its location at a directory that does not exist. The point is a text
// one, yet there is nothing to free at the end: the refresh returns before it reaches the cells,
// so they stay NULL.
TEST_F(bad_store_records, no_store_at_the_location)
{
    north_store_close();
    setenv(NORTH_HOST_STORE_ENV, (root() + "/nowhere").c_str(), 1);
    mapping_table_entry entry = point_entry(NORTH_TYPE_STRING);
    const mapping_table_entry before = entry;
    log_capture log(ZLOG_LEVEL_ERROR);
    EXPECT_EQ(update_mapping_table_value(&entry), -1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"shf_get_key_value(PLC1.point) failed"});
    EXPECT_EQ(std::memcmp(&before, &entry, sizeof entry), 0);
    EXPECT_FALSE(fs::exists(root() + "/nowhere")); // a reader makes no store
}

// The joined names take 200 + 1 + 100 = 301 bytes and the key keeps 255: the 200 'c', the '.' and
// 54 'm'. The first refresh finds nothing and logs the cut key; after a record is published under
// that key, the second one reads it, so the lookup uses the same cut.
TEST_F(bad_store_records, names_joined_past_255_bytes_read_the_cut_key)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    mapping_table_entry entry{};
    std::memset(entry.ctrlName, 'c', 200);
    std::memset(entry.measureName, 'm', 100);
    entry.northDataType = NORTH_TYPE_WORD;
    const std::string cut = (repeat('c', 200) + "." + repeat('m', 100)).substr(0, 255);

    log_capture log(ZLOG_LEVEL_ERROR);
    EXPECT_EQ(update_mapping_table_value(&entry), -1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"shf_get_key_value(" + cut + ") failed"});

    ASSERT_EQ(north_store_put(cut.c_str(), 0, 0, "42", "43"), 0);
    // Drops the line of the expected failure, so that the check at the end speaks for the second
    // refresh alone.
    log.clear();
    EXPECT_EQ(update_mapping_table_value(&entry), 0);
    EXPECT_EQ(int_of(entry, 0), 42);
    EXPECT_TRUE(log.errors().empty());
}

// Follows one text point from its unfilled cells through a first refresh, which sizes the buffers,
// to a second with much longer texts, which must fit into them.
TEST_F(bad_store_records, text_points_never_read_or_write_past_their_buffers)
{
    ASSERT_EQ(north_store_open(nullptr), 0);
    mapping_table_entry entry = point_entry(NORTH_TYPE_STRING);
    log_capture log(ZLOG_LEVEL_ERROR);

    // Before any refresh the cells are NULL: they read as nothing.
    char out[8] = "xxxxxxx";
    // valueLen is still 0, so the copy may write one byte, the terminator. The buffer is filled
    // with 'x' beforehand to show that this byte was really written.
    get_old_mapping_table_value(&entry, 0, nullptr, nullptr, out);
    EXPECT_STREQ(out, "");
    // The comparison covers valueLen bytes, here 0, so even "abc" counts as no change until a
    // refresh has set the length.
    EXPECT_EQ(check_mapping_table_value_update(&entry, 1, nullptr, nullptr, "abc"), 0);

    // A later, longer text is cut to the buffer the first one sized: the
    // host store's lengths count the terminator, so "ab" made 4 bytes.
    ASSERT_EQ(north_store_put("PLC1.point", 0, 0, "ab", "cd"), 0);
    ASSERT_EQ(update_mapping_table_value(&entry), 0);
    // The first text had length 3 with its terminator, so its buffer was recorded as 3 + 1 = 4
    // bytes. The allocator's block may be larger, but the recorded size bounds the copy to 3 bytes
    // and a NUL: "xxx" and "lon".
    ASSERT_EQ(north_store_put("PLC1.point", 0, 0, repeat('x', 5000).c_str(), "longer text"), 0);
    ASSERT_EQ(update_mapping_table_value(&entry), 0);
    EXPECT_STREQ(entry.value[0].text, "xxx");
    EXPECT_STREQ(entry.value[1].text, "lon");
    EXPECT_TRUE(log.errors().empty());
    // The buffers are plain malloc() blocks that belong to the holder of the entry; the library
    // does not free them.
    std::free(entry.value[0].text);
    std::free(entry.value[1].text);
}
