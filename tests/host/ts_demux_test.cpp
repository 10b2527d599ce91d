/*
 * Checks the conversion of transport-stream recordings into program-stream packs against
 * recordings built byte by byte here and against the generated samples. TsBuilder turns tables and
 * PES packets into 188-byte packets whose position in the stream also sets their clock, so a test
 * can work out the expected SCR from a packet's index. convert() runs the converter and hands its
 * output to unpack(), which reads the packs with its own parser and yields one PES for each. The
 * tests then compare that PES, the SCR and the counters in TsReport with what was put in. Cases in
 * which a recording may be refused call the converter directly, because convert() counts a refusal
 * as a failure.
 */
#include "ts_demux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "ps_fixture.h"
#include "ps_pack.h"

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::size_t kSlotBytes = 93440;  // what the plug-in's intake holds of one pack
constexpr uint64_t kTicksPerPacket = 90;   // 90 kHz ticks per packet in the hand-made recordings

// Transport-stream bytes written by hand from ISO/IEC 13818-1, 2.4.3 and 2.4.4.
class TsBuilder {
public:
    std::vector<uint8_t> bytes;

    // The count doubles as the recording's clock: pcrHere() multiplies it by kTicksPerPacket, so
    // adding a packet anywhere shifts every later PCR.
    std::size_t packets() const { return bytes.size() / kPacket; }

    // One packet; adaptation-field stuffing fills it when the payload is short.
    void packet(uint16_t pid, bool start, std::span<const uint8_t> payload, std::optional<uint64_t> pcr = {}) {
        // The PID has 13 bits: its top five share the second byte with the unit-start flag and its
        // low eight fill the third. A PID above 0x1FFF would spill into the flags.
        std::vector<uint8_t> p{0x47, static_cast<uint8_t>((start ? 0x40 : 0) | pid >> 8), static_cast<uint8_t>(pid)};
        // A packet has 184 bytes behind its 4-byte header. A shorter payload can only be made up
        // by an adaptation field, which is also the only place for a PCR.
        bool adaptation = pcr || payload.size() < 184;
        // The continuity counter counts packets with a payload only.
        uint8_t control = payload.empty() ? 0x20 : adaptation ? 0x30 : 0x10;
        // The count for the PID runs on without limit and only its value modulo 16 is written,
        // which wraps the 4-bit field from 15 to 0.
        p.push_back(static_cast<uint8_t>(control | (payload.empty() ? cc_[pid] : cc_[pid]++) % 16));
        if (adaptation) {
            // What is left after 4 header bytes, the length byte and the payload. A payload of 183
            // gives 0, a bare length byte without flags; 176 gives 7, just enough for the flags
            // byte and six PCR bytes. With a PCR the payload must therefore not exceed 176, or the
            // resize below would cut the PCR off.
            std::size_t afLength = 183 - payload.size();
            p.push_back(static_cast<uint8_t>(afLength));
            if (afLength > 0) p.push_back(pcr ? 0x10 : 0x00);
            if (pcr) {
                // A PCR counts 27 MHz ticks and is stored as a 33-bit base at 90 kHz and a 9-bit
                // extension from 0 to 299. The 0x7E sets the six reserved bits between the two.
                uint64_t base = *pcr / 300, ext = *pcr % 300;
                p.insert(p.end(), {static_cast<uint8_t>(base >> 25), static_cast<uint8_t>(base >> 17),
                                   static_cast<uint8_t>(base >> 9), static_cast<uint8_t>(base >> 1),
                                   static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8), static_cast<uint8_t>(ext)});
            }
            // Stuffing bytes of 0xFF fill the field up to its declared length, so the payload ends
            // exactly at the packet's end.
            p.resize(4 + 1 + afLength, 0xFF);
        }
        p.insert(p.end(), payload.begin(), payload.end());
        EXPECT_EQ(p.size(), kPacket);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }

    // Appends the CRC, puts the pointer_field in front and cuts the result into packets. The
    // length field inside the section must already count the four CRC bytes. Only the first packet
    // has the unit-start flag, and the last is filled with 0xFF after the section rather than by
    // an adaptation field. The CRC comes from the function under test, which the SectionCrc test
    // checks against fixed values.
    void section(uint16_t pid, std::vector<uint8_t> s) {
        uint32_t crc = vistrel::sectionCrc(s);
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        s.insert(s.begin(), 0x00);  // pointer_field
        for (std::size_t at = 0; at < s.size(); at += 184) {
            std::size_t n = std::min<std::size_t>(184, s.size() - at);
            std::vector<uint8_t> chunk(s.begin() + at, s.begin() + at + n);
            chunk.resize(184, 0xFF);
            packet(pid, at == 0, chunk);
        }
    }

    // The section length counts what follows the length field: five bytes of fixed fields, four
    // for each programme and four of CRC. One programme gives 13, or 0x0D.
    void pat(const std::vector<std::pair<uint16_t, uint16_t>>& programmes) {
        std::size_t length = 5 + 4 * programmes.size() + 4;
        std::vector<uint8_t> s{
            0x00, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length), 0x00, 0x01, 0xC1, 0x00, 0x00};
        for (auto [number, pid] : programmes) {
            s.insert(s.end(), {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                               static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid)});
        }
        section(0, s);
    }

    // One entry of a program map table. The descriptors are raw bytes, tag and length included,
    // and go into the table unchanged.
    struct Es {
        uint8_t type;
        uint16_t pid;
        std::vector<uint8_t> descriptors{};
    };
    // The table has no programme descriptors, hence the 0xF0, 0x00 that ends the fixed part. Two
    // streams without descriptors make a body of 9 + 2 * 5 = 19 bytes and a section length of 23
    // with the CRC.
    void pmt(uint16_t pid, uint16_t number, uint16_t pcrPid, const std::vector<Es>& streams) {
        std::vector<uint8_t> body{
            static_cast<uint8_t>(number >> 8),        static_cast<uint8_t>(number), 0xC1, 0x00, 0x00,
            static_cast<uint8_t>(0xE0 | pcrPid >> 8), static_cast<uint8_t>(pcrPid), 0xF0, 0x00};
        for (const Es& e : streams) {
            body.insert(body.end(), {e.type, static_cast<uint8_t>(0xE0 | e.pid >> 8), static_cast<uint8_t>(e.pid),
                                     static_cast<uint8_t>(0xF0 | e.descriptors.size() >> 8),
                                     static_cast<uint8_t>(e.descriptors.size())});
            body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
        }
        std::size_t length = body.size() + 4;
        std::vector<uint8_t> s{0x02, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length)};
        s.insert(s.end(), body.begin(), body.end());
        section(pid, s);
    }

    // A PES in packets; the first carries the PCR when one is given.
    void pes(uint16_t pid, const std::vector<uint8_t>& pes, std::optional<uint64_t> pcr = {}) {
        std::size_t at = 0;
        bool first = true;
        while (at < pes.size()) {
            // A PCR takes eight bytes of the packet: adaptation length, flags and six bytes of
            // clock. That leaves 176 of the 184. A PES of 509 bytes with a PCR is thus cut into
            // 176, 184 and 149.
            std::size_t room = first && pcr ? 176 : 184;
            std::size_t n = std::min(room, pes.size() - at);
            packet(pid, first, std::span(pes).subspan(at, n), first ? pcr : std::nullopt);
            at += n;
            first = false;
        }
    }

    // A PCR-only packet that keeps time running at kTicksPerPacket.
    void clock(uint16_t pid) { packet(pid, false, {}, pcrHere()); }
    // The time of the packet that is added next, in 27 MHz ticks. After the two table packets of
    // simpleRecording() it is (1000000 + 2 * 90) * 300. It must be taken right before the packet
    // that carries it, since any packet in between would make the clock wrong.
    uint64_t pcrHere() const { return (1000000 + packets() * kTicksPerPacket) * 300; }

