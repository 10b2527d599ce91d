#include "broadcast/remux.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "broadcast/byte_io.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pes_locator.h"
#include "broadcast/rtp_constants.h"
#include "core/orbicast_constants.h"

namespace {

constexpr uint64_t kPsiIntervalScr = 9000;  // 100 ms of 90 kHz stream time
constexpr uint32_t kPatIncrement = 10;
constexpr uint32_t kPmtIncrement = 1;
constexpr uint16_t kTransportStreamId = 0x1234;
constexpr uint32_t kCrcCounterLimit = 255;
constexpr uint32_t kCrcTopByteShift = 24;
constexpr uint32_t kCrcTopBit = 0x80000000u;
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kPsiAdaptationLength = 166;  // fills the packet up to the pointer_field
constexpr uint32_t kPmtEntryBytes = 5;
constexpr uint32_t kPatSectionLength = 13;
constexpr uint32_t kPmtSectionBaseLength = 13;
constexpr uint32_t kPcrAdaptationLength = 7;  // flags and the 6 PCR bytes
constexpr uint32_t kPcrPayloadBytes = 176;
constexpr uint32_t kLongestStuffedPayload = 180;  // an adaptation field takes at least 2 bytes
constexpr uint32_t kStuffedAdaptationBase = 183;  // adaptation_field_length = 183 - n
constexpr uint64_t kIncrementBias = 4;            // taken off the per-packet step's dividend

// One remultiplexing call: the pack's settings, the memories and where packets go.
// Each packet is built in the datagram when the sink offers room, in a scratch packet
// otherwise.
struct Muxer {
    SenderState& state;
    const SenderSettings& settings;
    DatagramSink& sink;
    uint8_t* scratch;  // a packet's bytes
    PieceInfo info{};
    bool inPlace = false;

