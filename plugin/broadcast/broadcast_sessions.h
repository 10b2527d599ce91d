// The broadcast's two RTP sessions and its raw socket: opened at start-up, pointed at the
// destination of the settings when a broadcast starts, closed at shutdown.
#pragma once

#include <cstdint>

#include "core/orbicast_constants.h"

// Local port bases of the two sessions; RTCP uses the next port of each.
constexpr uint16_t kAudioPortBase = 10000;
constexpr uint16_t kVideoPortBase = 10002;
// Session bandwidth in bytes per second, high enough that reports follow the library's
// minimum interval.
constexpr double kSessionBandwidth = 40.0 * 1048576.0;
constexpr double kTimestampUnit = 1.0 / 90000.0;

void openBroadcastSessions();
void closeBroadcastSessions();

// Gives the sessions (RTP) or the raw socket their destination from the settings as they
// are now, and the sending sockets their TTL and multicast interface; under the broadcast
// lock.
void setDestinations();