private:
    // The next continuity count of each PID; a PID seen for the first time starts at 0.
    std::map<uint16_t, int> cc_;
};

// A PES packet: 00 00 01 id, length (0 for unbounded), '10' flags, PTS, payload of fill.
std::vector<uint8_t> pes(uint8_t id, std::size_t payload, uint8_t fill, bool bounded,
                         std::optional<uint64_t> pts = {}) {
    // 0x84 is the '10' marker with data_alignment_indicator set. The fixed header is 9 bytes, and
    // a PTS makes it 14, so the payload begins at 9 plus the ninth byte.
    std::vector<uint8_t> p{
        0, 0, 1, id, 0, 0, 0x84, static_cast<uint8_t>(pts ? 0x80 : 0x00), static_cast<uint8_t>(pts ? 5 : 0)};
    if (pts) {
        // The 33 bits of the PTS are split 3, 15 and 15, with a marker bit of 1 after each part.
        // For 900000 the five bytes are 21 00 37 77 41 in hexadecimal.
        p.insert(p.end(), {static_cast<uint8_t>(0x21 | (*pts >> 29 & 0x0E)), static_cast<uint8_t>(*pts >> 22),
                           static_cast<uint8_t>(*pts >> 14 | 1), static_cast<uint8_t>(*pts >> 7),
                           static_cast<uint8_t>(*pts << 1 | 1)});
    }
    p.resize(p.size() + payload, fill);
    // The length counts the bytes after the length field: 300 bytes of payload without a PTS give
    // 303. It has 16 bits, so a bounded PES can hold no more than 65535 bytes past that field.
    if (bounded) {
        std::size_t length = p.size() - 6;
        p[4] = static_cast<uint8_t>(length >> 8);
        p[5] = static_cast<uint8_t>(length);
    }
    return p;
}

// One PES packet of a pack, read here with the pack layout of ISO/IEC 13818-1, 2.5.3.
struct PackedPes {
    // The pes bytes begin at the start code, header included. packLength covers the whole pack,
    // with its header, stuffing and system header, while muxRate is in units of 50 bytes/s.
    uint64_t scr = 0;
    uint32_t muxRate = 0;
    bool systemHeader = false;
    std::vector<uint8_t> pes;
    std::size_t packLength = 0;
};