    uint8_t* begin(uint32_t increment) {
        info = {increment, false, false, rtp::kPayloadMpegTransport, state.rtpMarker};
        uint8_t* room = sink.room(mpeg::kTsPacketBytes, info);
        inPlace = room != nullptr;
        return inPlace ? room : scratch;
    }
    void end() {
        if (inPlace)
            sink.commit(mpeg::kTsPacketBytes, info);
        else
            sink.write(scratch, mpeg::kTsPacketBytes, info);
    }
};

uint8_t pidHigh(uint32_t pid) { return static_cast<uint8_t>((pid >> 8) & mpeg::kTsPidHighMask); }
uint8_t pidLow(uint32_t pid) { return static_cast<uint8_t>(pid); }

// reserved 2 | version_number 5 | current_next_indicator 1
uint8_t versionByte(const SenderState& state) {
    return static_cast<uint8_t>(mpeg::kReservedVersionBits | (state.psiVersion & mpeg::kVersionMask) << 1 |
                                (state.currentNext & 1));
}

// A PSI packet: header, an adaptation field of stuffing, pointer_field, then the section
// from the given writer position to the end of the packet with its CRC last.
void psiHeader(ByteWriter& w, const SenderState& s, uint32_t pid, uint32_t sectionBytes) {
    w.u8(mpeg::kTsSyncByte);
    w.u8(mpeg::kTsPayloadUnitStart | pidHigh(pid));  // tei 1 | pusi 1 | priority 1 | PID 13
    w.u8(pidLow(pid));
    w.u8(mpeg::kTsAdaptationAndPayload | (s.psiContinuity & mpeg::kTsContinuityMask));
    // The section, pointer_field and CRC end the packet; stuffing takes the rest.
    const uint32_t adaptation = mpeg::kTsPayloadBytes - 1 - 1 - sectionBytes - mpeg::kCrcBytes;
    w.u8(static_cast<uint8_t>(adaptation));
    w.u8(mpeg::kAdaptationNoFlags);
    w.fill(mpeg::kStuffingByte, adaptation - 1);
    w.u8(0);  // pointer_field
}

void finishSection(ByteWriter& w, const Muxer& m, const uint8_t* packet, size_t sectionAt) {
    w.u32(sectionCrc(m.settings.crcTable, packet + sectionAt));
}

void sendPat(Muxer& m) {
    const SenderState& s = m.state;
    uint8_t* packet = m.begin(kPatIncrement);
    const uint32_t pmtPid = m.settings.pmtPid;
    ByteWriter w({packet, mpeg::kTsPacketBytes});
    psiHeader(w, s, mpeg::kPatPid, kPatSectionLength + 3 - mpeg::kCrcBytes);
    const size_t sectionAt = w.size();
    w.u8(mpeg::kPatTableId);
    w.u8(mpeg::kSectionSyntaxAndReserved);  // syntax 1 | '0' | reserved 2 | length 12
    w.u8(kPatSectionLength);
    w.u16(kTransportStreamId);
    w.u8(versionByte(s));
    w.u8(0);  // section_number
    w.u8(0);  // last_section_number
    w.u16(s.programNumber);
    w.u8(mpeg::kReservedPidBits | pidHigh(pmtPid));  // reserved 3 | program_map_PID 13
    w.u8(pidLow(pmtPid));
    finishSection(w, m, packet, sectionAt);
    m.end();
}

void sendPmt(Muxer& m) {
    const SenderState& s = m.state;
    const SenderSettings& settings = m.settings;
    const uint8_t mix = settings.streamMix;
    const bool withVideo =
        (mix == orbicast::kMixVideoAndAudio || mix == orbicast::kMixVideoOnly) && settings.audioOnly == 0;
    const bool withAudio = mix == orbicast::kMixVideoAndAudio || mix == orbicast::kMixAudioOnly;
    const uint32_t entries = (withVideo ? 1 : 0) + (withAudio ? 1 : 0);
    const uint32_t sectionLength = kPmtSectionBaseLength + kPmtEntryBytes * entries;
    const uint32_t pcrPid = s.pcrPid;

    uint8_t* packet = m.begin(kPmtIncrement);
    ByteWriter w({packet, mpeg::kTsPacketBytes});
    psiHeader(w, s, settings.pmtPid, sectionLength + 3 - mpeg::kCrcBytes);
    const size_t sectionAt = w.size();
    w.u8(mpeg::kPmtTableId);
    w.u8(mpeg::kSectionSyntaxAndReserved);
    w.u8(static_cast<uint8_t>(sectionLength));
    w.u16(s.programNumber);
    w.u8(versionByte(s));
    w.u8(0);                                         // section_number
    w.u8(0);                                         // last_section_number
    w.u8(mpeg::kReservedPidBits | pidHigh(pcrPid));  // reserved 3 | PCR_PID 13
    w.u8(pidLow(pcrPid));
    w.u8(mpeg::kReservedInfoLengthBits);  // reserved 4 | program_info_length 12
    w.u8(0);
    auto entry = [&](uint8_t streamType, uint32_t pid) {
        w.u8(streamType);
        w.u8(mpeg::kReservedPidBits | pidHigh(pid));  // reserved 3 | elementary_PID 13
        w.u8(pidLow(pid));
        w.u8(mpeg::kReservedInfoLengthBits);  // reserved 4 | ES_info_length 12
        w.u8(0);
    };
    if (withVideo) entry(mpeg::kStreamTypeMpeg2Video, settings.videoPid);
    if (withAudio) entry(settings.audioStreamType, settings.audioPid);
    finishSection(w, m, packet, sectionAt);
    m.end();
}

// program_clock_reference_base 33 | reserved 6 (sent as 0) | extension 9 (0)
void writePcr(uint8_t* at, uint64_t scr) {
    at[0] = static_cast<uint8_t>(scr >> 25);
    at[1] = static_cast<uint8_t>(scr >> 17);
    at[2] = static_cast<uint8_t>(scr >> 9);
    at[3] = static_cast<uint8_t>(scr >> 1);
    at[4] = static_cast<uint8_t>((scr & 1) << 7);
    at[5] = 0;
}

// A copy of at most a packet's payload in overlapping 16-byte moves; the string instruction
// the compiler picks for a bounded variable size costs more to start than this whole copy.
void copyShort(uint8_t* to, const uint8_t* from, size_t n) {
    constexpr size_t kBlock = 16;
    if (n >= kBlock) {
        for (size_t at = 0; at + kBlock < n; at += kBlock) std::memcpy(to + at, from + at, kBlock);
        std::memcpy(to + n - kBlock, from + n - kBlock, kBlock);
        return;
    }
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
        return;
    }
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// One PES's packets, all described alike: each is built in the datagram when the sink
// offers room, in scratch otherwise.
struct PesOutput {
    DatagramSink& sink;
    uint8_t* scratch;
    const PieceInfo info;

