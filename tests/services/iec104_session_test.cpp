// The APCI state machine driven frame by frame with a clock of the test's
// own: windows, sequence numbers, STARTDT/STOPDT/TESTFR and the timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session.h"

namespace
{

using namespace north::iec104;
using bytes = std::vector<std::uint8_t>;

const bytes asdu = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};

// A session with a master's side: frames in, the station's frames out
// decoded one by one.
struct link {
    // The settings the session was given, kept so that a test can step the clock by t1_ms, t2_ms
    // or t3_ms without knowing their values.
    session_config config;
    // Moves only when a test adds to it, and the session notices only at the next tick(),
    // receive() or send(). It starts at the 1000 the constructor hands the session, so both count
    // from the same moment.
    std::int64_t now = 1000;
    session s{config, now};
    std::uint16_t master_vs = 0;

    explicit link(session_config c = {}) : config(c), s(c, 1000) {}

    void feed(const bytes &frame) { s.receive(frame.data(), frame.size(), now); }
    void u(u_function f)
    {
        bytes out;
        encode_u(out, f);
        feed(out);
    }
    // `recv_seq` is the N(R) the master reports, the number of the station's frame it expects
    // next: i(3) acknowledges frames 0 to 2.
    void i(std::uint16_t recv_seq)
    {
        bytes out;
        encode_i(out, master_vs++, recv_seq, asdu.data(), asdu.size());
        feed(out);
    }
    // An S frame has no number of its own, so master_vs stays as it is.
    void ack(std::uint16_t recv_seq)
    {
        bytes out;
        encode_s(out, recv_seq);
        feed(out);
    }
    std::vector<std::uint8_t> functions();
    // Takes both the confirmation and the started flag, so what a test reads afterwards comes from
    // its own steps.
    void start()
    {
        u(startdt_act);
        EXPECT_EQ(functions(), (std::vector<std::uint8_t>{startdt_con}));
        s.take_started();
    }
    // The station's frames since the last call.
    std::vector<apdu> sent()
    {
        std::vector<apdu> frames;
        // A reference to the session's own buffer: clearing it at the end is what limits the next
        // call to newer frames.
        auto &out = s.output();
        std::size_t at = 0;
        while (at < out.size()) {
            const long n = frame_size(out.data() + at, out.size() - at);
            EXPECT_GT(n, 0);
            // EXPECT_GT records the failure but goes on, and with a size of 0 `at` would never
            // advance.
            if (n <= 0)
                break;
            apdu a;
            EXPECT_EQ(decode_apdu(out.data() + at, static_cast<std::size_t>(n), a), 0);
            frames.push_back(a);
            at += static_cast<std::size_t>(n);
        }
        out.clear();
        return frames;
    }
};

// One octet per frame, so that a whole exchange compares with a short list: a U frame gives its
// function, the others a letter. It empties the output as sent() does.
std::vector<std::uint8_t> link::functions()
{
    std::vector<std::uint8_t> f;
    for (const auto &a : sent())
        f.push_back(a.format == frame_format::u   ? a.function
                    : a.format == frame_format::s ? 's'
                                                  : 'i');
    return f;
}

TEST(Iec104Session, NoIFrameBeforeStartdtThenDataTransfer)
{
    link l;
    EXPECT_FALSE(l.s.can_send());
    EXPECT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), -1);
    l.u(testfr_act); // some masters test the link before they start it
    EXPECT_EQ(l.functions(), (std::vector<std::uint8_t>{testfr_con}));
    l.u(startdt_act);
    EXPECT_EQ(l.functions(), (std::vector<std::uint8_t>{startdt_con}));
    EXPECT_TRUE(l.s.take_started());
    EXPECT_FALSE(l.s.take_started());
    EXPECT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    const auto frames = l.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].format, frame_format::i);
    // Still 0: the send refused before STARTDT used up no number.
    EXPECT_EQ(frames[0].send_seq, 0);
}

TEST(Iec104Session, FaultsCloseWithTheirReason)
{
    struct {
        const char *name;
        // Sequence numbers sit one bit to the left in the control octets: the 2 in the second case
        // is N(S) 1, and the 2 in the S frame is N(R) 1 when nothing was sent.
        bytes frame;
        bool start;
        std::string reason;
    } cases[] = {
        {"an I frame before STARTDT",
         {0x68, 14, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20},
         false,
         "before STARTDT"},
        {"an I frame out of sequence",
         {0x68, 14, 2, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20},
         true,
         "out of sequence (N(S) 1, expected 0)"},
        {"an acknowledgement beyond what was sent",
         {0x68, 4, 1, 0, 2, 0},
         true,
         "never sent (N(R) 1"},
        {"a frame that does not decode", {0x68, 4, 0x0F, 0, 0, 0}, true, "does not decode"},
        {"no start octet", {0x00}, true, "does not decode"},
    };
    for (const auto &c : cases) {
        link l;
        if (c.start)
            l.start();
        l.feed(c.frame);
        EXPECT_EQ(l.s.current(), session::state::closed) << c.name;
        EXPECT_NE(l.s.close_reason().find(c.reason), std::string::npos)
            << c.name << ": " << l.s.close_reason();
    }
}

TEST(Iec104Session, KFramesOutstandingAtMostThenAnAcknowledgementOpensTheWindow)
{
    session_config c;
    c.k = 3;
    link l(c);
    l.start();
    int sent = 0;
    // Ends only when the window closes, so `sent` counts the frames that fitted into k.
    while (l.s.can_send())
        sent += l.s.send(asdu.data(), asdu.size(), l.now) == 0;
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), -1);
    l.ack(2); // the first two
    // Frames 0 to 2 went out and N(R) 2 covers 0 and 1, which leaves frame 2.
    EXPECT_EQ(l.s.unacknowledged(), 1);
    EXPECT_TRUE(l.s.can_send());
    // An I frame of the master acknowledges as an S frame does.
    l.i(3);
    EXPECT_EQ(l.s.unacknowledged(), 0);
    EXPECT_NE(l.s.current(), session::state::closed);
}

