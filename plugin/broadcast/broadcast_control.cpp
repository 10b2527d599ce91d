#include "broadcast/broadcast_control.h"

// The broadcast is not built yet: no sessions, and the switch changes nothing.
void openBroadcastSessions() {}
void closeBroadcastSessions() {}
void toggleBroadcast() {}
int sendChunk(const uint8_t*, int32_t, uint32_t, bool, bool) { return 0; }
