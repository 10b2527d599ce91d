// Builds program-stream packs for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace packs {

// A 14-byte MPEG-2 pack header with the SCR base, the mux rate (units of 50 bytes/s) and the
// stuffing length.
inline std::vector<uint8_t> header(uint64_t scr, uint32_t muxRate = 25000, uint8_t stuffing = 0) {
    std::vector<uint8_t> p = {0, 0, 1, 0xBA};
    // '01' SCR[32..30] '1' SCR[29..28] | SCR[27..20] | SCR[19..15] '1' SCR[14..13] |
    // SCR[12..5] | SCR[4..0] '1' ext[8..7] | ext '1' | mux_rate 22 '11' | reserved 5 stuffing 3
    p.push_back(static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    p.push_back(static_cast<uint8_t>(scr >> 20));
    p.push_back(static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)));
    p.push_back(static_cast<uint8_t>(scr >> 5));
    p.push_back(static_cast<uint8_t>(((scr << 3) & 0xF8) | 0x04));
    p.push_back(0x01);
    p.push_back(static_cast<uint8_t>(muxRate >> 14));
    p.push_back(static_cast<uint8_t>(muxRate >> 6));
    p.push_back(static_cast<uint8_t>((muxRate << 2) | 0x03));
    p.push_back(static_cast<uint8_t>(0xF8 | stuffing));
    for (int i = 0; i < stuffing; ++i) p.push_back(0xFF);
    return p;
}

// A packet 00 00 01 id with its 16-bit length and body.
inline void packet(std::vector<uint8_t>& p, uint8_t id, const std::vector<uint8_t>& body) {
    p.insert(p.end(), {0, 0, 1, id, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    p.insert(p.end(), body.begin(), body.end());
}

// An MPEG audio PES body: flags, header data of the given length, then the frame header.
inline std::vector<uint8_t> audioPes(uint32_t frameHeader, uint8_t headerData = 5) {
    std::vector<uint8_t> b = {0x81, 0x80, headerData};
    for (int i = 0; i < headerData; ++i) b.push_back(0x21);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(frameHeader >> s));
    b.resize(b.size() + 64, 0x55);
    return b;
}

// Version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5; layer bits: 3 Layer I, 2 II, 1 III.
inline uint32_t frameHeader(uint32_t version, uint32_t layer, uint32_t index) {
    return 0xFFE00000u | version << 19 | layer << 17 | 1u << 16 | index << 12;
}

}  // namespace packs
