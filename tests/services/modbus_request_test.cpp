// The slave's writes in process: a request served as the slave serves it,
// its writes published into a private store through the write hook, one
// of them made to fail, then the answer, the store and the map read back.
#include "modbus_publish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "write_fixture.h"

namespace nm = north::modbus;
namespace svc = north::service;
using write_fixture::failing_path;
using write_fixture::stored;
using write_fixture::write_calls;

namespace
{

// Holding registers 1 to 5 and coils 1 to 3. PLC7.pa is configured twice
// (a table may do so): a request writes its record twice. pn and cn have
// no record before the requests.
constexpr const char *table_json = R"([
  {"ctrlName": "PLC7", "measureName": "pa", "dataType": "INT", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "INT", "readWrite": "rw",
   "startMapAddr": "400001", "endMapAddr": "400001"},
  {"ctrlName": "PLC7", "measureName": "pb", "dataType": "DINT", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "DINT", "readWrite": "wo",
   "startMapAddr": "400002", "endMapAddr": "400003"},
  {"ctrlName": "PLC7", "measureName": "pa", "dataType": "INT", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "INT", "readWrite": "rw",
   "startMapAddr": "400004", "endMapAddr": "400004"},
  {"ctrlName": "PLC7", "measureName": "pn", "dataType": "WORD", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "WORD", "readWrite": "rw",
   "startMapAddr": "400005", "endMapAddr": "400005"},
  {"ctrlName": "PLC7", "measureName": "ca", "dataType": "BIT",
   "measureUploadType": "periodic", "northDataType": "BIT", "readWrite": "rw",
   "startMapAddr": "000001", "endMapAddr": "000001"},
  {"ctrlName": "PLC7", "measureName": "cb", "dataType": "BIT",
   "measureUploadType": "periodic", "northDataType": "BIT", "readWrite": "rw",
   "startMapAddr": "000002", "endMapAddr": "000002"},
  {"ctrlName": "PLC7", "measureName": "cn", "dataType": "BIT",
   "measureUploadType": "periodic", "northDataType": "BIT", "readWrite": "rw",
   "startMapAddr": "000003", "endMapAddr": "000003"}
])";

// "0001 0000 ..." as bytes.
std::vector<std::uint8_t> bytes(const char *hex)
{
    std::vector<std::uint8_t> out;
    std::istringstream in(hex);
    for (std::string word; in >> word;)
        for (std::size_t k = 0; k + 1 < word.size(); k += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoul(word.substr(k, 2), nullptr, 16)));
    return out;
}

class modbus_request : public store_dir
{
  protected:
    // The records before each request, and the map refreshed from them.
    std::unique_ptr<nm::register_map> load()
    {
        EXPECT_EQ(north_store_open(nullptr), 0);
        EXPECT_EQ(north_store_put("PLC7.pa", 0, 0, "7", "6"), 0);
        EXPECT_EQ(north_store_put("PLC7.pb", 0, 0, "8", "8"), 0);
        EXPECT_EQ(north_store_put("PLC7.ca", 0, 0, "1", "1"), 0);
        EXPECT_EQ(north_store_put("PLC7.cb", 0, 0, "0", "0"), 0);
        north_store_delete("PLC7.pn");
        north_store_delete("PLC7.cn");
        json_t *array = json_loads(table_json, 0, nullptr);
        auto table =
            svc::parse_table(array, "test", NORTH_PROTO_MODBUS_SLAVE, sizeof(modbus_slave_args));
        json_decref(array);
        nm::map_settings settings;
        settings.cell = 0; // text 0 is served
        auto map = nm::register_map::build(std::move(table), settings, "test");
        if (map != nullptr)
            for (std::size_t k = 0; k < map->points().size(); ++k)
                map->refresh(k);
        return map;
    }
};

