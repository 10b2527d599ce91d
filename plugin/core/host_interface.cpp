/*
 * Reads and writes little-endian fields in the host's channel block byte by byte, so neither
 * alignment nor the processor's byte order matters, and finds the records inside it.
 */
#include "core/host_interface.h"

#include <cstring>

#include "core/plugin_state.h"

uint16_t blockWord(const uint8_t* block, size_t offset) {
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

uint32_t blockLong(const uint8_t* block, size_t offset) {
    return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
           static_cast<uint32_t>(block[offset + 2]) << 16 | static_cast<uint32_t>(block[offset + 3]) << 24;
}

void setBlockWord(uint8_t* block, size_t offset, uint16_t value) {
    block[offset] = static_cast<uint8_t>(value);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint8_t* channelRecord(uint8_t* block, uint32_t index) {
    // The last record, 127, starts at 92 + 127 * 538 = 68418 and ends at 68956, inside the 69208
    // bytes reserved.
    if (index >= kMaxRecords) return nullptr;
    return block + kBlockRecords + index * kRecordBytes;
}

uint8_t* currentChannelRecord(uint8_t* block) {
    uint32_t index = blockWord(block, kBlockCurrentIndex);
    if (index == kNoCurrentIndex) index = 0;
    return channelRecord(block, index);
}
