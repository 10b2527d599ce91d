/*
 * Checks how sendElementaryPack turns a program stream pack into datagrams, in RTP mode and in raw
 * mode. The fixture's send passes a pack on with the shared state, settings and sink, so clocks,
 * picture fields and cut audio frames run on from one call to the next until a test resets them.
 * Most packs are built by hand with the packs helpers, while SampleOutput feeds a sample stream
 * pack by pack. units and joinedChunks take the output apart again, so the joined chunks can be
 * compared with the source payload. PieceSink stands in for the recording sink to check the
 * contract between sender and sink, and the last test pins the whole output with a digest.
 */
#include "broadcast/elementary_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "broadcast/mpeg_constants.h"
#include "broadcast/rtp_constants.h"
#include "broadcast_fixture.h"
#include "core/orbicast_constants.h"
#include "host_runner.h"

namespace {

using namespace bctest;

// SCR of the first pack in most tests, in 90 kHz ticks, so 10 seconds. Being non-zero, it lets a
// step measured against 0 be told from one measured against an earlier pack.
constexpr uint64_t kBaseScr = 900000;

// Adds to the base fixture a short way to send a pack and two views of the recorded datagrams. The
// views read what the sink has recorded since it was last cleared.
class ElementarySender : public BroadcastTest {
protected:
    void send(const std::vector<uint8_t>& p, uint64_t scr) {
        sendElementaryPack(p.data(), static_cast<uint32_t>(p.size()), scr, state, settings, sink);
    }
    std::vector<size_t> sizes() const {
        std::vector<size_t> v;
        for (const Datagram& d : sink.datagrams) v.push_back(d.bytes.size());
        return v;
    }
    std::vector<uint8_t> markers() const {
        std::vector<uint8_t> v;
        for (const Datagram& d : sink.datagrams) v.push_back(d.marker);
        return v;
    }
};

// --- RTP mode ---------------------------------------------------------------------------

struct RtpCutCase {
    // The parameters give one PES and the exact packets expected from it. An audio payload of 2304
    // bytes goes in quarters of 576, 580 with the 4-byte header; one of 2305 leaves a fifth packet
    // with 1 byte. Video of 3000 bytes goes as 1300, 1300 and 400, each with 4 bytes more, and
    // private stream 1 puts only 2 bytes in front.
    const char* name;
    uint8_t streamId;
    size_t payload;
    uint64_t scrStep;
    std::vector<size_t> packets;  // whole RTP payloads, header included
    std::vector<uint8_t> markers;
    bool video;
    uint8_t payloadType;
};

class RtpCut : public ElementarySender, public ::testing::WithParamInterface<RtpCutCase> {};

TEST_P(RtpCut, CutsMarksAndStepsThePes) {
    const RtpCutCase& c = GetParam();
    // An RTP timestamp has 32 bits, so the top bit of this PTS has to drop out: 0x123456789
    // becomes 0x23456789.
    constexpr uint64_t kPts = 0x123456789;  // 33 bits
    const std::vector<uint8_t> payload = packs::plainPayload(c.payload);
    for (bool withPts : {false, true}) {
        SCOPED_TRACE(withPts ? "with a PTS" : "without a PTS");
        // Both passes start from a fresh state and sink; a clock left by the first pass would
        // change the increments checked in the second.
        state = {};
        sink = {};
        settings.protocol = 1;
        // Both memories hold the SCR of an imagined earlier pack, so a PES without a PTS has to
        // move the time on by exactly scrStep instead of by the whole SCR.
        state.lastAudioScr = state.lastVideoScr = kBaseScr;
        std::vector<uint8_t> p = packs::header(kBaseScr + c.scrStep);
        if (withPts)
            packs::pesWithPts(p, c.streamId, payload, kPts);
        else
            packs::pes(p, c.streamId, payload, 0);
        send(p, kBaseScr + c.scrStep);

        EXPECT_EQ(sizes(), c.packets);
        EXPECT_EQ(markers(), c.markers);
        // Every packet of the PES carries its presentation time, or without one the time
        // moved on by the SCR's step; the step is taken before the first packet.
        const uint32_t timestamp = withPts ? static_cast<uint32_t>(kPts) : static_cast<uint32_t>(c.scrStep);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < sink.datagrams.size(); ++i) {
            const Datagram& d = sink.datagrams[i];
            EXPECT_EQ(d.video, c.video);
            EXPECT_EQ(d.payloadType, c.payloadType);
            EXPECT_EQ(d.timestamp, timestamp) << i;
            // Payload type 96, private stream 1, has a 2-byte header here; audio and video have 4
            // bytes.
            const size_t header = c.payloadType == 96 ? 2 : 4;
            joined.insert(joined.end(), d.bytes.begin() + header, d.bytes.end());
        }
        EXPECT_EQ(joined, payload);
        ASSERT_EQ(sink.steps.size(), c.packets.size());
        // The timestamp counts from 0 after the reset, so the first increment equals the timestamp
        // itself. The other packets of the PES add 0, which keeps them all at one time.
        for (size_t i = 0; i < sink.steps.size(); ++i) EXPECT_EQ(sink.steps[i].increment, i == 0 ? timestamp : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpCut,
    ::testing::Values(RtpCutCase{"AudioQuarters", 0xC0, 2304, 4320, {580, 580, 580, 580}, {1, 0, 0, 0}, false, 14},
                      RtpCutCase{
                          "AudioRemainder", 0xC1, 2305, 4320, {580, 580, 580, 580, 5}, {1, 0, 0, 0, 0}, false, 14},
                      RtpCutCase{"VideoThreeChunks", 0xE0, 3000, 3600, {1304, 1304, 404}, {0, 0, 1}, true, 32},
                      RtpCutCase{"VideoOneChunk", 0xE0, 900, 3600, {904}, {0}, true, 32},
                      RtpCutCase{"PrivateUndivided", 0xBD, 1500, 2880, {1302, 202}, {1, 0}, false, 96}),
    [](const auto& tc) { return std::string(tc.param.name); });

// An MPEG audio frame: syncword | MPEG-1 | layer II | no CRC, then the bit-rate and
// sampling-frequency indexes, and fill that holds no header.
std::vector<uint8_t> layer2Frame(uint8_t bitrateIndex, uint8_t rateIndex, size_t bytes) {
    // The third byte packs the two indexes: bit-rate index 10 and frequency index 1 give 0xA4. The
    // size passed in has to agree with them, since a frame's length follows from its header, 144 *
    // bit rate / sampling frequency in layer II.
    std::vector<uint8_t> f{0xFF, 0xFD, static_cast<uint8_t>(bitrateIndex << 4 | rateIndex << 2), 0x04};
    f.resize(bytes, 0x33);
    return f;
}

std::vector<uint8_t> frames(const std::vector<uint8_t>& frame, size_t count) {
    std::vector<uint8_t> all;
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

// One expected or received RTP audio packet without its data; the data is compared separately,
// joined over all packets.
struct AudioPacket {
    size_t bytes;  // after the 4-byte audio header
    uint16_t fragOffset;
    uint32_t timestamp;
    uint8_t marker;
    bool operator==(const AudioPacket&) const = default;
};

// GoogleTest finds this function by its name and prints a readable packet instead of raw bytes
// when a comparison fails.
void PrintTo(const AudioPacket& p, std::ostream* os) {
    *os << "{" << p.bytes << " at " << p.fragOffset << ", ts " << p.timestamp << ", M" << int(p.marker) << "}";
}

struct FramedCase {
    const char* name;
    // The PES are sent in this order with one state, so a frame may start in one entry and end in
    // the next.
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> pes;  // payload, PTS
    std::vector<AudioPacket> packets;
};

class RtpFramedAudio : public ElementarySender, public ::testing::WithParamInterface<FramedCase> {};

// A packet holds whole frames, or a piece of one with its offset into the frame, and carries
// the time of the frame it begins or goes on with.
TEST_P(RtpFramedAudio, CutsAtFramesWithTheirTimesAndOffsets) {
    settings.protocol = 1;
    std::vector<uint8_t> sent;
    for (const auto& [payload, pts] : GetParam().pes) {
        // The SCR lies 20000 ticks before the PTS, so a timestamp taken from the SCR by mistake
        // cannot match the expected one.
        std::vector<uint8_t> p = packs::header(pts - 20000);
        packs::pesWithPts(p, 0xC0, payload, pts);
        send(p, pts - 20000);
        sent.insert(sent.end(), payload.begin(), payload.end());
    }
    std::vector<AudioPacket> got;
    std::vector<uint8_t> joined;
    for (const Datagram& d : sink.datagrams) {
        EXPECT_EQ(d.payloadType, 14);
        EXPECT_FALSE(d.video);
        ASSERT_GE(d.bytes.size(), 4u);
        EXPECT_EQ(packs::be16(d.bytes, 0), 0) << "MBZ";
        // Frag_offset is the second 16-bit field of the audio header; 4 header bytes are taken off
        // the size so that it compares with the frame data alone.
        got.push_back({d.bytes.size() - 4, packs::be16(d.bytes, 2), d.timestamp, d.marker});
        joined.insert(joined.end(), d.bytes.begin() + 4, d.bytes.end());
    }
    EXPECT_EQ(got, GetParam().packets);
    EXPECT_EQ(joined, sent);
}

// 192 kbit/s at 48 kHz: 576 bytes, 1152 samples or 2160 ticks; 32 kbit/s: 96 bytes; 384
// kbit/s at 32 kHz: 1728 bytes, longer than a packet, 3240 ticks.
const std::vector<uint8_t> kFrame = layer2Frame(10, 1, 576);
const std::vector<uint8_t> kSmall = layer2Frame(1, 1, 96);
const std::vector<uint8_t> kLarge = layer2Frame(14, 2, 1728);
// PTS of the first PES in the cases below; expected timestamps are written as offsets from it.
constexpr uint32_t kAt = 900000;

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
}
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A quarter of 16 small frames holds 4, so packets are 4 * 2160 = 8640 ticks apart. A 1728-byte
// frame goes as 1300 bytes at offset 0 and 428 at 1300, both with the frame's time. When a PES
// ends inside a frame, the rest opens the next PES but keeps the time its frame began with, kAt +
// 2160, although that PES has kAt + 4320; the PTS belongs to the first frame that begins there. A
// rest whose start was never sent goes at offset 0 with the PTS, which the first whole frame then
// takes too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpFramedAudio,
    ::testing::Values(
        FramedCase{"OneFrameAQuarter",
                   {{frames(kFrame, 4), kAt}},
                   {{576, 0, kAt, 1}, {576, 0, kAt + 2160, 0}, {576, 0, kAt + 4320, 0}, {576, 0, kAt + 6480, 0}}},
        FramedCase{"SmallFramesTogether",
                   {{frames(kSmall, 16), kAt}},
                   {{384, 0, kAt, 1}, {384, 0, kAt + 8640, 0}, {384, 0, kAt + 17280, 0}, {384, 0, kAt + 25920, 0}}},
        FramedCase{"FramesLongerThanAPacketInPieces",
                   {{frames(kLarge, 2), kAt}},
                   {{1300, 0, kAt, 1}, {428, 1300, kAt, 0}, {1300, 0, kAt + 3240, 0}, {428, 1300, kAt + 3240, 0}}},
        FramedCase{"AFrameTheEndOfThePesCuts",
                   {{join(kFrame, slice(kFrame, 0, 288)), kAt}, {join(slice(kFrame, 288, 576), kFrame), kAt + 4320}},
                   {{576, 0, kAt, 1}, {288, 0, kAt + 2160, 0}, {288, 288, kAt + 2160, 1}, {576, 0, kAt + 4320, 0}}},
        FramedCase{"AHeaderTheEndOfThePesCuts",
                   {{join(kFrame, slice(kFrame, 0, 3)), kAt}, {join(slice(kFrame, 3, 576), kFrame), kAt + 4320}},
                   {{576, 0, kAt, 1}, {3, 0, kAt + 2160, 0}, {573, 3, kAt + 2160, 1}, {576, 0, kAt + 4320, 0}}},
        FramedCase{"TheRestOfAFrameThatNeverBegan",
                   {{join(slice(kFrame, 100, 576), frames(kFrame, 2)), kAt}},
                   {{476, 0, kAt, 1}, {576, 0, kAt, 0}, {576, 0, kAt + 2160, 0}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(ElementarySender, RtpAudioAndPrivateHeaders) {
    settings.protocol = 1;
    send(packs::pesPack(kBaseScr, 0xC0, packs::plainPayload(400), 0), kBaseScr);
    send(packs::pesPack(kBaseScr + 2880, 0xBD, packs::plainPayload(400), 0), kBaseScr + 2880);
    // Four packets from the audio PES, 100 bytes of payload in each, and one from the private PES,
    // which is not divided into quarters.
    ASSERT_EQ(sink.datagrams.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<uint8_t>(sink.datagrams[i].bytes.begin(), sink.datagrams[i].bytes.begin() + 4),
                  std::vector<uint8_t>(4, 0));
    EXPECT_EQ(sink.datagrams[4].bytes[0], 0x01);
    EXPECT_EQ(sink.datagrams[4].bytes[1], 0x36);
    // After a reset the first PES without a PTS measures against 0: the whole SCR; private
    // stream 1 shares the audio memory.
    EXPECT_EQ(sink.steps[0].increment, kBaseScr);
    // The private PES has no PTS either, so its step is the distance to the audio PES before it:
    // 2880.
    EXPECT_EQ(sink.steps[4].increment, 2880u);
    EXPECT_EQ(state.lastAudioScr, kBaseScr + 2880);
}

// Third byte of the RTP video header: from the top the bits AN, N, S, B and E, then three bits of
// picture type.
uint8_t videoFlags(const Datagram& d) { return d.bytes[2]; }
// The temporal reference has 10 bits: the low two of byte 0, then byte 1. 0x2AB travels as 0x02
// 0xAB.
uint16_t temporalRef(const Datagram& d) { return static_cast<uint16_t>((d.bytes[0] & 3) << 8 | d.bytes[1]); }

// Start codes as pairs of position in the payload and code byte, and the size the first chunk has
// to get without its 4-byte header.
struct SplitCase {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> codes;
    size_t firstChunk;
};

class VideoSplit : public ElementarySender, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(VideoSplit, EndsTheChunkBeforeTheBestStartCode) {
    settings.protocol = 1;
    // Two full chunks and more, so the end of the payload does not decide where the first chunk
    // stops.
    std::vector<uint8_t> payload = packs::plainPayload(3000);
    for (auto [at, code] : GetParam().codes) packs::putStartCode(payload, at, code);
    send(packs::pesPack(kBaseScr, 0xE0, payload), kBaseScr);
    ASSERT_FALSE(sink.datagrams.empty());
    EXPECT_EQ(sink.datagrams[0].bytes.size(), 4 + GetParam().firstChunk);
}

// The expected order is sequence or GOP start first, then picture, then slice, and the later one
// within a kind: slices at 300 and 1100 cut at 1100, but a picture at 200 wins over a slice at
// 900. A code at position 0 would give an empty chunk, so it does not count. All 4 bytes of a code
// have to lie within the 1300-byte window, so 1296 is the last position that cuts and 1297 is past
// it.
INSTANTIATE_TEST_SUITE_P(Cases, VideoSplit,
                         ::testing::Values(SplitCase{"PictureBeforeLaterSlice", {{200, 0x00}, {900, 0x05}}, 200},
                                           SplitCase{"LastOfTheSlices", {{300, 0x01}, {1100, 0xAF}}, 1100},
                                           SplitCase{
                                               "SequenceOverPicture", {{100, 0x00}, {500, 0xB3}, {900, 0x00}}, 500},
                                           SplitCase{"GopOverPicture", {{700, 0xB8}, {1200, 0x00}}, 700},
                                           SplitCase{"OtherKindCounts", {{640, 0xB5}}, 640},
                                           SplitCase{"PositionZeroNever", {{0, 0x00}}, 1300},
                                           SplitCase{"PastTheWindowIgnored", {{1297, 0x00}}, 1300},
                                           SplitCase{"LastWindowPosition", {{1296, 0x00}}, 1296}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Picture header: TR 10 | type 3 | vbv 16 | FPFV 1 | FFC 3 | FPBV 1 | BFC 3.
void putPictureHeader(std::vector<uint8_t>& v, size_t at, uint16_t tr, uint8_t type, uint8_t ffv, uint8_t ffc,
                      uint8_t fbv, uint8_t bfc) {
    packs::putStartCode(v, at, 0x00);
    // The fields take 37 bits and sit at the top of 40, with the low 3 bits left at 0. The fixed
    // vbv value lies between the type and the vector fields, so reading them from a wrong bit
    // position gives wrong values.
    uint64_t bits = static_cast<uint64_t>(tr) << 30 | static_cast<uint64_t>(type) << 27 |
                    static_cast<uint64_t>(0xABCD) << 11 | static_cast<uint64_t>(ffv) << 10 |
                    static_cast<uint64_t>(ffc) << 7 | static_cast<uint64_t>(fbv) << 6 | static_cast<uint64_t>(bfc) << 3;
    // Writes the 40 bits from the highest byte down, right after the 4-byte start code, so 9 bytes
    // from at have to exist. For reference 0x2AB and type 2 the first two bytes are 0xAA and 0xD5.
    for (int i = 0; i < 5; ++i) v[at + 4 + i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
}

TEST_F(ElementarySender, VideoHeaderCarriesPictureFields) {
    settings.protocol = 1;
    std::vector<uint8_t> payload = packs::plainPayload(3000);
    packs::putStartCode(payload, 0, 0xB3);
    putPictureHeader(payload, 1000, 0x2AB, 2, 1, 5, 0, 0);  // P picture
    putPictureHeader(payload, 2000, 0x155, 3, 1, 6, 1, 3);  // B picture
    // Leftovers of an earlier picture. The first chunk begins with a sequence header and has to
    // show none of them.
    state.temporalReference = 77;
    state.pictureType = 1;
    state.vectorBits = 0x55;
    send(packs::pesPack(kBaseScr, 0xE0, payload), kBaseScr);
    // Each picture start ends the chunk before it, at 1000 and 2000, so the chunks hold 1000 bytes
    // and 4 of header.
    ASSERT_EQ(sizes(), (std::vector<size_t>{1004, 1004, 1004}));
    const auto& d = sink.datagrams;
    // The sequence header clears the memories; E tells that a picture follows.
    EXPECT_EQ(videoFlags(d[0]), 0x20 | 0x08);
    EXPECT_EQ(temporalRef(d[0]), 0);
    EXPECT_EQ(d[0].bytes[3], 0);
    // AN and N mark the new picture header, B a chunk that begins at a start code and E that the
    // next chunk does too; the low bits are type 2. The last chunk has the same bits except E,
    // since nothing follows it.
    EXPECT_EQ(videoFlags(d[1]), 0x80 | 0x40 | 0x10 | 0x08 | 2);
    EXPECT_EQ(temporalRef(d[1]), 0x2AB);
    EXPECT_EQ(d[1].bytes[3], 1 << 3 | 5);  // FFV FFC
    EXPECT_EQ(videoFlags(d[2]), 0x80 | 0x40 | 0x10 | 3);
    EXPECT_EQ(temporalRef(d[2]), 0x155);
    // The four vector fields give 0x80 + 0x30 + 0x08 + 0x06 = 0xBE. The P picture before has only
    // the forward pair, 0x0D.
    EXPECT_EQ(d[2].bytes[3], 1 << 7 | 3 << 4 | 1 << 3 | 6);  // FBV BFC FFV FFC
    EXPECT_EQ(d[0].bytes[0] & 0xFC, 0);                      // MBZ and T
    // The memories carry over into the next PES's chunks that begin with no start code.
    sink.datagrams.clear();
    send(packs::pesPack(kBaseScr + 3600, 0xE0, packs::plainPayload(500)), kBaseScr + 3600);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    // Only the picture type from memory is left: with no start code in the chunk, AN, N, B and E
    // all stay clear. The marker is 0 although this chunk is the last of its PES.
    EXPECT_EQ(videoFlags(sink.datagrams[0]), 3);
    EXPECT_EQ(temporalRef(sink.datagrams[0]), 0x155);
    EXPECT_EQ(sink.datagrams[0].marker, 0);
}

TEST_F(ElementarySender, PictureHeaderPastThePesEndReadsAsZero) {
    settings.protocol = 1;
    state.temporalReference = 0x3FF;
    state.pictureType = 2;
    state.vectorBits = 0xFF;
    // The start code takes 4 of the 8 bytes and the picture header needs 5 more, so it is one byte
    // short. The two 0xFF bytes that are there must not show up in the result.
    std::vector<uint8_t> payload = packs::plainPayload(8);
    packs::putStartCode(payload, 0, 0x00);
    payload[4] = 0xFF;
    payload[5] = 0xFF;
    send(packs::pesPack(kBaseScr, 0xE0, payload), kBaseScr);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    const Datagram& d = sink.datagrams[0];
    // 0xD0 is AN, N and B with picture type 0. The reference, type and vector bits set above are
    // replaced by zeros instead of being carried on.
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0xD0, 0}));
}

// --- Raw mode ----------------------------------------------------------------------------

struct Unit {
    std::vector<uint8_t> packHeader;
    std::vector<uint8_t> pesHeader;
    std::vector<uint8_t> payload;  // after any sub-stream header
    bool subStream = false;
};

// Splits a raw datagram into its units, checking each unit's framing on the way.
std::vector<Unit> units(const std::vector<uint8_t>& d, size_t packHeaderBytes) {
    std::vector<Unit> out;
    size_t at = 0;
    while (at < d.size()) {
        Unit u;
        // EXPECT does not leave the function, so the same condition is tested again to stop before
        // the fields below are read past the end. 9 is the size of a PES header without its header
        // data.
        EXPECT_GE(d.size() - at, packHeaderBytes + 9);
        if (d.size() - at < packHeaderBytes + 9) break;
        u.packHeader.assign(d.begin() + at, d.begin() + at + packHeaderBytes);
        at += packHeaderBytes;
        // PES_packet_length counts from the byte after itself, so the unit ends at 6 + length. The
        // ninth byte gives the size of the header data that stands before the payload.
        const size_t pesLength = packs::be16(d, at + 4);
        const size_t headerData = d[at + 8];
        u.pesHeader.assign(d.begin() + at, d.begin() + at + 9 + headerData);
        const size_t end = at + 6 + pesLength;
        EXPECT_LE(end, d.size());
        if (end > d.size()) break;
        size_t body = at + 9 + headerData;
        // These four bytes are the sub-stream header the sender puts in front. A payload that
        // began with the same four bytes would be taken for one, so test payloads have to avoid
        // them.
        if (d[at + 3] == 0xBD && end - body >= 4 && d[body] == 0x80 && d[body + 1] == 0x02 && d[body + 2] == 0 &&
            d[body + 3] == 1) {
            u.subStream = true;
            body += 4;
        }
        u.payload.assign(d.begin() + body, d.begin() + end);
        out.push_back(u);
        at = end;
    }
    return out;
}

TEST_F(ElementarySender, RawUnitsRepeatThePackHeaderAndRewrapThePes) {
    std::vector<uint8_t> payload = packs::plainPayload(3000);
    // 5 bytes of header data for the PTS and 3 stuffing bytes, which make the pack header 14 + 3 =
    // 17 bytes long.
    const std::vector<uint8_t> p = packs::pesPack(kBaseScr, 0xE0, payload, 5, 3);
    send(p, kBaseScr);
    // Units of about 1300 bytes travel one to a datagram.
    ASSERT_EQ(sink.datagrams.size(), 3u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < 3; ++i) {
        const Datagram& d = sink.datagrams[i];
        EXPECT_FALSE(d.video);
        auto u = units(d.bytes, 17);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].packHeader, std::vector<uint8_t>(p.begin(), p.begin() + 17));
        if (i == 0) {
            // The first unit keeps the source header and its PTS.
            EXPECT_EQ(std::vector<uint8_t>(u[0].pesHeader.begin() + 6, u[0].pesHeader.end()),
                      std::vector<uint8_t>(p.begin() + 17 + 6, p.begin() + 17 + 14));
            EXPECT_EQ(packs::be16(d.bytes, 17 + 4), 3 + 5 + 1300);
        } else {
            // Later units get a new 9-byte header without header data. Its length bytes are filled
            // in from the unit itself, because the next line checks them against the payload.
            EXPECT_EQ(u[0].pesHeader,
                      (std::vector<uint8_t>{0, 0, 1, 0xE0, u[0].pesHeader[4], u[0].pesHeader[5], 0x81, 0, 0}));
            EXPECT_EQ(packs::be16(d.bytes, 17 + 4), 3 + u[0].payload.size());
        }
        joined.insert(joined.end(), u[0].payload.begin(), u[0].payload.end());
    }
    EXPECT_EQ(joined, payload);
    // Raw datagrams have no RTP clock, so none of the steps moves the time.
    for (const Step& s : sink.steps) EXPECT_EQ(s.increment, 0u);
}

struct PrivateCase {
    const char* name;
    // First payload byte of the private stream, and whether the sender then has to put a
    // sub-stream header into the first unit.
    uint8_t first;
    bool firstHeader;
};

class RawPrivate : public ElementarySender, public ::testing::WithParamInterface<PrivateCase> {};

TEST_P(RawPrivate, SubStreamHeaderRule) {
    std::vector<uint8_t> payload = packs::plainPayload(2000, GetParam().first);
    // With 0x0B in front this makes the AC-3 syncword 0x0B77. With 0x80 in front it keeps the
    // payload from looking like the sender's own 4-byte header, which has 0x02 here.
    payload[1] = 0x77;
    send(packs::pesPack(kBaseScr, 0xBD, payload), kBaseScr);
    ASSERT_EQ(sink.datagrams.size(), 2u);
    auto first = units(sink.datagrams[0].bytes, 14);
    auto second = units(sink.datagrams[1].bytes, 14);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].subStream, GetParam().firstHeader);
    // The second unit begins in the middle of the payload and needs the sub-stream header in both
    // cases.
    EXPECT_TRUE(second[0].subStream);
    const uint32_t sub = GetParam().firstHeader ? 4 : 0;
    // The length counts 3 fixed bytes, 5 of header data, the sub-stream header if there is one,
    // and the chunk: 1312 with it, 1308 without. The second unit has no header data, so its length
    // is 707.
    EXPECT_EQ(packs::be16(sink.datagrams[0].bytes, 14 + 4), 3 + 5 + sub + 1300);
    EXPECT_EQ(packs::be16(sink.datagrams[1].bytes, 14 + 4), 3 + 4 + 700);
    std::vector<uint8_t> joined = first[0].payload;
    joined.insert(joined.end(), second[0].payload.begin(), second[0].payload.end());
    EXPECT_EQ(joined, payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawPrivate,
                         ::testing::Values(PrivateCase{"Ac3SyncGetsHeader", 0x0B, true},
                                           PrivateCase{"SubStreamAlreadyThere", 0x80, false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct RawAudioCase {
    const char* name;
    bool coreV5;
    size_t unitPayload;
    size_t unitCount;
};

class RawAudio : public ElementarySender, public ::testing::WithParamInterface<RawAudioCase> {};

TEST_P(RawAudio, ShortUnitsShareADatagramAndTheLastFlushes) {
    // This setting chooses between five and four units for an audio PES: 1000 bytes go as 5 * 200
    // or 4 * 250.
    settings.hostCoreV5 = GetParam().coreV5;
    const std::vector<uint8_t> payload = packs::plainPayload(1000);
    send(packs::pesPack(kBaseScr, 0xC0, payload), kBaseScr);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    auto u = units(sink.datagrams[0].bytes, 14);
    ASSERT_EQ(u.size(), GetParam().unitCount);
    std::vector<uint8_t> joined;
    for (const Unit& unit : u) {
        EXPECT_EQ(unit.payload.size(), GetParam().unitPayload);
        joined.insert(joined.end(), unit.payload.begin(), unit.payload.end());
    }
    EXPECT_EQ(joined, payload);
    // Nothing waits in the sink: the last unit of an audio PES sends the datagram even though it
    // is not full.
    EXPECT_EQ(sink.fill, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawAudio,
                         ::testing::Values(RawAudioCase{"CoreV5Fifths", true, 200, 5},
                                           RawAudioCase{"EarlierCoreQuarters", false, 250, 4}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(ElementarySender, AudioPesNeverSharesItsLastDatagramWithTheNext) {
    send(packs::pesPack(kBaseScr, 0xC0, packs::plainPayload(1000)), kBaseScr);
    send(packs::pesPack(kBaseScr + 2160, 0xC0, packs::plainPayload(1000)), kBaseScr + 2160);
    // With a shared datagram the first PES would have to wait until the second one arrives.
    EXPECT_EQ(sink.datagrams.size(), 2u);
}

// A PTS refers to the first picture that begins in its PES: the header data moves to the
// unit where that picture starts, and the units before it carry none.
TEST_F(ElementarySender, RawVideoHeaderDataGoesWithTheFirstPicture) {
    std::vector<uint8_t> payload = packs::plainPayload(3000);
    // Positions are relative to the payload. The first chunk takes 0 to 1300 since the sequence
    // start at 0 cannot cut; the second sees the pictures at 100 and 900 of its window and ends at
    // the later one; the third holds the last 800 bytes.
    packs::putStartCode(payload, 0, 0xB3);
    packs::putStartCode(payload, 1400, 0x00);
    packs::putStartCode(payload, 2200, 0x00);
    const std::vector<uint8_t> p = packs::pesPack(kBaseScr, 0xE0, payload);
    send(p, kBaseScr);
    // 1300 bytes, then up to the later picture (the earlier one inside), then the rest.
    ASSERT_EQ(sink.datagrams.size(), 3u);
    // The source PES header: 14 bytes, 9 fixed and 5 of PTS, right after the 14-byte pack header.
    const std::vector<uint8_t> source(p.begin() + 14, p.begin() + 14 + 14);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < sink.datagrams.size(); ++i) {
        auto u = units(sink.datagrams[i].bytes, 14);
        ASSERT_EQ(u.size(), 1u);
        if (i == 1) {
            EXPECT_EQ(std::vector<uint8_t>(u[0].pesHeader.begin() + 6, u[0].pesHeader.end()),
                      std::vector<uint8_t>(source.begin() + 6, source.end()));
            EXPECT_EQ(packs::be16(sink.datagrams[i].bytes, 14 + 4), 3 + 5 + u[0].payload.size());
            ASSERT_EQ(u[0].payload.size(), 900u);
            // The picture start at 1400 lies 100 bytes into this chunk, which began at 1300. This
            // is the picture the PTS belongs to.
            EXPECT_EQ(std::vector<uint8_t>(u[0].payload.begin() + 100, u[0].payload.begin() + 104),
                      (std::vector<uint8_t>{0, 0, 1, 0}));
        } else {
            EXPECT_EQ(u[0].pesHeader,
                      (std::vector<uint8_t>{0, 0, 1, 0xE0, u[0].pesHeader[4], u[0].pesHeader[5], 0x81, 0, 0}))
                << i;
        }
        joined.insert(joined.end(), u[0].payload.begin(), u[0].payload.end());
    }
    EXPECT_EQ(joined, payload);
}

// Our own output for a real channel: the packs of a sample stream of the receiver.
class SampleOutput : public ElementarySender {
protected:
    void SetUp() override {
        // The base fixture has to be set up first, since sendAll uses its state, settings and
        // sink.
        ElementarySender::SetUp();
        std::ifstream in(testsupport::builtHostDir() + "/Channels/test-card-one.mpg", std::ios::binary);
        sample.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (sample.empty()) GTEST_SKIP() << "no sample stream (the host folder is built with ffmpeg)";
        packRanges = packs::splitProgramStream(sample);
        ASSERT_GT(packRanges.size(), 1000u);
    }
    uint64_t scrOf(size_t pack) const {
        // Skips the 4-byte pack start code. The 33-bit base is spread over five bytes with marker
        // bits in between: 3 and 2 bits from the first byte, 8 from the second, 5 and 2 from the
        // third, 8 from the fourth and 5 from the fifth. The extension that follows is left out,
        // so the result is in 90 kHz ticks.
        const uint8_t* p = sample.data() + packRanges[pack].first + 4;
        return static_cast<uint64_t>((p[0] >> 3) & 7) << 30 | static_cast<uint64_t>(p[0] & 3) << 28 |
               static_cast<uint64_t>(p[1]) << 20 | static_cast<uint64_t>(p[2] >> 3) << 15 |
               static_cast<uint64_t>(p[2] & 3) << 13 | static_cast<uint64_t>(p[3]) << 5 | p[4] >> 3;
    }
    // Sends every pack; calls seen(pack, first datagram of it) after each.
    template <typename Seen>
    void sendAll(Seen seen) {
        for (size_t i = 0; i < packRanges.size(); ++i) {
            // Taken before the pack is sent, so the datagrams from this index to the end are the
            // ones it added. If the pack added none, the index equals the size.
            const size_t before = sink.datagrams.size();
            sendElementaryPack(sample.data() + packRanges[i].first, static_cast<uint32_t>(packRanges[i].second),
                               scrOf(i), state, settings, sink);
            seen(i, before);
        }
    }

    std::vector<uint8_t> sample;
    std::vector<std::pair<size_t, size_t>> packRanges;
};

TEST_F(SampleOutput, EveryRawVideoUnitWithAPtsHoldsAPictureStart) {
    size_t timed = 0;
    sendAll([](size_t, size_t) {});
    // Units of the last pack may still wait for a datagram to fill and would otherwise be missing
    // from the check.
    sink.flushWaiting();
    for (const Datagram& d : sink.datagrams) {
        for (const Unit& u : units(d.bytes, 14)) {
            // Keeps the video units, stream ids 0xE0 to 0xEF, whose PES header has the PTS flag
            // set.
            if (u.pesHeader[3] < 0xE0 || u.pesHeader[3] > 0xEF || !(u.pesHeader[7] & 0x80)) continue;
            ++timed;
            // A picture start, or the prefix of one that the end of the PES cuts.
            const std::vector<uint8_t>& v = u.payload;
            // When the PES ends right after 00 00 01, the code byte comes with the next one. The
            // size check keeps the three reads inside short units.
            bool picture = v.size() >= 3 && v[v.size() - 3] == 0 && v[v.size() - 2] == 0 && v.back() == 1;
            for (size_t i = 0; i + 4 <= v.size() && !picture; ++i)
                picture = v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && v[i + 3] == 0;
            EXPECT_TRUE(picture) << "a video unit with a PTS and no picture start";
        }
    }
    // Without this the test would also pass if no video unit had a PTS at all.
    EXPECT_GT(timed, 100u);
}

// The video packets of a PES share its time; each audio packet carries the time of the frame
// it starts or goes on with. The sample's audio PES are cut where its 2048-byte packs end, so
// frames run on from one PES into the next.
TEST_F(SampleOutput, RtpTimestampsRunAtTheStreamClockVideoByPesAudioByFrame) {
    settings.protocol = 1;
    // First and last time seen on each side, for audio in spans[0] and for video in spans[1]; the
    // ratio at the end is computed from these.
    struct Span {
        bool seen = false;
        uint32_t firstTimestamp = 0, lastTimestamp = 0;
        uint64_t firstScr = 0, lastScr = 0;
    } spans[2];
    std::optional<size_t> lastAudio;  // its index: the record grows
    std::optional<uint32_t> lastFrameStart;
    size_t frameStarts = 0, continued = 0;
    sendAll([&](size_t pack, size_t before) {
        const uint64_t scr = scrOf(pack);
        for (size_t i = before; i < sink.datagrams.size(); ++i) {
            const Datagram& d = sink.datagrams[i];
            Span& span = spans[d.video ? 1 : 0];
            if (!span.seen) span = {true, d.timestamp, d.timestamp, scr, scr};
            span.lastTimestamp = d.timestamp;
            span.lastScr = scr;
            if (d.video) {
                EXPECT_EQ(d.timestamp, sink.datagrams[before].timestamp) << "pack " << pack;
                continue;
            }
            // MBZ 16 | Frag_offset 16: a frame of 576 bytes (192 kbit/s, 48 kHz) fits a packet,
            // so a packet starts one, or holds the rest of the one the previous began.
            ASSERT_GE(d.bytes.size(), 6u);
            EXPECT_EQ(packs::be16(d.bytes, 0), 0);
            const uint16_t offset = packs::be16(d.bytes, 2);
            if (offset == 0) {
                // A packet with offset 0 has to begin with the 11 set bits of an audio syncword.
                EXPECT_TRUE(d.bytes[4] == 0xFF && (d.bytes[5] & 0xE0) == 0xE0) << "pack " << pack;
                if (lastFrameStart) {
                    // The difference is taken in 32 bits, so it stays 2160 even when the timestamp
                    // wraps between two frames.
                    EXPECT_EQ(d.timestamp - *lastFrameStart, 2160u) << "pack " << pack;
                }
                lastFrameStart = d.timestamp;
                ++frameStarts;
            } else {
                // A rest can only follow a packet that began its frame; stopping here also keeps
                // the empty optional from being read.
                ASSERT_TRUE(lastAudio);
                const Datagram& previous = sink.datagrams[*lastAudio];
                // The offset has to equal the number of frame bytes in the packet before, and both
                // parts together have to make up the 576 bytes of a whole frame.
                EXPECT_EQ(offset, previous.bytes.size() - 4) << "pack " << pack;
                EXPECT_EQ(d.timestamp, previous.timestamp) << "pack " << pack;
                EXPECT_EQ(offset + d.bytes.size() - 4, 576u) << "pack " << pack;
                ++continued;
            }
            lastAudio = i;
        }
    });
    EXPECT_GT(frameStarts, 500u);
    EXPECT_GT(continued, 100u);
    for (const Span& span : spans) {
        ASSERT_TRUE(span.seen);
        const double clock = static_cast<double>(span.lastScr - span.firstScr);
        // At least 5 seconds of stream, so that the step of a single PES or frame weighs little
        // against the tolerance of 2 percent.
        ASSERT_GT(clock, 90000.0 * 5);
        // The subtraction is cut to 32 bits before it becomes a double, which gives the right
        // distance across one wrap of the timestamp.
        const double ticks = static_cast<double>(static_cast<uint32_t>(span.lastTimestamp - span.firstTimestamp));
        EXPECT_NEAR(ticks / clock, 1.0, 0.02) << ticks << " ticks over " << clock << " of the stream's clock";
    }
}

// --- Which PES, and when nothing goes -------------------------------------------------

TEST_F(ElementarySender, OnlyTheFirstPesAfterSkippedPacketsIsSent) {
    // Two PES follow the skipped packet and only the first of them, the video, may go out. The
    // stream id is the fourth byte after the 14-byte pack header.
    std::vector<uint8_t> p = packs::header(kBaseScr);
    packs::filler(p, 0xBB, 12);
    packs::pes(p, 0xE0, packs::plainPayload(100));
    packs::pes(p, 0xC0, packs::plainPayload(100));
    send(p, kBaseScr);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes[14 + 3], 0xE0);

    sink.datagrams.clear();
    p = packs::header(kBaseScr);
    // Here two kinds of packet that are not sent stand before the audio PES.
    packs::filler(p, 0xBE, 40);
    packs::filler(p, 0xF0, 3);
    packs::pes(p, 0xC0, packs::plainPayload(100));
    send(p, kBaseScr);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes[14 + 3], 0xC0);
}

TEST_F(ElementarySender, AudioOnlySendsNoVideoButKeepsItsClock) {
    settings.audioOnly = 1;
    for (int protocol : {0, 1}) {
        settings.protocol = protocol;
        // The SCR differs by one between the passes, so the check below also shows that the second
        // pass updated the memory.
        send(packs::pesPack(kBaseScr + protocol, 0xE0, packs::plainPayload(3000)), kBaseScr + protocol);
        EXPECT_TRUE(sink.datagrams.empty());
        EXPECT_EQ(state.lastVideoScr, kBaseScr + protocol);
    }
}

TEST_F(ElementarySender, NothingGoesForPesThatCannotBeCut) {
    // An audio payload smaller than its number of parts gives parts of 0 bytes: 3 / 4 in RTP mode,
    // 4 / 5 with coreV5. Datagram sizes of 100 and 60 leave no room for a chunk next to its
    // headers.
    struct Case {
        const char* name;
        int protocol;
        bool coreV5;
        uint32_t payloadSize;
        uint8_t id;
        size_t payload;
    };
    const Case cases[] = {
        {"RtpAudioUnderFourBytes", 1, false, 1400, 0xC0, 3}, {"RawAudioUnderFiveBytesV5", 0, true, 1400, 0xC0, 4},
        {"TinyPayloadSizeVideo", 1, false, 100, 0xE0, 50},   {"TinyPayloadSizePrivate", 0, false, 60, 0xBD, 50},
        {"EmptyPayload", 1, false, 1400, 0xE0, 0},           {"NotSentStream", 0, false, 1400, 0xBF, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.protocol = c.protocol;
        settings.hostCoreV5 = c.coreV5;
        settings.payloadSize = c.payloadSize;
        state.rtpMarker = 0;
        send(packs::pesPack(kBaseScr, c.id, packs::plainPayload(c.payload)), kBaseScr);
        EXPECT_TRUE(sink.datagrams.empty());
        // The marker was cleared before the call, so a PES that sends nothing must not set it for
        // the next one either.
        EXPECT_EQ(state.rtpMarker, 0);
    }
}

TEST_F(ElementarySender, MalformedPacksAreIgnored) {
    std::vector<uint8_t> good = packs::pesPack(kBaseScr, 0xC0, packs::plainPayload(400));
    std::vector<uint8_t> longer = good;
    longer[14 + 5] += 1;  // PES_packet_length one past the pack
    std::vector<uint8_t> shortPes = good;
    shortPes[14 + 4] = 0;
    // 7 is one less than the 3 fixed bytes and 5 bytes of header data, so the header would reach
    // past the end of its own PES.
    shortPes[14 + 5] = 7;  // less than 3 + header_data_length
    std::vector<uint8_t> noPack = good;
    // Changes the pack start code; the next copy breaks the 00 00 01 prefix of the PES in the same
    // way.
    noPack[3] = 0xB9;
    std::vector<uint8_t> noPrefix = good;
    noPrefix[14 + 2] = 2;
    for (const auto* p : {&longer, &shortPes, &noPack, &noPrefix}) {
        send(*p, kBaseScr);
        EXPECT_TRUE(sink.datagrams.empty());
    }
    // The intact pack still goes after the four rejected ones, with the same state.
    send(good, kBaseScr);
    EXPECT_EQ(sink.datagrams.size(), 1u);
}

// Takes each piece whole, through write or in the room it offers, and holds the sender to
// the sink's contract on the way: bytes come with every piece a datagram can hold and with
// no other, and a piece written in place fills its room and nothing past it.
class PieceSink : public DatagramSink {
public:
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo&) override {
        // A null pointer announces a piece too long for a datagram: only its length comes, so
        // nothing is recorded.
        if (!bytes) {
            EXPECT_GT(length, kPayloadCap) << "a piece that fits a datagram came without its bytes";
            return;
        }
        EXPECT_LE(length, kPayloadCap);
        pieces.emplace_back(bytes, bytes + length);
    }
    uint8_t* room(uint32_t length, const PieceInfo&) override {
        // Without a room the sender has to fall back to write, so this flag chooses which of the
        // two paths a test takes.
        if (!inPlace) return nullptr;
        EXPECT_LE(length, kPayloadCap);
        // The whole area is refilled before each piece, so that commit can find bytes written past
        // the requested length.
        std::fill(std::begin(area), std::end(area), kUnwritten);
        asked = length;
        return area;
    }
    void commit(uint32_t length, const PieceInfo&) override {
        EXPECT_EQ(length, asked);
        EXPECT_TRUE(std::all_of(area + asked, std::end(area), [](uint8_t b) { return b == kUnwritten; }))
            << "written past its room of " << asked;
        pieces.emplace_back(area, area + length);
    }

    static constexpr uint8_t kUnwritten = 0xA5;
    bool inPlace = false;
    uint32_t asked = 0;
    // Twice the largest piece, so that a write past the room still lands in the array and is found
    // instead of damaging other memory.
    uint8_t area[2 * kPayloadCap] = {};
    std::vector<std::vector<uint8_t>> pieces;
};

// The chunks of the pack's PES that the pieces carry, one after the other: each after its
// RTP payload header, or as the one whole unit of a raw piece, which starts with the pack's
// own header.
std::vector<uint8_t> joinedChunks(const std::vector<std::vector<uint8_t>>& pieces, const std::vector<uint8_t>& pack,
                                  uint8_t streamId, bool rtpMode) {
    // The stuffing length stands in the low bits of one header byte and makes the pack header
    // longer than its fixed part, so it is read from the pack itself.
    const size_t packHeader = mpeg::kPackHeaderBytes + (pack[mpeg::kPackStuffingOffset] & mpeg::kPackStuffingMask);
    const size_t rtpHeader = streamId == mpeg::kPrivateStream1Id ? sizeof rtp::kPrivateAudioHeader
                             : streamId >= mpeg::kVideoFirstId   ? rtp::kMpegVideoHeaderBytes
                                                                 : rtp::kMpegAudioHeaderBytes;
    std::vector<uint8_t> joined;
    for (const std::vector<uint8_t>& piece : pieces) {
        if (rtpMode) {
            // A piece has to carry at least one byte after its header. The check is repeated as a
            // condition because EXPECT goes on, and a range starting past the end would be
            // invalid.
            EXPECT_GT(piece.size(), rtpHeader);
            if (piece.size() > rtpHeader) joined.insert(joined.end(), piece.begin() + rtpHeader, piece.end());
            continue;
        }
        EXPECT_TRUE(piece.size() >= packHeader && std::equal(pack.begin(), pack.begin() + packHeader, piece.begin()));
        const std::vector<Unit> u = units(piece, packHeader);
        EXPECT_EQ(u.size(), 1u) << "units in a piece of " << piece.size();
        for (const Unit& unit : u) joined.insert(joined.end(), unit.payload.begin(), unit.payload.end());
    }
    return joined;
}

// Every cut of a pack and random bytes: what the sender hands over lies inside the PES it
// was given (the sanitizer build checks each read too).
TEST_F(ElementarySender, TruncatedAndRandomPacksStayInBounds) {
    std::vector<uint8_t> p = packs::header(kBaseScr, 25000, 2);
    packs::filler(p, 0xBB, 6);
    std::vector<uint8_t> payload = packs::plainPayload(3000);
    // The start code takes bytes 2994 to 2997, so only 2 bytes of the picture header are left
    // before the end.
    packs::putStartCode(payload, 2994, 0x00);  // a picture header cut by the end of the PES
    packs::pes(p, 0xE0, payload);
    // A fixed seed gives the same packs on each run, so a failure can be repeated.
    std::mt19937 random(7);
    size_t randomPacksSent = 0;
    // Bit 0 chooses RTP or raw, bit 1 chooses writing in place or through write, so 0 to 3 cover
    // each pairing.
    for (int mode = 0; mode < 4; ++mode) {
        const bool rtpMode = mode & 1;
        SCOPED_TRACE(rtpMode ? "RTP" : "raw");
        settings.protocol = rtpMode ? orbicast::kProtocolRtp : orbicast::kProtocolUdp;
        PieceSink pieces;
        pieces.inPlace = mode & 2;
        auto send = [&](const std::vector<uint8_t>& pack) {
            pieces.pieces.clear();
            sendElementaryPack(pack.data(), static_cast<uint32_t>(pack.size()), kBaseScr, state, settings, pieces);
        };

        // Only the whole PES goes, in chunks that leave room for their headers.
        for (size_t n = 0; n < p.size(); ++n) {
            // The cut pack is copied into a vector of its own, so a read past the cut leaves the
            // allocation and the sanitizer can see it.
            send(std::vector<uint8_t>(p.begin(), p.begin() + n));
            EXPECT_TRUE(pieces.pieces.empty()) << "a PES cut at " << n << " of " << p.size() << " went";
        }
        send(p);
        EXPECT_EQ(joinedChunks(pieces.pieces, p, 0xE0, rtpMode), payload);
        for (const std::vector<uint8_t>& piece : pieces.pieces) EXPECT_LE(piece.size(), settings.payloadSize);

        for (int i = 0; i < 2000; ++i) {
            std::vector<uint8_t> noise(random() % 64);
            // A quarter of the bytes are forced to 0, and the others are random and can be 0 as
            // well.
            for (auto& b : noise) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
            // Half of them a PES_packet_length that ends inside the pack.
            if (noise.size() > 2 && random() % 2) {
                noise[0] = 0;
                // The noise starts with the two length bytes, so size - 2 bytes follow them and
                // the remainder cannot be larger than that. With 20 bytes of noise the length is 0
                // to 18.
                noise[1] = static_cast<uint8_t>(random() % (noise.size() - 1));
            }
            std::vector<uint8_t> q = packs::header(kBaseScr);
            const size_t pesAt = q.size();
            // Covers the stream ids 0xBB to 0xFF: 0x45 is 69 values, and 0xBB + 68 is 0xFF.
            const auto id = static_cast<uint8_t>(0xBB + random() % 0x45);
            q.insert(q.end(), {0, 0, 1, id});
            q.insert(q.end(), noise.begin(), noise.end());
            send(q);
            if (pieces.pieces.empty()) continue;
            ++randomPacksSent;
            const std::vector<uint8_t> joined = joinedChunks(pieces.pieces, q, id, rtpMode);
            // The payload cannot begin before the fixed PES header ends. std::min keeps the
            // iterator valid for packs that are shorter than that.
            const auto payloadFrom = q.begin() + std::min(q.size(), pesAt + mpeg::kPesFixedHeaderBytes);
            // The joined chunks have to appear as one unbroken run in the pack, so bytes from
            // elsewhere, left out or out of order would not be found.
            const bool inside = std::search(payloadFrom, q.end(), joined.begin(), joined.end()) != q.end();
            EXPECT_TRUE(inside) << "chunks from outside the PES of a pack of " << q.size();
        }
        pieces.pieces.clear();
        // A null pack has to be turned away even though its length is not 0.
        sendElementaryPack(nullptr, 100, kBaseScr, state, settings, pieces);
        EXPECT_TRUE(pieces.pieces.empty());
    }
    // Enough of the random packs hold a PES that goes for the checks above to bite.
    EXPECT_GT(randomPacksSent, 100u);
}

// Video full of start codes (each kind, some cut by the PES end), audio and private audio of
// every length, with and without a PTS, through each datagram size, both wire modes, both
// audio rules and both ways to the sink, against the digest of the output as first released.
TEST_F(ElementarySender, OutputMatchesTheReleasedDigest) {
    // The generator's numbers are fixed by the C++ standard, so the stream is the same on each
    // platform. Each draw shifts all later ones: adding, removing or moving a call to random()
    // changes the stream and with it the digest.
    std::mt19937 random(20261218);
    auto byte = [&] { return static_cast<uint8_t>(random() >> 24); };
    const uint8_t codes[] = {0xB3, 0xB8, 0x00, 0x01, 0x2F, 0xAF, 0xB5, 0xB2};
    std::vector<std::vector<uint8_t>> stream;
    std::vector<uint64_t> scrs;
    uint64_t scr = kBaseScr;
    for (uint32_t i = 0; i < 600; ++i) {
        const uint32_t kind = random() % 8;
        // Of the eight equally likely kinds five are video, two audio and one private stream 1.
        const uint8_t id = kind < 5 ? 0xE0 : kind < 7 ? 0xC0 : 0xBD;
        const size_t length = 1 + random() % 2020;
        std::vector<uint8_t> payload(length);
        for (uint8_t& b : payload) b = random() % 6 ? byte() : 0;
        if (id == 0xE0) {
            for (uint32_t n = random() % 12; n > 0; --n) {
                const size_t at = random() % length;
                const uint8_t code = codes[random() % sizeof codes];
                // Writes 00 00 01 and the code, but stops at the end of the payload: at length - 2
                // only the two zeros fit. Later codes may overwrite parts of earlier ones.
                for (size_t k = 0; k < 4 && at + k < length; ++k) payload[at + k] = k == 3 ? code : k == 2 ? 1 : 0;
            }
        } else if (id == 0xBD && random() % 2) {
            // Half of the private payloads start as if a sub-stream header were already there,
            // which changes the header of the first raw unit.
            payload[0] = 0x80;
        }
        // The stuffing goes through 0, 1 and 2 bytes, so pack headers of 14 to 16 bytes are
        // covered.
        std::vector<uint8_t> p = packs::header(scr, 25000, static_cast<uint8_t>(i % 3));
        if (random() % 3)
            packs::pesWithPts(p, id, payload, scr / 300 + 3000);
        else
            packs::pes(p, id, payload, static_cast<uint8_t>(random() % 3 ? 0 : 3));
        stream.push_back(std::move(p));
        scrs.push_back(scr);
        // Steps are multiples of 300, which keeps the division by 300 in the PTS above exact.
        scr += 300 * (100 + random() % 3000);
    }
    Digest digest;
    for (uint32_t datagram : {1400u, 1316u, 600u, 160u})
        for (int mode = 0; mode < 8; ++mode) {
            // State and sink start anew for each combination, so the output of one does not depend
            // on the one before.
            state = {};
            settings.payloadSize = datagram;
            settings.protocol = mode & 1 ? orbicast::kProtocolRtp : orbicast::kProtocolUdp;
            settings.hostCoreV5 = (mode & 2) != 0;
            sink = {};
            // The sink has its own copy of the datagram size, which has to agree with the one in
            // the settings.
            sink.payloadSize = datagram;
            sink.inPlace = (mode & 4) != 0;
            for (size_t i = 0; i < stream.size(); ++i) send(stream[i], scrs[i]);
            // Sends what still waits in the sink, so the end of each run is part of the digest.
            sink.flushWaiting();
            digest.add(sink);
        }
    // A change to the bytes, cuts or times that the digest takes in fails here; the message prints
    // the new value in hex.
    EXPECT_EQ(digest.value, 0x230ED81E91B9A5F5ull) << std::hex << digest.value;
}

}  // namespace
