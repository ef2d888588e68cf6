#include "modbus_publish.h"

#include <modbus/modbus.h>

namespace north::modbus
{

int publish_writes(register_map &map, const std::vector<accepted_write> &writes,
                   const service::write_path &path)
{
    std::vector<service::point_record> before(writes.size());
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const mapping_table_entry *entry = &map.points()[writes[k].point].point->entry;
        path.read(entry, before[k]);
        if (path.write(entry, writes[k].text.c_str()) == 0)
            continue;
        // The failed write replaced nothing; the ones before it go, last first.
        while (k-- > 0)
            path.restore(&map.points()[writes[k].point].point->entry, before[k]);
        return -1;
    }
    for (const accepted_write &w : writes)
        map.refresh(w.point, true);
    return 0;
}

void serve_request(register_map &map, const request_settings &settings, const std::uint8_t *frame,
                   std::size_t size, request_result &out, const service::write_path &path)
{
    handle_request(map, settings, frame, size, out);
    if (out.result == outcome::answer && !out.writes.empty() &&
        publish_writes(map, out.writes, path) != 0)
        exception_answer(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, out.answer);
}

} // namespace north::modbus
