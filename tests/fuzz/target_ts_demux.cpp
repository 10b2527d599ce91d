// The receiver's transport-stream demultiplexer over a recording. The first byte picks the
// programme and the audio track and whether the tables' CRCs are made right first (so that
// mutated tables still reach what lies behind them); the rest is the recording.
#include <vector>

#include "fuzz_targets.h"
#include "ps_pack.h"
#include "ts_demux.h"

namespace fuzz {
namespace {

using namespace vistrel;

constexpr size_t kMaxPackBytes = 65600;

// Rewrites the CRC of every section that starts and ends in one packet.
void fixSectionCrcs(std::vector<uint8_t>& ts) {
    for (size_t at = 0; at + kTsPacketBytes <= ts.size(); at += kTsPacketBytes) {
        uint8_t* p = ts.data() + at;
        if (p[0] != kTsSyncByte || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
        size_t payload = 4;
        if (p[3] & 0x20) payload += 1 + p[4];
        if (payload >= kTsPacketBytes) continue;
        const size_t section = payload + 1 + p[payload];  // after the pointer_field
        if (section + 3 > kTsPacketBytes) continue;
        const size_t length = ((p[section + 1] & 0x0F) << 8 | p[section + 2]) + 3;
        if (length < 7 || section + length > kTsPacketBytes) continue;
        const uint32_t crc = sectionCrc({p + section, length - 4});
        for (int i = 0; i < 4; ++i) p[section + length - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
}

}  // namespace

void tsDemux(Input input) {
    if (input.empty()) return;
    const uint8_t config = input[0];
    std::vector<uint8_t> ts(input.begin() + 1, input.end());
    if (config & 0x80) fixSectionCrcs(ts);
    TsSelection selection;
    selection.program = (config & 0x40) ? (config & 0x07) : 0;
    selection.audioTrack = (config >> 3) & 0x07;

    looksLikeTransportStream(ts);
    std::string error;
    TsReport report;
    const auto packs = packsFromTransportStream(ts, selection, error, &report);
    if (!packs) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(report.video || report.audio);
    FUZZ_CHECK(report.packets * kTsPacketBytes + report.skippedBytes == ts.size());
    FUZZ_CHECK(report.muxRate > 0);
    // Nothing but packs, one after the other, none too long, each with its SCR, and the first
    // with the system header.
    const std::vector<PackSpan> spans = splitPacks(*packs);
    FUZZ_CHECK(spans.size() == report.packs && !spans.empty());
    size_t next = 0;
    for (const PackSpan& s : spans) {
        FUZZ_CHECK(s.offset == next && s.length <= kMaxPackBytes);
        FUZZ_CHECK(readScr(std::span(*packs).subspan(s.offset, s.length)));
        next = s.offset + s.length;
    }
    FUZZ_CHECK(next == packs->size());
    FUZZ_CHECK(packs->size() > kPackHeaderBytes + 3 && (*packs)[kPackHeaderBytes + 3] == kSystemHeaderId);
}

}  // namespace fuzz
