#include "broadcast/remux.h"

void buildCrcTable() {}
void remuxPack(const uint8_t*, uint32_t, uint64_t) {}
