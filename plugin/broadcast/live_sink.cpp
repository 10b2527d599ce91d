#include "broadcast/live_sink.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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
    // With no created session the step is dropped, not saved for later.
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
    // Built at the batch's tail, it is kept there through what the pacer lets go first, and
    // goes from where it then lies.
    const bool inPlace = datagram.data() == b.rawBatch.tail();
    const auto size = static_cast<uint32_t>(datagram.size());
    if (inPlace) b.rawBatch.building(size);
    if (holdPaced({datagram, PacedRoute::raw, 0, false, 0})) {
        if (inPlace) b.rawBatch.building(0);
        return;
    }
    sendRawNow(inPlace ? std::span<const uint8_t>(b.rawBatch.tail(), size) : datagram);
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

// The sink's output is known here, so the assembler's calls to it go direct. The buffer is
// asked again after each call that may have sent.
void LiveSink::write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) {
    const DatagramBuffer at = buffer();
    if (length > assembler::limitOf(at) || (length > 0 && !bytes)) {
        // Dropped unread; the timestamps step as for any piece.
        if (active()) output_.advance(info.video, info.timestampIncrement);
        return;
    }
    uint8_t* to = room(length, info);
    if (length > 0) std::memcpy(to, bytes, length);
    commit(length, info);
}

uint8_t* LiveSink::room(uint32_t length, const PieceInfo& info) {
    const DatagramBuffer at = buffer();
    uint8_t* const start = at.bytes;
    uint8_t* room = assembler::roomIn(length, info, at, active(), output_);
    if (!room) return nullptr;
    // A datagram sent from the batch's tail moved it on.
    const DatagramBuffer now = buffer();
    keepBuilding();
    return now.bytes + (room - start);
}

void LiveSink::commit(uint32_t length, const PieceInfo& info) {
    output_.placed(length);
    assembler::commitIn(length, info, buffer(), active(), output_);
    keepBuilding();
}

DatagramBuffer LiveSink::buffer() const {
    BroadcastState& b = pluginState.broadcast;
    // Without the plug-in's buffer nothing is built (every piece is too long).
    const bool atBatch = !output_.rtp() && b.payloadBuffer;
    if (atBatch != b.payloadAtBatch) {
        const auto fill = static_cast<uint32_t>(std::clamp<int32_t>(b.payloadFill, 0, static_cast<int32_t>(kPayloadCap)));
        if (fill > 0 && b.payloadBuffer) {
            if (atBatch)
                std::memcpy(b.rawBatch.tail(), b.payloadBuffer, fill);
            else
                std::memcpy(b.payloadBuffer, b.rawBatch.tail(), fill);
        }
        b.payloadAtBatch = atBatch;
    }
    if (atBatch) b.rawBatch.building(static_cast<uint32_t>(std::max<int32_t>(b.payloadFill, 0)));
    return {atBatch ? b.rawBatch.tail() : b.payloadBuffer, b.payloadFill, b.payloadSize};
}

void LiveSink::keepBuilding() {
    BroadcastState& b = pluginState.broadcast;
    if (b.payloadAtBatch) b.rawBatch.building(static_cast<uint32_t>(std::max<int32_t>(b.payloadFill, 0)));
}

// Only the value 1 counts as active, not just any nonzero one.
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
