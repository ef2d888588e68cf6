// The IEC 104 station's answers to whatever ASDUs a master may send: the
// input is cut into ASDUs (a length octet before each) and handed to one
// station, whose selections live on between them. Neither a crash nor a
// broken answer is allowed: every answer fits an APDU and has a header,
// every ASDU the station builds decodes, and only a command to a writable
// point writes, never a select.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "station.h"

namespace n4 = north::iec104;
namespace ns = north::service;

namespace
{

// One point of each monitor type, writable but for one, with a bit range
// and a second common address.
constexpr const char table_text[] = R"([
 {"ctrlName":"F","measureName":"sp","dataType":"BIT","measureUploadType":"onChange","northDataType":"BIT","readWrite":"rw","asduAddr":1,"typeId":1,"startIOA":1,"transformType":0},
 {"ctrlName":"F","measureName":"dp","dataType":"INT","measureUploadType":"onChange","enableBit":0,"northDataType":"INT","readWrite":"rw","asduAddr":1,"typeId":31,"startIOA":2,"transformType":0},
 {"ctrlName":"F","measureName":"st","dataType":"SINT","measureUploadType":"onChange","enableBit":0,"northDataType":"SINT","readWrite":"rw","asduAddr":1,"typeId":5,"startIOA":3,"transformType":0},
 {"ctrlName":"F","measureName":"bo","dataType":"DWORD","measureUploadType":"onChange","enableBit":0,"northDataType":"DWORD","readWrite":"rw","asduAddr":1,"typeId":7,"startIOA":4,"transformType":0},
 {"ctrlName":"F","measureName":"nva","dataType":"FLOAT","measureUploadType":"deadZone","deadZonePercent":"5","northDataType":"FLOAT","readWrite":"rw","asduAddr":1,"typeId":34,"startIOA":5,"transformType":0},
 {"ctrlName":"F","measureName":"sva","dataType":"WORD","measureUploadType":"periodic","enableBit":0,"northDataType":"WORD","readWrite":"rw","asduAddr":1,"typeId":11,"startIOA":6,"transformType":3,"startBit":4,"endBit":11},
 {"ctrlName":"F","measureName":"flt","dataType":"DOUBLE","measureUploadType":"onChange","northDataType":"DOUBLE","readWrite":"wo","asduAddr":1,"typeId":36,"startIOA":7,"transformType":0},
 {"ctrlName":"F","measureName":"it","dataType":"LONG","measureUploadType":"onChange","enableBit":0,"northDataType":"LONG","readWrite":"ro","asduAddr":2,"typeId":37,"startIOA":8,"transformType":0}
])";

int writes = 0;

int count_write(const mapping_table_entry *entry, const char *)
{
    fuzz_check(ns::point_writable(*entry), "a write to a point that is not writable");
    ++writes;
    return 0;
}
void no_record(const mapping_table_entry *, ns::point_record &record) { record = {}; }
int restored(const mapping_table_entry *, const ns::point_record &) { return 0; }

n4::station &fuzz_station()
{
    static const std::unique_ptr<n4::station> station = [] {
        fuzz_quiet_log();
        json_t *array = json_loads(table_text, 0, nullptr);
        auto table = ns::parse_table(array, "fuzz", NORTH_PROTO_IEC_SERVER,
                                     sizeof(iec_server_args));
        json_decref(array);
        n4::station_settings settings;
        settings.write = {count_write, no_record, restored};
        return n4::station::build(std::move(table), settings, "fuzz");
    }();
    fuzz_check(station != nullptr && station->points().size() == 8,
               "the fuzz table places every point");
    return *station;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    n4::station &station = fuzz_station();
    n4::master_state master;
    std::int64_t now = 0;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t announced = data[at++];
        const std::size_t length = std::min(announced, size - at);
        const std::size_t asdu_size = std::min(length, n4::max_asdu_size);
        const std::vector<std::uint8_t> asdu(data + at, data + at + asdu_size);
        at += length;
        now += 3000; // selections time out after 10 s: some inputs reach it
        if (asdu.size() < n4::asdu_header_size)
            continue;
        std::vector<std::vector<std::uint8_t>> replies;
        std::vector<n4::station_event> events;
        writes = 0;
        station.handle(asdu.data(), asdu.size(), master, now, 0, replies, events);
        fuzz_check(!replies.empty(), "every ASDU is answered");
        // A command of one object whose qualifier's S/E bit is set selects.
        const n4::type_info *type = n4::type_of(asdu[0]);
        const std::size_t qualifier =
            type != nullptr ? n4::asdu_header_size + n4::ioa_size + type->element_size - 1 : 0;
        const bool select = type != nullptr && type->kind == n4::element_kind::command &&
                            type->monitor != n4::M_BO_NA_1 && (asdu[1] & 0x7F) == 1 &&
                            qualifier < asdu.size() && (asdu[qualifier] & n4::select_bit) != 0;
        fuzz_check(!select || writes == 0, "a select writes nothing");
        for (const auto &reply : replies) {
            fuzz_check(reply.size() >= n4::asdu_header_size && reply.size() <= n4::max_asdu_size,
                       "an answer that fits no APDU");
            if (reply[0] != asdu[0]) {
                n4::asdu_header header;
                std::vector<n4::info_object> objects;
                fuzz_check(n4::decode_asdu(reply.data(), reply.size(), header, objects) == 0,
                           "an ASDU the station built does not decode");
            }
        }
    }
    return 0;
}
