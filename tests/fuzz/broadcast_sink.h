// The broadcast as start-up and a start leave it, with every datagram dropped, for the
// targets that run the broadcast's senders.
#pragma once

#include <cstdint>

namespace fuzz {

// The settings byte picks the wire mode and the channel: bit 0 RTP, bit 1 transport
// stream, bit 2 audio only, bit 3 a version-5 host core, bits 4-5 the stream mix. Every
// input starts from the same state, so an input always does the same.
void startDroppingBroadcast(uint8_t settings);

}  // namespace fuzz
