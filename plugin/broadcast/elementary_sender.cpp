#include "broadcast/elementary_sender.h"

#include <algorithm>
#include <optional>
#include <span>

#include "broadcast/byte_io.h"
#include "broadcast/mpeg_audio_frame.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pes_locator.h"
#include "broadcast/rtp_constants.h"
#include "broadcast/start_code.h"
#include "core/orbicast_constants.h"

namespace {

// Room left in a datagram for the unit's pack and PES headers.
constexpr int64_t kChunkHeadroom = 100;
constexpr uint32_t kAudioDivisor = 4;
constexpr uint32_t kAudioDivisorCoreV5 = 5;
// Picture header: start code 4 | temporal_reference 10 | picture_coding_type 3 |
// vbv_delay 16 | full_pel_forward_vector 1 | forward_f_code 3 | full_pel_backward_vector 1 |
// backward_f_code 3.
constexpr size_t kPictureHeaderBytes = 9;
constexpr uint8_t kPictureP = 2;
constexpr uint8_t kPictureB = 3;
constexpr uint16_t kTemporalReferenceMask = 0x3FF;

enum class StreamClass { audio, video, privateAudio };

// The PES being sent: its class, what its RTP packets carry, and where its payload lies.
struct PesJob {
    StreamClass cls;
    uint8_t payloadType;
    uint64_t scrStep;        // since the previous PES of its memory
    uint64_t time;           // 90 kHz presentation time of its first access unit (RTP)
    uint32_t timestampStep;  // of its RTP session, taken with its first packet
    std::span<const uint8_t> packHeader;
    std::span<const uint8_t> sourceHeader;  // the PES header with its header data
    uint32_t headerDataLength;
    std::span<const uint8_t> payload;
    size_t timedAt;  // payload offset of the unit that carries the header data
};

bool startCodeAt(std::span<const uint8_t> bytes, size_t at, uint8_t* code) {
    if (at + mpeg::kStartCodeBytes > bytes.size()) return false;
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1) return false;
    *code = bytes[at + 3];
    return true;
}

// The class of a stream_id, its payload type and its timestamp step, updating the SCR
// memory it measures against; nothing for a stream that is not sent.
std::optional<PesJob> classify(uint8_t id, uint64_t scr, SenderState& state) {
    PesJob job{};
    if (id >= mpeg::kAudioFirstId && id <= mpeg::kAudioLastId) {
        job.cls = StreamClass::audio;
        job.payloadType = rtp::kPayloadMpegAudio;
        job.scrStep = scr - state.lastAudioScr;
        state.lastAudioScr = scr;
    } else if (id >= mpeg::kVideoFirstId && id <= mpeg::kVideoLastId) {
        job.cls = StreamClass::video;
        job.payloadType = rtp::kPayloadMpegVideo;
        job.scrStep = scr - state.lastVideoScr;
        state.lastVideoScr = scr;
    } else if (id == mpeg::kPrivateStream1Id) {
        job.cls = StreamClass::privateAudio;
        job.payloadType = rtp::kPayloadPrivateAudio;
        job.scrStep = scr - state.lastAudioScr;
        state.lastAudioScr = scr;
    } else {
        return std::nullopt;
    }
    state.rtpPayloadType = job.payloadType;
    return job;
}

// The PES header and payload, when the payload is not empty and lies wholly in the pack.
bool locatePayload(std::span<const uint8_t> bytes, size_t pes, PesJob& job) {
    const std::optional<PesHeader> header = readPesHeader(bytes, pes);
    if (!header) return false;
    const uint32_t headerBytes = mpeg::kPesFixedHeaderBytes + header->headerDataLength;
    if (header->packetLength < mpeg::kPesLengthAfterFieldFixed + header->headerDataLength) return false;
    const uint32_t payloadLength = header->packetLength - mpeg::kPesLengthAfterFieldFixed - header->headerDataLength;
    if (pes + headerBytes + payloadLength > bytes.size() || payloadLength == 0) return false;
    job.packHeader = bytes.first(mpeg::kPackHeaderBytes + (bytes[mpeg::kPackStuffingOffset] & mpeg::kPackStuffingMask));
    job.sourceHeader = bytes.subspan(pes, headerBytes);
    job.headerDataLength = header->headerDataLength;
    job.payload = bytes.subspan(pes + headerBytes, payloadLength);
    return true;
}

