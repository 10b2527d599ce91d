// MPEG-2 transport-stream recordings (ISO/IEC 13818-1, 2.4) as a receiver hands them on:
// the programme's PAT and PMT are read, the PES packets of its video and selected audio are
// put back together by PID, and each becomes one program-stream pack, kept as broadcast,
// with an SCR taken from the PCR at the packet that completed it. AC-3, which a transport
// stream carries bare, gets the sub-stream header that private stream 1 has in a program
// stream. A PES that a program stream cannot carry whole (longer than a 16-bit
// PES_packet_length allows) goes on in further PES packets of the same stream, without
// timestamps, one a pack; so no pack exceeds 65,600 bytes. PES packets that lose a packet,
// or that end before their length, are dropped. Every function stays inside its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vistrel {

inline constexpr std::size_t kTsPacketBytes = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kNullPid = 0x1FFF;
inline constexpr uint8_t kPatTableId = 0x00;           // program_association_section
inline constexpr uint8_t kPmtTableId = 0x02;           // TS_program_map_section
inline constexpr std::size_t kMaxSectionBytes = 1024;  // PAT and PMT (2.4.4.3, 2.4.4.8)

inline constexpr uint8_t kStreamTypeMpeg1Video = 0x01;  // ISO/IEC 11172-2
inline constexpr uint8_t kStreamTypeMpeg2Video = 0x02;  // ISO/IEC 13818-2
inline constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;  // ISO/IEC 11172-3
inline constexpr uint8_t kStreamTypeMpeg2Audio = 0x04;  // ISO/IEC 13818-3
inline constexpr uint8_t kStreamTypePrivatePes = 0x06;  // PES private data (DVB AC-3 with descriptor)
inline constexpr uint8_t kStreamTypeAc3 = 0x81;         // ATSC A/52 AC-3
inline constexpr uint8_t kRegistrationDescriptor = 0x05;
inline constexpr uint8_t kDvbAc3Descriptor = 0x6A;

inline constexpr uint64_t kPcrHz = 27000000;
inline constexpr uint64_t kPcrModulus = (uint64_t{1} << 33) * 300;

// The largest PES packet that a 16-bit PES_packet_length can describe: a program stream
// cannot carry a longer one whole.
inline constexpr std::size_t kMaxPackedPesBytes = 6 + 0xFFFF;
// Private stream 1 of a program stream: sub_stream_id (0x80, the first AC-3 stream),
// number_of_frame_headers and first_access_unit_pointer ahead of the AC-3 bytes.
inline constexpr uint8_t kAc3SubStreamId = 0x80;
inline constexpr std::size_t kSubStreamHeaderBytes = 4;
// A PES that grows past this without ending is dropped rather than held on to.
inline constexpr std::size_t kMaxAssembledPesBytes = std::size_t{8} << 20;

// True when the bytes hold transport-stream packets from their first 188 bytes on (three
// sync bytes a packet apart, or as many as the bytes hold), and do not begin with a pack.
bool looksLikeTransportStream(std::span<const uint8_t> bytes);

enum class TsStreamKind { video, mpegAudio, ac3 };

struct TsStream {
    uint16_t pid = 0;
    uint8_t streamType = 0;
    TsStreamKind kind = TsStreamKind::video;
};

struct TsProgramme {
    uint16_t number = 0;
    uint16_t pmtPid = 0;
    uint16_t pcrPid = kNullPid;
    std::vector<TsStream> streams;  // those the host can deliver, in PMT order
};

// Which programme of the recording, and which of its audio streams.
struct TsSelection {
    uint16_t program = 0;     // 0: the recording's only programme
    uint16_t audioTrack = 0;  // index among the programme's audio streams; the first when absent
};

// What was found and what had to be left out.
struct TsReport {
    TsProgramme programme;
    std::optional<TsStream> video;
    std::optional<TsStream> audio;
    std::size_t packets = 0;           // whole 188-byte packets read
    std::size_t skippedBytes = 0;      // bytes outside packets (lost sync, a cut last packet)
    std::size_t continuityErrors = 0;  // packets lost on a delivered PID
    std::size_t droppedPes = 0;        // PES packets that were damaged, cut short or unbounded
    std::size_t splitPes = 0;          // PES packets too long for one pack, carried on in more
    std::size_t packs = 0;
    uint32_t muxRate = 0;  // program_mux_rate of the packs, 50 bytes/s
};

// The programme's packs, one after the other; nothing and the reason in error when the
// recording holds no usable programme. The first pack carries a system header.
std::optional<std::vector<uint8_t>> packsFromTransportStream(std::span<const uint8_t> ts, const TsSelection& selection,
                                                             std::string& error, TsReport* report = nullptr);

// CRC-32 of ISO/IEC 13818-1 Annex A over the bytes; 0 over a whole section with its CRC.
uint32_t sectionCrc(std::span<const uint8_t> bytes);

}  // namespace vistrel
