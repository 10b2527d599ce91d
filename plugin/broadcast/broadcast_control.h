// The broadcast's on/off switch, its two RTP sessions and the datagram assembler.
#pragma once

#include <cstdint>

void openBroadcastSessions();
void closeBroadcastSessions();
void toggleBroadcast();
int sendChunk(const uint8_t* chunk, int32_t length, uint32_t timestampIncrement, bool flush,
              bool video);
