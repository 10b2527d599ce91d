#include "broadcast/live_sink.h"

#include <atomic>

#include "broadcast/batch_timer.h"
#include "broadcast/broadcast_lock.h"
#include "broadcast/datagram_batch.h"
#include "broadcast/pacer.h"
#include "broadcast/rtp_session.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

std::atomic<RtpPacketObserver> rtpObserver{nullptr};

}  // namespace

void observeRtpPackets(RtpPacketObserver observer) { rtpObserver = observer; }

NetworkOutput::NetworkOutput(int32_t protocol) : rtp_(protocol == orbicast::kProtocolRtp) {}

void NetworkOutput::advance(bool video, uint32_t increment) {
    RtpSession* session = video ? pluginState.broadcast.videoSession : pluginState.broadcast.audioSession;
    if (session && session->isCreated()) session->incrementTimestamp(increment);
}

void NetworkOutput::send(std::span<const uint8_t> datagram, const PieceInfo& info) {
    BroadcastState& b = pluginState.broadcast;
    if (rtp_) {
        RtpSession* session = info.video ? b.videoSession : b.audioSession;
        if (!session) return;
        const uint32_t timestamp = session->timestamp();
        const bool created = session->isCreated();
        if (!created ||
            !holdPaced({datagram, info.video ? PacedRoute::rtpVideo : PacedRoute::rtpAudio, info.payloadType,
                        info.marker != 0, timestamp}))
            sendRtpNow(info.video, datagram, info.payloadType, info.marker != 0, timestamp);
        // Whether or not the datagram could leave, and as it is made: the copies do not go
        // that way.
        if (RtpPacketObserver observer = rtpObserver.load(); observer && created)
            observer(info.video, datagram, info.payloadType, info.marker != 0, timestamp);
        return;
    }
    if (!holdPaced({datagram, PacedRoute::raw, 0, false, 0})) sendRawNow(datagram);
}

void NetworkOutput::placed(uint32_t length) { pacedPieceWritten(length); }

void sendRawNow(std::span<const uint8_t> datagram) {
    BroadcastState& b = pluginState.broadcast;
    b.rawBatch.add(b.sendSocket, b.udpDestination, datagram);
}

void sendRtpNow(bool video, std::span<const uint8_t> datagram, uint8_t payloadType, bool marker, uint32_t timestamp) {
    BroadcastState& b = pluginState.broadcast;
    // Raw datagrams still waiting leave before the first RTP packet, and the socket is the
    // session's again.
    if (!b.rawBatch.empty()) b.rawBatch.flush();
    if (b.rawBatch.associated()) b.rawBatch.release();
    if (RtpSession* session = video ? b.videoSession : b.audioSession)
        session->sendPacketAt(datagram, payloadType, marker, timestamp);
}

// The sink's output is known here, so the assembler's calls to it go direct.
void LiveSink::write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) {
    assembler::assembleInto(bytes, length, info, buffer(), active(), output_);
}

uint8_t* LiveSink::room(uint32_t length, const PieceInfo& info) {
    return assembler::roomIn(length, info, buffer(), active(), output_);
}

void LiveSink::commit(uint32_t length, const PieceInfo& info) {
    output_.placed(length);
    assembler::commitIn(length, info, buffer(), active(), output_);
}

DatagramBuffer LiveSink::buffer() {
    BroadcastState& b = pluginState.broadcast;
    return {b.payloadBuffer, b.payloadFill, b.payloadSize};
}

bool LiveSink::active() { return pluginState.intake.broadcastActive == 1; }

int sendChunk(const uint8_t* chunk, int32_t length, const PieceInfo& info) {
    // Unpaced, after what is held.
    BroadcastLockHold held;
    // A negative length is as long as none fits.
    const uint32_t size = length < 0 ? UINT32_MAX : static_cast<uint32_t>(length);
    LiveSink(pluginState.settings.protocol).write(length < 0 ? nullptr : chunk, size, info);
    holdOrFlushRun();
    return 0;
}
