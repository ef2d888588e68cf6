// The writes of an accepted request handed to the store, all of them or
// none: the one place where the slave's requests touch the store.
#ifndef NORTH_MODBUS_PUBLISH_H
#define NORTH_MODBUS_PUBLISH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus_map.h"
#include "modbus_request.h"

namespace north::modbus
{

/**
 * Hands the writes of `writes` (as handle_request() accepted them) to the
 * store all or none, with the services' write_all(): when one fails, the
 * store is as it was before the request. When every write goes through,
 * each point written is refreshed, so that a master reads back what it
 * wrote; after a failure none is, so the map serves what it served before.
 * @return 0, or -1 when a write failed (the request is answered with
 *         exception 04; the failure and the undo are logged by the hooks)
 */
int publish_writes(register_map &map, const std::vector<accepted_write> &writes,
                   const service::write_path &path = {});

/**
 * One request as the slave serves it: handle_request(), then the accepted
 * writes published with publish_writes(); when they fail, the answer is
 * exception 04 (SERVER DEVICE FAILURE) in place of the write's answer.
 */
void serve_request(register_map &map, const request_settings &settings, const std::uint8_t *frame,
                   std::size_t size, request_result &out, const service::write_path &path = {});

} // namespace north::modbus

#endif