// Takes exactly one PES from each pack and expects another pack right behind it, so a second PES
// in a pack fails the start-code check. An optional system header is stepped over and noted.
std::vector<PackedPes> unpack(const std::vector<uint8_t>& ps) {
    std::vector<PackedPes> out;
    std::size_t at = 0;
    while (at + 14 <= ps.size()) {
        const uint8_t* p = ps.data() + at;
        EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) << "no pack at " << at;
        if (p[3] != 0xBA) break;
        PackedPes r;
        r.scr = fixture::scrOf(p);
        // The mux rate has 22 bits spread over three bytes; the two lowest bits of the last one
        // are marker bits and are shifted out.
        r.muxRate = uint32_t{p[10]} << 14 | uint32_t{p[11]} << 6 | p[12] >> 2;
        std::size_t pos = at + 14 + (p[13] & 7);
        if (ps[pos + 3] == 0xBB) {
            r.systemHeader = true;
            pos += 6 + (std::size_t{ps[pos + 4]} << 8 | ps[pos + 5]);
        }
        std::size_t length = 6 + (std::size_t{ps[pos + 4]} << 8 | ps[pos + 5]);
        r.pes.assign(ps.begin() + pos, ps.begin() + pos + length);
        r.packLength = pos + length - at;
        at = pos + length;
        out.push_back(std::move(r));
    }
    EXPECT_EQ(at, ps.size()) << "bytes after the last pack";
    return out;
}

// A refused recording fails the test here and gives an empty list. Callers that index the result
// must assert its size first.
std::vector<PackedPes> convert(const std::vector<uint8_t>& ts, vistrel::TsReport* report = nullptr,
                               const vistrel::TsSelection& selection = {}) {
    std::string error;
    auto ps = vistrel::packsFromTransportStream(ts, selection, error, report);
    EXPECT_TRUE(ps) << error;
    return ps ? unpack(*ps) : std::vector<PackedPes>{};
}

// A programme of video on 0x101 (also the PCR) and MPEG audio on 0x102.
TsBuilder simpleRecording() {
    // PAT and PMT take one packet each, so what a test adds first is packet 2, at 1000180 ticks of
    // 90 kHz.
    TsBuilder b;
    b.pat({{1, 0x100}});
    b.pmt(0x100, 1, 0x101, {{0x02, 0x101}, {0x03, 0x102}});
    return b;
}

