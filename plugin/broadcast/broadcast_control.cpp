#include "broadcast/broadcast_control.h"

#include <atomic>

#include "broadcast/batch_timer.h"
#include "broadcast/broadcast_lock.h"
#include "broadcast/broadcast_sessions.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/live_sink.h"
#include "broadcast/remux.h"
#include "broadcast/sender_core.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/transport_feed.h"

namespace {

std::atomic<uint64_t> startCount{0};

SenderSettings senderSettings() {
    const PluginState& s = pluginState;
    // The PIDs and tables are those of the HTTP transport stream.
    SenderSettings settings = readerTransportSettings();
    settings.protocol = s.settings.protocol;
    settings.audioOnly = s.settings.audioOnly;
    settings.hostCoreV5 = s.host.hostCoreV5;
    settings.payloadSize = s.broadcast.payloadSize;
    return settings;
}

// Under the broadcast lock.
void rememberMode() {
    PluginState& s = pluginState;
    s.broadcast.liveProtocol = s.settings.protocol;
    s.broadcast.liveStreamType = s.settings.streamType;
}

void startBroadcast() {
    if (auto wanted = pluginState.intake.listener.settingsWanted) wanted();
    {
        BroadcastLockHold held;
        setDestinations();
        rememberMode();
    }
    if (joinConsumer(Consumer::broadcast)) {
        pluginState.broadcast.broadcastJoined = true;
        ++startCount;
    }
}

void stopBroadcast() {
    PluginState& s = pluginState;
    if (s.settings.alwaysBroadcast == 1) return;
    if (!s.broadcast.broadcastJoined.exchange(false)) return;
    leaveConsumer(Consumer::broadcast);
    // A partly filled datagram is dropped, not sent: the broadcast is already off.
    BroadcastLockHold held;
    s.broadcast.payloadFill = 0;
}

}  // namespace

void applyBroadcastSettings() {
    PluginState& s = pluginState;
    if (s.intake.broadcastActive == 0) return;
    // Taking the lock sends what waits for the old destination first.
    BroadcastLockHold held;
    BroadcastState& b = s.broadcast;
    // A new address or TTL alone skips this reset: the partly filled datagram stays and goes on
    // filling, now for the new destination.
    if (b.liveProtocol != s.settings.protocol || b.liveStreamType != s.settings.streamType) {
        // The datagram being filled is of the old form; the new stream starts as at a start.
        b.payloadFill = 0;
        advanceProgram(b.sender);
        clearSenderClocks(b.sender);
        rememberMode();
    }
    setDestinations();
}

uint64_t broadcastStartCount() { return startCount.load(); }

void toggleBroadcast() {
    if (pluginState.intake.broadcastActive == 0)
        startBroadcast();
    else
        stopBroadcast();
}

void broadcastPack(const uint8_t* pack, uint32_t length, uint64_t scr, int32_t streamType) {
    PluginState& s = pluginState;
    PackLockHold held;
    const SenderSettings settings = senderSettings();
    LiveSink sink(settings.protocol);
    beginPackPacing(pack, length, scr);
    if (streamType == orbicast::kStreamTransport)
        remuxPack(pack, length, scr, s.broadcast.sender, settings, sink);
    else if (streamType == orbicast::kStreamElementary)
        sendElementaryPack(pack, length, scr, s.broadcast.sender, settings, sink);
    endPackPacing();
    holdOrFlushRun();
}
