// One RTP session with its RTCP, as the broadcast uses it: created on a local port base,
// sending to the destinations it is given, never reading what arrives. RTCP sender
// reports and the BYE on destruction are left to the RTP library underneath.
//
// Sequence number, timestamp and SSRC start at random values. Not thread-safe: the
// broadcast lock serialises every call.
#pragma once

#include <cstdint>
#include <span>

struct _RtpSession;

class RtpSession {
public:
    // What the library keeps when no size has been set, and the bounds of what it accepts.
    static constexpr uint32_t kDefaultMaximumPacketSize = 1400;
    static constexpr uint32_t kSmallestMaximumPacketSize = 300;
    static constexpr uint32_t kLargestMaximumPacketSize = 65535;
    static constexpr uint32_t kMaxToolBytes = 255;  // an SDES item's length is 8 bits

    RtpSession() = default;
    ~RtpSession();
    RtpSession(const RtpSession&) = delete;
    RtpSession& operator=(const RtpSession&) = delete;

    // Opens RTP on portBase and RTCP on portBase + 1 of every local address. False (and
    // nothing created) when either port cannot be had or the session already exists.
    bool create(uint16_t portBase);
    bool isCreated() const { return session_ != nullptr; }

    // The largest whole packet, 12-byte header included; a size outside 300 to 65535 is
    // ignored and the current one stays.
    void setMaximumPacketSize(uint32_t bytes);
    uint32_t maximumPacketSize() const { return maximumPacketSize_; }
    // Seconds per timestamp tick. The library's sender reports carry the timestamp of the
    // last packet sent, so the unit only names the clock.
    void setTimestampUnit(double seconds);
    uint32_t clockRate() const { return clockRate_; }
    // The TOOL item of the source description, sent byte for byte (a trailing zero
    // included) in every report; items longer than 255 bytes are cut.
    void setLocalTool(std::span<const uint8_t> item);
    // Bytes per second of the whole session, from which the report interval follows; the
    // library never reports more often than every 5 seconds (randomised).
    void setSessionBandwidth(double bytesPerSecond);

    void clearDestinations();
    // address in network byte order; RTCP goes to rtpPort + 1. False when not created.
    bool addDestination(uint32_t address, uint16_t rtpPort);
    uint32_t destinationCount() const { return destinationCount_; }
    // IP_MULTICAST_TTL of the session's sockets.
    bool setMulticastTtl(uint8_t ttl);
    // The UDP socket RTP leaves from (its receive socket on the port base) as the system's
    // handle: a Windows Sockets SOCKET on Windows, a descriptor elsewhere; -1 when not
    // created, which as a SOCKET is INVALID_SOCKET.
    intptr_t sendingSocket() const;

    // Adds to the timestamp that the next packet will carry, modulo 2^32.
    void incrementTimestamp(uint32_t increment);
    uint32_t timestamp() const { return timestamp_; }
    // One packet to each destination. False, and nothing sent, when the session is not
    // created, has no destination, or the packet would exceed the maximum packet size.
    bool sendPacket(std::span<const uint8_t> payload, uint8_t payloadType, bool marker, uint32_t timestampIncrement);
    // The same with the timestamp given, which the next packet's does not follow: for a
    // packet made earlier and sent late.
    bool sendPacketAt(std::span<const uint8_t> payload, uint8_t payloadType, bool marker, uint32_t timestamp);

    // Sends a BYE to the destinations and closes the sockets; create may run again.
    void destroy();

private:
    void installSourceDescription();

    _RtpSession* session_ = nullptr;
    uint32_t maximumPacketSize_ = kDefaultMaximumPacketSize;
    uint32_t timestamp_ = 0;
    uint32_t clockRate_ = 0;
    uint32_t destinationCount_ = 0;
    uint8_t tool_[kMaxToolBytes] = {};
    uint32_t toolLength_ = 0;
};
