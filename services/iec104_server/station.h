// The IEC 104 station's points: a kind-2 mapping table placed by common
// address and IOA, each point's value as its type's information element
// (quality included), the upload rule that makes spontaneous events, and
// the answers to a master's ASDUs: interrogation, read, counter
// interrogation, clock sync, test and the commands through the write hook.
//
// No socket and no clock: main.cpp passes the time in and sends what
// comes out through each connection's session (stacks/iec104/session.h).
#ifndef NORTH_IEC104_STATION_H
#define NORTH_IEC104_STATION_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec.h"
#include "north_service.h"

namespace north::iec104
{

/** One information object of the station: a table point and where it is served. */
struct station_point {
    service::table_point *point = nullptr;
    const type_info *type = nullptr; /**< the table's typeId */
    std::uint16_t common_address = 0;
    std::uint32_t ioa = 0;
    bool bit_range = false; /**< transformType 3: bits start_bit..end_bit of the integer */
    int start_bit = 0, end_bit = 0;
    bool refreshed = false;        /**< a refresh has succeeded since the table was loaded */
    bool last_ok = false;          /**< the last store read succeeded */
    std::uint8_t last_quality = 0; /**< the quality last reported, to tell a change */
};

/** A spontaneous or periodic event, queued per master until it is sent. */
struct station_event {
    std::uint8_t type = 0;
    std::uint8_t cause = 0;
    std::uint16_t common_address = 0;
    std::uint32_t ioa = 0;
    std::uint8_t element[12] = {}; /**< the element and its time tag */
};

/** A master's events waiting to be sent: bounded, the oldest dropped first. */
class event_queue
{
  public:
    explicit event_queue(std::size_t limit) : limit_(limit) {}
    /** @return false when the queue was full and the oldest event was dropped */
    bool push(const station_event &event);
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    /**
     * Takes the oldest events that go in one ASDU (one type, cause and
     * common address, SQ=0, up to the APDU limit) and builds it.
     */
    std::vector<std::uint8_t> take_asdu();

  private:
    std::size_t limit_;
    std::deque<station_event> events_;
};

/** What a master's request left behind between two of its ASDUs. */
struct master_state {
    struct selection {
        std::uint8_t type; /**< the command's type without time tag */
        std::uint16_t common_address;
        std::vector<std::uint32_t> ioas;
        std::vector<std::uint8_t> asdu; /**< the select ASDU, cause, S/E bits and tags cleared */
        std::int64_t deadline_ms;
    };
    std::vector<selection> selections;
};

struct station_settings {
    int cell = 1;                           /**< the value cell served (--cell) */
    std::int64_t select_timeout_ms = 10000; /**< --select-timeout */
    service::write_path write;              /**< the write hook (a test puts its own in) */
};

class station
{
  public:
    /**
     * Places the table's points. A point whose typeId the station does not
     * serve, whose data type cannot carry it, whose bit range is not one
     * its type takes, or whose common address and IOA another point took
     * before it, is left out with one error line naming it.
     * @return the station, or nullptr when no point is left (logged)
     */
    static std::unique_ptr<station> build(std::unique_ptr<service::point_table> table,
                                          const station_settings &settings, const char *name);

    const std::vector<station_point> &points() const { return points_; }
    /** The common addresses served, in table order, each once. */
    const std::vector<std::uint16_t> &common_addresses() const { return addresses_; }

    /**
     * Refreshes point `k` and applies the upload rule: a point reports at
     * its first successful refresh, then periodic points at every refresh
     * (cause 1), deadZone points when the uploaded cell moved, onChange
     * points when the latest cell changed, and any point whose quality
     * changed (cause 3, time-tagged where its type has a time tag).
     * @param unix_ms the wall-clock time of the refresh, for the time tag
     * @return true with `event` filled when the point reports
     */
    bool refresh(std::size_t k, std::int64_t now_ms, std::int64_t unix_ms, station_event &event);

    /**
     * Answers one ASDU a master sent: the ASDUs to send back, in order,
     * into `replies`; events of points a command wrote into `events`.
     */
    void handle(const std::uint8_t *asdu, std::size_t size, master_state &master,
                std::int64_t now_ms, std::int64_t unix_ms,
                std::vector<std::vector<std::uint8_t>> &replies,
                std::vector<station_event> &events);

    /** The M_EI_NA_1 of each common address (cause 4). */
    std::vector<std::vector<std::uint8_t>> end_of_initialization() const;

    /** The element of point `k` now, and its quality (for the tests). */
    monitor_value value_of(std::size_t k) const;

  private:
    station() = default;
    const station_point *find(std::uint16_t ca, std::uint32_t ioa) const;
    void interrogation(const asdu_header &h, const std::uint8_t *asdu, std::size_t size,
                       std::uint8_t element, bool counters,
                       std::vector<std::vector<std::uint8_t>> &replies) const;
    void command(const asdu_header &h, const type_info &type, const std::uint8_t *asdu,
                 std::size_t size, const std::vector<info_object> &objects, master_state &master,
                 std::int64_t now_ms, std::int64_t unix_ms,
                 std::vector<std::vector<std::uint8_t>> &replies,
                 std::vector<station_event> &events);
    void fill(station_event &event, std::size_t k, std::uint8_t type, std::uint8_t cause,
              std::int64_t unix_ms) const;

    std::unique_ptr<service::point_table> table_;
    std::vector<station_point> points_;
    std::vector<std::uint16_t> addresses_;
    std::unordered_map<std::uint64_t, std::size_t> by_address_;
    station_settings settings_;
};

/** The reply to `asdu` with its cause replaced (and the P/N bit set when `negative`). */
std::vector<std::uint8_t> mirror(const std::uint8_t *asdu, std::size_t size, std::uint8_t cause,
                                 bool negative);

} // namespace north::iec104

#endif /* NORTH_IEC104_STATION_H */
