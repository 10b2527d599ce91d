// Builds program-stream packs for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// A pack of `length` bytes: the header, then `fill` in every byte, so that packs can be told
// apart.
inline std::vector<uint8_t> filled(uint32_t length, uint8_t fill, uint64_t scr = 0) {
    std::vector<uint8_t> p = header(scr);
    if (length > p.size()) p.resize(length, fill);
    return p;
}

// A packet 00 00 01 id with its 16-bit length and body.
inline void packet(std::vector<uint8_t>& p, uint8_t id, const std::vector<uint8_t>& body) {
    p.insert(p.end(), {0, 0, 1, id, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    p.insert(p.end(), body.begin(), body.end());
}

// A packet that is not a PES (system header, padding, ...) with a body of 0xFF bytes.
inline void filler(std::vector<uint8_t>& p, uint8_t id, uint32_t bodyBytes) {
    packet(p, id, std::vector<uint8_t>(bodyBytes, 0xFF));
}

// A PES packet: flags 0x81, a PTS flag when header data is present, header data of the
// given length (0x21 bytes), then the payload.
inline void pes(std::vector<uint8_t>& p, uint8_t id, const std::vector<uint8_t>& payload, uint8_t headerData = 5) {
    std::vector<uint8_t> body = {0x81, static_cast<uint8_t>(headerData ? 0x80 : 0x00), headerData};
    body.insert(body.end(), headerData, 0x21);
    body.insert(body.end(), payload.begin(), payload.end());
    packet(p, id, body);
}

// A PES packet whose header data is one PTS.
inline void pesWithPts(std::vector<uint8_t>& p, uint8_t id, const std::vector<uint8_t>& payload, uint64_t pts) {
    // '0010' PTS[32..30] '1' | PTS[29..15] '1' | PTS[14..0] '1'
    std::vector<uint8_t> body = {0x81,
                                 0x80,
                                 5,
                                 static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                                 static_cast<uint8_t>(pts >> 22),
                                 static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                                 static_cast<uint8_t>(pts >> 7),
                                 static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
    body.insert(body.end(), payload.begin(), payload.end());
    packet(p, id, body);
}

// A pack of one PES.
inline std::vector<uint8_t> pesPack(uint64_t scr, uint8_t id, const std::vector<uint8_t>& payload,
                                    uint8_t headerData = 5, uint8_t stuffing = 0) {
    std::vector<uint8_t> p = header(scr, 25000, stuffing);
    pes(p, id, payload, headerData);
    return p;
}

// Payload bytes that hold no 00 00 01 anywhere.
inline std::vector<uint8_t> plainPayload(size_t size, uint8_t first = 0x11) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(0x10 + (i * 7) % 0xE0);
    if (size) v[0] = first;
    return v;
}

inline void putStartCode(std::vector<uint8_t>& v, size_t at, uint8_t code) {
    v[at] = 0;
    v[at + 1] = 0;
    v[at + 2] = 1;
    v[at + 3] = code;
}

inline uint16_t be16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] << 8 | v[at + 1]); }

// An MPEG audio PES body: flags, header data of the given length, then the frame header.
inline std::vector<uint8_t> audioPes(uint32_t frameHeader, uint8_t headerData = 5) {
    std::vector<uint8_t> b = {0x81, 0x80, headerData};
    for (int i = 0; i < headerData; ++i) b.push_back(0x21);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(frameHeader >> s));
    b.resize(b.size() + 64, 0x55);
    return b;
}

// The packs of a program stream, each from its header through its packets by their lengths,
// as [offset, length) pairs; stops at the first byte that is not a pack.
inline std::vector<std::pair<size_t, size_t>> splitProgramStream(const std::vector<uint8_t>& s) {
    std::vector<std::pair<size_t, size_t>> out;
    auto startCode = [&s](size_t at) { return at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
    size_t at = 0;
    while (startCode(at) && s[at + 3] == 0xBA && at + 14 <= s.size()) {
        size_t end = at + 14 + (s[at + 13] & 7);
        while (startCode(end) && end + 6 <= s.size() && s[end + 3] != 0xBA && s[end + 3] != 0xB9)
            end += 6 + (s[end + 4] << 8 | s[end + 5]);
        if (end > s.size()) break;
        out.emplace_back(at, end - at);
        at = end;
    }
    return out;
}

// Version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5; layer bits: 3 Layer I, 2 II, 1 III.
inline uint32_t frameHeader(uint32_t version, uint32_t layer, uint32_t index) {
    return 0xFFE00000u | version << 19 | layer << 17 | 1u << 16 | index << 12;
}

// A video or audio PES of a program stream as splitProgramStream's packs hold it.
struct Pes {
    uint8_t id = 0;
    std::optional<double> pts;    // seconds
    bool sequenceHeader = false;  // 00 00 01 B3 in its payload
};

// The video, MPEG audio and private stream 1 PES of a received stream, in order.
inline std::vector<Pes> mediaPes(const std::string& stream) {
    const std::vector<uint8_t> s(stream.begin(), stream.end());
    const uint8_t code[] = {0, 0, 1, 0xB3};
    std::vector<Pes> out;
    for (auto [at, length] : splitProgramStream(s)) {
        const size_t end = at + length;
        for (size_t p = at + 14 + (s[at + 13] & 7); p + 9 <= end; p += 6 + be16(s, p + 4)) {
            const uint8_t id = s[p + 3];
            if (id != 0xBD && (id < 0xC0 || id > 0xEF)) continue;
            Pes pes{id, std::nullopt, false};
            if ((s[p + 7] & 0x80) && p + 14 <= end) {
                const uint8_t* t = &s[p + 9];
                const uint64_t ticks = static_cast<uint64_t>((t[0] >> 1) & 7) << 30 | t[1] << 22 | (t[2] >> 1) << 15 |
                                       t[3] << 7 | t[4] >> 1;
                pes.pts = static_cast<double>(ticks) / 90000;
            }
            const auto first = s.begin() + static_cast<long>(std::min<size_t>(p + 9 + s[p + 8], end));
            const auto last = s.begin() + static_cast<long>(std::min<size_t>(p + 6 + be16(s, p + 4), end));
            pes.sequenceHeader = first < last && std::search(first, last, std::begin(code), std::end(code)) != last;
            out.push_back(pes);
        }
    }
    return out;
}

}  // namespace packs
