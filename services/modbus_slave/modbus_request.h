// The request handler of the slave: one Modbus TCP frame in, the answer
// out, over a register map. It touches no socket, no store and no clock;
// the writes it accepts come back as texts for the caller to publish.
//
// Why not libmodbus's modbus_receive() and modbus_reply(): the slave
// serves many masters from one poll() loop and must never block on one,
// while modbus_receive() reads a frame of one context with waits of its
// own; modbus_reply() answers from a modbus_mapping_t and writes into it
// register by register, where a write here is checked whole (every point
// writable, covered whole, each value in its type's range) before any is
// published, and published all or nothing; and the refusals of part of a
// multi-register point and of an unpublished point (--unpublished) are
// rules modbus_reply() has no place for. libmodbus gives the listening
// socket and the protocol's constants.
#ifndef NORTH_MODBUS_REQUEST_H
#define NORTH_MODBUS_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus_map.h"

namespace north::modbus
{

// MBAP header and frame bounds (Modbus Messaging on TCP/IP v1.0b, 3.1.3):
// 7 header bytes; the length field counts the unit id and the PDU; an ADU
// holds at most 260 bytes, so the length field at most 254.
constexpr std::size_t mbap_size = 7;
constexpr std::size_t max_adu_size = 260;
constexpr std::size_t max_length_field = max_adu_size - 6;

/**
 * Size of the first frame in `data`: 0 while fewer bytes than the header
 * says have come, -1 when the header is malformed (protocol id not 0, a
 * length field below 2 or above 254), which its first six bytes tell.
 */
long frame_size(const std::uint8_t *data, std::size_t size);

/** A write the handler accepted: point index and its new text. */
struct accepted_write {
    std::size_t point;
    std::string text;
};

enum class outcome {
    answer, /**< send `answer`, after publishing `writes` */
    ignore, /**< addressed to another unit id: no answer */
    close   /**< not one whole frame: close the connection */
};

struct request_result {
    outcome result = outcome::answer;
    std::vector<std::uint8_t> answer;
    std::vector<accepted_write> writes;
};

struct request_settings {
    int unit_id = -1; /**< the unit id served, and 0xFF, which addresses a TCP server
                           directly (Modbus Messaging on TCP/IP v1.0b, 4.4.1.1); -1: any */
    bool unpublished_exception = false; /**< a read covering a readable point never
                                             published answers 0B, not 0 */
};

/**
 * Handles one whole frame of `size` bytes (as frame_size() gave it).
 * Reads answer from the map's image; a write is checked in full (every
 * address mapped, no read-only point, no part of a multi-register point,
 * each value in its type's range) before any is accepted, so it is
 * accepted whole or refused whole. `out` is cleared first.
 */
void handle_request(const register_map &map, const request_settings &settings,
                    const std::uint8_t *frame, std::size_t size, request_result &out);

/** The exception answer `code` to `frame` (whose header is whole). */
void exception_answer(const std::uint8_t *frame, std::uint8_t code, std::vector<std::uint8_t> &out);

} // namespace north::modbus

#endif
