// Remultiplexes program-stream packs into an MPEG-2 transport stream.
#pragma once

#include <cstdint>

void buildCrcTable();
void remuxPack(const uint8_t* pack, uint32_t length, uint64_t scr);
