// The broadcast's own sink: the datagram assembler over the plug-in's datagram buffer, or
// for raw datagrams over the tail of the raw batch, so that they need no copy into it;
// sending through the RTP sessions or the raw batch as the protocol says.
#pragma once

#include <cstdint>
#include <span>

#include "broadcast/datagram_assembler.h"
#include "broadcast/sender_core.h"

// The sessions, or the raw socket, as the protocol of the moment says.
class NetworkOutput final : public DatagramOutput {
public:
    explicit NetworkOutput(int32_t protocol);
    void advance(bool video, uint32_t increment) override;
    void send(std::span<const uint8_t> datagram, const PieceInfo& info) override;
    // A piece is in the datagram being filled.
    void placed(uint32_t length);
    bool rtp() const { return rtp_; }

private:
    bool rtp_;
};

// The assembler over the plug-in's buffer; the broadcast lock is the caller's.
class LiveSink final : public DatagramSink {
public:
    explicit LiveSink(int32_t protocol) : output_(protocol) {}
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) override;
    uint8_t* room(uint32_t length, const PieceInfo& info) override;
    void commit(uint32_t length, const PieceInfo& info) override;

private:
    // Where the datagram being filled lies for this protocol; bytes already waiting follow it
    // there. The raw batch's tail moves as it sends, so this is asked afresh for each piece.
    DatagramBuffer buffer() const;
    // The raw batch keeps what is being built at its tail.
    static void keepBuilding();
    static bool active();

    NetworkOutput output_;
};

// Told of every RTP packet the sessions send, on the delivery thread under the broadcast
// lock, so it must not block: the copies that RTSP carries over its own connections.
using RtpPacketObserver = void (*)(bool video, std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                                   uint32_t timestamp);
void observeRtpPackets(RtpPacketObserver observer);

// One datagram out now, under the broadcast lock: raw through the batch, or through the
// session with the timestamp it was made with.
void sendRawNow(std::span<const uint8_t> datagram);
void sendRtpNow(bool video, std::span<const uint8_t> datagram, uint8_t payloadType, bool marker, uint32_t timestamp);

// One piece through the plug-in's datagram buffer and sessions, under the broadcast lock.
int sendChunk(const uint8_t* chunk, int32_t length, const PieceInfo& info);
