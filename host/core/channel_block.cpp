/*
 * Turns parsed channels into the little-endian byte block laid out in channel_block.h, in two
 * stages. blockOf picks the channels and the current index, building the records through recordOf;
 * writeChannelBlock then places the fields byte by byte, so host byte order and struct padding
 * have no influence.
 */
#include "channel_block.h"

#include <algorithm>
#include <cstring>

namespace vistrel {
namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

ChannelRecord recordOf(const Channel& channel) {
    ChannelRecord r;
    r.name = channel.name;
    r.video = channel.video ? 1 : 0;
    r.audio = channel.audio ? 1 : 0;
    r.track = channel.selectedTrack;
    for (std::size_t i = 0; i < channel.tracks.size() && i < kMaxAudioTracks; ++i) {
        r.languages[i] = channel.tracks[i].language;
        r.codings[i] = channel.tracks[i].coding;
    }
    return r;
}

ChannelBlockData blockOf(const std::vector<Channel>& channels, uint32_t currentId) {
    ChannelBlockData data;
    std::size_t n = std::min(channels.size(), kBlockMaxRecords);
    data.count = static_cast<uint16_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        data.records.push_back(recordOf(channels[i]));
        // An index, not an id; it stays kNoCurrentChannel when currentId is absent or lies past
        // the record limit.
        if (channels[i].id == currentId) data.current = static_cast<uint16_t>(i);
    }
    return data;
}

void writeChannelBlock(const ChannelBlockData& data, uint8_t* out) {
    // Only the header and the records written below are cleared; later bytes of out keep their
    // contents.
    std::memset(out, 0, kBlockRecordsOffset);
    put16(out + kBlockCountOffset, data.count);
    put16(out + kBlockCurrentOffset, data.current);
    std::size_t n = std::min({std::size_t{data.count}, data.records.size(), kBlockMaxRecords});
    for (std::size_t i = 0; i < n; ++i) {
        const ChannelRecord& r = data.records[i];
        uint8_t* p = out + kBlockRecordsOffset + i * kRecordBytes;
        std::memset(p, 0, kRecordBytes);
        // A full 64-byte name is still followed by a zero, because the record was cleared and
        // bytes 64 to 129 stay untouched.
        std::memcpy(p + kRecordNameOffset, r.name.data(), std::min(r.name.size(), kChannelNameBytes));
        put16(p + kRecordVideoOffset, r.video);
        put16(p + kRecordAudioOffset, r.audio);
        put16(p + kRecordTrackOffset, r.track);
        for (std::size_t t = 0; t < kMaxAudioTracks; ++t) {
            put16(p + kRecordLanguagesOffset + 2 * t, r.languages[t]);
            put32(p + kRecordCodingsOffset + 4 * t, r.codings[t]);
        }
    }
}

}  // namespace vistrel