// The PTS of the PES header, when it has one.
std::optional<uint64_t> presentationTime(std::span<const uint8_t> header) {
    if (header.size() < mpeg::kPtsOffset + mpeg::kPtsBytes || !(header[mpeg::kPesTimeFlagsOffset] & mpeg::kPesPtsFlag))
        return std::nullopt;
    const uint8_t* p = header.data() + mpeg::kPtsOffset;
    // '001x' PTS[32..30] '1' | PTS[29..15] '1' | PTS[14..0] '1'
    return static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30 | static_cast<uint64_t>(p[1]) << 22 |
           static_cast<uint64_t>(p[2] >> 1) << 15 | static_cast<uint64_t>(p[3]) << 7 | p[4] >> 1;
}

// The PES's presentation time: its PTS, or without one the time of the stream's previous
// PES moved on by the SCR's step.
uint64_t pesTime(const PesJob& job, uint64_t previous) {
    const std::optional<uint64_t> pts = presentationTime(job.sourceHeader);
    return pts ? *pts : previous + job.scrStep;
}

// Video and private audio: every RTP packet of the PES carries its presentation time, the
// step to it taken with the first.
void stepSessionTime(PesJob& job, uint64_t& sessionTime) {
    job.timestampStep = static_cast<uint32_t>(job.time - sessionTime);
    sessionTime = job.time;
}

// A PTS belongs to the first picture that begins in its PES: the header data goes with the
// unit where that picture starts. A start code cut by the end of the PES begins there too
// (the next PES holds its last byte). Audio, and video without a picture start, keep it
// first.
size_t timedOffset(const PesJob& job) {
    if (job.cls != StreamClass::video) return 0;
    const std::span<const uint8_t> payload = job.payload;
    for (size_t at = nextStartCode(payload, 0, payload.size()); at < payload.size();
         at = nextStartCode(payload, at + 1, payload.size())) {
        if (at + mpeg::kStartCodeBytes > payload.size()) return at;
        if (payload[at + 3] == mpeg::kPictureStartCode) return at;
    }
    return 0;
}

// The chunk limit of the class; 0 or less could never make progress.
int64_t chunkLimit(const PesJob& job, bool rtpMode, const SenderSettings& settings) {
    if (job.cls == StreamClass::audio)
        return job.payload.size() / (!rtpMode && settings.hostCoreV5 ? kAudioDivisorCoreV5 : kAudioDivisor);
    return static_cast<int64_t>(settings.payloadSize) - kChunkHeadroom;
}

// Where a video chunk of size bytes at the front of window ends best: just before the
// last sequence header, else the last GOP, picture, slice or other start code after its
// first byte; size itself when there is none.
uint32_t videoSplit(std::span<const uint8_t> window, uint32_t size) {
    enum Kind { sequence, gop, picture, slice, other, kinds };
    uint32_t last[kinds] = {};
    // Start codes at positions 1 to size - 4.
    const size_t end = size >= mpeg::kStartCodeBytes ? size - mpeg::kStartCodeBytes + 1 : 1;
    for (size_t i = nextStartCode(window, 1, end); i < end; i = nextStartCode(window, i + 1, end)) {
        const uint8_t x = window[i + 3];
        Kind kind = x == mpeg::kSequenceHeaderCode                            ? sequence
                    : x == mpeg::kGroupStartCode                              ? gop
                    : x == mpeg::kPictureStartCode                            ? picture
                    : x >= mpeg::kSliceFirstCode && x <= mpeg::kSliceLastCode ? slice
                                                                              : other;
        last[kind] = static_cast<uint32_t>(i);
    }
    for (uint32_t position : last)
        if (position) return position;
    return size;
}

// Takes the memories from a picture header at the front of payload; a header that runs
// past the end of the PES reads as all zero.
void readPictureHeader(std::span<const uint8_t> payload, SenderState& state) {
    if (payload.size() < kPictureHeaderBytes) {
        state.temporalReference = 0;
        state.pictureType = 0;
        state.vectorBits = 0;
        return;
    }
    const uint8_t p4 = payload[4], p5 = payload[5], p7 = payload[7], p8 = payload[8];
    state.temporalReference = static_cast<uint16_t>((p4 << 2 | p5 >> 6) & kTemporalReferenceMask);
    state.pictureType = (p5 >> 3) & rtp::kVideoPMask;
    // FFV then FFC; for B pictures also FBV and BFC.
    uint32_t vectors = 0;
    if (state.pictureType == kPictureP || state.pictureType == kPictureB)
        vectors = (p7 & 0x04) << 1 | (p7 & 0x03) << 1 | p8 >> 7;
    if (state.pictureType == kPictureB) vectors |= (p8 & 0x40) << 1 | (p8 & 0x38) << 1;
    state.vectorBits = static_cast<uint8_t>(vectors);
}

