#include "broadcast/elementary_sender.h"

#include <span>

#include "broadcast/broadcast_control.h"
#include "broadcast/byte_io.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pes_locator.h"
#include "broadcast/rtp_constants.h"
#include "core/plugin_state.h"

namespace {

constexpr int32_t kProtocolRtp = 1;
// Room left in a datagram for the unit's pack and PES headers.
constexpr int64_t kChunkHeadroom = 100;
constexpr uint32_t kAudioDivisor = 4;
constexpr uint32_t kAudioDivisorCoreV5 = 5;
constexpr uint64_t kClockDivisor = 4;  // MPEG audio and video steps are a quarter of the SCR's
// Picture header: start code 4 | temporal_reference 10 | picture_coding_type 3 |
// vbv_delay 16 | full_pel_forward_vector 1 | forward_f_code 3 | full_pel_backward_vector 1 |
// backward_f_code 3.
constexpr size_t kPictureHeaderBytes = 9;
constexpr uint8_t kPictureP = 2;
constexpr uint8_t kPictureB = 3;
constexpr uint16_t kTemporalReferenceMask = 0x3FF;

enum class StreamClass { audio, video, privateAudio };

// One unit or RTP payload at a time; nothing larger is ever sent.
uint8_t workArea[kPayloadCap];

bool startCodeAt(std::span<const uint8_t> bytes, size_t at, uint8_t* code) {
    if (at + mpeg::kStartCodeBytes > bytes.size()) return false;
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1) return false;
    *code = bytes[at + 3];
    return true;
}

// Where a video chunk of size bytes at the front of window ends best: just before the
// last sequence header, else the last GOP, picture, slice or other start code after its
// first byte; size itself when there is none.
uint32_t videoSplit(std::span<const uint8_t> window, uint32_t size) {
    enum Kind { sequence, gop, picture, slice, other, kinds };
    uint32_t last[kinds] = {};
    for (uint32_t i = 1; i + mpeg::kStartCodeBytes <= size; ++i) {
        if (window[i + 2] != 1 || window[i + 1] != 0 || window[i] != 0) continue;
        const uint8_t x = window[i + 3];
        Kind kind = x == mpeg::kSequenceHeaderCode                            ? sequence
                    : x == mpeg::kGroupStartCode                              ? gop
                    : x == mpeg::kPictureStartCode                            ? picture
                    : x >= mpeg::kSliceFirstCode && x <= mpeg::kSliceLastCode ? slice
                                                                              : other;
        last[kind] = i;
    }
    for (uint32_t position : last)
        if (position) return position;
    return size;
}

// Takes the memories from a picture header at the front of payload; a header that runs
// past the end of the PES reads as all zero.
void readPictureHeader(std::span<const uint8_t> payload) {
    PluginState& s = pluginState;
    if (payload.size() < kPictureHeaderBytes) {
        s.temporalReference = 0;
        s.pictureType = 0;
        s.vectorBits = 0;
        return;
    }
    const uint8_t p4 = payload[4], p5 = payload[5], p7 = payload[7], p8 = payload[8];
    s.temporalReference = static_cast<uint16_t>((p4 << 2 | p5 >> 6) & kTemporalReferenceMask);
    s.pictureType = (p5 >> 3) & rtp::kVideoPMask;
    // FFV then FFC; for B pictures also FBV and BFC.
    uint32_t vectors = 0;
    if (s.pictureType == kPictureP || s.pictureType == kPictureB)
        vectors = (p7 & 0x04) << 1 | (p7 & 0x03) << 1 | p8 >> 7;
    if (s.pictureType == kPictureB) vectors |= (p8 & 0x40) << 1 | (p8 & 0x38) << 1;
    s.vectorBits = static_cast<uint8_t>(vectors);
}

// The RFC 2250 video-specific header of the chunk of size bytes at offset of payload.
void videoHeader(std::span<const uint8_t> payload, size_t offset, uint32_t size, uint8_t* out) {
    PluginState& s = pluginState;
    uint8_t flags = 0;
    uint8_t code = 0;
    if (startCodeAt(payload, offset, &code)) {
        if (code == mpeg::kSequenceHeaderCode) {
            flags |= rtp::kVideoS;
            s.temporalReference = 0;
            s.pictureType = 0;
            s.vectorBits = 0;
        } else if (code == mpeg::kPictureStartCode) {
            flags |= rtp::kVideoB | rtp::kVideoAn | rtp::kVideoN;
            readPictureHeader(payload.subspan(offset));
        }
    }
    const size_t next = offset + size;
    if (next < payload.size() && startCodeAt(payload, next, &code) &&
        (code == mpeg::kSequenceHeaderCode || code == mpeg::kGroupStartCode || code == mpeg::kPictureStartCode))
        flags |= rtp::kVideoE;
    flags |= s.pictureType & rtp::kVideoPMask;
    out[0] = static_cast<uint8_t>(s.temporalReference >> 8) & rtp::kVideoTrHighMask;  // MBZ 5 | T 1 | TR 2
    out[1] = static_cast<uint8_t>(s.temporalReference);
    out[2] = flags;
    out[3] = s.vectorBits;
}

// Hands one item from the work area to sendChunk; one too large for the work area is
// too large for any datagram, and goes only for its timestamp step.
void sendItem(const ByteWriter& item, size_t size, uint32_t increment, bool flush, bool video) {
    const uint8_t* bytes = item.ok() ? workArea : nullptr;
    sendChunk(bytes, static_cast<int32_t>(size), increment, flush, video);
}

}  // namespace

