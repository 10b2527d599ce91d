#include "broadcast/elementary_sender.h"

void sendElementaryPack(const uint8_t*, uint32_t, uint64_t) {}
