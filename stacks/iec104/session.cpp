#include "session.h"

#include <algorithm>
#include <climits>

namespace north::iec104
{

namespace
{

std::uint16_t next(std::uint16_t seq)
{
    return static_cast<std::uint16_t>((seq + 1) % sequence_modulo);
}

// Steps forward from one sequence number to another across the wrap: from sequence_modulo - 2 to 1
// is 3. Adding the modulo first keeps the difference from going negative.
std::uint16_t distance(std::uint16_t from, std::uint16_t to)
{
    return static_cast<std::uint16_t>((to + sequence_modulo - from) % sequence_modulo);
}

} // namespace

session::session(session_config config, std::int64_t now_ms) : config_(config), last_rx_ms_(now_ms)
{
}

void session::close(std::string reason)
{
    // The first reason stays; a later close does not overwrite it.
    if (state_ == state::closed)
        return;
    state_ = state::closed;
    reason_ = std::move(reason);
}

void session::receive(const std::uint8_t *data, std::size_t size, std::int64_t now_ms)
{
    if (state_ == state::closed)
        return;
    in_.insert(in_.end(), data, data + size);
    std::size_t done = 0;
    // handle() may close the session, so the state is tested again before the next frame of the
    // same buffer.
    while (state_ != state::closed) {
        const long length = frame_size(in_.data() + done, in_.size() - done);
        // The frame is still incomplete: its bytes stay in in_ for the next call.
        if (length == 0)
            break;
        apdu frame;
        if (length < 0 ||
            decode_apdu(in_.data() + done, static_cast<std::size_t>(length), frame) != 0) {
            close("an APDU that does not decode");
            break;
        }
        last_rx_ms_ = now_ms;
        handle(frame, now_ms);
        done += static_cast<std::size_t>(length);
    }
    // Handled frames are erased once, after the loop, so done stays a valid offset while it runs.
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(std::min(done, in_.size())));
}

// N(R) acknowledges our I frames up to N(R) - 1 (5.1); it may not go back
// before what was acknowledged, nor beyond what was sent.
bool session::acknowledge(std::uint16_t recv_seq)
{
    // With acked_ 5 and three frames out, N(R) 8 gives 3 and clears them, and 5 gives 0. N(R) 4
    // wraps to sequence_modulo - 1, so a step back fails the same test as a number too high.
    const std::uint16_t count = distance(acked_, recv_seq);
    if (count > sent_.size()) {
        close("an acknowledgement of I frames never sent (N(R) " + std::to_string(recv_seq) +
              ", sent up to " + std::to_string(vs_) + ")");
        return false;
    }
    sent_.erase(sent_.begin(), sent_.begin() + count);
    acked_ = recv_seq;
    return true;
}

void session::send_s()
{
    encode_s(out_, vr_);
    unacked_received_ = 0;
}

// STOPDT con goes once every I frame of ours is acknowledged (5.3), and
// the master's I frames are acknowledged before it.
void session::maybe_stop()
{
    if (state_ != state::stopping || !sent_.empty())
        return;
    if (unacked_received_ > 0)
        send_s();
    encode_u(out_, stopdt_con);
    state_ = state::stopped;
}

void session::handle(const apdu &frame, std::int64_t now_ms)
{
    switch (frame.format) {
    case frame_format::i:
        if (state_ == state::stopped) {
            // 5.3: the controlling station sends I frames only after
            // STARTDT (and may still have some under way while stopping).
            close("an I frame before STARTDT");
            return;
        }
        if (frame.send_seq != vr_) {
            close("an I frame out of sequence (N(S) " + std::to_string(frame.send_seq) +
                  ", expected " + std::to_string(vr_) + ")");
            return;
        }
        // This comes before vr_ moves, so a frame with a bad N(R) is neither counted nor
        // delivered.
        if (!acknowledge(frame.recv_seq))
            return;
        vr_ = next(vr_);
        received_.emplace_back(frame.asdu, frame.asdu + frame.asdu_size);
        // t2 runs from the oldest unacknowledged frame; later ones must not push it back.
        if (unacked_received_++ == 0)
            first_unacked_ms_ = now_ms;
        if (unacked_received_ >= config_.w)
            send_s();
        maybe_stop();
        return;
    case frame_format::s:
        if (acknowledge(frame.recv_seq))
            maybe_stop();
        return;
    case frame_format::u: break;
    }
    switch (frame.function) {
    case startdt_act:
        encode_u(out_, startdt_con);
        // A repeated STARTDT act is confirmed again but does not raise the event again.
        if (state_ != state::started)
            started_event_ = true;
        state_ = state::started;
        return;
    case stopdt_act:
        if (state_ == state::stopped) {
            encode_u(out_, stopdt_con);
            return;
        }
        state_ = state::stopping;
        maybe_stop();
        return;
    case testfr_act: encode_u(out_, testfr_con); return;
    case testfr_con: testfr_sent_ms_ = -1; return;
    default:
        // A con we never asked for: a master's fault, not worth a close.
        return;
    }
}

void session::tick(std::int64_t now_ms)
{
    if (state_ == state::closed)
        return;
    // Send times are appended in order, so the front is the oldest and the first to expire.
    if (!sent_.empty() && now_ms - sent_.front() >= config_.t1_ms) {
        close("no acknowledgement of an I frame within t1 (" +
              std::to_string(config_.t1_ms / 1000) + " s)");
        return;
    }
    if (testfr_sent_ms_ >= 0 && now_ms - testfr_sent_ms_ >= config_.t1_ms) {
        close("no TESTFR con within t1 (" + std::to_string(config_.t1_ms / 1000) + " s)");
        return;
    }
    if (unacked_received_ > 0 && now_ms - first_unacked_ms_ >= config_.t2_ms)
        send_s();
    if (testfr_sent_ms_ < 0 && now_ms - last_rx_ms_ >= config_.t3_ms) {
        encode_u(out_, testfr_act);
        testfr_sent_ms_ = now_ms;
        last_rx_ms_ = now_ms; // t3 starts again after the con
    }
}

std::int64_t session::next_deadline() const
{
    if (state_ == state::closed)
        return INT64_MAX;
    // Mirrors the conditions of tick(): a timer changed there must change here too, or the caller
    // wakes at the wrong time.
    std::int64_t at = INT64_MAX;
    if (!sent_.empty())
        at = std::min(at, sent_.front() + config_.t1_ms);
    if (testfr_sent_ms_ >= 0)
        at = std::min(at, testfr_sent_ms_ + config_.t1_ms);
    else
        at = std::min(at, last_rx_ms_ + config_.t3_ms);
    if (unacked_received_ > 0)
        at = std::min(at, first_unacked_ms_ + config_.t2_ms);
    return at;
}

bool session::can_send() const
{
    return state_ == state::started && static_cast<int>(sent_.size()) < config_.k;
}

int session::send(const std::uint8_t *asdu, std::size_t size, std::int64_t now_ms)
{
    // An oversized ASDU also gives -1, with no sequence number used.
    if (!can_send() || size > max_asdu_size)
        return -1;
    encode_i(out_, vs_, vr_, asdu, size);
    // An I frame acknowledges what we received (5.1).
    unacked_received_ = 0;
    sent_.push_back(now_ms);
    vs_ = next(vs_);
    return 0;
}

std::vector<std::vector<std::uint8_t>> session::take_received()
{
    std::vector<std::vector<std::uint8_t>> taken;
    taken.swap(received_);
    return taken;
}

bool session::take_started()
{
    const bool started = started_event_;
    started_event_ = false;
    return started;
}

} // namespace north::iec104
