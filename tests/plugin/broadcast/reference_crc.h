// CRC-32/MPEG-2 bit by bit, straight from the polynomial: a checker that shares nothing
// with the plug-in's table-driven one. A section followed by its CRC comes out 0.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t referenceCrc(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}
