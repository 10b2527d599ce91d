// The broadcast's on/off switch, and the pack work of the delivery thread while it is on.
#pragma once

#include <cstdint>

void toggleBroadcast();
// How many times the broadcast has started so far: tells whoever started it whether it has
// since been stopped and started again by someone else.
uint64_t broadcastStartCount();
// Makes a running broadcast follow the settings as they are now (mode, stream type,
// destination, TTL, PIDs): from the next pack on, with nothing half sent to the old
// destination and, for a new mode, a stream that starts whole. Nothing while it is off.
void applyBroadcastSettings();

// Sends one pack through the sender of the given stream type, with the settings as they
// are now, under the broadcast lock. The delivery thread's call. Raw datagrams may wait
// for the next pack's to leave with them, for at most 2 ms.
void broadcastPack(const uint8_t* pack, uint32_t length, uint64_t scr, int32_t streamType);
