/*
 * Drives an RtpSession over real loopback sockets and reads back what arrives. Each fixture test
 * starts with a session on a free port pair, RTP on base and RTCP on base + 1, and those that send
 * add their own receivers as destinations. parseRtp() and parseRtcp() take the datagrams apart
 * from the raw bytes, so the checks do not lean on the session's own view of what it sent. Tests
 * that look for silence or for the BYE depend on timeouts.
 */
#include "broadcast/rtp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Received;
using testsupport::UdpReceiver;

// The array is 13 bytes long, since the literal's closing zero counts; that zero is expected on
// the wire too.
const uint8_t kTool[] = "Orbicast/0.2";

struct RtpHeader {
    int version = 0;
    bool marker = false;
    int payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
};

uint32_t be32(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint32_t>(v[at] << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3]);
}

// The fixed header is 12 bytes. 0x80 0x8E at the start means version 2, marker set, payload type
// 14. A shorter datagram fails the test and gives back the defaults, so the reads below stay in
// range.
RtpHeader parseRtp(const std::vector<uint8_t>& d) {
    RtpHeader h;
    EXPECT_GE(d.size(), 12u);
    if (d.size() < 12) return h;
    h.version = d[0] >> 6;
    EXPECT_EQ(d[0] & 0x3F, 0);  // no padding, extension or CSRC
    h.marker = (d[1] & 0x80) != 0;
    h.payloadType = d[1] & 0x7F;
    h.sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    h.timestamp = be32(d, 4);
    h.ssrc = be32(d, 8);
    h.payload.assign(d.begin() + 12, d.end());
    return h;
}

// The packets of an RTCP compound, by type, with the SDES items of each chunk.
struct Rtcp {
    std::vector<int> types;
    std::vector<std::pair<int, std::vector<uint8_t>>> items;
    // 0 means that no BYE was seen, which the search for the BYE relies on.
    uint32_t byeSsrc = 0;
};

Rtcp parseRtcp(const std::vector<uint8_t>& d) {
    Rtcp r;
    size_t at = 0;
    while (at + 4 <= d.size()) {
        EXPECT_EQ(d[at] >> 6, 2);
        const int type = d[at + 1];
        // The length field counts 32-bit words less one: 6 means 28 bytes. At least 4 comes out,
        // so the loop moves on even for a field of 0.
        const size_t length = 4 * (static_cast<size_t>(d[at + 2] << 8 | d[at + 3]) + 1);
        EXPECT_LE(at + length, d.size());
        if (at + length > d.size()) break;
        r.types.push_back(type);
        // Source description: each item is a type byte, a length byte and the data, and a zero
        // type ends the list.
        if (type == 202) {
            size_t item = at + 8;  // header, SSRC of the one chunk
            while (item < at + length && d[item] != 0) {
                const size_t n = d[item + 1];
                r.items.emplace_back(d[item], std::vector<uint8_t>(d.begin() + item + 2, d.begin() + item + 2 + n));
                item += 2 + n;
            }
        }
        if (type == 203) r.byeSsrc = be32(d, at + 4);
        at += length;
    }
    EXPECT_EQ(at, d.size());
    return r;
}

class RtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = testsupport::freePortPair();
        ASSERT_GT(base, 0);
        ASSERT_TRUE(session.create(static_cast<uint16_t>(base)));
        session.setMaximumPacketSize(1400);
        session.setTimestampUnit(1.0 / 90000);
        session.setLocalTool(kTool);
        session.setSessionBandwidth(41943040.0);
    }
    int base = 0;
    RtpSession session;
};

// A session needs both ports of its pair. The first refusal of the other session has base taken,
// the second only the RTCP port above it. A session that was refused can still be created later,
// once destroy() has freed the ports.
TEST_F(RtpSessionTest, PortBaseInUseRefusesAndDestroyFreesIt) {
    EXPECT_EQ(testsupport::localPortOf(session.sendingSocket()), base);
    EXPECT_FALSE(session.create(static_cast<uint16_t>(base + 10)));  // already created
    RtpSession other;
    EXPECT_FALSE(other.create(static_cast<uint16_t>(base)));
    EXPECT_FALSE(other.isCreated());
    EXPECT_EQ(other.sendingSocket(), -1);
    int rtcpOnly = testsupport::freePortPair();
    testsupport::PortHolder hold(rtcpOnly + 1);
    ASSERT_TRUE(hold.ok());
    EXPECT_FALSE(other.create(static_cast<uint16_t>(rtcpOnly)));
    session.destroy();
    EXPECT_FALSE(session.isCreated());
    EXPECT_TRUE(other.create(static_cast<uint16_t>(base)));
}

