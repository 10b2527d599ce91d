/*
 * Turns parsed channels into a binary block and checks the bytes at fixed offsets: blockOf picks
 * the records and the current index, and writeChannelBlock lays them out behind a 92-byte header,
 * 538 bytes apart. Buffers start out as 0xEE, so a write beyond the records shows. The second test
 * exceeds the room for 128 records at both stages.
 */
#include "channel_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const char* kText =
    "[Channel 7]\nName=Seven News\nVideo=1\nAudio=1\nTracks=0:1,2:44,1:65535\nTrack=2\n"
    "[Channel 9]\nName=Radio\nAudio=1\n";

// Reads the low byte first whatever the machine's order, so the checks fix the block as
// little-endian.
uint16_t get16(const std::vector<uint8_t>& b, std::size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t get32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

TEST(ChannelBlock, RecordsSitAtTheirOffsets) {
    auto file = vistrel::parseChannelFile(kText, "", "x");
    auto data = vistrel::blockOf(file.channels, 9);
    std::vector<uint8_t> b(69208, 0xEE);
    vistrel::writeChannelBlock(data, b.data());
    EXPECT_EQ(get16(b, 72), 2);
    // The current channel is stored as an index: id 9 is the second record, so 1.
    EXPECT_EQ(get16(b, 74), 1);
    const std::size_t r0 = 92, r1 = 92 + 538;
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[r0]), "Seven News");
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[r1]), "Radio");
    EXPECT_EQ(get16(b, r0 + 130), 1);
    EXPECT_EQ(get16(b, r0 + 132), 1);
    // The selected track, 2, and not the number of tracks, which is 3.
    EXPECT_EQ(get16(b, r0 + 134), 2);
    EXPECT_EQ(get16(b, r0 + 136), 1);
    EXPECT_EQ(get16(b, r0 + 138), 44);
    EXPECT_EQ(get16(b, r0 + 140), 65535);
    // The codings start at 168, behind room for sixteen two-byte languages from 136. Each track's
    // language and coding are thus stored apart, under the same index.
    EXPECT_EQ(get32(b, r0 + 168), 0u);
    EXPECT_EQ(get32(b, r0 + 172), 2u);
    EXPECT_EQ(get32(b, r0 + 176), 1u);
    EXPECT_EQ(get16(b, r1 + 130), 0);
    EXPECT_EQ(get16(b, r1 + 132), 1);
    EXPECT_EQ(b[r1 + 537], 0);     // records are written whole
    EXPECT_EQ(b[r1 + 538], 0xEE);  // and no further than their count
}

TEST(ChannelBlock, NeverWritesPastRoomForItsRecords) {
    vistrel::ChannelBlockData data;
    // Built by hand to get past the limit that blockOf applies, so the writer has to hold its own.
    data.count = 200;
    data.current = 150;
    for (int i = 0; i < 200; ++i) {
        vistrel::ChannelRecord r;
        r.name = std::string(64, char('A' + i % 26));
        r.video = 1;
        data.records.push_back(r);
    }
    const std::size_t room = 92 + 128 * 538;
    std::vector<uint8_t> b(room + 4096, 0xEE);
    vistrel::writeChannelBlock(data, b.data());
    // The header keeps the count as given, although only 128 records are written.
    EXPECT_EQ(get16(b, 72), 200);
    EXPECT_EQ(get16(b, 74), 150);
    // The last record that fits, index 127, starts with 'X', as 127 % 26 is 23.
    EXPECT_EQ(b[92 + 127 * 538], 'A' + 127 % 26);
    EXPECT_EQ(b[92 + 63], 'A');  // 64 characters, no NUL in the field
    EXPECT_EQ(b[92 + 64], 0);
    for (std::size_t i = room; i < b.size(); ++i) ASSERT_EQ(b[i], 0xEE) << "wrote byte " << i;
    // A channel list of more than 128 keeps the first 128, and a current one beyond them is none.
    std::vector<vistrel::Channel> many(130);
    for (uint32_t i = 0; i < many.size(); ++i) many[i].id = i + 1;
    // Id 130 sits at index 129, past the last kept index, 127.
    auto block = vistrel::blockOf(many, 130);
    EXPECT_EQ(block.count, 128);
    EXPECT_EQ(block.current, vistrel::kNoCurrentChannel);
}

}  // namespace
