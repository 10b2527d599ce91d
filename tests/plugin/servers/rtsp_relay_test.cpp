// The broadcast's RTP packets as a connection carries them: framed with their channel and
// length, numbered per stream, handed out in whole frames, and lost (with a gap in the
// numbers) to a connection that falls behind.
#include "servers/rtsp_relay.h"

#include <gtest/gtest.h>

#include <vector>

#include "servers/rtsp_sessions.h"

namespace {

// One interleaved frame taken apart. Only the channel comes from the framing; sequence,
// typeAndMarker and timestamp are read from the RTP header, and the payload is what follows it.
struct Frame {
    uint8_t channel;
    uint16_t sequence;
    uint8_t typeAndMarker;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
};

// Reads a big-endian number of at most four bytes, as the framing and RTP send them: the bytes
// 0x03 0xF4 give 0x03F4, or 1012.
uint32_t word(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Walks the buffer frame by frame. The length field counts the RTP header and the payload but not
// the framing, so the next frame begins kInterleavedHeaderBytes + length further on. Zero bytes
// give an empty list.
std::vector<Frame> framesIn(const uint8_t* bytes, size_t n) {
    std::vector<Frame> out;
    for (size_t at = 0; at + kInterleavedHeaderBytes <= n;) {
        EXPECT_EQ(bytes[at], '$');
        const size_t length = word(bytes + at + 2, 2);
        const uint8_t* rtp = bytes + at + kInterleavedHeaderBytes;
        EXPECT_EQ(rtp[0], 0x80) << "version 2, no padding, extension or sources";
        out.push_back({bytes[at + 1], static_cast<uint16_t>(word(rtp + 2, 2)), rtp[1], word(rtp + 4, 4),
                       std::vector<uint8_t>(rtp + kRtpHeaderBytes, rtp + length)});
        at += kInterleavedHeaderBytes + length;
        EXPECT_LE(at, n) << "a frame cut short";
    }
    return out;
}

TEST(RtspRelay, FramesEachStreamOnItsChannel) {
    RtspRelay relay;
    ASSERT_TRUE(relay.attach(0, kNoChannel));
    RtspRelay both;
    ASSERT_TRUE(both.attach(4, 6));
    const std::vector<uint8_t> audio = {1, 2, 3}, video(1000, 7);
    // deliver is static and names no relay: one call reaches both attached relays, and each keeps
    // its own queue.
    RtspRelay::deliver(false, audio, 14, false, 1000);
    RtspRelay::deliver(true, video, 32, true, 2000);
    RtspRelay::deliver(false, audio, 14, false, 1100);

    std::vector<uint8_t> out(4096);
    std::vector<Frame> f = framesIn(out.data(), relay.take(out.data(), out.size(), 0));
    ASSERT_EQ(f.size(), 2u) << "the video is not carried to a connection without its channel";
    EXPECT_EQ(f[0].channel, 0);
    EXPECT_EQ(f[0].typeAndMarker, 14);
    EXPECT_EQ(f[0].timestamp, 1000u);
    EXPECT_EQ(f[0].payload, audio);
    // The cast back to 16 bits keeps the difference right when the number wraps: 65535 followed by
    // 0 still gives 1.
    EXPECT_EQ(static_cast<uint16_t>(f[1].sequence - f[0].sequence), 1);

    // Whole frames only: room for the first and part of the second gives the first alone.
    const size_t first = kInterleavedHeaderBytes + kRtpHeaderBytes + audio.size();
    // The spare 100 bytes cannot hold the 1000-byte video payload. What does not fit must stay
    // queued, since the next take expects the other two frames.
    f = framesIn(out.data(), both.take(out.data(), first + 100, 0));
    ASSERT_EQ(f.size(), 1u);
    f = framesIn(out.data(), both.take(out.data(), out.size(), 0));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].channel, 6);
    EXPECT_EQ(f[0].typeAndMarker, 0x80 | 32) << "marker and payload type";
    EXPECT_EQ(f[0].payload, video);
    EXPECT_EQ(f[1].channel, 4);
}

TEST(RtspRelay, AConnectionFallenBehindLosesPacketsAndSeesTheGap) {
    RtspRelay relay;
    ASSERT_TRUE(relay.attach(0, kNoChannel));
    const std::vector<uint8_t> payload(1300, 1);
    const size_t frame = kInterleavedHeaderBytes + kRtpHeaderBytes + payload.size();
    const size_t fit = kRelayQueueBytes / frame;
    for (size_t i = 0; i < fit + 10; ++i) RtspRelay::deliver(false, payload, 33, false, 0);
    std::vector<uint8_t> out(kRelayQueueBytes);
    std::vector<Frame> f = framesIn(out.data(), relay.take(out.data(), out.size(), 0));
    ASSERT_EQ(f.size(), fit);
    RtspRelay::deliver(false, payload, 33, false, 0);
    std::vector<Frame> next = framesIn(out.data(), relay.take(out.data(), out.size(), 0));
    ASSERT_EQ(next.size(), 1u);
    // Lost packets use up numbers too. If the last frame kept is number n, the ten dropped ones
    // are n+1 to n+10, and the next delivered is n+11.
    EXPECT_EQ(static_cast<uint16_t>(next[0].sequence - f.back().sequence), 11) << "ten lost in between";
}

TEST(RtspRelay, ABoundedNumberOfConnections) {
    std::vector<RtspRelay> relays(kMaxRelays + 1);
    for (size_t i = 0; i < kMaxRelays; ++i) EXPECT_TRUE(relays[i].attach(0, kNoChannel));
    EXPECT_FALSE(relays[kMaxRelays].attach(0, kNoChannel));
    // The bound counts attached relays, not objects, so one detach makes room for the relay just
    // refused.
    relays[0].detach();
    EXPECT_TRUE(relays[kMaxRelays].attach(0, kNoChannel));
}

}  // namespace
