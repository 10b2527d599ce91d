#include "channel_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "ps_fixture.h"

namespace {

TEST(ChannelStream, LoopOffsetCarriesEveryClockOn) {
    // SCR 10 ms apart; video PTS runs ahead of DTS by a frame, as with B-frames.
    auto bytes = fixture::stream(40, 5000, 900);
    std::string error;
    auto s = vistrel::ChannelStream::fromBytes(bytes, error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->packCount(), 40u);
    EXPECT_EQ(s->clock(0), 0u);
    EXPECT_EQ(s->clock(39), 39u * 900);
    // Next pass: first SCR one step after the last, and every stream's PTS and DTS past
    // its last value, with no gap larger than a frame.
    EXPECT_GE(s->loopOffset(), 40u * 900);
    EXPECT_LE(s->loopOffset(), 40u * 900 + 2 * 3600);
}

TEST(ChannelStream, ErrorsNameTheFile) {
    std::string error;
    EXPECT_FALSE(vistrel::ChannelStream::load("/nonexistent/dir/stream.mpg", error));
    EXPECT_NE(error.find("/nonexistent/dir/stream.mpg"), std::string::npos) << error;
    auto dir = fixture::tempDir("stream");
    fixture::writeText(dir + "/junk.mpg", "this is no program stream at all");
    error.clear();
    EXPECT_FALSE(vistrel::ChannelStream::load(dir + "/junk.mpg", error));
    EXPECT_NE(error.find(dir + "/junk.mpg"), std::string::npos) << error;
    EXPECT_NE(error.find("no MPEG-2 program-stream pack"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// The generated sample channels: MPEG-2 packs, one PES packet each (a system header may
// come before it, padding after the last PES of a stream), and nothing between the packs;
// the recordings as the host turns them into packs.
class SampleStream : public testing::TestWithParam<const char*> {};

TEST_P(SampleStream, HoldsOnePesPerPackAndLoopsWithoutSteppingBack) {
    std::string path = std::string(VISTREL_CHANNEL_DIR) + "/" + GetParam();
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not generated (ffmpeg missing?)";
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (path.ends_with(".ts")) {
        // A recording: the packs the host makes of it.
        std::string why;
        auto packs = vistrel::packsFromTransportStream(data, {}, why);
        ASSERT_TRUE(packs) << why;
        data = std::move(*packs);
    }
    auto spans = vistrel::splitPacks(data);
    ASSERT_GT(spans.size(), 100u);
    std::size_t next = 0;
    for (const auto& span : spans) {
        ASSERT_EQ(span.offset, next) << "bytes between packs";
        next = span.offset + span.length;
        const uint8_t* p = data.data() + span.offset;
        ASSERT_EQ(p[4] & 0xC0, 0x40) << "not an MPEG-2 pack header";
        std::size_t at = 14 + (p[13] & 7);
        std::vector<uint8_t> ids;
        while (at + 6 <= span.length) {
            ids.push_back(p[at + 3]);
            at += 6 + ((p[at + 4] << 8) | p[at + 5]);
        }
        ASSERT_EQ(at, span.length);
        std::size_t first = (!ids.empty() && ids[0] == 0xBB) ? 1 : 0;
        ASSERT_LT(first, ids.size());
        uint8_t id = ids[first];
        EXPECT_TRUE(id == 0xE0 || id == 0xC0 || id == 0xBD) << std::hex << int(id);
        EXPECT_LE(ids.size(), first + 2);
        if (ids.size() == first + 2) {
            EXPECT_EQ(ids.back(), 0xBE);
        }
    }
    EXPECT_EQ(next, data.size());

    std::string error;
    auto s = vistrel::ChannelStream::fromBytes(data, error);
    ASSERT_TRUE(s) << error;
    // Per stream: the last timestamp of a pass lies before the first of the next.
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> range;  // min, max
    uint64_t maxStep = 0;
    for (std::size_t i = 0; i < s->packCount(); ++i) {
        if (i > 0) maxStep = std::max(maxStep, s->clock(i) - s->clock(i - 1));
        for (const auto& st : fixture::stampsOf(s->pack(i).data(), s->pack(i).size())) {
            for (auto t : {st.pts, st.dts}) {
                if (!t) continue;
                auto [it, fresh] = range.try_emplace(st.id, *t, *t);
                it->second.first = std::min(it->second.first, *t);
                it->second.second = std::max(it->second.second, *t);
            }
        }
    }
    for (const auto& [id, r] : range) EXPECT_GT(r.first + s->loopOffset(), r.second) << std::hex << int(id);
    uint64_t boundary = s->loopOffset() - s->clock(s->packCount() - 1);
    EXPECT_GT(boundary, 0u);
    // A muxer flushes the last audio of a recording early, so its timestamps may run up to
    // a few frames past the last SCR: a short pause at the loop, never a jump.
    EXPECT_LE(boundary, std::max<uint64_t>(maxStep, 90000 / 5)) << "the clock jumps at the loop";
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleStream,
                         testing::Values("test-card-one.mpg", "radio-sine.mpg", "bars-ac3.mpg", "news-24-7.mpg",
                                         "test-card-one.ts", "radio-sine.ts", "bars-ac3.ts"));

}  // namespace
