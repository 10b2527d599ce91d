/*
 * Wraps each RTP payload of the broadcast in an interleaved frame and keeps a byte ring of such
 * frames per attached connection. deliver, installed as the packet hook, walks one shared table
 * and has each relay push into its own ring, which the connection's side empties with take. The
 * table's lock is taken before a relay's lock_, never the other way round. attach must come before
 * take, since it gives the ring the size that take divides by.
 */
#include "servers/rtsp_relay.h"

#include <algorithm>
#include <chrono>

#include "broadcast/live_sink.h"
#include "servers/rtsp_sessions.h"
#include "servers/text_util.h"

namespace {

constexpr uint8_t kInterleavedMark = '$';
constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kMarkerBit = 0x80;
constexpr size_t kMaxFrameBytes = kInterleavedHeaderBytes + 0xFFFF;

struct Relays {
    Relays() {
        const uint64_t seed = microClock();
        // Setting the low bit rules out zero; the XOR constant is even and not zero, so the second
        // source differs from the first and is not zero either.
        ssrc[0] = static_cast<uint32_t>(seed * 2654435761u) | 1u;
        ssrc[1] = ssrc[0] ^ 0x5A5A5A5Au;
    }
    std::mutex lock;
    RtspRelay* attached[kMaxRelays] = {};
    // One source per stream, the same on every connection.
    uint32_t ssrc[2] = {};
};

Relays& relays() {
    static Relays r;
    return r;
}

void putWord16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}
void putWord32(uint8_t* at, uint32_t v) {
    putWord16(at, v >> 16);
    putWord16(at + 2, v);
}

}  // namespace

bool RtspRelay::attach(int32_t audioChannel, int32_t videoChannel) {
    // A relay attached again gives up its old slot first, so it never holds two. push reads
    // channels_ without lock_, which works because the relay is out of the table while they
    // change.
    detach();
    {
        std::lock_guard<std::mutex> held(lock_);
        channels_[0] = audioChannel;
        channels_[1] = videoChannel;
        const uint64_t seed = microClock();
        sequence_[0] = static_cast<uint16_t>(seed);
        sequence_[1] = static_cast<uint16_t>(seed >> 16);
        queue_.assign(kRelayQueueBytes, 0);
        head_ = size_ = 0;
    }
    // The packet hook is installed once, by the first connection that carries packets.
    static const bool observing = (observeRtpPackets(&RtspRelay::deliver), true);
    (void)observing;
    // The slot comes last, once the ring is ready and lock_ is released, to keep the lock order.
    // With a full table attached_ stays false and detach has nothing to undo.
    Relays& r = relays();
    std::lock_guard<std::mutex> held(r.lock);
    for (RtspRelay*& slot : r.attached) {
        if (slot) continue;
        slot = this;
        attached_ = true;
        return true;
    }
    return false;
}

void RtspRelay::detach() {
    if (!attached_) return;
    Relays& r = relays();
    // Waits out a deliver in progress, so after this no push runs on the relay and it may be
    // destroyed.
    std::lock_guard<std::mutex> held(r.lock);
    for (RtspRelay*& slot : r.attached)
        if (slot == this) slot = nullptr;
    attached_ = false;
}

void RtspRelay::push(bool video, std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                     uint32_t timestamp) {
    const int32_t channel = channels_[video ? 1 : 0];
    if (channel == kNoChannel) return;
    const size_t packet = kRtpHeaderBytes + payload.size();
    const size_t frame = kInterleavedHeaderBytes + packet;
    // The length field has 16 bits, so a payload may have at most 65535 - 12 = 65523 bytes. A
    // larger one is skipped before it takes a sequence number.
    if (frame > kMaxFrameBytes) return;
    uint8_t header[kInterleavedHeaderBytes + kRtpHeaderBytes];
    header[0] = kInterleavedMark;
    header[1] = static_cast<uint8_t>(channel);
    putWord16(header + 2, static_cast<uint32_t>(packet));
    // version 2 | P 0 | X 0 | CC 0 ; M | PT 7 ; sequence 16 ; timestamp 32 ; SSRC 32
    header[4] = kRtpVersion2;
    header[5] = static_cast<uint8_t>((marker ? kMarkerBit : 0) | (payloadType & 0x7F));
    {
        std::lock_guard<std::mutex> held(lock_);
        // The number counts a packet lost to a connection fallen behind, so its player sees
        // the loss as it would over UDP.
        const uint16_t sequence = sequence_[video ? 1 : 0]++;
        if (size_ + frame > queue_.size()) return;
        putWord16(header + 6, sequence);
        putWord32(header + 8, timestamp);
        putWord32(header + 12, relays().ssrc[video ? 1 : 0]);
        auto append = [this](const uint8_t* bytes, size_t n) {
            for (size_t done = 0; done < n;) {
                // A run stops at the ring's end and the next starts at 0: with 1048576 bytes and
                // at = 1048570, the 16-byte header goes in as 6 and then 10 bytes.
                const size_t at = (head_ + size_) % queue_.size();
                const size_t run = std::min(n - done, queue_.size() - at);
                std::copy(bytes + done, bytes + done + run, queue_.begin() + static_cast<std::ptrdiff_t>(at));
                size_ += run;
                done += run;
            }
        };
        append(header, sizeof header);
        append(payload.data(), payload.size());
    }
    ready_.notify_one();
}

void RtspRelay::deliver(bool video, std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                        uint32_t timestamp) {
    Relays& r = relays();
    std::lock_guard<std::mutex> held(r.lock);
    for (RtspRelay* relay : r.attached)
        if (relay) relay->push(video, payload, payloadType, marker, timestamp);
}

size_t RtspRelay::take(uint8_t* out, size_t capacity, uint32_t waitMs) {
    std::unique_lock<std::mutex> held(lock_);
    if (size_ == 0) ready_.wait_for(held, std::chrono::milliseconds(waitMs), [this] { return size_ > 0; });
    // Whole frames only, so a send cut short never splits one between two takes.
    size_t moved = 0;
    while (size_ - moved >= kInterleavedHeaderBytes) {
        const size_t at = head_ + moved;
        auto byteAt = [this](size_t i) { return queue_[i % queue_.size()]; };
        const size_t frame = kInterleavedHeaderBytes + (size_t{byteAt(at + 2)} << 8 | byteAt(at + 3));
        // A first frame larger than `capacity` stays queued and 0 is returned, so only a buffer of
        // 65539 bytes, the largest frame, is sure to make progress.
        if (moved + frame > capacity) break;
        for (size_t i = 0; i < frame; ++i) out[moved + i] = byteAt(at + i);
        moved += frame;
    }
    head_ = (head_ + moved) % queue_.size();
    size_ -= moved;
    return moved;
}