void sendElementaryPack(const uint8_t* pack, uint32_t length, uint64_t scr) {
    PluginState& s = pluginState;
    if (!pack) return;
    const std::span<const uint8_t> bytes(pack, length);
    const std::optional<size_t> found = firstPesOffset(bytes);
    if (!found) return;
    const size_t pes = *found;
    const uint8_t id = bytes[pes + mpeg::kPesStreamIdOffset];

    StreamClass cls;
    uint32_t increment;
    if (id >= mpeg::kAudioFirstId && id <= mpeg::kAudioLastId) {
        cls = StreamClass::audio;
        s.rtpPayloadType = rtp::kPayloadMpegAudio;
        increment = static_cast<uint32_t>((scr - s.lastAudioScr) / kClockDivisor);
        s.lastAudioScr = scr;
    } else if (id >= mpeg::kVideoFirstId && id <= mpeg::kVideoLastId) {
        cls = StreamClass::video;
        s.rtpPayloadType = rtp::kPayloadMpegVideo;
        increment = static_cast<uint32_t>((scr - s.lastVideoScr) / kClockDivisor);
        s.lastVideoScr = scr;
        if (s.audioOnly == 1) return;
    } else if (id == mpeg::kPrivateStream1Id) {
        cls = StreamClass::privateAudio;
        s.rtpPayloadType = rtp::kPayloadPrivateAudio;
        increment = static_cast<uint32_t>(scr - s.lastAudioScr);
        s.lastAudioScr = scr;
    } else {
        return;
    }

    const std::optional<PesHeader> header = readPesHeader(bytes, pes);
    if (!header) return;
    const uint32_t headerBytes = mpeg::kPesFixedHeaderBytes + header->headerDataLength;
    if (header->packetLength < mpeg::kPesLengthAfterFieldFixed + header->headerDataLength) return;
    const uint32_t payloadLength = header->packetLength - mpeg::kPesLengthAfterFieldFixed - header->headerDataLength;
    if (pes + headerBytes + payloadLength > bytes.size()) return;
    if (payloadLength == 0) return;
    const std::span<const uint8_t> payload = bytes.subspan(pes + headerBytes, payloadLength);

    const bool rtpMode = s.protocol == kProtocolRtp;
    const bool video = cls == StreamClass::video;
    int64_t limit = static_cast<int64_t>(s.payloadSize) - kChunkHeadroom;
    if (cls == StreamClass::audio)
        limit = payloadLength / (!rtpMode && s.hostCoreV5 ? kAudioDivisorCoreV5 : kAudioDivisor);
    // A limit of 0 or less could never make progress: such a PES is not sent.
    if (limit <= 0) return;
    const uint32_t c = static_cast<uint32_t>(limit);
    if (rtpMode) s.rtpMarker = video ? 0 : 1;

    const std::span<const uint8_t> packHeader =
        bytes.first(mpeg::kPackHeaderBytes + (bytes[mpeg::kPackStuffingOffset] & mpeg::kPackStuffingMask));
    const std::span<const uint8_t> sourceHeader = bytes.subspan(pes, headerBytes);
    const bool insertFirstSubStream =
        cls == StreamClass::privateAudio && (payload[0] & mpeg::kSubStreamMarkMask) != mpeg::kSubStreamMark;

    bool firstUnit = true;
    size_t position = 0;
    uint32_t remaining = payloadLength;
    while (remaining > 0) {
        uint32_t size = remaining < c ? remaining : c;
        if (video && size < remaining) size = videoSplit(payload.subspan(position), size);
        const std::span<const uint8_t> chunk = payload.subspan(position, size);
        ByteWriter item(workArea);
        if (rtpMode) {
            if (video) {
                uint8_t videoBytes[rtp::kMpegVideoHeaderBytes];
                videoHeader(payload, position, size, videoBytes);
                item.bytes(videoBytes);
            } else if (cls == StreamClass::audio) {
                item.fill(0, rtp::kMpegAudioHeaderBytes);  // MBZ 16 | Frag_offset 16
            } else {
                item.bytes(rtp::kPrivateAudioHeader);
            }
            item.bytes(chunk);
            const size_t prefix = video                       ? rtp::kMpegVideoHeaderBytes
                                  : cls == StreamClass::audio ? rtp::kMpegAudioHeaderBytes
                                                              : sizeof rtp::kPrivateAudioHeader;
            sendItem(item, prefix + size, increment, true, video);
        } else {
            const bool subStream = cls == StreamClass::privateAudio && (!firstUnit || insertFirstSubStream);
            const uint32_t dataLength = firstUnit ? header->headerDataLength : 0;
            const uint32_t subStreamBytes = subStream ? sizeof mpeg::kSubStreamHeader : 0;
            item.bytes(packHeader);
            const size_t pesAt = item.size();
            if (firstUnit) {
                item.bytes(sourceHeader);
            } else {
                item.bytes(sourceHeader.first(mpeg::kPesLengthOffset));  // 00 00 01 stream_id
                item.u16(0);
                item.u8(sourceHeader[mpeg::kPesFlagsOffset]);
                item.u8(0);  // PTS_DTS_flags 2 | ... | PES_extension_flag 1
                item.u8(0);  // PES_header_data_length
            }
            item.patchU16(pesAt + mpeg::kPesLengthOffset,
                          static_cast<uint16_t>(mpeg::kPesLengthAfterFieldFixed + dataLength + subStreamBytes + size));
            if (subStream) item.bytes(mpeg::kSubStreamHeader);
            item.bytes(chunk);
            const size_t unitSize = packHeader.size() + mpeg::kPesFixedHeaderBytes + dataLength + subStreamBytes + size;
            sendItem(item, unitSize, 0, size == remaining, false);
            firstUnit = false;
        }
        position += size;
        remaining -= size;
        s.rtpMarker = video && c >= remaining ? 1 : 0;
    }
}
