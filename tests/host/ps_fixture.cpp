/*
 * Builds small MPEG-2 program streams in memory, reads their clock values back, and puts test data
 * into temporary folders. A pack is assembled front to back: header with SCR, optional system
 * header, one PES packet with optional timestamps and constant fill, optional padding. The readers
 * undo the same bit layouts, so a change to how a stamp is written needs the matching change in
 * its reader. Longer streams are packs joined end to end.
 */
#include "ps_fixture.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fixture {
namespace {

// Spreads 33 bits over five bytes, with a marker bit closing the first, third and fifth. Prefix 2
// and 9000 give 21 00 01 46 51: 9000 is 70 * 128 + 40, and 40 is stored shifted by one beside the
// marker.
void putTimestamp(std::vector<uint8_t>& b, uint8_t prefix, uint64_t ts) {
    b.push_back(static_cast<uint8_t>((prefix << 4) | ((ts >> 29) & 0x0E) | 1));
    b.push_back(static_cast<uint8_t>(ts >> 22));
    b.push_back(static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1));
    b.push_back(static_cast<uint8_t>(ts >> 7));
    b.push_back(static_cast<uint8_t>(((ts << 1) & 0xFE) | 1));
}

// The size field counts the bytes after itself, so the next packet starts 6 + size bytes on.
void putPacket(std::vector<uint8_t>& b, uint8_t id, const std::vector<uint8_t>& body) {
    b.insert(b.end(), {0, 0, 1, id, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    b.insert(b.end(), body.begin(), body.end());
}

}  // namespace

std::vector<uint8_t> pack(const PackFields& s) {
    std::vector<uint8_t> b = {0, 0, 1, 0xBA};
    uint64_t scr = s.scr;
    // '01' | SCR[32..30] | marker | SCR[29..28] | SCR[27..13] with marker | SCR[12..0] ...
    b.push_back(static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    // For SCR 42 the two lowest bytes become 01 and 54: 42 >> 5 is 1, and the remaining 10 sits
    // above a marker bit.
    b.push_back(static_cast<uint8_t>(scr >> 20));
    b.push_back(static_cast<uint8_t>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)));
    b.push_back(static_cast<uint8_t>(scr >> 5));
    b.push_back(static_cast<uint8_t>(0x04 | ((scr << 3) & 0xF8)));  // SCR ext 0
    b.push_back(0x01);
    // program_mux_rate 22 | marker | marker
    b.push_back(static_cast<uint8_t>(s.muxRate >> 14));
    b.push_back(static_cast<uint8_t>(s.muxRate >> 6));
    b.push_back(static_cast<uint8_t>(((s.muxRate << 2) & 0xFC) | 0x03));
    b.push_back(static_cast<uint8_t>(0xF8 | (s.stuffing & 0x07)));  // reserved 5 | stuffing 3
    b.insert(b.end(), s.stuffing & 0x07, 0xFF);
    if (s.systemHeader) putPacket(b, 0xBB, {0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF});
    std::vector<uint8_t> pes = {0x80, 0x00, 0x00};
    if (s.pts) {
        // A DTS is written only together with a PTS, and it changes the PTS prefix from 2 to 3.
        pes[1] = s.dts ? 0xC0 : 0x80;
        putTimestamp(pes, s.dts ? 3 : 2, *s.pts);
        if (s.dts) putTimestamp(pes, 1, *s.dts);
        // Set before the payload is added, so it counts timestamp bytes alone: 5 or 10.
        pes[2] = static_cast<uint8_t>(pes.size() - 3);
    }
    pes.insert(pes.end(), s.payload, s.fill);
    putPacket(b, s.streamId, pes);
    if (s.padding) putPacket(b, 0xBE, std::vector<uint8_t>(20, 0xFF));
    return b;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

uint64_t scrOf(const uint8_t* b) {
    return (uint64_t((b[4] >> 3) & 7) << 30) | (uint64_t(b[4] & 3) << 28) | (uint64_t(b[5]) << 20) |
           (uint64_t(b[6] >> 3) << 15) | (uint64_t(b[6] & 3) << 13) | (uint64_t(b[7]) << 5) | (b[8] >> 3);
}

uint64_t timestampAt(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | (p[4] >> 1);
}

std::vector<PesStamp> stampsOf(const uint8_t* b, std::size_t length) {
    std::vector<PesStamp> out;
    // The pack header takes 14 bytes plus up to 7 of stuffing.
    std::size_t at = 14 + (b[13] & 7);
    while (at + 6 <= length && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
        uint8_t id = b[at + 3];
        std::size_t len = 6 + ((b[at + 4] << 8) | b[at + 5]);
        // System header and padding packets carry no PES flags; reading them would yield false
        // stamps.
        if (id != 0xBB && id != 0xBE && at + 9 <= length) {
            PesStamp s{id, {}, {}};
            uint8_t flags = b[at + 7] >> 6;
            if (flags >= 2) s.pts = timestampAt(b + at + 9);
            // The DTS follows the five bytes of the PTS. A packet without stamps is still listed,
            // with both empty.
            if (flags == 3) s.dts = timestampAt(b + at + 14);
            out.push_back(s);
        }
        at += len;
    }
    return out;
}

std::vector<uint8_t> stream(std::size_t n, uint64_t firstScr, uint64_t step) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        PackFields s;
        s.scr = firstScr + i * step;
        // Even packs are video, odd ones audio. With step 900, pack 2 has SCR 1800, DTS 10800 and
        // PTS 14400; pack 3 has SCR 2700 and PTS 11700.
        if (i % 2 == 0) {
            s.streamId = 0xE0;
            s.dts = s.scr + 9000;
            s.pts = *s.dts + 3600;
        } else {
            s.streamId = 0xC0;
            s.pts = s.scr + 9000;
        }
        s.fill = static_cast<uint8_t>(i);
        append(out, pack(s));
    }
    return out;
}

std::string tempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter separates calls
    // within one. Leftovers under a reused id are cleared first.
    auto dir = std::filesystem::temp_directory_path() /
               ("vistrel-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Also catches a failed open, since writing to such a stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeText(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace fixture