    template <typename Build>
    void packet(Build build) {
        uint8_t* room = sink.room(mpeg::kTsPacketBytes, info);
        build(room ? room : scratch);
        if (room)
            sink.commit(mpeg::kTsPacketBytes, info);
        else
            sink.write(scratch, mpeg::kTsPacketBytes, info);
    }
};

// A PES's bytes in order: a header of its own first where the PES goes changed, then the
// rest from the pack. Full packets copy a constant size, so that the copy stays a few vector
// moves instead of a string instruction.
class PesBytes {
public:
    PesBytes(std::span<const uint8_t> head, std::span<const uint8_t> body) : head_(head), body_(body) {}
    size_t left() const { return head_.size() + body_.size(); }
    template <size_t N>
    void take(uint8_t* to) {
        if (!head_.empty()) return takeJoined(to, N);
        std::memcpy(to, body_.data(), N);
        body_ = body_.subspan(N);
    }
    void takeShort(uint8_t* to, size_t n) {
        if (!head_.empty()) return takeJoined(to, n);
        copyShort(to, body_.data(), n);
        body_ = body_.subspan(n);
    }

private:
    void takeJoined(uint8_t* to, size_t n) {
        const size_t fromHead = std::min(n, head_.size());
        std::memcpy(to, head_.data(), fromHead);
        head_ = head_.subspan(fromHead);
        std::memcpy(to + fromHead, body_.data(), n - fromHead);
        body_ = body_.subspan(n - fromHead);
    }
    std::span<const uint8_t> head_, body_;
};

// The whole PES, header included, in packets on its PID; the first one starts the unit and,
// on the PCR PID, carries the PCR.
void packetise(Muxer& m, PesBytes rest, uint32_t pid, bool video, uint64_t scr, uint32_t increment) {
    PesOutput out{m.sink, m.scratch, {increment, false, false, rtp::kPayloadMpegTransport, m.state.rtpMarker}};
    uint8_t& continuity = video ? m.state.videoContinuity : m.state.audioContinuity;
    uint8_t counter = continuity;
    const uint8_t high = pidHigh(pid);
    const uint8_t low = pidLow(pid);
    uint8_t start = mpeg::kTsPayloadUnitStart;
    auto header = [&](uint8_t* p, uint8_t control) {
        p[0] = mpeg::kTsSyncByte;
        p[1] = start | high;
        p[2] = low;
        p[3] = control | (counter++ & mpeg::kTsContinuityMask);
        start = 0;
    };
    if (rest.left() >= mpeg::kTsPayloadBytes && pid == m.state.pcrPid) {
        out.packet([&](uint8_t* p) {
            header(p, mpeg::kTsAdaptationAndPayload);
            p[4] = kPcrAdaptationLength;
            p[5] = mpeg::kAdaptationPcrFlag | (m.state.pcrDiscontinuity ? mpeg::kAdaptationDiscontinuity : 0);
            m.state.pcrDiscontinuity = false;
            writePcr(p + 6, scr);
            rest.take<kPcrPayloadBytes>(p + mpeg::kTsPacketBytes - kPcrPayloadBytes);
        });
    }
    while (rest.left() >= mpeg::kTsPayloadBytes)
        out.packet([&](uint8_t* p) {
            header(p, mpeg::kTsPayloadOnly);
            rest.take<mpeg::kTsPayloadBytes>(p + mpeg::kTsHeaderBytes);
        });
    // The tail: an adaptation field of stuffing ends up in front of it; one a byte or two
    // too long for a 2-byte field goes as 180 bytes and a packet more.
    while (rest.left() > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(rest.left(), kLongestStuffedPayload));
        out.packet([&](uint8_t* p) {
            header(p, mpeg::kTsAdaptationAndPayload);
            p[4] = static_cast<uint8_t>(kStuffedAdaptationBase - n);
            p[5] = mpeg::kAdaptationNoFlags;
            // Stuffing to the end first, then the payload over it: a fixed-size fill is
            // cheaper than one of the stuffing's own length.
            std::memset(p + 6, mpeg::kStuffingByte, mpeg::kTsPacketBytes - 6);
            rest.takeShort(p + mpeg::kTsPacketBytes - n, n);
        });
    }
    continuity = counter;
}

}  // namespace

void buildCrcTable(uint32_t* table) {
    for (uint32_t i = 0; i < kCrcTableEntries; ++i) {
        uint32_t crc = i << kCrcTopByteShift;
        for (uint32_t bit = 0; bit < kBitsPerByte; ++bit)
            crc = (crc & kCrcTopBit) ? (crc << 1) ^ mpeg::kCrcPolynomial : crc << 1;
        table[i] = crc;
    }
}

