#include "broadcast_sink.h"

#include <cstdlib>

#include "broadcast/broadcast_control.h"
#include "broadcast/remux.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace fuzz {
namespace {

class DropTap : public BroadcastTap {
public:
    void advanced(bool, uint32_t) override {}
    void emitted(bool, const uint8_t*, uint32_t) override {}
};

constexpr uint8_t kMixes[] = {orbicast::kMixVideoAndAudio, orbicast::kMixVideoOnly, orbicast::kMixAudioOnly,
                              orbicast::kMixBeforeChannelData};

}  // namespace

void startDroppingBroadcast(uint8_t settings) {
    static DropTap tap;
    static const bool once = [] {
        PluginState& s = pluginState;
        s.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
        s.tsPacketBuffer = static_cast<uint8_t*>(std::calloc(kTsPacketBytes, 1));
        buildCrcTable();
        setBroadcastTap(&tap);
        return true;
    }();
    (void)once;
    PluginState& s = pluginState;
    s.audioSession = s.videoSession = nullptr;
    s.consumerCount = 1;
    s.broadcastActive = 1;
    s.protocol = settings & 1;
    s.streamType = (settings >> 1) & 1;
    s.audioOnly = (settings >> 2) & 1;
    s.hostCoreV5 = ((settings >> 3) & 1) != 0;
    s.streamMix = kMixes[(settings >> 4) & 3];
    s.payloadSize = kPayloadCap;
    s.payloadFill = 0;
    s.rtpMarker = 0;
    s.rtpPayloadType = 33;
    s.lastAudioScr = s.lastVideoScr = s.lastPsiScr = 0;
    s.temporalReference = 0;
    s.pictureType = 0;
    s.vectorBits = 0;
    s.psiContinuity = s.audioContinuity = s.videoContinuity = 0;
    s.audioPid = 33;
    s.videoPid = 34;
    s.pmtPid = 32;
    s.pcrPid = 34;
    s.audioStreamType = 3;
    s.programNumber = 1;
    s.psiVersion = 1;
    s.currentNext = 1;
    s.muxRateKbps = 0;
    s.meterLastScr = 0;
}

}  // namespace fuzz
