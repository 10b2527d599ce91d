// What the broadcast's two senders take and give. Each takes a pack, its SCR, the memories
// it keeps from pack to pack and a snapshot of the settings it reads, and writes datagram
// pieces into a sink; neither reads the process-wide state nor owns a socket.
#pragma once

#include <cstdint>

#include "broadcast/rtp_constants.h"
#include "core/orbicast_constants.h"

// The largest datagram payload ever built, whatever the socket would take.
constexpr uint32_t kPayloadCap = 1400;

// The senders' memories. Only the pack work of the delivery thread and the resets of the
// channel events and the intake start touch them, all under the broadcast lock.
struct SenderState {
    // Both senders: what the next RTP packet carries.
    uint8_t rtpPayloadType = rtp::kPayloadMpegTransport;
    uint8_t rtpMarker = 0;
    // SCR of the pack of the previous audio PES (transport stream: of any PES).
    uint64_t lastAudioScr = 0;

    // Elementary streams: the previous video PES, and the last picture header read.
    uint64_t lastVideoScr = 0;
    // The 90 kHz time each RTP session's timestamp stands at, counted from the last reset.
    uint64_t audioTime = 0;
    uint64_t videoTime = 0;
    // The time of the last PES of the audio session, and the MPEG audio frame whose end it
    // cut off: its time and its bytes sent (0: none).
    uint64_t audioPesTime = 0;
    uint64_t audioFrameTime = 0;
    uint32_t audioFrameSent = 0;
    uint16_t temporalReference = 0;
    uint8_t pictureType = 0;
    uint8_t vectorBits = 0;

    // Transport stream: the programme the PSI describes, its pacing and the counters.
    uint32_t pcrPid = 33;
    uint16_t programNumber = 1;
    uint8_t psiVersion = 1;
    uint8_t currentNext = 1;
    uint64_t lastPsiScr = 0;
    uint8_t psiContinuity = 0;
    uint8_t audioContinuity = 0;
    uint8_t videoContinuity = 0;
    // The next PCR is the first of a new time base (a channel's clock after a switch).
    bool pcrDiscontinuity = false;
};

// A new programme for the transport stream's PSI, as a channel change or a new stream starts
// it: the next program number (never 0), the next version, current, no marker.
inline void advanceProgram(SenderState& sender) {
    sender.rtpMarker = 0;
    sender.psiVersion = static_cast<uint8_t>(sender.psiVersion + 1);
    sender.programNumber = static_cast<uint16_t>(sender.programNumber + 1);
    if (sender.programNumber == 0) sender.programNumber = 1;
    sender.currentNext = 1;
}

// The senders' clocks start again from the next pack: PSI goes out at once, and the RTP
// timestamps step from there.
inline void clearSenderClocks(SenderState& sender) {
    sender.lastAudioScr = 0;
    sender.lastVideoScr = 0;
    sender.audioTime = 0;
    sender.videoTime = 0;
    sender.audioPesTime = 0;
    sender.audioFrameSent = 0;
    sender.lastPsiScr = 0;
}

// The settings and channel facts a sender reads, taken once per pack.
struct SenderSettings {
    int32_t protocol = 0;  // mcProto
    int32_t audioOnly = 0;
    bool hostCoreV5 = false;
    uint32_t payloadSize = 0;
    uint32_t audioPid = orbicast::kDefaultAudioPid;
    uint32_t videoPid = orbicast::kDefaultVideoPid;
    uint32_t pmtPid = orbicast::kDefaultPmtPid;
    uint8_t streamMix = orbicast::kMixBeforeChannelData;
    uint8_t audioStreamType = 0;
    const uint32_t* crcTable = nullptr;  // from buildCrcTable
};

// How one piece is to go: the RTP timestamp step it brings, whether it ends its datagram,
// which session, and the payload type and marker of a datagram sent on its arrival.
struct PieceInfo {
    uint32_t timestampIncrement = 0;
    bool flush = false;
    bool video = false;
    uint8_t payloadType = rtp::kPayloadMpegTransport;
    uint8_t marker = 0;
};

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // One piece of a datagram. bytes may be null when length is larger than any datagram:
    // such a piece is dropped unread and goes only for its timestamp step.
    virtual void write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) = 0;
    // Room in the datagram itself for a piece of length bytes, which the sender fills and
    // hands over with commit as write would have taken it; nullptr, with nothing done, when
    // the sink has none and the piece is to go through write.
    virtual uint8_t* room(uint32_t /*length*/, const PieceInfo& /*info*/) { return nullptr; }
    virtual void commit(uint32_t /*length*/, const PieceInfo& /*info*/) {}
};
