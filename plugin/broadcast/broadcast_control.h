// The broadcast's on/off switch, its two RTP sessions and the datagram assembler.
#pragma once

#include <cstdint>

// Local port bases of the two sessions; RTCP uses the next port of each.
constexpr uint16_t kAudioPortBase = 10000;
constexpr uint16_t kVideoPortBase = 10002;
// The largest datagram payload ever built, whatever the socket would take.
constexpr uint32_t kPayloadCap = 1400;
// Video goes this many ports above the audio destination port.
constexpr uint16_t kVideoPortOffset = 2;
// The TOOL item of the sessions' source descriptions, with its zero byte (13 bytes).
constexpr uint8_t kToolItem[] = "Orbicast/0.2";
// Session bandwidth in bytes per second, high enough that reports follow the library's
// minimum interval.
constexpr double kSessionBandwidth = 40.0 * 1048576.0;
constexpr double kTimestampUnit = 1.0 / 90000.0;

void openBroadcastSessions();
void closeBroadcastSessions();
void toggleBroadcast();
// Adds a chunk to the datagram being filled and sends the datagram when the chunk does not
// fit or when flush is set. A chunk longer than a datagram is dropped without being read,
// so a caller may pass nullptr for it; its timestamp step is still taken.
int sendChunk(const uint8_t* chunk, int32_t length, uint32_t timestampIncrement, bool flush, bool video);

// Where datagrams go instead of the network, so the senders can be checked byte for byte.
// While a tap is set, sendChunk reports each timestamp step and each datagram to it (the
// tap reads protocol, rtpPayloadType and rtpMarker at that moment), and sends nothing.
class BroadcastTap {
public:
    virtual ~BroadcastTap() = default;
    virtual void advanced(bool video, uint32_t increment) = 0;
    virtual void emitted(bool video, const uint8_t* bytes, uint32_t length) = 0;
};
void setBroadcastTap(BroadcastTap* tap);
