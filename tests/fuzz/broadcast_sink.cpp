/*
 * Turns one settings byte into a repeatable broadcast setup whose output is read and then
 * discarded. The byte is decoded in one place, and the process-wide setup reuses that result, so
 * code given settings directly and code reading the global state see the same choices. Tables and
 * the payload buffer are built once per process, while the remaining state is assigned again on
 * each start.
 */
#include "broadcast_sink.h"

#include <cstdlib>

#include "broadcast/remux.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace fuzz {
namespace {

constexpr uint8_t kMixes[] = {orbicast::kMixVideoAndAudio, orbicast::kMixVideoOnly, orbicast::kMixAudioOnly,
                              orbicast::kMixBeforeChannelData};

const uint32_t* crcTable() {
    static uint32_t table[256];
    static const bool built = [] {
        buildCrcTable(table);
        return true;
    }();
    (void)built;
    return table;
}

}  // namespace

// Bit 1 is not read here; only startDroppingBroadcast uses it. For example, 0x2D sets bits 0, 2
// and 3, and bits 4-5 give 2, which selects kMixAudioOnly.
SenderSettings senderSettings(uint8_t settings) {
    SenderSettings s;
    s.protocol = settings & 1;
    s.audioOnly = (settings >> 2) & 1;
    s.hostCoreV5 = ((settings >> 3) & 1) != 0;
    s.streamMix = kMixes[(settings >> 4) & 3];
    s.payloadSize = kPayloadCap;
    s.audioStreamType = 3;
    s.crcTable = crcTable();
    return s;
}

void NullSink::write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) {
    // Touch every byte, so a piece that points outside its pack shows under the sanitizers.
    if (bytes) {
        // The sum wraps modulo 2^32, which is fine because it only gives the reads a result.
        for (uint32_t i = 0; i < length; ++i) checksum += bytes[i];
    }
    checksum += info.timestampIncrement;
}

void startDroppingBroadcast(uint8_t settings) {
    static const bool once = [] {
        PluginState& s = pluginState;
        s.broadcast.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
        buildCrcTable();
        return true;
    }();
    (void)once;
    const SenderSettings chosen = senderSettings(settings);
    PluginState& s = pluginState;
    s.broadcast.audioSession = s.broadcast.videoSession = nullptr;
    s.broadcast.sendSocket = INVALID_SOCKET;
    s.intake.consumerCount = 1;
    s.intake.broadcastActive = 1;
    s.settings.protocol = chosen.protocol;
    s.settings.streamType = (settings >> 1) & 1;
    s.settings.audioOnly = chosen.audioOnly;
    s.host.hostCoreV5 = chosen.hostCoreV5;
    s.channel.streamMix = chosen.streamMix;
    s.broadcast.payloadSize = kPayloadCap;
    s.broadcast.payloadFill = 0;
    // A fresh sender state, with payloadFill at zero, keeps a partly filled payload from one input
    // out of the next.
    s.broadcast.sender = SenderState{};
    s.settings.audioPid = orbicast::kDefaultAudioPid;
    s.settings.videoPid = orbicast::kDefaultVideoPid;
    s.settings.pmtPid = orbicast::kDefaultPmtPid;
    s.channel.audioStreamType = 3;
    s.intake.muxRateKbps = 0;
    s.intake.meterLastScr = 0;
}

}  // namespace fuzz
