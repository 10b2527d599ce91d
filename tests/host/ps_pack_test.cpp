/*
 * Checks pack splitting and clock rewriting on short program streams whose right result is known
 * beforehand. The splitting tests compare the spans from splitPacks with the packs laid into the
 * input, then cut a stream at each possible length. The time tests change a pack in place with
 * writeScr or shiftTimes and read it back through the fixture's own decoders, so an error shared
 * by the host's writer and reader still shows.
 */
#include "ps_pack.h"

#include <gtest/gtest.h>

#include "ps_fixture.h"

using fixture::append;
using fixture::bytes;
using fixture::PackFields;

namespace {

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) append(out, p);
    return out;
}

struct SplitCase {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<std::vector<uint8_t>> packs;  // expected, in order
};

std::vector<SplitCase> splitCases() {
    auto p1 = fixture::pack({.scr = 1000, .payload = 10});
    auto p2 = fixture::pack({.scr = 2000, .streamId = 0xC0, .pts = 5000, .payload = 5, .stuffing = 3});
    auto full = fixture::pack({.scr = 3000, .pts = 9000, .dts = 6000, .systemHeader = true, .padding = true});
    // A pack header without stuffing is 14 bytes; p1 asks for none, so its PES starts right at
    // byte 14.
    auto headerOnly = std::vector<uint8_t>(p1.begin(), p1.begin() + 14);
    // 0x21 begins with bits 0010, where an MPEG-2 pack header has 01. This header is 12 bytes long
    // and a 7-byte packet follows, so there are real start codes inside the bytes to be skipped.
    auto mpeg1 = bytes({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0, 0, 1, 0xE0, 0, 1, 0});
    auto truncated = std::vector<uint8_t>(p2.begin(), p2.end() - 1);
    auto overlong = p1;
    overlong[14 + 4] = 0xFF;  // PES_packet_length past the end of everything
    overlong[14 + 5] = 0xFF;
    // The low three bits of byte 13 ask for 7 stuffing bytes, but only one byte is left of the 15.
    auto shortStuffing = bytes({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFF, 0xFF});
    auto end = bytes({0, 0, 1, 0xB9});
    return {
        {"clean", concat({p1, p2}), {p1, p2}},
        {"garbage before", concat({bytes({'x', 'y', 0, 0, 1}), p1}), {p1}},
        {"garbage between", concat({p1, bytes({1, 2, 3, 0, 0, 1, 0xE0}), p2}), {p1, p2}},
        {"garbage and end code after", concat({p1, end, bytes({9, 9, 9})}), {p1}},
        {"end code between", concat({p1, end, p2}), {p1, p2}},
        {"truncated last pack", concat({p1, truncated}), {p1}},
        {"MPEG-1 pack header", concat({mpeg1, p1}), {p1}},
        {"pack header without packets", concat({headerOnly, p1}), {p1}},
        {"bare start code at the end", concat({p1, bytes({0, 0, 1, 0xBA})}), {p1}},
        {"packet longer than the data", concat({overlong, p2}), {p2}},
        {"stuffing past the end", shortStuffing, {}},
        {"system header and padding", full, {full}},
        {"empty", {}, {}},
        {"start-code prefix only", bytes({0, 0, 1}), {}},
    };
}

TEST(PackSplitter, FindsPacksAndSkipsEverythingElse) {
    for (const auto& c : splitCases()) {
        SCOPED_TRACE(c.name);
        auto spans = vistrel::splitPacks(c.input);
        ASSERT_EQ(spans.size(), c.packs.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Stops the test before iterators are formed past the end of the input.
            ASSERT_LE(spans[i].offset + spans[i].length, c.input.size());
            std::vector<uint8_t> got(c.input.begin() + spans[i].offset,
                                     c.input.begin() + spans[i].offset + spans[i].length);
            EXPECT_EQ(got, c.packs[i]) << "pack " << i;
        }
    }
}

TEST(PackSplitter, EveryPrefixOfAStreamStaysInBounds) {
    // Cut anywhere: the packs found are whole packs of the original, never more bytes.
    auto s = fixture::stream(6, 0, 3600);
    auto whole = vistrel::splitPacks(s);
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        std::vector<uint8_t> part(s.begin(), s.begin() + cut);
        auto spans = vistrel::splitPacks(part);
        ASSERT_LE(spans.size(), whole.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].offset, whole[i].offset);
            EXPECT_EQ(spans[i].length, whole[i].length);
        }
    }
}

