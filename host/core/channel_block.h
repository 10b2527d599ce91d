// The channel data that DVBParams hands out: a block with a record count, the current
// index and up to 128 channel records of 538 bytes, little-endian as on the receiver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel_file.h"

namespace vistrel {

inline constexpr std::size_t kBlockCountOffset = 72;    // 16-bit number of records
inline constexpr std::size_t kBlockCurrentOffset = 74;  // 16-bit current index, 0xFFFF none
inline constexpr std::size_t kBlockRecordsOffset = 92;
inline constexpr std::size_t kBlockMaxRecords = 128;
inline constexpr std::size_t kRecordBytes = 538;
inline constexpr std::size_t kChannelBlockBytes = kBlockRecordsOffset + kBlockMaxRecords * kRecordBytes;

inline constexpr std::size_t kRecordNameOffset = 0;         // 64 characters
inline constexpr std::size_t kRecordVideoOffset = 130;      // 16-bit, non-zero: video
inline constexpr std::size_t kRecordAudioOffset = 132;      // 16-bit, non-zero: audio
inline constexpr std::size_t kRecordTrackOffset = 134;      // 16-bit selected track
inline constexpr std::size_t kRecordLanguagesOffset = 136;  // 16 x 16-bit language numbers
inline constexpr std::size_t kRecordCodingsOffset = 168;    // 16 x 32-bit audio codings

inline constexpr uint16_t kNoCurrentChannel = 0xFFFF;

struct ChannelRecord {
    std::string name;  // the first 64 bytes are written, NUL-terminated when shorter
    uint16_t video = 0;
    uint16_t audio = 0;
    uint16_t track = 0;
    std::array<uint16_t, kMaxAudioTracks> languages{};
    std::array<uint32_t, kMaxAudioTracks> codings{};
};

struct ChannelBlockData {
    uint16_t count = 0;  // as reported; may exceed the records written
    uint16_t current = kNoCurrentChannel;
    std::vector<ChannelRecord> records;  // only the first kBlockMaxRecords are written
};

ChannelRecord recordOf(const Channel& channel);

// The block for a channel list: every channel (up to the record limit) and the current one.
ChannelBlockData blockOf(const std::vector<Channel>& channels, uint32_t currentId);

// Writes the header (bytes 0 to 91) and min(count, records, 128) records; never more than
// kChannelBlockBytes bytes.
void writeChannelBlock(const ChannelBlockData& data, uint8_t* out);

}  // namespace vistrel