uint32_t sectionCrc(const uint32_t* table, const uint8_t* section) {
    const uint32_t sectionLength = static_cast<uint32_t>(section[1] & 0x0F) << 8 | section[2];
    const uint32_t count = sectionLength >= 1 ? std::min(sectionLength - 1, kCrcCounterLimit) : 0;
    uint32_t crc = mpeg::kCrcInitial;
    for (uint32_t i = 0; i < count; ++i)
        crc = crc << kBitsPerByte ^ table[(crc >> kCrcTopByteShift ^ section[i]) & 0xFF];
    return crc;
}

void remuxPack(const uint8_t* pack, uint32_t length, uint64_t scr, SenderState& state, const SenderSettings& settings,
               DatagramSink& sink, bool psiNow) {
    state.rtpPayloadType = rtp::kPayloadMpegTransport;
    if (!pack || !settings.crcTable) return;
    uint8_t scratch[mpeg::kTsPacketBytes];  // never cleared: every packet fills all of it
    Muxer m{state, settings, sink, scratch};
    const std::span<const uint8_t> bytes(pack, length);
    const std::optional<size_t> found = firstPesOffset(bytes);
    if (!found) return;
    const size_t pes = *found;
    const uint8_t id = bytes[pes + mpeg::kPesStreamIdOffset];
    bool video;
    if ((id >= mpeg::kAudioFirstId && id <= mpeg::kAudioLastId) || id == mpeg::kPrivateStream1Id)
        video = false;
    else if (id >= mpeg::kVideoFirstId && id <= mpeg::kVideoLastId)
        video = true;
    else
        return;
    const uint32_t pid = video ? settings.videoPid : settings.audioPid;

    if (settings.audioOnly == 1) state.pcrPid = settings.audioPid;
    if (psiNow || scr > state.lastPsiScr + kPsiIntervalScr || scr == 0) {
        state.lastPsiScr = scr;
        sendPat(m);
        sendPmt(m);
        ++state.psiContinuity;
    }
    if (settings.audioOnly == 1 && video) return;

    const std::optional<PesHeader> header = readPesHeader(bytes, pes);
    if (!header) return;
    if (header->packetLength < mpeg::kPesLengthAfterFieldFixed + header->headerDataLength) return;
    const size_t total = mpeg::kPesPrefixBytes + header->packetLength;
    if (pes + total > bytes.size()) return;
    uint32_t payloadLength = header->packetLength - mpeg::kPesLengthAfterFieldFixed - header->headerDataLength;
    // A program stream's private stream 1 puts a sub-stream header before its AC-3 or DTS,
    // which a transport stream carries bare: the PES goes without it, 4 bytes shorter.
    const size_t headerBytes = mpeg::kPesFixedHeaderBytes + header->headerDataLength;
    uint8_t ownHeader[mpeg::kPesFixedHeaderBytes + 0xFF];
    PesBytes rest({}, bytes.subspan(pes, total));
    if (id == mpeg::kPrivateStream1Id && payloadLength >= sizeof mpeg::kSubStreamHeader &&
        (bytes[pes + headerBytes] & mpeg::kSubStreamCodingMask) == mpeg::kSubStreamAc3OrDts) {
        std::memcpy(ownHeader, bytes.data() + pes, headerBytes);
        const auto shorter = static_cast<uint16_t>(header->packetLength - sizeof mpeg::kSubStreamHeader);
        ownHeader[mpeg::kPesLengthOffset] = static_cast<uint8_t>(shorter >> 8);
        ownHeader[mpeg::kPesLengthOffset + 1] = static_cast<uint8_t>(shorter);
        payloadLength -= sizeof mpeg::kSubStreamHeader;
        rest = PesBytes({ownHeader, headerBytes}, bytes.subspan(pes + headerBytes + sizeof mpeg::kSubStreamHeader,
                                                                total - headerBytes - sizeof mpeg::kSubStreamHeader));
    }
    // A PES with no payload steps the timestamp by nothing.
    const uint32_t increment =
        payloadLength == 0 ? 0
                           : static_cast<uint32_t>(
                                 ((scr - state.lastAudioScr) * mpeg::kTsPacketBytes - kIncrementBias) / payloadLength);
    state.lastAudioScr = scr;
    packetise(m, rest, pid, video, scr, increment);
}