TEST(PackTimes, ScrRoundTripsAndKeepsTheMarkers) {
    // The last two values are complements in 33 bits, so between them each SCR bit is tried as 0
    // and as 1. The two before them try the top bit alone and all bits together.
    for (uint64_t scr : {uint64_t{0}, uint64_t{1}, uint64_t{90000}, uint64_t{1} << 32, (uint64_t{1} << 33) - 1,
                         uint64_t{0x155555555}, uint64_t{0xAAAAAAAA}}) {
        SCOPED_TRACE(scr);
        auto p = fixture::pack({.scr = 12345, .pts = 777});
        ASSERT_TRUE(vistrel::writeScr(p, scr));
        EXPECT_EQ(fixture::scrOf(p.data()), scr);
        EXPECT_EQ(vistrel::readScr(p), scr);
        EXPECT_EQ(vistrel::splitPacks(p).size(), 1u) << "marker bits damaged";
        EXPECT_EQ(p[9], 0x01);  // SCR extension and its marker untouched
    }
}

TEST(PackTimes, ShiftWrapsAt33BitsAndKeepsPrefixesAndMarkers) {
    // 50 ticks below the wrap. Shifted by 100, the SCR becomes 50 and the PTS, at 2^33 - 30,
    // becomes 70, while the DTS, at 2^33 - 250, stays below the wrap.
    const uint64_t top = (uint64_t{1} << 33) - 50;
    auto p = fixture::pack({.scr = top, .pts = top + 20, .dts = top - 200, .systemHeader = true, .padding = true});
    auto before = p;
    ASSERT_TRUE(vistrel::shiftTimes(p, 100));
    EXPECT_EQ(fixture::scrOf(p.data()), 50u);
    auto stamps = fixture::stampsOf(p.data(), p.size());
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(*stamps[0].pts, (top + 120) % (uint64_t{1} << 33));
    EXPECT_EQ(*stamps[0].dts, top - 100);
    const std::size_t pes = 14 + 6 + 6;  // after the pack header and the 6-byte system header
    EXPECT_EQ(p[pes + 9] >> 4, 3) << "PTS prefix '0011'";
    EXPECT_EQ(p[pes + 14] >> 4, 1) << "DTS prefix '0001'";
    // A 5-byte timestamp has a marker as the lowest bit of its first, third and fifth byte.
    for (std::size_t at : {pes + 9, pes + 11, pes + 13, pes + 14, pes + 16, pes + 18}) EXPECT_EQ(p[at] & 1, 1);
    // Nothing else changed: system header, PES flags, payload and padding.
    for (std::size_t i = 10; i < p.size(); ++i) {
        // The ten bytes of PTS and DTS may differ; the loop starts at 10 because the SCR lies
        // before that.
        bool stamp = (i >= pes + 9 && i < pes + 19);
        if (!stamp) {
            EXPECT_EQ(p[i], before[i]) << "byte " << i;
        }
    }
    auto times = vistrel::readTimes(p);
    ASSERT_TRUE(times);
    ASSERT_EQ(times->stamps.size(), 1u);
    EXPECT_EQ(times->stamps[0].pts, *stamps[0].pts);
}

TEST(PackTimes, RefusesWhatIsNoPackHeader) {
    auto junk = bytes({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0, 0});
    EXPECT_FALSE(vistrel::readScr(junk));
    EXPECT_FALSE(vistrel::shiftTimes(junk, 5));
    // The start code is right, but 5 bytes are too few for a 14-byte header.
    std::vector<uint8_t> tiny = {0, 0, 1, 0xBA, 0x44};
    EXPECT_FALSE(vistrel::readTimes(tiny));
    // A PES header that claims more header bytes than its packet holds is left alone.
    auto p = fixture::pack({.scr = 10, .pts = 20, .payload = 0});
    // Byte 8 of the PES is its header length: 200 bytes claimed where 5 follow. The SCR can still
    // be shifted, so the call succeeds, and the bytes from 14 on must stay as they were.
    p[14 + 8] = 200;
    auto before = p;
    ASSERT_TRUE(vistrel::shiftTimes(p, 1000));
    EXPECT_TRUE(std::equal(p.begin() + 14, p.end(), before.begin() + 14));
}

}  // namespace
