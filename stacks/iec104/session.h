// The APCI state machine of one IEC 60870-5-104 connection, controlled
// station side (104 clause 5): STARTDT/STOPDT/TESTFR, the send and receive
// sequence numbers, the k and w windows and the t1, t2 and t3 timers.
//
// Sans-I/O: the caller passes received bytes and the time (any monotonic
// milliseconds) in, and takes the bytes to send and the ASDUs received
// out. It owns no socket, no clock, no thread.
#ifndef NORTH_IEC104_SESSION_H
#define NORTH_IEC104_SESSION_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codec.h"

namespace north::iec104
{

/** The parameters of 104 clause 9.6 (defaults of its table). */
struct session_config {
    int k = 12; /**< I frames sent and not yet acknowledged, at most */
    int w = 8;  /**< I frames received before an S frame acknowledges them */
    std::int64_t t1_ms =
        15000; /**< a frame sent (I or TESTFR act) unacknowledged this long closes */
    std::int64_t t2_ms = 10000; /**< received I frames are acknowledged within this */
    std::int64_t t3_ms = 20000; /**< idle this long: TESTFR act */
};

class session
{
  public:
    enum class state {
        stopped,  /**< after the connect or STOPDT con: no I frame sent */
        started,  /**< after STARTDT con: data transfer */
        stopping, /**< STOPDT act received: waiting for our I frames' acknowledgement */
        closed    /**< a fault: close the connection (close_reason()) */
    };

    session(session_config config, std::int64_t now_ms);

    /**
     * Takes received bytes; whole APDUs are handled at once, a part waits
     * for the rest. An APDU that does not decode, an I frame out of
     * sequence or one whose acknowledgement acknowledges frames never
     * sent closes the session.
     */
    void receive(const std::uint8_t *data, std::size_t size, std::int64_t now_ms);

    /** Runs the timers; call it at next_deadline() or later (any time is fine). */
    void tick(std::int64_t now_ms);

    /** The earliest time tick() has something to do; INT64_MAX for none. */
    std::int64_t next_deadline() const;

    /** Whether an I frame may be sent now: started and fewer than k unacknowledged. */
    bool can_send() const;

    /** Sends an ASDU as an I frame. @return 0, or -1 when !can_send() */
    int send(const std::uint8_t *asdu, std::size_t size, std::int64_t now_ms);

    /** The ASDUs received in I frames since the last take, oldest first. */
    std::vector<std::vector<std::uint8_t>> take_received();

    /** Bytes to write to the connection; the caller erases what it sent. */
    std::vector<std::uint8_t> &output() { return out_; }

    state current() const { return state_; }
    /** Why the session closed: one line for the log. */
    const std::string &close_reason() const { return reason_; }
    /** STARTDT con has been sent since the last take (the station then sends M_EI_NA_1). */
    bool take_started();
    int unacknowledged() const { return static_cast<int>(sent_.size()); }

  private:
    void handle(const apdu &frame, std::int64_t now_ms);
    bool acknowledge(std::uint16_t recv_seq);
    void send_s();
    void close(std::string reason);
    void maybe_stop();

    session_config config_;
    state state_ = state::stopped;
    std::string reason_;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::uint16_t vs_ = 0;              // V(S): the next send sequence number
    std::uint16_t vr_ = 0;              // V(R): the next receive sequence number expected
    std::uint16_t acked_ = 0;           // the oldest of our I frames not acknowledged
    std::deque<std::int64_t> sent_;     // send time of each unacknowledged I frame
    int unacked_received_ = 0;          // I frames received and not acknowledged yet
    std::int64_t first_unacked_ms_ = 0; // t2 runs from the first of them
    std::int64_t last_rx_ms_;           // t3 runs from the last frame received
    std::int64_t testfr_sent_ms_ = -1;  // TESTFR act awaiting its con (t1), -1: none
    bool started_event_ = false;
};

} // namespace north::iec104

#endif /* NORTH_IEC104_SESSION_H */
