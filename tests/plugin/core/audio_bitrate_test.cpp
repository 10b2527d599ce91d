/*
 * Builds small MPEG program stream packs in memory and checks the kbps that audioBitrateKbps reads
 * from the first audio frame header. Every check goes through bitrateOf, which first writes kMux
 * into the global intake state, so a result of 777 means the lookup gave up and fell back to the
 * mux rate.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/intake.h"
#include "core/plugin_state.h"
#include "pack_builder.h"

namespace {

// Must differ from every rate the tests expect, or a fallback would pass for a table hit.
constexpr uint32_t kMux = 777;

uint32_t bitrateOf(const std::vector<uint8_t>& pack) {
    pluginState.intake.muxRateKbps = kMux;
    return audioBitrateKbps(pack.data(), static_cast<uint32_t>(pack.size()));
}

std::vector<uint8_t> audioPack(uint32_t frame, uint8_t stuffing = 0) {
    auto p = packs::header(0, 25000, stuffing);
    packs::packet(p, 0xC0, packs::audioPes(frame));
    return p;
}

struct Row {
    uint32_t version, layer, index, kbps;
};

TEST(AudioBitrate, TableRows) {
    // Version and layer are the raw header bits: version 3 is MPEG-1, layer 3 is Layer I. Reserved
    // values still yield a rate: index 15 gives the 448 of index 14, and layer 0 gives the 128 of
    // layer 1.
    const Row rows[] = {
        {3, 3, 0, 32},   {3, 3, 1, 32},   {3, 3, 14, 448}, {3, 3, 15, 448}, {3, 2, 12, 256},
        {3, 2, 13, 320}, {3, 1, 9, 128},  {3, 0, 9, 128},  {2, 3, 14, 256}, {2, 2, 8, 64},
        {2, 1, 1, 8},    {0, 3, 14, 256}, {0, 2, 4, 32},   {1, 3, 9, 144},
    };
    for (const Row& r : rows)
        EXPECT_EQ(bitrateOf(audioPack(packs::frameHeader(r.version, r.layer, r.index))), r.kbps)
            << "version " << r.version << " layer " << r.layer << " index " << r.index;
}

TEST(AudioBitrate, SkipsSystemAndPaddingPacketsAndStuffing) {
    auto p = packs::header(0, 25000, 3);
    packs::packet(p, 0xBB, std::vector<uint8_t>(12, 0x80));
    packs::packet(p, 0xBE, std::vector<uint8_t>(40, 0xFF));
    // Id 0xC3 rather than 0xC0: the audio stream's number does not matter.
    packs::packet(p, 0xC3, packs::audioPes(packs::frameHeader(3, 2, 10), 0));
    EXPECT_EQ(bitrateOf(p), 192u);
}

// The walk to the PES passes exactly the packets that carry no elementary stream, each by
// its own length, and does not look at their start-code prefixes.
TEST(AudioBitrate, PacketSkippingRule) {
    struct Case {
        uint8_t id;
        bool brokenPrefix;
        bool skipped;
    } cases[] = {
        {0xBB, false, true},  {0xBC, false, true},  {0xBE, false, true},  {0xBF, false, true},  {0xF0, false, true},
        {0xF7, false, true},  {0xFF, false, true},  {0xBE, true, true},   {0xBD, false, false}, {0xE0, false, false},
        {0xEF, false, false}, {0xBA, false, false}, {0xB9, false, false}, {0xBD, true, false},
    };
    for (const Case& c : cases) {
        auto p = packs::header(0);
        packs::filler(p, c.id, 17);
        // The pack header without stuffing takes 14 bytes, so this is the third byte of the
        // filler's start code.
        if (c.brokenPrefix) p[14 + 2] = 0x02;
        packs::packet(p, 0xC0, packs::audioPes(packs::frameHeader(3, 2, 10)));
        // Where the filler is not skipped, the walk ends there and the valid 192 kbps packet
        // behind it goes unread.
        EXPECT_EQ(bitrateOf(p), c.skipped ? 192u : kMux)
            << std::hex << "stream_id 0x" << int(c.id) << (c.brokenPrefix ? " after 00 00 02" : "");
    }
}

TEST(AudioBitrate, FallsBackToTheMuxRate) {
    std::vector<std::vector<uint8_t>> cases;
    cases.push_back({0, 0, 1, 0xB9});
    // The payload is a valid audio frame header, so only the video stream id can cause the
    // fallback.
    auto video = packs::header(0);
    packs::packet(video, 0xE0, packs::audioPes(packs::frameHeader(3, 2, 12)));
    cases.push_back(video);
    auto notStart = packs::header(0);
    notStart.insert(notStart.end(), {0, 0, 2, 0xC0, 0, 20});
    notStart.resize(notStart.size() + 20);
    cases.push_back(notStart);
    auto good = audioPack(packs::frameHeader(3, 2, 12));
    // Cut inside the pack header, the PES header, the header data and the frame header.
    for (size_t cut : {size_t(3), size_t(13), size_t(17), size_t(22), size_t(27), size_t(30)})
        cases.emplace_back(good.begin(), good.begin() + static_cast<long>(cut));
    // A skipped packet whose length runs past the end.
    auto runaway = packs::header(0);
    // Claims 65535 bytes but only two follow.
    runaway.insert(runaway.end(), {0, 0, 1, 0xBE, 0xFF, 0xFF, 0, 0});
    cases.push_back(runaway);
    // Header data length pointing past the end.
    auto pastEnd = audioPack(packs::frameHeader(3, 2, 12));
    // Byte 8 of a PES packet holds its header data length; 255 puts the frame header beyond the
    // pack.
    pastEnd[14 + 8] = 0xFF;
    cases.push_back(pastEnd);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bitrateOf(cases[i]), kMux) << "case " << i;
}

}  // namespace
