// MPEG-2 program-stream packs (ISO/IEC 13818-1, 2.5.3): finding them in a byte stream,
// reading and rewriting the SCR, and shifting the PTS and DTS of the PES packets inside.
// Every function stays inside the bytes it is given, whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vistrel {

inline constexpr uint8_t kPackStartId = 0xBA;         // pack_start_code 00 00 01 BA
inline constexpr uint8_t kProgramEndId = 0xB9;        // MPEG_program_end_code 00 00 01 B9
inline constexpr uint8_t kSystemHeaderId = 0xBB;      // system_header_start_code
inline constexpr uint8_t kProgramStreamMapId = 0xBC;  // program_stream_map
inline constexpr uint8_t kPrivateStream1Id = 0xBD;    // private_stream_1 (AC-3 and others)
inline constexpr uint8_t kPaddingStreamId = 0xBE;     // padding_stream
inline constexpr uint8_t kPrivateStream2Id = 0xBF;    // private_stream_2
inline constexpr uint8_t kAudioStreamFirstId = 0xC0;  // MPEG audio stream 0
inline constexpr uint8_t kVideoStreamFirstId = 0xE0;  // MPEG video stream 0
inline constexpr uint8_t kEcmStreamId = 0xF0;
inline constexpr uint8_t kEmmStreamId = 0xF1;
inline constexpr uint8_t kDsmccStreamId = 0xF2;
inline constexpr uint8_t kH2221TypeEStreamId = 0xF8;
inline constexpr uint8_t kDirectoryStreamId = 0xFF;  // program_stream_directory

inline constexpr std::size_t kPackHeaderBytes = 14;           // up to pack_stuffing_length
inline constexpr std::size_t kPacketPrefixBytes = 6;          // start code, stream_id, PES_packet_length
inline constexpr uint64_t kClockModulus = uint64_t{1} << 33;  // 33-bit 90 kHz timestamps
inline constexpr uint64_t kClockHz = 90000;

// Where one pack lies in a larger buffer.
struct PackSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The packs of a stream. A pack is a valid MPEG-2 pack header, its stuffing, and at least
// one complete packet (system header or PES); it ends after its last complete packet,
// which is where the next pack or the program end code starts in a clean stream. Bytes
// that belong to no pack (garbage, truncated packets, end codes) are skipped.
std::vector<PackSpan> splitPacks(std::span<const uint8_t> stream);

// The 33-bit SCR base of the pack, or nothing when the bytes are not an MPEG-2 pack header.
std::optional<uint64_t> readScr(std::span<const uint8_t> pack);

// Rewrites the SCR base of a pack header in place, keeping the marker bits and the
// extension. False when the bytes are not an MPEG-2 pack header.
bool writeScr(std::span<uint8_t> pack, uint64_t scr);

// Timestamps of one pack, as far as its packets carry them.
struct PackTimes {
    uint64_t scr = 0;
    struct Stamp {
        uint8_t streamId = 0;
        uint64_t pts = 0;
        std::optional<uint64_t> dts;
    };
    std::vector<Stamp> stamps;  // one per PES packet with a PTS
};

// Reads the SCR and every PES packet's PTS and DTS of a pack found by splitPacks.
std::optional<PackTimes> readTimes(std::span<const uint8_t> pack);

// Adds offset (modulo 2^33) to the SCR and to every PTS and DTS of the pack, in place.
// False when the bytes are not an MPEG-2 pack header; PES packets whose header does not
// fit are left as they are.
bool shiftTimes(std::span<uint8_t> pack, uint64_t offset);

}  // namespace vistrel