// The RFC 2250 video-specific header of the chunk of size bytes at offset of payload.
void writeVideoHeader(ByteWriter& item, std::span<const uint8_t> payload, size_t offset, uint32_t size,
                      SenderState& state) {
    uint8_t flags = 0;
    uint8_t code = 0;
    if (startCodeAt(payload, offset, &code)) {
        if (code == mpeg::kSequenceHeaderCode) {
            flags |= rtp::kVideoS;
            state.temporalReference = 0;
            state.pictureType = 0;
            state.vectorBits = 0;
        } else if (code == mpeg::kPictureStartCode) {
            flags |= rtp::kVideoB | rtp::kVideoAn | rtp::kVideoN;
            readPictureHeader(payload.subspan(offset), state);
        }
    }
    const size_t next = offset + size;
    if (next < payload.size() && startCodeAt(payload, next, &code) &&
        (code == mpeg::kSequenceHeaderCode || code == mpeg::kGroupStartCode || code == mpeg::kPictureStartCode))
        flags |= rtp::kVideoE;
    flags |= state.pictureType & rtp::kVideoPMask;
    item.u8(static_cast<uint8_t>(state.temporalReference >> 8) & rtp::kVideoTrHighMask);  // MBZ 5 | T 1 | TR 2
    item.u8(static_cast<uint8_t>(state.temporalReference));
    item.u8(flags);
    item.u8(state.vectorBits);
}

// Builds one item of size bytes and hands it to the sink: in the datagram itself where the
// sink offers room, else in a work area. One too large for the work area is too large for
// any datagram, and goes only for its timestamp step.
template <class Build>
void sendItem(DatagramSink& sink, size_t size, const PieceInfo& info, Build build) {
    const auto length = static_cast<uint32_t>(size);
    if (size <= kPayloadCap) {
        if (uint8_t* room = sink.room(length, info)) {
            ByteWriter item({room, size});
            build(item);
            sink.commit(length, info);
            return;
        }
    }
    uint8_t area[kPayloadCap];
    ByteWriter item(area);
    build(item);
    sink.write(item.ok() ? area : nullptr, length, info);
}

// One RTP packet of MPEG audio, stamped with the time of the frame it starts or continues:
// MBZ 16 | Frag_offset 16, then size bytes of the payload from position.
void sendAudioPacket(const PesJob& job, size_t position, uint32_t size, uint32_t fragOffset, uint64_t time,
                     SenderState& state, DatagramSink& sink) {
    const auto step = static_cast<uint32_t>(time - state.audioTime);
    state.audioTime = time;
    sendItem(sink, rtp::kMpegAudioHeaderBytes + size, {step, true, false, job.payloadType, state.rtpMarker},
             [&](ByteWriter& item) {
                 item.u16(0);
                 item.u16(static_cast<uint16_t>(fragOffset));
                 item.bytes(job.payload.subspan(position, size));
             });
    state.rtpMarker = 0;
}

// Bytes of one frame from fragOffset into it, in packets of at most room bytes.
void sendFrameBytes(const PesJob& job, size_t position, size_t size, uint32_t fragOffset, uint64_t time, size_t room,
                    SenderState& state, DatagramSink& sink) {
    while (size > 0) {
        const auto n = static_cast<uint32_t>(std::min(size, room));
        sendAudioPacket(job, position, n, fragOffset, time, state, sink);
        position += n;
        fragOffset += n;
        size -= n;
    }
}

// Where the first frame of an MPEG audio payload begins: a header followed by the next one
// (or by too few bytes to hold one), or one whose frame the end of the payload cuts where it
// begins the payload or goes on with a frame the previous PES cut; the payload's size when
// there is none.
size_t firstFrame(std::span<const uint8_t> payload, bool open) {
    for (size_t at = 0; at < payload.size(); ++at) {
        const std::optional<MpegAudioFrame> frame = readMpegAudioFrame(payload.subspan(at));
        if (!frame) continue;
        const size_t end = at + frame->bytes;
        if (end <= payload.size() &&
            (payload.size() - end < mpeg::kAudioHeaderBytes || readMpegAudioFrame(payload.subspan(end))))
            return at;
        if (end > payload.size() && (at == 0 || open)) return at;
    }
    return payload.size();
}

