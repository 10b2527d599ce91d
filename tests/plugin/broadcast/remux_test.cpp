/*
 * Feeds hand-built packs to remuxPack and checks the transport stream packets that a recording
 * sink collects. Packs go in through remux(), packets() flushes the sink and parses each 188-byte
 * packet, and the tests compare fields, PIDs, counters and timestamp steps with values worked out
 * by hand. The sender state, settings and sink live through a whole test, so one pack's counters
 * and SCRs shape the next pack's output; tests that run several cases reset them in between. PAT
 * and PMT come out when the SCR has moved far enough from lastPsiScr, so many tests set lastPsiScr
 * to the pack's own SCR to keep them away.
 */
#include "broadcast/remux.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "broadcast_fixture.h"
#include "core/orbicast_constants.h"
#include "reference_crc.h"

namespace {

using namespace bctest;
using orbicast::kDefaultAudioPid;
using orbicast::kDefaultPmtPid;
using orbicast::kDefaultVideoPid;
using orbicast::kMixAudioOnly;
using orbicast::kMixBeforeChannelData;
using orbicast::kMixVideoAndAudio;
using orbicast::kMixVideoOnly;

// Where the PCR goes until the channel data names its streams.
constexpr uint32_t kInitialPcrPid = SenderState{}.pcrPid;

// Ties the reference to a published value before the section tests lean on it. Otherwise an error
// shared by both CRC routines could pass unseen.
TEST(SectionCrc, ReferenceMatchesTheCatalogueCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(referenceCrc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x0376E6E7u);
}

// One transport packet taken apart by parse(). An adaptationLength of 0 differs from -1: the field
// is then present but is only its length byte. pcr stays empty unless the PCR flag is set, and
// stuffingOk stays true when there is no stuffing to look at.
struct TsPacket {
    bool unitStart = false;
    uint16_t pid = 0;
    uint8_t control = 0;  // adaptation_field_control
    uint8_t continuity = 0;
    int adaptationLength = -1;  // -1: no adaptation field
    uint8_t adaptationFlags = 0;
    std::vector<uint8_t> pcr;
    std::vector<uint8_t> payload;
    bool stuffingOk = true;
};

// Reads exactly 188 bytes at p, so the caller must have a whole packet there. The checks are
// EXPECT because an ASSERT cannot be used in a function that returns a value.
TsPacket parse(const uint8_t* p) {
    TsPacket t;
    EXPECT_EQ(p[0], 0x47);
    t.unitStart = (p[1] & 0x40) != 0;
    t.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    t.control = p[3] >> 4;
    t.continuity = p[3] & 0x0F;
    size_t at = 4;
    if (t.control & 2) {
        t.adaptationLength = p[4];
        // The length byte does not count itself, so the payload starts at 5 plus its value: a
        // length of 7 puts it at 12 and leaves 176 bytes.
        at = 5 + p[4];
        if (t.adaptationLength > 0) {
            t.adaptationFlags = p[5];
            size_t field = 6;
            if (t.adaptationFlags & 0x10) {
                t.pcr.assign(p + 6, p + 12);
                field = 12;
            }
            // What follows the flags, and the six PCR bytes if present, up to the payload must be
            // 0xFF. Other optional fields are not decoded, so one of them would normally show up
            // here as bad stuffing.
            for (size_t i = field; i < at; ++i) t.stuffingOk = t.stuffingOk && p[i] == 0xFF;
        }
    }
    if (t.control & 1) t.payload.assign(p + at, p + 188);
    return t;
}

class Remux : public BroadcastTest {
protected:
    void remux(const std::vector<uint8_t>& p, uint64_t scr) {
        remuxPack(p.data(), static_cast<uint32_t>(p.size()), scr, state, settings, sink);
    }
    // Sends what is still waiting, then gives every packet that went out.
    std::vector<TsPacket> packets() {
        // Flushing moves the partly filled last datagram into the list, but the list is not
        // emptied. A second call gives the earlier packets again unless the test clears
        // sink.datagrams.
        sink.flushWaiting();
        std::vector<TsPacket> out;
        for (const Datagram& d : sink.datagrams) {
            EXPECT_EQ(d.bytes.size() % 188, 0u);
            for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188) out.push_back(parse(d.bytes.data() + at));
        }
        return out;
    }
    // Packet index of what packets() has flushed, byte for byte.
    std::vector<uint8_t> raw(size_t index) {
        std::vector<uint8_t> all;
        for (const Datagram& d : sink.datagrams) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
        // Works only on datagrams already sent, so packets() has to run first, and index must be
        // below the number of packets it gave.
        return std::vector<uint8_t>(all.begin() + 188 * index, all.begin() + 188 * (index + 1));
    }
};

