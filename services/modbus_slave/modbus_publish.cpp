#include "modbus_publish.h"

#include <modbus/modbus.h>

namespace north::modbus
{

int publish_writes(register_map &map, const std::vector<accepted_write> &writes,
                   const service::write_path &path)
{
    std::vector<service::point_write> all;
    all.reserve(writes.size());
    for (const accepted_write &w : writes)
        all.push_back({&map.points()[w.point].point->entry, w.text.c_str()});
    if (service::write_all(all, path) != 0)
        return -1;
    for (const accepted_write &w : writes)
        map.refresh(w.point, true);
    return 0;
}

void serve_request(register_map &map, const request_settings &settings, const std::uint8_t *frame,
                   std::size_t size, request_result &out, const service::write_path &path)
{
    handle_request(map, settings, frame, size, out);
    // Reads and refused requests leave out.writes empty, so the store is not touched for them.
    if (out.result == outcome::answer && !out.writes.empty() &&
        publish_writes(map, out.writes, path) != 0)
        exception_answer(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, out.answer);
}

} // namespace north::modbus
