// The broadcast as start-up and a start leave it, with every datagram dropped, for the
// targets that run the broadcast's senders.
#pragma once

#include <cstdint>

#include "broadcast/sender_core.h"

namespace fuzz {

// The settings byte picks the wire mode and the channel: bit 0 RTP, bit 1 transport
// stream, bit 2 audio only, bit 3 a version-5 host core, bits 4-5 the stream mix. Every
// input starts from the same state, so an input always does the same.
SenderSettings senderSettings(uint8_t settings);

// A sink that reads every piece it is given and keeps nothing.
class NullSink : public DatagramSink {
public:
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) override;
    uint32_t checksum = 0;
};

// The process-wide state set up as for senderSettings, with no session and no socket, so
// that the intake's own calls into the broadcast send nothing.
void startDroppingBroadcast(uint8_t settings);

}  // namespace fuzz
