// The broadcast's RTP packets carried over an RTSP connection ("$", channel, length, packet),
// for players that take RTP only that way: the copy goes to the requester alone, over the
// connection it asked on, whatever the broadcast's destination.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

// What one connection may fall behind by; a player further behind loses packets, as it
// would over UDP, rather than holding the broadcast.
constexpr size_t kRelayQueueBytes = 1024 * 1024;
// Connections carrying packets at once.
constexpr size_t kMaxRelays = 32;
// The interleaved frame: '$', channel, 16-bit length, then the RTP packet.
constexpr size_t kInterleavedHeaderBytes = 4;
constexpr size_t kRtpHeaderBytes = 12;

class RtspRelay {
public:
    RtspRelay() = default;
    ~RtspRelay() { detach(); }
    RtspRelay(const RtspRelay&) = delete;
    RtspRelay& operator=(const RtspRelay&) = delete;

    // Starts taking packets for these channels (kNoChannel: that stream is not carried);
    // false when as many connections as allowed already take them.
    bool attach(int32_t audioChannel, int32_t videoChannel);
    void detach();
    // Waits at most waitMs for frames, then moves as many whole frames as fit into `out`;
    // the number of bytes moved.
    size_t take(uint8_t* out, size_t capacity, uint32_t waitMs);

    // One packet as the broadcast sends it, framed for every attached connection.
    static void deliver(bool video, std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                        uint32_t timestamp);

private:
    void push(bool video, std::span<const uint8_t> payload, uint8_t payloadType, bool marker, uint32_t timestamp);

    bool attached_ = false;
    int32_t channels_[2] = {-1, -1};
    uint16_t sequence_[2] = {0, 0};
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<uint8_t> queue_;
    size_t head_ = 0;  // the oldest byte
    size_t size_ = 0;
};