TEST_F(RtpSessionTest, PacketsCarryTypeMarkerAndSteppedTimestamp) {
    UdpReceiver rx;
    ASSERT_TRUE(session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(rx.port())));
    // 1388 bytes and the 12-byte header just fill the maximum of 1400.
    const std::vector<uint8_t> a(100, 0xA5), b(1388, 0x5A);
    ASSERT_TRUE(session.sendPacket(a, 14, true, 0));
    session.incrementTimestamp(1080);
    // Adding 0xFFFFFFFF modulo 2^32 takes one away, hence the difference of 1079 and not 1080.
    session.incrementTimestamp(0xFFFFFFFFu);  // wraps
    ASSERT_TRUE(session.sendPacket(b, 32, false, 0));
    ASSERT_TRUE(session.sendPacket(a, 96, false, 7));
    auto got = rx.collect(500ms, 3s, 3);
    ASSERT_EQ(got.size(), 3u);
    const RtpHeader h0 = parseRtp(got[0].bytes), h1 = parseRtp(got[1].bytes), h2 = parseRtp(got[2].bytes);
    EXPECT_EQ(got[0].fromPort, base);
    EXPECT_EQ(h0.version, 2);
    EXPECT_TRUE(h0.marker);
    EXPECT_FALSE(h1.marker);
    EXPECT_EQ(h0.payloadType, 14);
    EXPECT_EQ(h1.payloadType, 32);
    EXPECT_EQ(h2.payloadType, 96);
    // The cast keeps the difference right when the sequence number wraps from 65535 to 0.
    EXPECT_EQ(static_cast<uint16_t>(h1.sequence - h0.sequence), 1);
    EXPECT_EQ(static_cast<uint16_t>(h2.sequence - h1.sequence), 1);
    EXPECT_EQ(h1.timestamp - h0.timestamp, 1079u);
    // The last argument of sendPacket() moves the timestamp before the packet goes out, so the
    // packet itself shows the 7.
    EXPECT_EQ(h2.timestamp - h1.timestamp, 7u);
    EXPECT_EQ(h0.ssrc, h1.ssrc);
    EXPECT_EQ(h0.payload, a);
    EXPECT_EQ(h1.payload, b);
    EXPECT_EQ(session.timestamp(), h2.timestamp);
}

TEST_F(RtpSessionTest, RefusesWhatItCannotSend) {
    const std::vector<uint8_t> payload(388, 1);
    EXPECT_FALSE(session.sendPacket(payload, 33, false, 0));  // no destination yet
    UdpReceiver rx;
    session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(rx.port()));
    // 388 bytes and the header make exactly 400, so 389 is the smallest payload that must fail.
    session.setMaximumPacketSize(400);
    session.setMaximumPacketSize(299);  // outside the range: kept at 400
    session.setMaximumPacketSize(65536);
    EXPECT_EQ(session.maximumPacketSize(), 400u);
    const uint32_t before = session.timestamp();
    // A refused packet must not apply its step of 5, or the stream's clock would drift from what
    // was sent.
    EXPECT_FALSE(session.sendPacket(std::vector<uint8_t>(389, 1), 33, false, 5));
    EXPECT_EQ(session.timestamp(), before);
    EXPECT_TRUE(session.sendPacket(payload, 33, false, 0));
    auto got = rx.collect(300ms, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 400u);
    RtpSession none;
    EXPECT_FALSE(none.sendPacket(payload, 33, false, 0));
    EXPECT_FALSE(none.addDestination(testsupport::loopbackAddress(), 5000));
}

TEST_F(RtpSessionTest, ClearedDestinationsGetNothing) {
    UdpReceiver first, second, third;
    session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(first.port()));
    session.clearDestinations();
    session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(second.port()));
    EXPECT_EQ(session.destinationCount(), 1u);
    ASSERT_TRUE(session.sendPacket(std::vector<uint8_t>(10, 3), 33, false, 0));
    EXPECT_EQ(second.collect(300ms, 2s).size(), 1u);
    EXPECT_TRUE(first.collect(200ms, 200ms).empty());
    // A second destination gets every packet too.
    session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(third.port()));
    ASSERT_TRUE(session.sendPacket(std::vector<uint8_t>(10, 4), 33, false, 0));
    // The packet sent earlier was already collected, so this 1 is the new packet alone.
    EXPECT_EQ(second.collect(300ms, 2s).size(), 1u);
    EXPECT_EQ(third.collect(300ms, 2s).size(), 1u);
}

// Reads the value back from the socket itself; 0 keeps multicast on this host and 1 on the local
// network.
TEST_F(RtpSessionTest, MulticastTtlOnTheSendingSocket) {
    for (uint8_t ttl : {0, 1, 63}) {
        EXPECT_TRUE(session.setMulticastTtl(ttl));
        EXPECT_EQ(testsupport::multicastTtlOf(session.sendingSocket()), ttl);
    }
}

// The BYE of a session that has sent comes with a sender report and the source
// description, whose TOOL item holds the 12 characters and their zero byte.
TEST_F(RtpSessionTest, DestroySendsByeWithTheToolItem) {
    testsupport::ReceiverPair rx(1);
    ASSERT_TRUE(rx.first && rx.second);
    // Only the RTP port is given; the reports arrive at rx.second all the same.
    session.addDestination(testsupport::loopbackAddress(), static_cast<uint16_t>(rx.first->port()));
    ASSERT_TRUE(session.sendPacket(std::vector<uint8_t>(20, 9), 33, false, 0));
    const uint32_t ssrc = parseRtp(rx.first->next(2s).value().bytes).ssrc;
    session.destroy();
    std::optional<Received> report;
    // A regular report may come first; the BYE is the compound that holds packet type 203.
    for (int i = 0; i < 3; ++i) {
        report = rx.second->next(2s);
        ASSERT_TRUE(report);
        if (parseRtcp(report->bytes).byeSsrc) break;
    }
    EXPECT_EQ(report->fromPort, base + 1);
    const Rtcp r = parseRtcp(report->bytes);
    EXPECT_EQ(r.types, (std::vector<int>{200, 202, 203}));
    EXPECT_EQ(r.byeSsrc, ssrc);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].first, 1);  // CNAME
    EXPECT_FALSE(r.items[0].second.empty());
    EXPECT_EQ(r.items[1].first, 6);  // TOOL
    EXPECT_EQ(r.items[1].second, std::vector<uint8_t>(kTool, kTool + 13));
}

// With nobody to say goodbye to, destroy() must still come back and leave the session not created.
TEST(RtpSessionWithoutDestinations, DestroySendsNothing) {
    RtpSession session;
    const int base = testsupport::freePortPair();
    ASSERT_TRUE(session.create(static_cast<uint16_t>(base)));
    session.destroy();
    EXPECT_FALSE(session.isCreated());
}

}  // namespace
