/*
 * Loads a channel's stream into memory and prepares it for looping. load reads the file and passes
 * the bytes to fromBytes, which first converts a transport stream to packs; index then splits the
 * bytes, gives each pack a running clock and works out the loop offset. Callers receive a shared
 * pointer to a const object, only once index has succeeded.
 */
#include "channel_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace vistrel {
namespace {

// Forward distance from a to b on the 33-bit clock.
uint64_t forward(uint64_t from, uint64_t to) { return (to + kClockModulus - from) % kClockModulus; }

// Larger jumps than this between two packs are taken for a clock that stepped back.
constexpr uint64_t kMaxForwardStep = kClockModulus / 2;
// Ten seconds. A timestamp up to that far behind the first SCR gets a small distance from the
// origin instead of one close to the clock's full range.
constexpr uint64_t kTimestampLead = 10 * kClockHz;

}  // namespace

std::shared_ptr<const ChannelStream> ChannelStream::load(const std::string& path, std::string& error,
                                                         const TsSelection& selection) {
    // Opened at the end so that tellg gives the size, which is checked before the buffer is
    // allocated.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open stream file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxStreamFileBytes) {
        error = "stream file " + path + " is larger than " + std::to_string(kMaxStreamFileBytes) + " bytes";
        return nullptr;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read stream file " + path;
        return nullptr;
    }
    return fromBytes(std::move(bytes), error, "stream file " + path, selection);
}

std::shared_ptr<const ChannelStream> ChannelStream::fromBytes(std::vector<uint8_t> bytes, std::string& error,
                                                              const std::string& name, const TsSelection& selection) {
    std::shared_ptr<ChannelStream> stream(new ChannelStream());
    if (looksLikeTransportStream(bytes)) {
        TsReport report;
        std::string why;
        auto packs = packsFromTransportStream(bytes, selection, why, &report);
        if (!packs) {
            error = name + ": " + why;
            return nullptr;
        }
        stream->recording_ = report;
        bytes = std::move(*packs);
    }
    // index stores offsets into bytes_, so the bytes must be in their final form before it runs.
    stream->bytes_ = std::move(bytes);
    if (!stream->index(error, name)) return nullptr;
    return stream;
}

bool ChannelStream::index(std::string& error, const std::string& name) {
    packs_ = splitPacks(bytes_);
    if (packs_.empty()) {
        error = name + " holds no MPEG-2 program-stream pack";
        return false;
    }
    clocks_.reserve(packs_.size());

    // Timestamps are measured from a little before the first SCR, so that a PTS or DTS
    // slightly before it still counts as within the file.
    struct Range {
        uint64_t min = UINT64_MAX;
        uint64_t max = 0;
        std::size_t count = 0;  // PES packets with a PTS
    };
    std::map<uint8_t, Range> ranges;
    uint64_t origin = 0, lastScr = 0, clock = 0;
    // Widens a stream's range by one timestamp. A distance of half the clock or more means a time
    // before the origin, which is left out.
    auto note = [&](Range& r, uint64_t t) {
        uint64_t d = forward(origin, t);
        if (d >= kMaxForwardStep) return;
        r.min = std::min(r.min, d);
        r.max = std::max(r.max, d);
    };
    for (std::size_t i = 0; i < packs_.size(); ++i) {
        auto times = readTimes(pack(i));  // splitPacks only gives valid pack headers
        // A pack without readable times repeats the last SCR: its step is 0 and clocks_ keeps one
        // entry per pack.
        uint64_t scr = times ? times->scr : lastScr;
        if (i == 0) {
            origin = forward(kTimestampLead, scr);
        } else {
            // The modulo carries the step over a wrap: from 2^33 - 100 to 50 it is 150.
            uint64_t step = forward(lastScr, scr);
            if (step < kMaxForwardStep) clock += step;  // a step back keeps the clock where it is
        }
        lastScr = scr;
        clocks_.push_back(clock);
        maxPackLength_ = std::max(maxPackLength_, packs_[i].length);
        if (!times) continue;
        for (const auto& stamp : times->stamps) {
            Range& r = ranges[stamp.streamId];
            note(r, stamp.pts);
            if (stamp.dts) note(r, *stamp.dts);
            ++r.count;
        }
    }
    // Adds one average pack distance, so the next pass does not start on the last pack's time.
    // Three packs ending at clock 7200 give a gap of 3600 and an offset of 10800.
    uint64_t gap = packs_.size() > 1 ? std::max<uint64_t>(1, clock / (packs_.size() - 1)) : kDefaultPackGap;
    loopOffset_ = clock + gap;
    for (const auto& [id, r] : ranges) {
        // No timestamp was accepted for this stream, so min still has its starting value.
        if (r.min > r.max) continue;
        uint64_t span = r.max - r.min;
        uint64_t step = r.count > 1 ? std::max<uint64_t>(1, span / (r.count - 1)) : kDefaultPackGap;
        // The widest stream decides, because one offset serves the SCRs and all timestamps alike.
        loopOffset_ = std::max(loopOffset_, span + step);
    }
    loopOffset_ %= kClockModulus;
    return true;
}

}  // namespace vistrel
