// The IEC 104 station's commands against a private store, with the write
// hook made to fail at a chosen write: a command of several objects is
// written all or nothing, directly or after its select.
#include <gtest/gtest.h>

#include <vector>

#include "station.h"
#include "store_fixture.h"
#include "write_fixture.h"

namespace n4 = north::iec104;
namespace svc = north::service;
using write_fixture::failing_path;
using write_fixture::stored;
using write_fixture::write_calls;

namespace
{

// Point b is bit 2 alone of a WORD, so a command to it has to keep the rest of the stored word.
// The addresses match those in two_commands().
constexpr const char *table_json = R"([
  {"ctrlName": "RTU", "measureName": "a", "dataType": "BIT", "measureUploadType": "onChange",
   "northDataType": "BIT", "readWrite": "rw", "asduAddr": 1, "typeId": 1, "startIOA": 1,
   "transformType": 0},
  {"ctrlName": "RTU", "measureName": "b", "dataType": "WORD", "enableBit": 0,
   "measureUploadType": "onChange", "northDataType": "WORD", "readWrite": "rw", "asduAddr": 1,
   "typeId": 1, "startIOA": 2, "transformType": 3, "startBit": 2, "endBit": 2}
])";

using asdu = std::vector<std::uint8_t>;

// C_SC_NA_1 of IOA 1 and 2, both on; `select`: S/E set.
asdu two_commands(bool select)
{
    const std::uint8_t sco = select ? 0x81 : 0x01;
    // Type, number of objects, cause, originator, then the common address 1 in two octets, low one
    // first. Each object follows as a three-octet address, low octet first, and its command octet.
    return {n4::C_SC_NA_1, 2, n4::cot_activation, 0, 1, 0, 1, 0, 0, sco, 2, 0, 0, sco};
}

class iec104_station : public store_dir
{
  protected:
    // Puts the records back to their start values for each case and builds a station on them. The
    // result may be null, which the caller has to check.
    std::unique_ptr<n4::station> load(const svc::write_path &path)
    {
        EXPECT_EQ(north_store_open(nullptr), 0);
        EXPECT_EQ(north_store_put("RTU.a", 0, 0, "0", "0"), 0);
        // 8 has bit 3 set, so a write that lost the word's other bits would show as 4 instead of
        // 12.
        EXPECT_EQ(north_store_put("RTU.b", 0, 0, "8", "8"), 0);
        json_t *array = json_loads(table_json, 0, nullptr);
        auto table =
            svc::parse_table(array, "test", NORTH_PROTO_IEC_SERVER, sizeof(iec_server_args));
        json_decref(array);
        n4::station_settings settings;
        settings.write = path;
        auto station = n4::station::build(std::move(table), settings, "test");
        n4::station_event ignored;
        // Each point is read once before any command. What these reads report goes to `ignored`,
        // so the events counted later are the command's own.
        for (std::size_t k = 0; station != nullptr && k < station->points().size(); ++k)
            station->refresh(k, 0, 0, ignored);
        return station;
    }

    // The causes of the replies, with 0x40 for a negative one.
    static std::vector<int> causes(const std::vector<asdu> &replies)
    {
        std::vector<int> out;
        // The third octet of an ASDU is its cause, taken whole so that the negative bit stays in:
        // a refused activation differs from a confirmed one.
        for (const auto &r : replies)
            out.push_back(r[2]);
        return out;
    }
};

TEST_F(iec104_station, ACommandOfSeveralObjectsIsWrittenAllOrNothing)
{
    // When the second write fails, a has already been written and must be back at 0. The master
    // then gets one negative confirmation with no termination after it, and no event is reported.
    struct {
        const char *name;
        bool select_first;
        int fail_at; // the write that fails, 0: none
        std::vector<int> causes;
        const char *a, *b;
        std::size_t events;
    } cases[] = {
        {"direct", false, 0, {n4::cot_activation_con, n4::cot_activation_term}, "1|1", "12|12", 2},
        {"direct, the second write fails",
         false,
         2,
         {n4::cot_activation_con | n4::cot_negative},
         "0|0",
         "8|8",
         0},
        {"direct, the first write fails",
         false,
         1,
         {n4::cot_activation_con | n4::cot_negative},
         "0|0",
         "8|8",
         0},
        {"selected", true, 0, {n4::cot_activation_con, n4::cot_activation_term}, "1|1", "12|12", 2},
        {"selected, the second write fails",
         true,
         2,
         {n4::cot_activation_con | n4::cot_negative},
         "0|0",
         "8|8",
         0},
    };
    for (const auto &c : cases) {
        auto station = load(failing_path(c.fail_at));
        ASSERT_NE(station, nullptr) << c.name;
        n4::master_state master;
        std::vector<asdu> replies;
        std::vector<n4::station_event> events;
        if (c.select_first) {
            const asdu select = two_commands(true);
            station->handle(select.data(), select.size(), master, 0, 0, replies, events);
            EXPECT_EQ(causes(replies), std::vector<int>{n4::cot_activation_con}) << c.name;
            // Earlier cases did write, so this holds only because the count starts again from 0
            // for each case.
            EXPECT_EQ(write_calls, 0) << c.name << ": a select writes nothing";
            // Leaves the execute's replies to be compared alone.
            replies.clear();
        }
        const asdu execute = two_commands(false);
        station->handle(execute.data(), execute.size(), master, 1000, 0, replies, events);
        EXPECT_EQ(causes(replies), c.causes) << c.name;
        // Both texts of the record, joined by '|': the write has to reach the two of them, and so
        // does the undoing of it.
        EXPECT_EQ(stored("RTU.a"), c.a) << c.name;
        // Bit 2 of 8 (0b1000) set: 12; the other bits kept.
        EXPECT_EQ(stored("RTU.b"), c.b) << c.name;
        EXPECT_EQ(events.size(), c.events) << c.name;
        EXPECT_TRUE(master.selections.empty()) << c.name << ": an execute ends its selection";
    }
}

} // namespace
