// Finds the PES packet that the broadcast sends from a program-stream pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The offset of the first packet after the pack header that is not a system header,
// program stream map, padding, private stream 2 or system stream (0xF0 to 0xFF), when
// its start code prefix and stream_id lie inside the pack. Nothing for bytes that are not
// an MPEG-2 pack, for a pack with no such packet, and for a packet that does not start
// 00 00 01. A skipped packet's own prefix is not checked.
std::optional<size_t> firstPesOffset(std::span<const uint8_t> pack);

// PES_packet_length and PES_header_data_length of the PES at offset, when its fixed
// header lies inside the pack.
struct PesHeader {
    uint8_t streamId = 0;
    uint32_t packetLength = 0;      // PES_packet_length
    uint32_t headerDataLength = 0;  // PES_header_data_length
};
std::optional<PesHeader> readPesHeader(std::span<const uint8_t> pack, size_t offset);