TEST(Iec104Session, WReceivedFramesAreAcknowledgedAtOnceFewerWithinT2)
{
    link l;
    l.start();
    // One frame short of the default w of 8, so no acknowledgement may be out yet.
    for (int k = 0; k < 7; ++k)
        l.i(0);
    EXPECT_TRUE(l.sent().empty());
    l.i(0);
    auto frames = l.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].format, frame_format::s);
    // Frames 0 to 7 have come; N(R) names the next one expected.
    EXPECT_EQ(frames[0].recv_seq, 8);
    EXPECT_EQ(l.s.take_received().size(), 8u);

    l.i(0);
    // t2 runs from the arrival of the ninth frame. One millisecond before its end nothing is sent,
    // and next_deadline() points at that last millisecond.
    l.now += l.config.t2_ms - 1;
    l.s.tick(l.now);
    EXPECT_TRUE(l.sent().empty());
    EXPECT_EQ(l.s.next_deadline(), l.now + 1);
    l.now += 1;
    l.s.tick(l.now);
    frames = l.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].recv_seq, 9);
    // Our own I frame carries the acknowledgement too: no S frame after it.
    l.i(0);
    ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    frames = l.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].recv_seq, 10);
    l.now += l.config.t2_ms;
    l.s.tick(l.now);
    EXPECT_TRUE(l.sent().empty());
}

TEST(Iec104Session, T1ClosesOnAMissingAcknowledgementT3TestsAnIdleLink)
{
    link l;
    l.start();
    ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    l.sent();
    // t1 counts from the send: open at t1 - 1, closed at t1.
    l.now += l.config.t1_ms - 1;
    l.s.tick(l.now);
    EXPECT_NE(l.s.current(), session::state::closed);
    l.now += 1;
    l.s.tick(l.now);
    EXPECT_EQ(l.s.current(), session::state::closed);
    EXPECT_NE(l.s.close_reason().find("within t1"), std::string::npos);

    link idle;
    idle.start();
    idle.now += idle.config.t3_ms;
    idle.s.tick(idle.now);
    EXPECT_EQ(idle.functions(), (std::vector<std::uint8_t>{testfr_act}));
    idle.u(testfr_con);
    // A full t1 after the answer: the link stays open only if the confirmation stopped the timer
    // of the test frame.
    idle.now += idle.config.t1_ms;
    idle.s.tick(idle.now);
    EXPECT_NE(idle.s.current(), session::state::closed);
    // The next one unanswered closes after t1.
    idle.now += idle.config.t3_ms;
    idle.s.tick(idle.now);
    EXPECT_EQ(idle.functions(), (std::vector<std::uint8_t>{testfr_act}));
    idle.now += idle.config.t1_ms;
    idle.s.tick(idle.now);
    EXPECT_EQ(idle.s.current(), session::state::closed);
}

TEST(Iec104Session, StopdtIsConfirmedOnceOurFramesAreAcknowledged)
{
    link l;
    l.start();
    l.i(0);
    // These two carry N(R) 1 and so acknowledge the master's frame: when STOPDT comes, only our
    // own two are outstanding.
    ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    l.sent();
    l.u(stopdt_act);
    EXPECT_TRUE(l.sent().empty());
    EXPECT_FALSE(l.s.can_send());
    l.ack(1);
    EXPECT_TRUE(l.sent().empty());
    l.i(2); // a master's I frame while stopping is acknowledged before the con
    l.ack(2);
    const auto frames = l.sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].format, frame_format::s);
    EXPECT_EQ(frames[0].recv_seq, 2);
    EXPECT_EQ(frames[1].function, stopdt_con);
    EXPECT_EQ(l.s.current(), session::state::stopped);
    l.u(startdt_act);
    EXPECT_EQ(l.functions(), (std::vector<std::uint8_t>{startdt_con}));
    EXPECT_TRUE(l.s.can_send());
}

TEST(Iec104Session, FramesSplitAnywhereAndSequenceNumbersWrap)
{
    link l;
    bytes stream;
    encode_u(stream, startdt_act);
    encode_u(stream, testfr_act);
    // One octet per call, so the session has to keep a partial frame between calls.
    for (std::size_t k = 0; k < stream.size(); ++k)
        l.s.receive(&stream[k], 1, l.now);
    EXPECT_EQ(l.functions(), (std::vector<std::uint8_t>{startdt_con, testfr_con}));
    // Past 32767 both numbers go on from 0.
    for (int k = 0; k < 32770; ++k) {
        ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0) << k;
        // Acknowledged in every turn, so the window never fills. At k = 32767 the number is 32768
        // % 32768 = 0.
        l.ack(static_cast<std::uint16_t>((k + 1) % 32768));
        l.i(static_cast<std::uint16_t>((k + 1) % 32768));
        // i() has just counted up to 32768 in the turn where the 15-bit number must return to 0.
        l.master_vs %= 32768;
        ASSERT_NE(l.s.current(), session::state::closed) << k << ": " << l.s.close_reason();
        l.s.output().clear();
    }
    ASSERT_EQ(l.s.send(asdu.data(), asdu.size(), l.now), 0);
    const auto frames = l.sent();
    ASSERT_EQ(frames.size(), 1u);
    // 32770 frames went each way, numbered 0 to 32767 and then 0 and 1, so the next is 2 in both
    // directions.
    EXPECT_EQ(frames[0].send_seq, 32770 % 32768);
    EXPECT_EQ(frames[0].recv_seq, 32770 % 32768);
}

} // namespace