// A section as it stands after the pointer_field: checks its CRC both ways.
void expectSectionCrc(const std::vector<uint8_t>& section, const uint32_t* table) {
    // section_length is 12 bits and counts what follows its own two bytes, CRC included. The whole
    // section is therefore length + 3 bytes, and the CRC takes the last four, from length - 1 on.
    const size_t length = static_cast<size_t>((section[1] & 0x0F) << 8 | section[2]);
    ASSERT_EQ(section.size(), length + 3);
    const uint32_t stored = static_cast<uint32_t>(section[length - 1] << 24 | section[length] << 16 |
                                                  section[length + 1] << 8 | section[length + 2]);
    EXPECT_EQ(stored, referenceCrc(section.data(), length - 1));
    EXPECT_EQ(referenceCrc(section.data(), section.size()), 0u);  // the CRC closes the section
    EXPECT_EQ(sectionCrc(table, section.data()), stored);
}

// Takes everything after the pointer_field as the section. That holds because the padding of a PSI
// packet sits in the adaptation field and not behind the section, so a section's size can be
// checked against its length field.
std::vector<uint8_t> sectionOf(const TsPacket& t) {
    EXPECT_EQ(t.payload.at(0), 0);  // pointer_field
    return std::vector<uint8_t>(t.payload.begin() + 1, t.payload.end());
}

TEST_F(Remux, PatNamesTheProgramAndItsPmt) {
    state.programNumber = 0x0102;
    state.psiVersion = 0x23;  // only the low 5 bits count
    state.currentNext = 0;
    state.psiContinuity = 0x1B;
    // An SCR of 20000 is far enough from the last PSI for PAT and PMT to come ahead of the single
    // audio packet, which makes three.
    remux(packs::pesPack(20000, 0xC0, packs::plainPayload(100)), 20000);
    ASSERT_EQ(packets().size(), 3u);
    const std::vector<uint8_t> pat = raw(0);
    // The PAT section is 16 bytes and the pointer_field one, so 188 - 4 - 1 - 17 leaves an
    // adaptation length of 166: a flags byte and 165 of stuffing. Version 0x23 is cut to 3, and
    // with current_next 0 the byte becomes 0xC0 | 3 << 1 = 0xC6. Counter 0x1B shows as 0xB. The
    // last four bytes are the CRC, checked separately.
    std::vector<uint8_t> expected = {0x47, 0x40, 0x00, 0x3B, 166, 0x00};
    expected.insert(expected.end(), 165, 0xFF);
    expected.insert(expected.end(), {0x00, 0x00, 0xB0, 0x0D, 0x12, 0x34, 0xC6, 0x00, 0x00, 0x01, 0x02, 0xE0, 0x20});
    ASSERT_EQ(pat.size(), 188u);
    EXPECT_EQ(std::vector<uint8_t>(pat.begin(), pat.begin() + 184), expected);
    expectSectionCrc(sectionOf(parse(pat.data())), crcTable);
    // The PMT of the same emission carries the same counter and program number.
    const TsPacket pmt = parse(raw(1).data());
    EXPECT_EQ(pmt.continuity, 0x0B);
    EXPECT_EQ(sectionOf(pmt)[3], 0x01);
    EXPECT_EQ(sectionOf(pmt)[4], 0x02);
    // One step for the pair, since PAT and PMT share the counter value. The state keeps the full
    // number and only the packet header cuts it to four bits.
    EXPECT_EQ(state.psiContinuity, 0x1C);
}