// MPEG audio over RTP as RFC 2250 (3.5) has it: a packet holds whole frames, about a quarter
// of the PES's payload but at least one frame, or a piece of one frame that is larger than a
// packet or cut by the end of a PES, with Frag_offset its offset into the frame. A packet
// carries the time of its first frame, which a depacketizer gives the frame: the PES's time
// for the first frame that begins in it, then on by the samples of those before. False, with
// nothing sent, for a payload in which no frame begins and that goes on with none: it goes
// as the other classes do.
bool sendFramedAudio(const PesJob& job, uint32_t quarter, const SenderSettings& settings, SenderState& state,
                     DatagramSink& sink) {
    const std::span<const uint8_t> payload = job.payload;
    const int64_t room = static_cast<int64_t>(settings.payloadSize) - kChunkHeadroom;
    const bool open = state.audioFrameSent > 0;
    const size_t head = firstFrame(payload, open);
    if (room <= 0 || (head == payload.size() && !open)) {
        state.audioFrameSent = 0;
        return false;
    }
    const auto limit = static_cast<size_t>(room);

    // Bytes before the first frame: the rest of the one the previous PES cut, or, with none
    // open, of one that never came.
    if (head > 0) {
        sendFrameBytes(job, 0, head, open ? state.audioFrameSent : 0, open ? state.audioFrameTime : job.time, limit,
                       state, sink);
        if (open) state.audioFrameSent += static_cast<uint32_t>(head);
    }
    if (head < payload.size()) state.audioFrameSent = 0;
    uint64_t samples = 0;
    uint32_t rate = 0;
    for (size_t position = head; position < payload.size();) {
        const size_t left = payload.size() - position;
        const std::optional<MpegAudioFrame> frame = readMpegAudioFrame(payload.subspan(position));
        if (frame) rate = frame->sampleRate;
        const uint64_t time = job.time + (rate ? samples * rtp::kClockRate / rate : 0);
        if (!frame || frame->bytes > left) {
            // A frame the end of the PES cuts, its header too perhaps, goes on in the next;
            // bytes that hold no header, as they come.
            sendFrameBytes(job, position, left, 0, time, limit, state, sink);
            if (frame || left < mpeg::kAudioHeaderBytes) {
                state.audioFrameSent = static_cast<uint32_t>(left);
                state.audioFrameTime = time;
            }
            break;
        }
        if (frame->bytes > limit) {
            sendFrameBytes(job, position, frame->bytes, 0, time, limit, state, sink);
            position += frame->bytes;
            samples += frame->samples;
            continue;
        }
        // Whole frames while they fit the packet and the quarter.
        const size_t most = std::min(limit, std::max<size_t>(quarter, frame->bytes));
        size_t end = position + frame->bytes;
        samples += frame->samples;
        while (end < payload.size()) {
            const std::optional<MpegAudioFrame> next = readMpegAudioFrame(payload.subspan(end));
            if (!next || next->sampleRate != rate || next->bytes > payload.size() - end ||
                end + next->bytes - position > most)
                break;
            end += next->bytes;
            samples += next->samples;
        }
        sendAudioPacket(job, position, static_cast<uint32_t>(end - position), 0, time, state, sink);
        position = end;
    }
    return true;
}

// One RTP packet: the class's payload header, then the chunk.
void sendRtpChunk(const PesJob& job, size_t position, uint32_t size, SenderState& state, DatagramSink& sink) {
    const uint32_t step = position == 0 ? job.timestampStep : 0;
    const bool video = job.cls == StreamClass::video;
    const size_t prefix = video                           ? rtp::kMpegVideoHeaderBytes
                          : job.cls == StreamClass::audio ? rtp::kMpegAudioHeaderBytes
                                                          : sizeof rtp::kPrivateAudioHeader;
    sendItem(sink, prefix + size, {step, true, video, job.payloadType, state.rtpMarker}, [&](ByteWriter& item) {
        if (video)
            writeVideoHeader(item, job.payload, position, size, state);
        else if (job.cls == StreamClass::audio)
            item.fill(0, rtp::kMpegAudioHeaderBytes);  // MBZ 16 | Frag_offset 16
        else
            item.bytes(rtp::kPrivateAudioHeader);
        item.bytes(job.payload.subspan(position, size));
    });
}

