/*
 * Cuts a byte stream into packs and reads or moves the clock values inside one pack. splitPacks
 * finds a pack header and extends the pack packet by packet; the other public functions expect a
 * pack that starts at byte 0 of their span. They share packHeaderLength as the gate, where 0 means
 * not a pack, and forEachStamp as the walk over timestamped packets. Writers change bits in place
 * and keep lengths and marker bits, so a pack can be shifted repeatedly.
 */
#include "ps_pack.h"

namespace vistrel {
namespace {

constexpr std::size_t kStartCodeBytes = 4;
constexpr std::size_t kPesFixedHeaderBytes = 9;  // prefix, id, length, flags, flags, header_data_length
constexpr std::size_t kTimestampBytes = 5;
constexpr uint8_t kPtsFlag = 0x2;      // PTS_DTS_flags '10'
constexpr uint8_t kPtsDtsFlags = 0x3;  // PTS_DTS_flags '11'

bool hasPrefix(std::span<const uint8_t> b, std::size_t at) {
    return at + 3 <= b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1;
}

bool isStartCode(std::span<const uint8_t> b, std::size_t at, uint8_t id) {
    return at + kStartCodeBytes <= b.size() && hasPrefix(b, at) && b[at + 3] == id;
}

// Header bytes through pack_stuffing_length, or 0 when these are not an MPEG-2 pack header:
// '01' | SCR[32..30] | marker | SCR[29..28], ..., marker bits at bytes 6, 8, 9 and 12.
std::size_t packHeaderLength(std::span<const uint8_t> b) {
    if (b.size() < kPackHeaderBytes || !isStartCode(b, 0, kPackStartId)) return 0;
    // Byte 4 must start with '01' and have its marker set. An MPEG-1 pack header starts with
    // '0010' there and is refused.
    if ((b[4] & 0xC4) != 0x44 || (b[6] & 0x04) == 0 || (b[8] & 0x04) == 0 || (b[9] & 0x01) == 0 ||
        (b[12] & 0x03) != 0x03) {
        return 0;
    }
    // A byte 13 of 0xFA means two stuffing bytes, so the header is 16 bytes long; 0xF8 means none,
    // giving 14.
    std::size_t length = kPackHeaderBytes + (b[13] & 0x07);  // reserved 5 | pack_stuffing_length 3
    return length <= b.size() ? length : 0;
}

// Length of the complete packet (system header or PES) at the offset, or 0.
std::size_t packetLength(std::span<const uint8_t> b, std::size_t at) {
    // Ids below 0xBB include the pack start and the program end code, so a walk over packets stops
    // at the next pack.
    if (at + kPacketPrefixBytes > b.size() || !hasPrefix(b, at) || b[at + 3] < kSystemHeaderId) {
        return 0;
    }
    // The length field counts the bytes after itself: 07 EC is 2028, making a packet of 2034
    // bytes. A result other than 0 is at least 6, so loops that add it do advance.
    std::size_t length = kPacketPrefixBytes + ((std::size_t{b[at + 4]} << 8) | b[at + 5]);
    return at + length <= b.size() ? length : 0;
}

// Stream ids whose PES packets carry no PES header extension (Table 2-21).
bool hasPesHeader(uint8_t id) {
    switch (id) {
    case kSystemHeaderId:
    case kProgramStreamMapId:
    case kPaddingStreamId:
    case kPrivateStream2Id:
    case kEcmStreamId:
    case kEmmStreamId:
    case kDirectoryStreamId:
    case kDsmccStreamId:
    case kH2221TypeEStreamId:
        return false;
    default:
        return true;
    }
}

// '001x' 4 | TS[32..30] 3 | marker | TS[29..15] 15 | marker | TS[14..0] 15 | marker
uint64_t readTimestamp(const uint8_t* p) {
    // The shifts drop the prefix and the marker bits. Bytes 21 00 05 BF 21 give 65536 + 24448 + 16
    // = 90000, one second.
    return (uint64_t{(p[0] >> 1) & 0x07u} << 30) | (uint64_t{p[1]} << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

void writeTimestamp(uint8_t* p, uint64_t ts) {
    // The masks keep the four prefix bits and the three marker bits already in the packet, since
    // the prefix differs between a PTS and a DTS.
    p[0] = static_cast<uint8_t>((p[0] & 0xF1) | ((ts >> 29) & 0x0E));
    p[1] = static_cast<uint8_t>(ts >> 22);
    p[2] = static_cast<uint8_t>((p[2] & 0x01) | ((ts >> 14) & 0xFE));
    p[3] = static_cast<uint8_t>(ts >> 7);
    p[4] = static_cast<uint8_t>((p[4] & 0x01) | ((ts << 1) & 0xFE));
}

// Calls visit(stream id, PTS bytes or null, DTS bytes or null) for every PES packet of the
// pack whose header holds timestamps, all inside the pack.
template <class Bytes, class Visit>
void forEachStamp(Bytes pack, std::size_t headerLength, Visit&& visit) {
    std::span<const uint8_t> view(pack.data(), pack.size());
    std::size_t at = headerLength;
    while (std::size_t length = packetLength(view, at)) {
        uint8_t id = pack[at + 3];
        // Length is tested before bytes 6 to 8 are read. The '10' at the top of byte 6 marks an
        // MPEG-2 PES header.
        if (hasPesHeader(id) && length >= kPesFixedHeaderBytes && (pack[at + 6] & 0xC0) == 0x80) {
            uint8_t flags = pack[at + 7] >> 6;
            std::size_t dataLength = pack[at + 8];
            std::size_t needed = (flags == kPtsDtsFlags) ? 2 * kTimestampBytes
                                 : (flags == kPtsFlag)   ? kTimestampBytes
                                                         : 0;
            // The stamps must fit the header data, and the header data must fit the packet. Flags
            // '11' need 10 bytes, so a header_data_length of 5 gets the packet skipped.
            if (needed != 0 && needed <= dataLength && kPesFixedHeaderBytes + dataLength <= length) {
                auto* pts = pack.data() + at + kPesFixedHeaderBytes;
                visit(id, pts, flags == kPtsDtsFlags ? pts + kTimestampBytes : nullptr);
            }
        }
        // length was taken before visit ran; visitors may rewrite timestamps but must leave the
        // length field alone.
        at += length;
    }
}

}  // namespace

std::vector<PackSpan> splitPacks(std::span<const uint8_t> stream) {
    std::vector<PackSpan> packs;
    std::size_t pos = 0;
    while (pos + kStartCodeBytes <= stream.size()) {
        if (!isStartCode(stream, pos, kPackStartId)) {
            ++pos;
            continue;
        }
        std::span<const uint8_t> rest = stream.subspan(pos);
        std::size_t end = packHeaderLength(rest);
        if (end == 0) {
            ++pos;
            continue;
        }
        std::size_t packets = 0;
        // end counts from pos, so it becomes the pack's length: a 14-byte header and one 2034-byte
        // packet give 2048.
        while (std::size_t length = packetLength(rest, end)) {
            end += length;
            ++packets;
        }
        if (packets == 0) {
            // A header without a complete packet is no pack. Skipping just its start code still
            // finds a pack that begins soon after.
            pos += kStartCodeBytes;
            continue;
        }
        packs.push_back({pos, end});
        pos += end;
    }
    return packs;
}

std::optional<uint64_t> readScr(std::span<const uint8_t> b) {
    // Only the 90 kHz base is returned; the 27 MHz extension in bytes 8 and 9 is ignored.
    if (packHeaderLength(b) == 0) return std::nullopt;
    return (uint64_t{(b[4] >> 3) & 0x07u} << 30) | (uint64_t{b[4] & 0x03u} << 28) | (uint64_t{b[5]} << 20) |
           (uint64_t(b[6] >> 3) << 15) | (uint64_t{b[6] & 0x03u} << 13) | (uint64_t{b[7]} << 5) | (b[8] >> 3);
}

bool writeScr(std::span<uint8_t> b, uint64_t scr) {
    if (packHeaderLength(b) == 0) return false;
    scr %= kClockModulus;
    // '01' | SCR[32..30] 3 | marker | SCR[29..28] 2
    b[4] = static_cast<uint8_t>((b[4] & 0xC4) | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    b[5] = static_cast<uint8_t>(scr >> 20);  // SCR[27..20]
    // SCR[19..15] 5 | marker | SCR[14..13] 2
    b[6] = static_cast<uint8_t>((b[6] & 0x04) | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03));
    b[7] = static_cast<uint8_t>(scr >> 5);                             // SCR[12..5]
    b[8] = static_cast<uint8_t>((b[8] & 0x07) | ((scr << 3) & 0xF8));  // SCR[4..0] 5 | marker | ext 2
    return true;
}

std::optional<PackTimes> readTimes(std::span<const uint8_t> pack) {
    std::size_t headerLength = packHeaderLength(pack);
    if (headerLength == 0) return std::nullopt;
    PackTimes times;
    // readScr makes the same header check that has just passed, so it holds a value here.
    times.scr = *readScr(pack);
    forEachStamp(pack, headerLength, [&](uint8_t id, const uint8_t* pts, const uint8_t* dts) {
        PackTimes::Stamp stamp{id, readTimestamp(pts), std::nullopt};
        if (dts) stamp.dts = readTimestamp(dts);
        times.stamps.push_back(stamp);
    });
    return times;
}

bool shiftTimes(std::span<uint8_t> pack, uint64_t offset) {
    std::size_t headerLength = packHeaderLength(pack);
    if (headerLength == 0) return false;
    // Reduced first so that the sums below stay under 2^34 and cannot overflow. To move times back
    // by d, pass 2^33 - d.
    offset %= kClockModulus;
    // Leaves byte 13 alone, so headerLength still holds for the walk that follows.
    writeScr(pack, *readScr(pack) + offset);
    forEachStamp(pack, headerLength, [&](uint8_t, uint8_t* pts, uint8_t* dts) {
        // Wraps like the 33-bit clock: a PTS of 2^33 - 1 with offset 2 becomes 1.
        writeTimestamp(pts, (readTimestamp(pts) + offset) % kClockModulus);
        if (dts) writeTimestamp(dts, (readTimestamp(dts) + offset) % kClockModulus);
    });
    return true;
}

}  // namespace vistrel
