// Values of the plug-in's own that several components read: its version texts, the settings'
// protocol and stream-type values and default PIDs, and the stream mixes derived from the
// channel data.
#pragma once

#include <cstdint>

#include "resource.h"

namespace orbicast {

// The version texts, all built from ORBICAST_VERSION_TEXT.
inline constexpr const char kVersionText[] = ORBICAST_VERSION_TEXT;
inline constexpr const char kProductVersionName[] = "Orbicast " ORBICAST_VERSION_TEXT;  // "Orbicast 0.2"
inline constexpr const char kProductAgent[] = "Orbicast/" ORBICAST_VERSION_TEXT;        // Server line, RTCP TOOL

// mcProto: how the broadcast goes on the wire.
inline constexpr int32_t kProtocolUdp = 0;
inline constexpr int32_t kProtocolRtp = 1;

// mcStreamType: what the broadcast carries.
inline constexpr int32_t kStreamElementary = 0;
inline constexpr int32_t kStreamTransport = 1;

// AUDIO_PID, VIDEO_PID, PMT_PID: the transport stream's PIDs until the settings name others.
inline constexpr uint32_t kDefaultAudioPid = 33;
inline constexpr uint32_t kDefaultVideoPid = 34;
inline constexpr uint32_t kDefaultPmtPid = 32;

// The broadcast's video goes this many ports above its (audio) destination port.
inline constexpr uint16_t kVideoPortOffset = 2;

// streamMix: which elementary streams the current channel has.
inline constexpr uint8_t kMixNone = 0x00;  // no channel, or neither video nor audio
inline constexpr uint8_t kMixVideoAndAudio = 0x21;
inline constexpr uint8_t kMixVideoOnly = 0x20;
inline constexpr uint8_t kMixAudioOnly = 0x0E;
inline constexpr uint8_t kMixBeforeChannelData = 0x60;  // initial value, before the first event

}  // namespace orbicast