// A channel layout and the PMT it must give. sectionLength is 13 plus 5 for each stream entry, and
// entries holds those five-byte records in order, video first.
struct PmtCase {
    const char* name;
    uint8_t streamMix;
    int32_t audioOnly;
    uint8_t firstId;
    uint32_t sectionLength;
    uint16_t pcrPid;
    std::vector<uint8_t> entries;
};

class PmtContents : public Remux, public ::testing::WithParamInterface<PmtCase> {};

TEST_P(PmtContents, ListsTheChannelsStreams) {
    const PmtCase& c = GetParam();
    settings.streamMix = c.streamMix;
    settings.audioOnly = c.audioOnly;
    settings.audioStreamType = 4;
    // Starts from the PID the stream mix alone would give. With the audio-only setting on a
    // channel that has video, this is the video PID while the PMT must name the audio one, so the
    // case also proves that remuxPack moves the PCR.
    state.pcrPid = c.streamMix == kMixAudioOnly           ? settings.audioPid
                   : c.streamMix == kMixBeforeChannelData ? kInitialPcrPid
                                                          : settings.videoPid;
    remux(packs::pesPack(20000, c.firstId, packs::plainPayload(100)), 20000);
    auto ts = packets();
    ASSERT_GE(ts.size(), 2u);
    const TsPacket& pmt = ts[1];
    EXPECT_EQ(pmt.pid, kDefaultPmtPid);
    EXPECT_TRUE(pmt.unitStart);
    // Each five-byte entry takes five bytes from the stuffing. Two streams give 166 - 10 = 156,
    // none gives 166.
    EXPECT_EQ(pmt.adaptationLength, 166 - 5 * static_cast<int>(c.entries.size() / 5));
    EXPECT_TRUE(pmt.stuffingOk);
    const std::vector<uint8_t> section = sectionOf(pmt);
    EXPECT_EQ(section[0], 0x02);
    EXPECT_EQ(section[2], c.sectionLength);
    EXPECT_EQ(((section[8] & 0x1F) << 8) | section[9], c.pcrPid);
    EXPECT_EQ(section[8] & 0xE0, 0xE0);
    EXPECT_EQ(section[10], 0xF0);
    EXPECT_EQ(section[11], 0x00);
    // program_info_length was just checked to be 0, so the entries run from byte 12 up to the four
    // CRC bytes.
    EXPECT_EQ(std::vector<uint8_t>(section.begin() + 12, section.end() - 4), c.entries);
    expectSectionCrc(section, crcTable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PmtContents,
    ::testing::Values(
        // Entries: stream_type 8 | reserved 3 | elementary_PID 13 | reserved 4 | ES_info_length 12.
        PmtCase{"VideoAndAudio",
                kMixVideoAndAudio,
                0,
                0xE0,
                23,
                kDefaultVideoPid,
                {0x02, 0xE0, 34, 0xF0, 0, 0x04, 0xE0, 33, 0xF0, 0}},
        PmtCase{"AudioOnlyChannel", kMixAudioOnly, 0, 0xC0, 18, kDefaultAudioPid, {0x04, 0xE0, 33, 0xF0, 0}},
        PmtCase{"AudioOnlySetting", kMixVideoAndAudio, 1, 0xE0, 18, kDefaultAudioPid, {0x04, 0xE0, 33, 0xF0, 0}},
        PmtCase{"VideoOnly", kMixVideoOnly, 0, 0xE0, 18, kDefaultVideoPid, {0x02, 0xE0, 34, 0xF0, 0}},
        PmtCase{"VideoOnlyAudioOnlySetting", kMixVideoOnly, 1, 0xC0, 13, kDefaultAudioPid, {}},
        PmtCase{"BeforeChannelData", kMixBeforeChannelData, 0, 0xC0, 13, kInitialPcrPid, {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The video PES is dropped but PSI still goes out, and the PCR PID moves to audio even though no
// audio has been sent yet.
TEST_F(Remux, AudioOnlySettingSendsNoVideoPackets) {
    settings.audioOnly = 1;
    remux(packs::pesPack(20000, 0xE0, packs::plainPayload(1000)), 20000);
    auto ts = packets();
    ASSERT_EQ(ts.size(), 2u);  // PAT and PMT only
    EXPECT_EQ(state.pcrPid, 33u);
}

// A PES size and the packets it must become. adaptation and payloads run in parallel, one element
// per packet, with -1 for a packet without an adaptation field.
struct FormCase {
    const char* name;
    uint8_t id;
    size_t total;  // the whole PES
    std::vector<int> adaptation;
    std::vector<size_t> payloads;
    bool pcr;
};

class PacketForms : public Remux, public ::testing::WithParamInterface<FormCase> {};

TEST_P(PacketForms, PesGoesWholeIntoPackets) {
    const FormCase& c = GetParam();
    state.lastPsiScr = 100000;  // no PSI for these packs
    // Two different 14s meet here. The PES has a 9-byte header and 5 bytes of header data, so
    // total - 14 is its payload; the pack header in front is also 14 bytes, which is what
    // p.begin() + 14 skips below.
    const std::vector<uint8_t> p = packs::pesPack(100000, c.id, packs::plainPayload(c.total - 14), 5);
    remux(p, 100000);
    auto ts = packets();
    ASSERT_EQ(ts.size(), c.payloads.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ts[i].unitStart, i == 0);
        EXPECT_EQ(ts[i].pid, c.id == 0xE0 ? kDefaultVideoPid : kDefaultAudioPid);
        EXPECT_EQ(ts[i].adaptationLength, c.adaptation[i]);
        EXPECT_EQ(ts[i].control, c.adaptation[i] < 0 ? 1 : 3);
        EXPECT_EQ(ts[i].payload.size(), c.payloads[i]);
        EXPECT_EQ(!ts[i].pcr.empty(), c.pcr && i == 0);
        EXPECT_TRUE(ts[i].stuffingOk);
        EXPECT_EQ(ts[i].continuity, i);
        joined.insert(joined.end(), ts[i].payload.begin(), ts[i].payload.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(p.begin() + 14, p.end()));
}

// In each packet 4 header bytes, the length byte, the adaptation length and the payload add up to
// 188. A PCR field is 7 long (flags and six bytes), leaving 176. A rest of 182 would fit beside a
// one-byte field, but is split into 180 and 2 instead. A 100-byte PES goes without a PCR even on
// the PCR PID.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketForms,
    ::testing::Values(FormCase{"PcrThenStuffed", 0xE0, 188, {7, 171}, {176, 12}, true},
                      FormCase{"OnePlainOffPcrPid", 0xC0, 184, {-1}, {184}, false},
                      FormCase{"NeverCarries181To183", 0xC0, 182, {3, 181}, {180, 2}, false},
                      FormCase{"SmallPes", 0xC0, 23, {160}, {23}, false},
                      FormCase{"PlainAfterPcr", 0xE0, 184 + 176 + 10, {7, -1, 173}, {176, 184, 10}, true},
                      FormCase{"SmallOnPcrPidHasNoPcr", 0xE0, 100, {83}, {100}, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A program stream's AC-3 and DTS come behind a sub-stream header, which a transport
// stream's do not: it stays out, and the PES length says so. Other private data goes whole.
TEST_F(Remux, PrivateStreamGoesWithoutItsSubStreamHeader) {
    struct Case {
        uint8_t first;
        uint8_t headerData;
        // With 200 bytes of header data the payload begins at byte 209 of the PES, beyond the 176
        // bytes of the first packet, so the four bytes to drop lie in a later packet. The other
        // cases have them in the first one.
        bool stripped;
    } cases[] = {{0x80, 5, true}, {0x88, 5, true}, {0x80, 200, true}, {0x0B, 5, false}, {0xA0, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " " << std::dec << int(c.headerData));
        state = {};
        state.lastPsiScr = 100000;
        state.pcrPid = kDefaultAudioPid;  // the first packet carries a PCR: 176 bytes
        sink = {};
        std::vector<uint8_t> payload = packs::plainPayload(700, c.first);
        const std::vector<uint8_t> p = packs::pesPack(100000, 0xBD, payload, c.headerData);
        remux(p, 100000);
        std::vector<uint8_t> joined;
        for (const TsPacket& t : packets()) joined.insert(joined.end(), t.payload.begin(), t.payload.end());
        std::vector<uint8_t> expected(p.begin() + 14, p.end());
        if (c.stripped) {
            const size_t body = 9 + c.headerData;
            expected.erase(expected.begin() + static_cast<ptrdiff_t>(body),
                           expected.begin() + static_cast<ptrdiff_t>(body) + 4);
            // PES_packet_length counts from byte 6 on. With 5 bytes of header data and 700 of
            // payload, the PES shrinks from 714 to 710, so the length is 704, stored as 0x02 0xC0.
            const size_t length = expected.size() - 6;
            expected[4] = static_cast<uint8_t>(length >> 8);
            expected[5] = static_cast<uint8_t>(length);
        }
        EXPECT_EQ(joined, expected);
    }
}

TEST_F(Remux, PcrHoldsTheScrWithReservedBitsClear) {
    // Uses the top and the bottom bit of the 33-bit base, so losing either end in the shifts
    // shows. Its lowest bit lands in the top bit of pcr[4]; the rest of that byte and pcr[5] hold
    // the reserved bits and the extension, all expected to be 0.
    const uint64_t scr = 0x1DEADBEEFull;  // 33 bits, odd
    state.lastPsiScr = scr;
    remux(packs::pesPack(scr, 0xE0, packs::plainPayload(400)), scr);
    auto ts = packets();
    ASSERT_FALSE(ts.empty());
    const std::vector<uint8_t>& pcr = ts[0].pcr;
    ASSERT_EQ(pcr.size(), 6u);
    const uint64_t base = static_cast<uint64_t>(pcr[0]) << 25 | static_cast<uint64_t>(pcr[1]) << 17 |
                          static_cast<uint64_t>(pcr[2]) << 9 | static_cast<uint64_t>(pcr[3]) << 1 | pcr[4] >> 7;
    EXPECT_EQ(base, scr);
    EXPECT_EQ(pcr[4] & 0x7F, 0);
    EXPECT_EQ(pcr[5], 0);
}

TEST_F(Remux, PsiFollowsTheScrAfterAReset) {
    // The limit is strict. A gap of 9000 ticks brings no PSI, 9001 does and becomes the new
    // reference, so 18001 is again just 9000 away and 18002 is the next to bring it.
    for (uint64_t scr : {9000, 9001, 18001, 18002}) remux(packs::pesPack(scr, 0xC0, packs::plainPayload(50)), scr);
    auto ts = packets();
    std::vector<uint16_t> pids;
    for (const TsPacket& t : ts) pids.push_back(t.pid);
    const uint16_t audio = kDefaultAudioPid, pmt = kDefaultPmtPid;
    EXPECT_EQ(pids, (std::vector<uint16_t>{audio, 0, pmt, audio, audio, 0, pmt, audio}));
    // An SCR of 0 always brings them.
    state.lastPsiScr = 50000;
    sink.datagrams.clear();
    remux(packs::pesPack(0, 0xC0, packs::plainPayload(50)), 0);
    EXPECT_EQ(packets().size(), 3u);
}

// Each audio PES fits one packet and each video PES needs two, so 20 rounds give 20 and 40 packets
// and both counters wrap. Interleaving the streams would expose a counter shared between them.
TEST_F(Remux, ContinuityCountersArePerPidModulo16) {
    state.lastPsiScr = 1000000;
    for (int i = 0; i < 20; ++i) {
        remux(packs::pesPack(1000000, 0xC0, packs::plainPayload(50)), 1000000);
        remux(packs::pesPack(1000000, 0xE0, packs::plainPayload(300)), 1000000);
    }
    auto ts = packets();
    int next[2] = {0, 0};
    for (const TsPacket& t : ts) {
        const int k = t.pid == kDefaultVideoPid ? 1 : 0;
        EXPECT_EQ(t.continuity, next[k] % 16);
        ++next[k];
    }
    EXPECT_EQ(next[0], 20);
    EXPECT_EQ(next[1], 40);
}

TEST_F(Remux, SevenPacketsToADatagramAndNothingFlushed) {
    state.lastPsiScr = 1000000;
    // The PES is a little over 1840 bytes. With 176 in the first packet and 184 in the others it
    // needs 11 packets: seven fill a datagram of 1316 bytes and four stay waiting, as packets() is
    // not called to flush them.
    remux(packs::pesPack(1000000, 0xE0, packs::plainPayload(184 * 10)), 1000000);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes.size(), 1316u);
    EXPECT_EQ(sink.fill, 188 * 4);
    EXPECT_EQ(sink.datagrams[0].payloadType, 33);
    EXPECT_FALSE(sink.datagrams[0].video);
}

TEST_F(Remux, TimestampStepsPerPacket) {
    state.lastAudioScr = 100000;
    state.lastPsiScr = 103600;
    remux(packs::pesPack(103600, 0xC0, packs::plainPayload(1000)), 103600);
    // The SCR moved 3600 ticks since the last audio and the payload is 1000 bytes: (676800 - 4) /
    // 1000 gives 676 after the division drops the fraction. Each packet of the PES steps by that
    // same amount.
    const uint32_t w = static_cast<uint32_t>((3600ull * 188 - 4) / 1000);
    ASSERT_FALSE(sink.steps.empty());
    for (const Step& s : sink.steps) {
        EXPECT_EQ(s.increment, w);
        EXPECT_FALSE(s.video);
    }
    EXPECT_EQ(state.lastAudioScr, 103600u);
    // PAT 10, PMT 1; a PES with no payload steps by 0.
    sink.steps.clear();
    // Puts the last PSI far enough back for PAT and PMT to be due again, so their fixed steps
    // appear before the PES's own.
    state.lastPsiScr = 0;
    remux(packs::pesPack(200000, 0xE0, {}, 5), 200000);
    std::vector<uint32_t> steps;
    for (const Step& s : sink.steps) steps.push_back(s.increment);
    EXPECT_EQ(steps, (std::vector<uint32_t>{10, 1, 0}));
}

TEST_F(Remux, RejectedPesStillLetsPsiOut) {
    std::vector<uint8_t> p = packs::pesPack(50000, 0xC0, packs::plainPayload(100));
    // Byte 5 of the PES is the low byte of its length, so the PES now claims one byte more than
    // the pack holds. It must be refused whole, leaving lastAudioScr untouched.
    p[14 + 5] += 1;  // runs past the pack
    remux(p, 50000);
    EXPECT_EQ(packets().size(), 2u);
    EXPECT_EQ(state.lastAudioScr, 0u);
    EXPECT_EQ(state.rtpPayloadType, 33);
}

// Packets built in the datagram and packets copied into it make the same datagrams.
TEST_F(Remux, PacketsInPlaceOrCopiedAreTheSame) {
    std::vector<std::vector<Datagram>> runs;
    for (bool inPlace : {true, false}) {
        state = {};
        state.pcrPid = kDefaultVideoPid;
        sink = {};
        // Set after the sink is reset, because the reset would put the default back.
        sink.inPlace = inPlace;
        for (uint64_t i = 0; i < 40; ++i)
            remux(packs::pesPack(9000 * i, i % 3 ? 0xC0 : 0xE0, packs::plainPayload(100 + 97 * i)), 9000 * i);
        sink.flushWaiting();
        runs.push_back(sink.datagrams);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // Keeps the comparison from passing on two empty or nearly empty runs.
    ASSERT_GT(runs[0].size(), 20u);
    for (size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].bytes, runs[1][i].bytes) << i;
        EXPECT_EQ(runs[0][i].timestamp, runs[1][i].timestamp) << i;
    }
}

TEST_F(Remux, TruncatedAndRandomPacksStayInBounds) {
    std::vector<uint8_t> p = packs::header(70000, 25000, 1);
    packs::filler(p, 0xBC, 10);
    packs::pes(p, 0xBD, packs::plainPayload(600));
    std::mt19937 random(11);
    for (size_t n = 0; n <= p.size(); ++n) {
        // A fresh vector of exactly n bytes puts the end of the data at the end of the buffer, so
        // a memory checker can catch a read past the cut. Cutting the original by count alone
        // would leave valid bytes behind it.
        std::vector<uint8_t> cut(p.begin(), p.begin() + n);
        remuxPack(cut.data(), static_cast<uint32_t>(cut.size()), 70000 + n * 10000, state, settings, sink);
    }
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> q = packs::header(random() % 100000);
        // Gives start codes with ids 0xBB to 0xFF. The pack header and this code take 18 bytes, so
        // the loop below scrambles only what follows, including any length field. The fixed seed
        // repeats the same packs in each run.
        q.insert(q.end(), {0, 0, 1, static_cast<uint8_t>(0xBB + random() % 0x45)});
        q.resize(q.size() + random() % 40);
        for (size_t k = 18; k < q.size(); ++k) q[k] = static_cast<uint8_t>(random() % 3 ? random() : 0);
        remuxPack(q.data(), static_cast<uint32_t>(q.size()), random() % 100000, state, settings, sink);
    }
    // The helper takes a vector, so this goes to remuxPack directly: a null pointer with a count
    // of 10 must not be read.
    remuxPack(nullptr, 10, 0, state, settings, sink);
    // Whatever the damage, nothing may leave on a PID other than the four the sender uses.
    for (const TsPacket& t : packets())
        EXPECT_TRUE(t.pid == 0 || t.pid == kDefaultPmtPid || t.pid == kDefaultAudioPid || t.pid == kDefaultVideoPid);
}

// Packs of every PES length from a few bytes to a full pack and every stream kind, some after
// a skipped packet, through each datagram size (188 and less: no room in place) and each
// programme layout, against the digest of the output as it was first released, with the
// private-stream-1 PES whose payload begins 0x80-0x8F since without their sub-stream header.
TEST_F(Remux, OutputMatchesTheReleasedDigest) {
    std::vector<std::vector<uint8_t>> stream;
    std::vector<uint64_t> scrs;
    const uint8_t ids[] = {0xE0, 0xC0, 0xBD, 0xE1};
    uint64_t scr = 0;
    for (uint32_t i = 0; i < 700; ++i) {
        // The first 400 packs step through each payload size from 0 to 399; the later ones jump
        // about below 2020.
        const uint32_t payload = i < 400 ? i : (i * 977) % 2020;
        std::vector<uint8_t> p = packs::header(scr, 25000, static_cast<uint8_t>(i % 3));
        // Every fifth pack has a packet to skip before its PES. As the stream ids repeat every
        // four packs, each kind of stream gets its turn behind one.
        if (i % 5 == 0) packs::filler(p, i % 10 ? 0xBB : 0xBE, 6 + i % 7);
        // The payload's first byte follows i, so some private-stream PES lose their sub-stream
        // header: pack 130 has id 0xBD and begins with 0x82.
        packs::pes(p, ids[i % 4], packs::plainPayload(payload, static_cast<uint8_t>(i)), static_cast<uint8_t>(i % 9));
        stream.push_back(std::move(p));
        scrs.push_back(scr);
        scr += 700 + (i * 131) % 3000;
    }
    Digest digest;
    for (uint32_t datagram : {1400u, 1316u, 500u, 188u, 100u})
        for (int layout = 0; layout < 4; ++layout) {
            // State and sink start anew for each of the 20 runs, but settings do not, so every
            // field that varies is set on each pass. The datagram size goes to both settings and
            // sink, which have to agree.
            state = {};
            state.pcrPid = layout % 2 ? kDefaultAudioPid : kDefaultVideoPid;
            settings.streamMix = layout < 2 ? kMixVideoAndAudio : kMixAudioOnly;
            settings.audioOnly = layout == 3 ? 1 : 0;
            settings.payloadSize = datagram;
            sink = {};
            sink.payloadSize = datagram;
            for (size_t i = 0; i < stream.size(); ++i) remux(stream[i], scrs[i]);
            sink.flushWaiting();
            digest.add(sink);
        }
    // One value stands for all 20 runs, so a mismatch does not tell which of them changed; the
    // message gives the value found, in hex.
    EXPECT_EQ(digest.value, 0xEAE05C659404BAB5ull) << std::hex << digest.value;
}

}  // namespace