// One raw unit: the pack header, the PES header (the source's for the unit that carries
// the header data, a bare one for the others), the sub-stream header where its rule says,
// then the chunk.
void sendRawUnit(const PesJob& job, size_t position, uint32_t size, bool last, SenderState& state, DatagramSink& sink) {
    const bool firstUnit = position == 0;
    const bool timed = position <= job.timedAt && job.timedAt < position + size;
    const bool privateAudio = job.cls == StreamClass::privateAudio;
    const bool subStream =
        privateAudio && (!firstUnit || (job.payload[0] & mpeg::kSubStreamMarkMask) != mpeg::kSubStreamMark);
    const uint32_t dataLength = timed ? job.headerDataLength : 0;
    const uint32_t subStreamBytes = subStream ? sizeof mpeg::kSubStreamHeader : 0;
    const size_t unitSize = job.packHeader.size() + mpeg::kPesFixedHeaderBytes + dataLength + subStreamBytes + size;
    sendItem(sink, unitSize, {0, last, false, job.payloadType, state.rtpMarker}, [&](ByteWriter& item) {
        item.bytes(job.packHeader);
        const size_t pesAt = item.size();
        if (timed) {
            item.bytes(job.sourceHeader);
        } else {
            item.bytes(job.sourceHeader.first(mpeg::kPesLengthOffset));  // 00 00 01 stream_id
            item.u16(0);
            item.u8(job.sourceHeader[mpeg::kPesFlagsOffset]);
            item.u8(0);  // PTS_DTS_flags 2 | ... | PES_extension_flag 1
            item.u8(0);  // PES_header_data_length
        }
        item.patchU16(pesAt + mpeg::kPesLengthOffset,
                      static_cast<uint16_t>(mpeg::kPesLengthAfterFieldFixed + dataLength + subStreamBytes + size));
        if (subStream) item.bytes(mpeg::kSubStreamHeader);
        item.bytes(job.payload.subspan(position, size));
    });
}

}  // namespace

void sendElementaryPack(const uint8_t* pack, uint32_t length, uint64_t scr, SenderState& state,
                        const SenderSettings& settings, DatagramSink& sink) {
    if (!pack) return;
    const std::span<const uint8_t> bytes(pack, length);
    const std::optional<size_t> pes = firstPesOffset(bytes);
    if (!pes) return;
    std::optional<PesJob> job = classify(bytes[*pes + mpeg::kPesStreamIdOffset], scr, state);
    if (!job) return;
    const bool video = job->cls == StreamClass::video;
    // The video clock is kept even when only audio goes.
    if (video && settings.audioOnly == 1) return;
    if (!locatePayload(bytes, *pes, *job)) return;

    const bool rtpMode = settings.protocol == orbicast::kProtocolRtp;
    const int64_t limit = chunkLimit(*job, rtpMode, settings);
    if (limit <= 0) return;
    const uint32_t c = static_cast<uint32_t>(limit);
    if (rtpMode) {
        state.rtpMarker = video ? 0 : 1;
        if (video) {
            job->time = pesTime(*job, state.videoTime);
            stepSessionTime(*job, state.videoTime);
        } else {
            job->time = pesTime(*job, state.audioPesTime);
            state.audioPesTime = job->time;
            if (job->cls == StreamClass::audio && sendFramedAudio(*job, c, settings, state, sink)) return;
            stepSessionTime(*job, state.audioTime);
        }
    } else {
        job->timedAt = timedOffset(*job);
    }

    size_t position = 0;
    uint32_t remaining = static_cast<uint32_t>(job->payload.size());
    while (remaining > 0) {
        uint32_t size = remaining < c ? remaining : c;
        if (video && size < remaining) size = videoSplit(job->payload.subspan(position), size);
        if (rtpMode)
            sendRtpChunk(*job, position, size, state, sink);
        else
            sendRawUnit(*job, position, size, size == remaining, state, sink);
        position += size;
        remaining -= size;
        state.rtpMarker = video && c >= remaining ? 1 : 0;
    }
}
