// The IEC 104 stack on whatever a master may send: the input is a byte
// stream fed to a session in pieces, with the clock moving between them.
// Neither a crash nor a broken frame is allowed: every frame the session
// sends decodes, every ASDU it hands on decodes or is refused whole, and a
// session that closed says why.
#include <cstdint>
#include <vector>

#include "codec.h"
#include "fuzz_support.h"
#include "session.h"

namespace n4 = north::iec104;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    n4::session_config config;
    config.k = 2;
    config.w = 2;
    std::int64_t now = 0;
    n4::session s(config, now);
    const std::uint8_t asdu[] = {n4::M_SP_NA_1, 1, n4::cot_spontaneous, 0, 1, 0, 1, 0, 0, 1};
    std::size_t at = 0;
    while (at < size && s.current() != n4::session::state::closed) {
        // The first octet of each piece: its length and what happens after.
        const std::uint8_t control = data[at++];
        const std::size_t piece = std::min<std::size_t>(control & 0x3F, size - at);
        s.receive(data + at, piece, now);
        at += piece;
        if (control & 0x40)
            s.send(asdu, sizeof asdu, now);
        if (control & 0x80)
            now += 5000;
        s.tick(now);
        for (const auto &received : s.take_received()) {
            n4::asdu_header header;
            std::vector<n4::info_object> objects;
            if (n4::decode_asdu(received.data(), received.size(), header, objects) == 0)
                for (const auto &o : objects)
                    fuzz_check(o.element >= received.data() &&
                                   o.element <= received.data() + received.size(),
                               "an element outside its ASDU");
        }
        auto &out = s.output();
        std::size_t k = 0;
        while (k < out.size()) {
            const long n = n4::frame_size(out.data() + k, out.size() - k);
            fuzz_check(n > 0, "a frame sent that is not whole");
            n4::apdu frame;
            fuzz_check(n4::decode_apdu(out.data() + k, static_cast<std::size_t>(n), frame) == 0,
                       "a frame sent that does not decode");
            k += static_cast<std::size_t>(n);
        }
        out.clear();
        fuzz_check(s.unacknowledged() <= config.k, "more than k frames unacknowledged");
    }
    if (s.current() == n4::session::state::closed)
        fuzz_check(!s.close_reason().empty(), "a close without a reason");
    return 0;
}
