// Program-stream bytes for the host tests, encoded here by hand from ISO/IEC 13818-1 so
// that they do not depend on the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct PackFields {
    uint64_t scr = 0;
    uint8_t streamId = 0xE0;
    std::optional<uint64_t> pts{};
    std::optional<uint64_t> dts{};
    std::size_t payload = 100;
    uint8_t fill = 0x55;        // payload byte
    uint8_t stuffing = 0;       // pack_stuffing_length, 0-7
    bool systemHeader = false;  // a system header before the PES packet
    bool padding = false;       // a padding packet after it
    uint32_t muxRate = 25200;   // units of 50 bytes/s
};

std::vector<uint8_t> pack(const PackFields& fields);
std::vector<uint8_t> bytes(std::initializer_list<int> list);
void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more);

// SCR base and 5-byte timestamps decoded here, independently of the host's code.
uint64_t scrOf(const uint8_t* pack);
uint64_t timestampAt(const uint8_t* p);

struct PesStamp {
    uint8_t id;
    std::optional<uint64_t> pts, dts;
};
// PTS and DTS of each PES packet in a pack (layout as made by pack()).
std::vector<PesStamp> stampsOf(const uint8_t* pack, std::size_t length);

// A stream of n packs, SCR step apart, alternating video (PTS and DTS) and audio (PTS).
std::vector<uint8_t> stream(std::size_t n, uint64_t firstScr, uint64_t step);

std::string tempDir(const std::string& tag);  // a fresh empty folder
void writeFile(const std::string& path, const std::vector<uint8_t>& data);
void writeText(const std::string& path, const std::string& text);

}  // namespace fixture