TEST(SectionCrc, IsTheCrcOfTheStandard) {
    // 0x0376E6E7 is the published check value of CRC-32/MPEG-2 for these nine digits. The second
    // half uses the property that receivers rely on: the CRC over a section together with its own
    // CRC is zero.
    const std::string check = "123456789";
    EXPECT_EQ(vistrel::sectionCrc({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0x0376E6E7u);
    std::vector<uint8_t> section{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
    uint32_t crc = vistrel::sectionCrc(section);
    for (int i = 3; i >= 0; --i) section.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(vistrel::sectionCrc(section), 0u);
}

TEST(TsDemux, TellsRecordingsFromProgramStreams) {
    TsBuilder b = simpleRecording();
    b.clock(0x101);
    // 100 bytes are cut off, so the first sync byte stands at offset 88 and detection can't depend
    // on offset 0.
    std::vector<uint8_t> late(b.bytes.begin() + 100, b.bytes.end());  // begins part-way into a packet
    std::vector<uint8_t> one(b.bytes.begin(), b.bytes.begin() + kPacket);
    std::vector<uint8_t> packs = fixture::stream(3, 0, 900);
    // The member is a reference, and the temporaries in the braced list live as long as the array.
    // Turning this into a constructor call would leave them dangling.
    struct Case {
        const std::vector<uint8_t>& bytes;
        bool ts;
    } cases[] = {{b.bytes, true},
                 {late, true},
                 {one, true},
                 {packs, false},
                 {std::vector<uint8_t>(600, 0x47), true},
                 {std::vector<uint8_t>(600, 0x00), false},
                 {{}, false}};
    for (const Case& c : cases) EXPECT_EQ(vistrel::looksLikeTransportStream(c.bytes), c.ts) << c.bytes.size();
}

TEST(TsDemux, EachPesBecomesOnePackTimedByThePcr) {
    // Packets 0 and 1 are the tables, video1 fills 2 to 7, the audio 8 and 9, a PCR 10, and video2
    // 11 to 13. The expected SCRs are therefore 1000630, 1000810 and 1001170. Every PES ends
    // between two PCRs, which is what the clock packets are for.
    TsBuilder b = simpleRecording();
    auto video1 = pes(0xE0, 1000, 0x11, false, 900000);
    auto audio = pes(0xC0, 300, 0x22, true, 903600);
    auto video2 = pes(0xE0, 500, 0x33, false, 903600);
    b.pes(0x101, video1, b.pcrHere());
    std::size_t videoEnd = b.packets() - 1;  // video1 is whole once video2 begins
    b.pes(0x102, audio);
    std::size_t audioEnd = b.packets() - 1;
    b.clock(0x101);
    b.pes(0x101, video2, b.pcrHere());
    std::size_t lastEnd = b.packets() - 1;
    b.clock(0x101);

    vistrel::TsReport report;
    auto packs = convert(b.bytes, &report);
    ASSERT_EQ(packs.size(), 3u);
    // In the order the receiver has each PES whole, bytes as broadcast, lengths filled in.
    auto bounded = [](std::vector<uint8_t> p) {
        // The video went out with a length of 0, which a transport stream allows for video. The
        // packs must carry the real length, while the audio PES had one and has to come out
        // unchanged.
        p[4] = static_cast<uint8_t>((p.size() - 6) >> 8);
        p[5] = static_cast<uint8_t>(p.size() - 6);
        return p;
    };
    EXPECT_EQ(packs[0].pes, bounded(video1));
    EXPECT_EQ(packs[1].pes, audio);
    EXPECT_EQ(packs[2].pes, bounded(video2));
    EXPECT_EQ(packs[0].scr, 1000000 + videoEnd * kTicksPerPacket);
    EXPECT_EQ(packs[1].scr, 1000000 + audioEnd * kTicksPerPacket);
    EXPECT_EQ(packs[2].scr, 1000000 + lastEnd * kTicksPerPacket);
    EXPECT_TRUE(packs[0].systemHeader);
    EXPECT_FALSE(packs[1].systemHeader || packs[2].systemHeader);

    // The mux rate: the packs' bytes over their time, in 50 bytes/s, the same in every pack.
    std::size_t total = 0;
    for (const auto& p : packs) {
        total += p.packLength;
        EXPECT_EQ(p.muxRate, report.muxRate);
    }
    // The span runs from the first SCR to the last, 540 ticks or 6 ms here. The tolerance of 50
    // bytes/s is one unit of the mux rate, which leaves room for rounding.
    double seconds = double(packs[2].scr - packs[0].scr) / 90000;
    EXPECT_NEAR(report.muxRate * 50.0, total / seconds, 50.0);
    EXPECT_EQ(report.programme.pcrPid, 0x101);
    EXPECT_EQ(report.continuityErrors + report.droppedPes + report.skippedBytes, 0u);
}

TEST(TsDemux, ChoosesTheProgrammeAndTheAudioStream) {
    TsBuilder b;
    b.pat({{1, 0x100}, {2, 0x200}});
    b.pmt(0x100, 1, 0x101, {{0x02, 0x101}, {0x03, 0x102}});
    // Programme 2: MPEG-2 audio, then DVB AC-3 (private data with an AC-3 descriptor),
    // then a stream the host does not deliver.
    b.pmt(0x200, 2, 0x201, {{0x04, 0x201}, {0x06, 0x202, {0x6A, 0x01, 0x00}}, {0x1B, 0x203}});
    // Each PID carries two PES, and both programmes have two PCRs of their own. The stream ids
    // differ between the streams of a programme, so the ids in the packs show which streams were
    // chosen.
    for (int i = 0; i < 2; ++i) {
        b.pes(0x101, pes(0xE0, 400, 0x10, false), b.pcrHere());
        b.pes(0x102, pes(0xC2, 200, 0x20, true));
        b.pes(0x201, pes(0xC0, 200, 0x30, true), b.pcrHere());
        b.pes(0x202, pes(0xBD, 200, 0x40, true));
        b.pes(0x203, pes(0xE0, 200, 0x50, true));
    }
    b.clock(0x101);

    // Tracks count the deliverable audio streams of the programme from 0 in table order, so in
    // programme 2 track 1 is the AC-3 stream. The 0x1B stream uses id 0xE0, which must not turn up
    // in any result for programme 2.
    struct Case {
        uint16_t program, track;
        std::set<uint8_t> ids;
        std::string error;
    } cases[] = {
        {0, 0, {}, "several programmes (1, 2); name one with Program="},
        {3, 0, {}, "no programme 3 (programmes: 1, 2)"},
        {1, 0, {0xE0, 0xC2}, ""},
        {2, 0, {0xC0}, ""},
        {2, 1, {0xBD}, ""},
        {2, 7, {0xC0}, ""},  // no eighth audio stream: the first
    };
    for (const Case& c : cases) {
        std::string error;
        vistrel::TsReport report;
        auto ps = vistrel::packsFromTransportStream(b.bytes, {c.program, c.track}, error, &report);
        if (!c.error.empty()) {
            EXPECT_FALSE(ps);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ps) << error;
        std::set<uint8_t> ids;
        for (const auto& p : unpack(*ps)) ids.insert(p.pes[3]);
        EXPECT_EQ(ids, c.ids) << "programme " << c.program << " track " << c.track;
    }
}

TEST(TsDemux, RefusesRecordingsWithoutWhatItNeeds) {
    // Builds a recording of programme 5 with one video PES on PID 0x101. The table entries, the
    // PCR PID and the PCR itself can each be made unsuitable while the rest stays in order.
    auto withPmt = [](uint16_t pcrPid, std::vector<TsBuilder::Es> streams, bool pcr) {
        TsBuilder b;
        b.pat({{5, 0x100}});
        b.pmt(0x100, 5, pcrPid, streams);
        b.pes(0x101, pes(0xE0, 400, 0x10, true), pcr ? std::optional(b.pcrHere()) : std::nullopt);
        return b.bytes;
    };
    TsBuilder patOnly;
    patOnly.pat({{5, 0x100}});
    // Each kind of recording gets one step further than the one before: no PAT, no PMT, no usable
    // stream, no PCR PID (0x1FFF means none), and a PCR PID on which no PCR arrives. The packets
    // made of 0x47 have good sync bytes but PID 0x747, so they hold no table.
    struct Case {
        std::vector<uint8_t> ts;
        std::string error;
    } cases[] = {
        {{}, "no complete programme association table"},
        {std::vector<uint8_t>(5 * kPacket, 0x47), "no complete programme association table"},
        {patOnly.bytes, "no program map table for programme 5"},
        {withPmt(0x101, {{0x1B, 0x101}}, true), "programme 5 has no MPEG video, MPEG audio or AC-3 audio"},
        {withPmt(0x1FFF, {{0x02, 0x101}}, true), "programme 5 carries no PCR"},
        {withPmt(0x101, {{0x02, 0x101}}, false), "holds no PCR on PID 257"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(vistrel::packsFromTransportStream(c.ts, {}, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Three video PES of three packets each around an audio PES; each case damages the bytes
// and names the PES (by payload byte) that must still come through whole.
TEST(TsDemux, DamageDropsOnlyThePesItFallsInto) {
    TsBuilder b = simpleRecording();
    std::size_t first = b.packets();
    b.pes(0x101, pes(0xE0, 500, 0x01, false), b.pcrHere());
    b.pes(0x101, pes(0xE0, 500, 0x02, false), b.pcrHere());  // packets first+3 .. first+5
    b.pes(0x102, pes(0xC0, 300, 0x0A, true));                // packets first+6, first+7
    b.pes(0x101, pes(0xE0, 500, 0x03, false), b.pcrHere());
    b.clock(0x101);
    const std::vector<uint8_t> clean = b.bytes;
    // Byte offset of a packet counted from the first PES. Packets 0 to 2, 3 to 5 and 8 to 10 are
    // video, 6 and 7 audio, and 11 is the closing PCR.
    auto at = [&](std::size_t packet) { return (first + packet) * kPacket; };

    // A lost or unusable packet breaks the continuity count and costs the PES it belongs to, so
    // both counters show 1. A repeated packet has the same count and costs nothing. The last two
    // cases leave all packets in place and harm only the PES header, so only droppedPes rises.
    // Their offsets skip the 4-byte packet header, then byte 5 of the PES for its length, or 8
    // bytes of adaptation field and byte 2 for the start code.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::set<uint8_t> whole;
        std::size_t continuityErrors, droppedPes, skippedBytes;
    } cases[] = {
        {"nothing", [](auto&) {}, {0x01, 0x02, 0x03, 0x0A}, 0, 0, 0},
        {"a lost packet", [&](auto& t) { t.erase(t.begin() + at(4), t.begin() + at(5)); }, {0x01, 0x03, 0x0A}, 1, 1, 0},
        {"a duplicate packet",
         [&](auto& t) { t.insert(t.begin() + at(5), t.begin() + at(4), t.begin() + at(5)); },
         {0x01, 0x02, 0x03, 0x0A},
         0,
         0,
         0},
        {"garbage between packets and a cut last packet",
         [&](auto& t) {
             // The 77 zeros hold no sync byte, so the next one found is that of the packet behind
             // them and no PES is lost. The five bytes at the end have a sync byte but are no
             // whole packet, and count as skipped too.
             t.insert(t.begin() + at(4), 77, 0x00);
             t.insert(t.end(), {0x47, 0x01, 0x01, 0x10, 0x00});
         },
         {0x01, 0x02, 0x03, 0x0A},
         0,
         0,
         77 + 5},
        {"transport_error_indicator", [&](auto& t) { t[at(4) + 1] |= 0x80; }, {0x01, 0x03, 0x0A}, 1, 1, 0},
        {"scrambled", [&](auto& t) { t[at(7) + 3] |= 0x80; }, {0x01, 0x02, 0x03}, 1, 1, 0},
        {"an adaptation field longer than the packet",
         [&](auto& t) {
             // 200 exceeds the 183 bytes that can follow the length byte, so no payload can be
             // located in the packet.
             t[at(4) + 3] |= 0x20;
             t[at(4) + 4] = 200;
         },
         {0x01, 0x03, 0x0A},
         1,
         1,
         0},
        {"a PES longer than its packets", [&](auto& t) { t[at(6) + 4 + 5] += 1; }, {0x01, 0x02, 0x03}, 0, 1, 0},
        {"no start code", [&](auto& t) { t[at(3) + 4 + 8 + 2] = 0x02; }, {0x01, 0x03, 0x0A}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ts = clean;
        c.damage(ts);
        vistrel::TsReport report;
        std::set<uint8_t> whole;
        for (const auto& p : convert(ts, &report)) {
            // The last byte identifies the PES, since each one is filled with its own value. The
            // payload size is checked as well, so that a shortened PES can't pass for a whole one.
            whole.insert(p.pes.back());
            std::size_t payload = p.pes.size() - 9 - p.pes[8];
            EXPECT_EQ(payload, p.pes[3] == 0xC0 ? 300u : 500u) << c.what;
        }
        EXPECT_EQ(whole, c.whole) << c.what;
        EXPECT_EQ(report.continuityErrors, c.continuityErrors) << c.what;
        EXPECT_EQ(report.droppedPes, c.droppedPes) << c.what;
        EXPECT_EQ(report.skippedBytes, c.skippedBytes) << c.what;
    }
}

TEST(TsDemux, APesTooLongForOnePackGoesOnInFurtherPacks) {
    TsBuilder b = simpleRecording();
    // A PES in a pack holds at most 6 + 65535 bytes, so 150000 bytes of payload need three packs.
    // splitPes is expected to count the two further ones.
    std::vector<uint8_t> big = pes(0xE0, 150000, 0x00, false, 900000);
    // The changing pattern shows lost, repeated or swapped bytes when the parts are joined, which
    // a constant fill would hide.
    for (std::size_t i = 14; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    b.pes(0x101, big, b.pcrHere());
    b.clock(0x101);
    vistrel::TsReport report;
    auto packs = convert(b.bytes, &report);
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(report.splitPes, 2u);
    std::vector<uint8_t> payload;
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const auto& p = packs[i].pes;
        EXPECT_LE(p.size(), 6u + 0xFFFF);
        EXPECT_LE(packs[i].packLength, kSlotBytes);
        EXPECT_EQ(p[3], 0xE0);
        EXPECT_EQ(p[7] >> 6, i == 0 ? 2 : 0) << "only the first keeps the PTS";
        EXPECT_EQ(p[6] & 0x04, i == 0 ? 0x04 : 0) << "data_alignment_indicator";
        EXPECT_EQ(packs[i].scr, packs[0].scr);
        payload.insert(payload.end(), p.begin() + 9 + p[8], p.end());
    }
    EXPECT_EQ(payload, std::vector<uint8_t>(big.begin() + 14, big.end()));
}

// An AC-3 syncframe (A/52, 5.4.1) of fscod 0 (48 kHz) unless given: sync word, crc1,
// fscod | frmsizecod, bsid 8 | bsmod 0, then fill. bsid 16 makes it E-AC-3, with frmsiz
// giving its words less one.
std::vector<uint8_t> ac3Frame(std::size_t bytes, uint8_t frmsizecod, uint8_t fscod = 0, uint8_t bsid = 8) {
    // The caller must pass a size that matches the code: at 48 kHz frmsizecod 0 means 64 words, or
    // 128 bytes, while at 44.1 kHz codes 0 and 1 mean 138 and 140 bytes.
    std::vector<uint8_t> f{
        0x0B, 0x77, 0x12, 0x34, static_cast<uint8_t>(fscod << 6 | frmsizecod), static_cast<uint8_t>(bsid << 3)};
    // E-AC-3 has its frame size where AC-3 has crc1, so those two bytes are overwritten. A frame
    // of 200 bytes is stored as 99.
    if (bsid > 10) {
        const std::size_t frmsiz = bytes / 2 - 1;
        f[2] = static_cast<uint8_t>(frmsiz >> 8);
        f[3] = static_cast<uint8_t>(frmsiz);
    }
    f.resize(bytes, 0x5A);
    return f;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// DVB AC-3 on PID 0x102, which also carries the PCR; one PES of each payload.
std::vector<PackedPes> ac3Packs(const std::vector<std::vector<uint8_t>>& payloads) {
    TsBuilder b;
    b.pat({{1, 0x100}});
    b.pmt(0x100, 1, 0x102, {{0x06, 0x102, {0x6A, 0x01, 0x00}}});
    for (const auto& payload : payloads) {
        // pes() can only fill with one value, so it makes just the 14-byte header here. The real
        // payload is appended and the length written afterwards.
        std::vector<uint8_t> p = pes(0xBD, 0, 0, false, 900000);
        p.insert(p.end(), payload.begin(), payload.end());
        const std::size_t length = p.size() - 6;
        p[4] = static_cast<uint8_t>(length >> 8);
        p[5] = static_cast<uint8_t>(length);
        b.pes(0x102, p, b.pcrHere());
    }
    b.clock(0x102);
    return convert(b.bytes);
}

// What a program-stream demultiplexer reads before the AC-3 bytes: the stream, how many
// syncframes begin in the PES and where the first does, counted from 1 after the header.
TEST(TsDemux, Ac3GoesBehindItsSubStreamHeader) {
    const std::vector<uint8_t> frame = ac3Frame(128, 0);  // 64 words
    // The false sync word at offset 10 claims 128 bytes, so a next frame would have to begin at
    // 138, where there is only fill. The real frame begins at 60, hence the expected pointer of
    // 61.
    std::vector<uint8_t> falseSync(60, 0x5A);
    falseSync[10] = 0x0B;  // a sync word whose frame is not followed by another
    falseSync[11] = 0x77;
    falseSync[14] = 0x00;  // 64 words
    falseSync[15] = 0x40;  // bsid 8
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint8_t frames;
        uint16_t pointer;
    } cases[] = {
        {"whole frames", cat({frame, frame, frame}), 3, 1},
        {"the tail of a frame first", cat({std::vector<uint8_t>(50, 0x5A), frame, frame}), 2, 51},
        {"a frame that runs on into the next PES",
         cat({frame, std::vector<uint8_t>(frame.begin(), frame.begin() + 64)}), 2, 1},
        {"only the middle of a frame", std::vector<uint8_t>(100, 0x5A), 0, 0},
        {"a sync word inside a frame", cat({falseSync, frame}), 1, 61},
        {"44.1 kHz, whose odd sizes add a word", cat({ac3Frame(140, 1, 1), ac3Frame(138, 0, 1)}), 2, 1},
        {"E-AC-3", cat({ac3Frame(200, 0, 0, 16), ac3Frame(200, 0, 0, 16)}), 2, 1},
    };
    // All payloads go into one recording as a PES each, so pack i belongs to case i.
    std::vector<std::vector<uint8_t>> payloads;
    for (const Case& c : cases) payloads.push_back(c.payload);
    const std::vector<PackedPes> packs = ac3Packs(payloads);
    ASSERT_EQ(packs.size(), std::size(cases));
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const Case& c = cases[i];
        const std::vector<uint8_t>& p = packs[i].pes;
        // The four bytes of the sub-stream header stand between the PES header and the AC-3 data,
        // and the PES must have grown by just those four.
        const std::size_t body = 9 + p[8];
        ASSERT_EQ(p.size(), body + 4 + c.payload.size()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + body, p.begin() + body + 4),
                  (std::vector<uint8_t>{0x80, c.frames, static_cast<uint8_t>(c.pointer >> 8),
                                        static_cast<uint8_t>(c.pointer)}))
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + body + 4, p.end()), c.payload) << c.name;
        EXPECT_EQ(p[7] >> 6, 2) << c.name << ": the PTS stays";
    }
}

// A PES as long as its length allows grows past it by the header and goes on in a second,
// which has a header of its own; the frame count is a byte.
TEST(TsDemux, Ac3ThatTheHeaderMakesTooLongGoesOnInAFurtherPack) {
    // The length field counts three fixed header bytes and five of PTS, which leaves 65527 for the
    // payload. 511 frames of 128 bytes take 65408 of these, and 119 bytes of fill take the rest.
    std::vector<uint8_t> payload;
    while (payload.size() + 128 <= 0xFFFF - 3 - 5) payload = cat({payload, ac3Frame(128, 0)});
    payload.resize(0xFFFF - 3 - 5, 0x5A);  // a frame cut by the end
    const std::vector<PackedPes> packs = ac3Packs({payload});
    ASSERT_EQ(packs.size(), 2u);
    std::vector<uint8_t> joined;
    for (const PackedPes& p : packs) {
        EXPECT_LE(p.pes.size(), 6u + 0xFFFF);
        joined.insert(joined.end(), p.pes.begin() + 9 + p.pes[8] + 4, p.pes.end());
    }
    EXPECT_EQ(joined, payload);
    const std::vector<uint8_t>& first = packs[0].pes;
    const std::vector<uint8_t>& second = packs[1].pes;
    // 511 frames don't fit into the count, so 255 is expected. The first PES has its PTS and a
    // 14-byte header; the second has neither a PTS nor the start of a frame, so its data begins at
    // 9 and both count and pointer are 0.
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 14, first.begin() + 18), (std::vector<uint8_t>{0x80, 255, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 9, second.begin() + 13), (std::vector<uint8_t>{0x80, 0, 0, 0}));
}

// Bytes of the recordings of the sample channels, as the receiver's card gives them.
std::vector<uint8_t> sampleBytes(const std::string& name) {
    // A file that can't be opened gives an empty vector, which the callers take as a sample that
    // was not generated.
    std::ifstream in(std::string(VISTREL_CHANNEL_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a sample must deliver: the stream id of its audio, 0xC0 for MPEG and 0xBD for AC-3, and
// whether there is video.
struct Sample {
    const char* file;
    uint8_t audioId;
    bool video;
};

class SampleRecording : public testing::TestWithParam<Sample> {};

// A fixture cut from the sample at a packet boundary: every PES of the cut comes through
// byte for byte, in packs of one each, MPEG audio beginning with a frame header, AC-3 behind
// its sub-stream header.
TEST_P(SampleRecording, GivesItsPesAsBroadcastOnePerPack) {
    const Sample& s = GetParam();
    std::vector<uint8_t> all = sampleBytes(s.file);
    if (all.empty()) GTEST_SKIP() << s.file << " not generated (ffmpeg missing?)";
    std::vector<uint8_t> ts(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 3000 * kPacket));

    // What each PID carries, payloads joined, from its first unit start on; read here.
    std::map<uint16_t, std::vector<uint8_t>> carried;
    std::map<uint16_t, bool> started;
    for (std::size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const uint8_t* p = ts.data() + at;
        uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
        // Only PIDs 0x100 and 0x101 are compared in the end, so the low PIDs and 0x1000 are left
        // out, as are packets without a payload.
        if (pid < 0x100 || pid == 0x1000 || !(p[3] & 0x10)) continue;
        if (p[1] & 0x40) started[pid] = true;
        // Bytes before the first unit start belong to a PES whose beginning is not in the
        // recording, so they can't be expected in the packs.
        if (!started[pid]) continue;
        std::size_t from = (p[3] & 0x20) ? 5 + p[4] : 4;
        carried[pid].insert(carried[pid].end(), p + from, p + kPacket);
    }

    vistrel::TsReport report;
    auto packs = convert(ts, &report);
    ASSERT_GT(packs.size(), 20u);
    EXPECT_EQ(report.continuityErrors + report.skippedBytes, 0u);
    EXPECT_EQ(report.video.has_value(), s.video);
    ASSERT_TRUE(report.audio);
    EXPECT_TRUE(packs[0].systemHeader);
    std::map<uint8_t, std::vector<uint8_t>> delivered;
    uint64_t lastScr = 0;
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const PackedPes& p = packs[i];
        EXPECT_GE(p.scr, lastScr) << "pack " << i;
        lastScr = p.scr;
        EXPECT_EQ(p.systemHeader, i == 0);
        EXPECT_LE(p.packLength, kSlotBytes);
        std::vector<uint8_t> pes = p.pes;
        // Undoes what the conversion adds to video, so that the bytes can be compared with the
        // broadcast ones.
        if (pes[3] >= 0xE0) pes[4] = pes[5] = 0;  // sent without a length
        const std::size_t body = 9 + p.pes[8];
        const uint8_t* payload = p.pes.data() + body;
        if (pes[3] == 0xC0) {
            EXPECT_TRUE(payload[0] == 0xFF && (payload[1] & 0xE0) == 0xE0) << "pack " << i;
        }
        if (pes[3] == 0xBD) {
            // The sub-stream header: the first AC-3 stream, the PES's whole frames of 768
            // bytes (192 kbit/s at 48 kHz), the first at once; then the PES as broadcast.
            ASSERT_GE(pes.size(), body + 6);
            const auto frames = static_cast<uint8_t>((pes.size() - body - 4) / 768);
            EXPECT_GT(frames, 0);
            EXPECT_EQ(std::vector<uint8_t>(payload, payload + 6),
                      (std::vector<uint8_t>{0x80, frames, 0x00, 0x01, 0x0B, 0x77}))
                << "pack " << i;
            // Takes the added header out again and lowers the length by the same four bytes, which
            // restores the PES as it was broadcast.
            pes.erase(pes.begin() + static_cast<std::ptrdiff_t>(body),
                      pes.begin() + static_cast<std::ptrdiff_t>(body) + 4);
            const std::size_t length = pes.size() - 6;
            pes[4] = static_cast<uint8_t>(length >> 8);
            pes[5] = static_cast<uint8_t>(length);
        }
        delivered[pes[3]].insert(delivered[pes[3]].end(), pes.begin(), pes.end());
    }
    EXPECT_EQ(delivered.count(0xE0), s.video ? 1u : 0u);
    ASSERT_EQ(delivered.count(s.audioId), 1u);
    // The last PES of each stream may be cut by the end of the fixture: everything before
    // it comes through.
    for (auto [id, pid] : {std::pair<uint8_t, uint16_t>{0xE0, 0x100}, {s.audioId, uint16_t(s.video ? 0x101 : 0x100)}}) {
        // Video is on PID 0x100 and audio on 0x101, or audio on 0x100 when there is no video; the
        // 0xE0 entry is then skipped here. The size check must come before std::equal, which would
        // otherwise read past the shorter vector. Comparing from the start also finds a PES
        // missing in the middle, since all later bytes would shift.
        if (!delivered.count(id)) continue;
        const auto& mine = delivered[id];
        const auto& theirs = carried[pid];
        ASSERT_LE(mine.size(), theirs.size());
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), theirs.begin())) << std::hex << int(id);
        EXPECT_LT(theirs.size() - mine.size(), 100000u) << std::hex << int(id);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleRecording,
                         testing::Values(Sample{"test-card-one.ts", 0xC0, true}, Sample{"radio-sine.ts", 0xC0, false},
                                         Sample{"bars-ac3.ts", 0xBD, true}),
                         [](const auto& param) {
                             // Test names may hold only letters, digits and underscores, so
                             // test-card-one.ts becomes testcardone.
                             std::string name = param.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// Whatever the bytes, the demultiplexer stays inside them and what it gives is packs.
TEST(TsDemux, MutatedRecordingsGiveOnlyPacks) {
    // Without the samples a hand-made recording of 20 video PES takes their place, so the test
    // runs in either case.
    std::vector<uint8_t> all = sampleBytes("test-card-one.ts");
    if (all.empty()) {
        TsBuilder b = simpleRecording();
        for (int i = 0; i < 20; ++i) b.pes(0x101, pes(0xE0, 900, 0x01, false), b.pcrHere());
        all = b.bytes;
    }
    std::vector<uint8_t> base(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 400 * kPacket));
    // The seed is fixed and the sequence of mt19937 is set by the C++ standard, so a failing round
    // comes out the same on the next run.
    std::mt19937 random(14);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> ts = base;
        int edits = 1 + static_cast<int>(random() % 40);
        for (int e = 0; e < edits; ++e) ts[random() % ts.size()] = static_cast<uint8_t>(random());
        // Every third round also cuts the recording at a random length, which may fall inside a
        // packet or leave nothing at all.
        if (round % 3 == 0) ts.resize(random() % ts.size());
        std::string error;
        auto ps = vistrel::packsFromTransportStream(ts, {}, error);
        // A refusal is a valid outcome for damaged bytes. When there is output, the packs must
        // follow each other without a gap, fit the intake's slot and reach the last byte.
        if (!ps) continue;
        std::size_t covered = 0;
        for (const auto& span : vistrel::splitPacks(*ps)) {
            EXPECT_EQ(span.offset, covered);
            EXPECT_LE(span.length, kSlotBytes);
            covered = span.offset + span.length;
        }
        EXPECT_EQ(covered, ps->size()) << "round " << round;
    }
}

}  // namespace
