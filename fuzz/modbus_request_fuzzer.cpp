// The Modbus slave's request handler on whatever a master may send: the
// input is a byte stream cut into frames as the service cuts it. Neither a
// crash nor a broken answer is allowed: every answer fits an ADU, echoes
// the transaction and unit, and only an accepted write carries writes.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "modbus_request.h"

namespace nm = north::modbus;

namespace
{

// A point of each data type in each area it can live in, with gaps, a
// read-only and a write-only point.
constexpr const char table_text[] = R"([
 {"ctrlName":"F","measureName":"coil","dataType":"BIT","measureUploadType":"periodic","northDataType":"BIT","readWrite":"rw","startMapAddr":"000001","endMapAddr":"000001"},
 {"ctrlName":"F","measureName":"coil2","dataType":"BIT","measureUploadType":"periodic","northDataType":"BIT","readWrite":"ro","startMapAddr":"000002","endMapAddr":"000002"},
 {"ctrlName":"F","measureName":"in","dataType":"BIT","measureUploadType":"periodic","northDataType":"BIT","readWrite":"ro","startMapAddr":"100001","endMapAddr":"100001"},
 {"ctrlName":"F","measureName":"byte","dataType":"BYTE","measureUploadType":"periodic","enableBit":0,"northDataType":"BYTE","readWrite":"rw","startMapAddr":"400001","endMapAddr":"400001"},
 {"ctrlName":"F","measureName":"sint","dataType":"SINT","measureUploadType":"periodic","enableBit":0,"northDataType":"SINT","readWrite":"rw","startMapAddr":"400002","endMapAddr":"400002"},
 {"ctrlName":"F","measureName":"bcd","dataType":"BCD","measureUploadType":"periodic","enableBit":0,"northDataType":"BCD","readWrite":"rw","startMapAddr":"400003","endMapAddr":"400003"},
 {"ctrlName":"F","measureName":"float","dataType":"FLOAT","measureUploadType":"periodic","northDataType":"FLOAT","readWrite":"rw","startMapAddr":"400004","endMapAddr":"400005"},
 {"ctrlName":"F","measureName":"bcd32","dataType":"BCD32","measureUploadType":"periodic","enableBit":0,"northDataType":"BCD32","readWrite":"wo","startMapAddr":"400006","endMapAddr":"400007"},
 {"ctrlName":"F","measureName":"ulong","dataType":"ULONG","measureUploadType":"periodic","enableBit":0,"northDataType":"ULONG","readWrite":"rw","startMapAddr":"400008","endMapAddr":"400011"},
 {"ctrlName":"F","measureName":"text","dataType":"STRING","measureUploadType":"periodic","northDataType":"STRING","readWrite":"rw","startMapAddr":"400012","endMapAddr":"400015"},
 {"ctrlName":"F","measureName":"ro","dataType":"INT","measureUploadType":"periodic","enableBit":0,"northDataType":"INT","readWrite":"ro","startMapAddr":"400016","endMapAddr":"400016"},
 {"ctrlName":"F","measureName":"bit","dataType":"BIT","measureUploadType":"periodic","northDataType":"BIT","readWrite":"rw","startMapAddr":"400020","endMapAddr":"400020"},
 {"ctrlName":"F","measureName":"last","dataType":"WORD","measureUploadType":"periodic","enableBit":0,"northDataType":"WORD","readWrite":"rw","startMapAddr":"465536","endMapAddr":"465536"},
 {"ctrlName":"F","measureName":"double","dataType":"DOUBLE","measureUploadType":"periodic","northDataType":"DOUBLE","readWrite":"ro","startMapAddr":"300001","endMapAddr":"300004"}
])";

const nm::register_map &fuzz_map()
{
    static const std::unique_ptr<nm::register_map> map = [] {
        fuzz_quiet_log();
        json_t *array = json_loads(table_text, 0, nullptr);
        auto table = north::service::parse_table(array, "fuzz", NORTH_PROTO_MODBUS_SLAVE,
                                                 sizeof(modbus_slave_args));
        json_decref(array);
        return nm::register_map::build(std::move(table), nm::map_settings{}, "fuzz");
    }();
    fuzz_check(map != nullptr && map->points().size() == 14, "the fuzz table places every point");
    return *map;
}

void check_answer(const std::uint8_t *frame, std::size_t size, const nm::request_result &r)
{
    if (r.result != nm::outcome::answer) {
        fuzz_check(r.writes.empty(), "writes only with an answer");
        return;
    }
    const auto &a = r.answer;
    fuzz_check(a.size() >= nm::mbap_size + 2 && a.size() <= nm::max_adu_size, "answer fits an ADU");
    fuzz_check(std::memcmp(a.data(), frame, 4) == 0 && a[6] == frame[6],
               "answer echoes transaction, protocol and unit");
    fuzz_check(static_cast<std::size_t>(a[4] << 8 | a[5]) + 6 == a.size(), "answer length field");
    const bool exception = (a[7] & 0x80) != 0;
    fuzz_check(a[7] == (frame[7] | (exception ? 0x80 : 0)), "answer names the request's function");
    fuzz_check(!exception || r.writes.empty(), "a refused request writes nothing");
    for (const auto &w : r.writes)
        fuzz_check(w.point < fuzz_map().points().size() && fuzz_map().points()[w.point].writable,
                   "writes go to writable points");
    (void)size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const nm::register_map &map = fuzz_map();
    nm::request_result result;
    nm::request_settings settings;
    // The input whole, whatever its size: the handler checks it itself.
    nm::handle_request(map, settings, data, size, result);
    check_answer(data, size, result);
    // Then as a stream of frames, as a connection delivers them; the unit
    // id filter is on for every other frame, and an unpublished point (no
    // point of the fuzz table is ever refreshed) refused every third.
    std::size_t done = 0;
    for (int k = 0;; ++k) {
        const long frame = nm::frame_size(data + done, size - done);
        if (frame <= 0)
            break;
        settings.unit_id = k % 2 == 0 ? -1 : 1;
        settings.unpublished_exception = k % 3 == 0;
        nm::handle_request(map, settings, data + done, static_cast<std::size_t>(frame), result);
        check_answer(data + done, static_cast<std::size_t>(frame), result);
        if (result.result == nm::outcome::close)
            break;
        done += static_cast<std::size_t>(frame);
    }
    return 0;
}