TEST_F(modbus_request, a_write_that_fails_part_way_leaves_the_store_as_it_was)
{
    // Writes: 16: pa -3, pb 5, pa 4, pn 9; 15: ca 0, cb 1, cn 1; 6: pa -3;
    // 5: ca off.
    const char *const write_16 = "0001 0000 0011 01 10 0000 0005 0a fffd 0000 0005 0004 0009";
    const char *const write_15 = "0002 0000 0008 01 0f 0000 0003 01 06";
    const char *const write_6 = "0003 0000 0006 01 06 0000 fffd";
    const char *const write_5 = "0004 0000 0006 01 05 0000 0000";
    struct {
        const char *name;
        const char *frame;
        int fail_at;                             // the write that fails, 0: none
        const char *answer;                      // the answer sent
        const char *pa, *pb, *pn, *ca, *cb, *cn; // the store afterwards
        std::uint16_t r0, r3;                    // holding registers 1 and 4 served afterwards
        std::uint8_t coil0;                      // coil 1 served afterwards
    } const cases[] = {
        {"16, every write goes through", write_16, 0, "0001 0000 0006 01 10 0000 0005", "4|4",
         "5|5", "9|9", "1|1", "0|0", "(none)", 4, 4, 1},
        {"16, the first write fails", write_16, 1, "0001 0000 0003 01 90 04", "7|6", "8|8",
         "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"16, the second write fails", write_16, 2, "0001 0000 0003 01 90 04", "7|6", "8|8",
         "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"16, the third write fails (the second point of pa)", write_16, 3,
         "0001 0000 0003 01 90 04", "7|6", "8|8", "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"16, the last write fails, after both writes of pa", write_16, 4,
         "0001 0000 0003 01 90 04", "7|6", "8|8", "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"15, every write goes through", write_15, 0, "0002 0000 0006 01 0f 0000 0003", "7|6",
         "8|8", "(none)", "0|0", "1|1", "1|1", 7, 7, 0},
        {"15, the first write fails", write_15, 1, "0002 0000 0003 01 8f 04", "7|6", "8|8",
         "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"15, the second write fails", write_15, 2, "0002 0000 0003 01 8f 04", "7|6", "8|8",
         "(none)", "1|1", "0|0", "(none)", 7, 7, 1},
        {"15, the last write fails", write_15, 3, "0002 0000 0003 01 8f 04", "7|6", "8|8", "(none)",
         "1|1", "0|0", "(none)", 7, 7, 1},
        {"6, written", write_6, 0, write_6, "-3|-3", "8|8", "(none)", "1|1", "0|0", "(none)",
         0xfffd, 7, 1}, // the other point of pa is refreshed at the next cycle
        {"6, the write fails", write_6, 1, "0003 0000 0003 01 86 04", "7|6", "8|8", "(none)", "1|1",
         "0|0", "(none)", 7, 7, 1},
        {"5, written", write_5, 0, write_5, "7|6", "8|8", "(none)", "0|0", "0|0", "(none)", 7, 7,
         0},
        {"5, the write fails", write_5, 1, "0004 0000 0003 01 85 04", "7|6", "8|8", "(none)", "1|1",
         "0|0", "(none)", 7, 7, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<nm::register_map> map = load();
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->registers(nm::holding_registers)[0], 7);
        const std::vector<std::uint8_t> frame = bytes(c.frame);
        const svc::write_path path = failing_path(c.fail_at);
        nm::request_result result;
        nm::serve_request(*map, nm::request_settings{}, frame.data(), frame.size(), result, path);
        ASSERT_EQ(result.result, nm::outcome::answer);
        EXPECT_EQ(write_calls, c.fail_at == 0 ? static_cast<int>(result.writes.size()) : c.fail_at)
            << "no write after the one that failed";
        EXPECT_EQ(result.answer, bytes(c.answer));
        EXPECT_EQ(stored("PLC7.pa"), c.pa);
        EXPECT_EQ(stored("PLC7.pb"), c.pb);
        EXPECT_EQ(stored("PLC7.pn"), c.pn);
        EXPECT_EQ(stored("PLC7.ca"), c.ca);
        EXPECT_EQ(stored("PLC7.cb"), c.cb);
        EXPECT_EQ(stored("PLC7.cn"), c.cn);
        // The map serves what the store holds: the values written at once,
        // or what it served before.
        EXPECT_EQ(map->registers(nm::holding_registers)[0], c.r0);
        EXPECT_EQ(map->registers(nm::holding_registers)[3], c.r3);
        EXPECT_EQ(map->bits(nm::coils)[0], c.coil0);
    }
}

} // namespace
