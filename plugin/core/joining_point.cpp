/*
 * Walks the PES packets of one pack in order and says yes at the first whose payload a decoder can
 * start with. The packet's length field carries the walk to the next packet, while its parsed
 * header tells where the payload begins. The caller's flag then picks the audio test or the video
 * test. Each payload is judged by itself, and nothing is kept between calls.
 */
#include "core/joining_point.h"

#include <optional>

#include "broadcast/byte_io.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pes_locator.h"
#include "broadcast/start_code.h"

namespace {

constexpr uint8_t kMpegAudioSync = 0xFF;     // 11 bits of ones: the first byte
constexpr uint8_t kMpegAudioSyncLow = 0xE0;  // and the top 3 bits of the second
constexpr uint8_t kAc3Sync[2] = {0x0B, 0x77};
constexpr uint32_t kSubStreamHeaderBytes = 4;  // sub-stream id, frames, first access unit

bool isVideo(uint8_t id) { return id >= mpeg::kVideoFirstId && id <= mpeg::kVideoLastId; }
bool isMpegAudio(uint8_t id) { return (id & mpeg::kAudioIdMask) == mpeg::kAudioFirstId; }

bool startsAc3(std::span<const uint8_t> p) { return p.size() >= 2 && p[0] == kAc3Sync[0] && p[1] == kAc3Sync[1]; }

bool beginsAudioFrame(uint8_t id, std::span<const uint8_t> payload) {
    if (isMpegAudio(id))
        return payload.size() >= 2 && payload[0] == kMpegAudioSync &&
               (payload[1] & kMpegAudioSyncLow) == kMpegAudioSyncLow;
    if (id != mpeg::kPrivateStream1Id) return false;
    if (startsAc3(payload)) return true;
    // With the sub-stream header in front, the AC-3 sync word is looked for at payload byte 4, so
    // such a payload needs at least 6 bytes.
    return payload.size() >= kSubStreamHeaderBytes && (payload[0] & mpeg::kSubStreamMarkMask) == mpeg::kSubStreamMark &&
           startsAc3(payload.subspan(kSubStreamHeaderBytes));
}

bool holdsSequenceHeader(std::span<const uint8_t> payload) {
    for (size_t at = nextStartCode(payload, 0, payload.size()); at < payload.size();
         at = nextStartCode(payload, at + mpeg::kStartCodePrefixBytes, payload.size())) {
        // A prefix may end exactly at the payload's end, which leaves no code byte to read.
        if (at + mpeg::kStartCodePrefixBytes < payload.size() &&
            payload[at + mpeg::kStartCodePrefixBytes] == mpeg::kSequenceHeaderCode)
            return true;
    }
    return false;
}

}  // namespace

bool isJoiningPoint(std::span<const uint8_t> pack, bool audioOnly) {
    const std::optional<size_t> first = firstPesOffset(pack);
    if (!first) return false;
    // Each packet moves the offset on by at least its 6-byte prefix.
    for (size_t offset = *first; offset + mpeg::kPesPrefixBytes <= pack.size();) {
        const std::span<const uint8_t> rest = pack.subspan(offset);
        if (rest[0] != 0 || rest[1] != 0 || rest[2] != 1) return false;
        ByteReader reader(rest.subspan(mpeg::kPesLengthOffset));
        // The length field counts the bytes after itself: a packet at offset 14 with length 2028
        // ends at 14 + 6 + 2028 = 2048.
        const size_t end = offset + mpeg::kPesPrefixBytes + reader.u16();
        const uint8_t id = rest[mpeg::kPesStreamIdOffset];
        const std::optional<PesHeader> header = readPesHeader(pack, offset);
        const bool media = isVideo(id) || isMpegAudio(id) || id == mpeg::kPrivateStream1Id;
        if (media && header) {
            const size_t from = offset + mpeg::kPesFixedHeaderBytes + header->headerDataLength;
            // A packet that claims more than the pack holds is cut at the pack's end. A header
            // length reaching past that end gives an empty payload, which fails both tests.
            const size_t to = end < pack.size() ? end : pack.size();
            const std::span<const uint8_t> payload =
                from < to ? pack.subspan(from, to - from) : std::span<const uint8_t>();
            if (audioOnly ? beginsAudioFrame(id, payload) : isVideo(id) && holdsSequenceHeader(payload)) return true;
        }
        offset = end;
    }
    return false;
}
