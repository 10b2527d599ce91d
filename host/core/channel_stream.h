// A channel's stream held in memory as program-stream packs, with what looping needs: the
// SCR of every pack and the offset that carries the clock on from one pass to the next. The
// file is a program stream, or a transport-stream recording that is turned into packs of
// one PES each on loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ps_pack.h"
#include "ts_demux.h"

namespace vistrel {

inline constexpr std::size_t kMaxStreamFileBytes = std::size_t{1} << 30;
inline constexpr uint64_t kDefaultPackGap = kClockHz / 25;  // one frame, for a single-pack file

class ChannelStream {
public:
    // Reads and splits the file; nothing (and the reason, naming the file, in error) when it
    // cannot be read or holds no pack. The selection applies to transport streams.
    static std::shared_ptr<const ChannelStream> load(const std::string& path, std::string& error,
                                                     const TsSelection& selection = {});
    static std::shared_ptr<const ChannelStream> fromBytes(std::vector<uint8_t> bytes, std::string& error,
                                                          const std::string& name = "stream",
                                                          const TsSelection& selection = {});

    // What a transport-stream recording held; nothing for a program stream.
    const std::optional<TsReport>& recording() const { return recording_; }

    std::size_t packCount() const { return packs_.size(); }
    std::span<const uint8_t> pack(std::size_t i) const { return {bytes_.data() + packs_[i].offset, packs_[i].length}; }
    // Stream time of pack i, in 90 kHz ticks from the first pack; never decreasing.
    uint64_t clock(std::size_t i) const { return clocks_[i]; }
    // Added (modulo 2^33) to every SCR, PTS and DTS of each further pass: larger than the
    // span of the SCRs and of each stream's timestamps, so none of them steps back.
    uint64_t loopOffset() const { return loopOffset_; }
    std::size_t maxPackLength() const { return maxPackLength_; }

private:
    ChannelStream() = default;
    bool index(std::string& error, const std::string& name);

    std::vector<uint8_t> bytes_;
    std::vector<PackSpan> packs_;
    std::vector<uint64_t> clocks_;
    uint64_t loopOffset_ = 0;
    std::size_t maxPackLength_ = 0;
    std::optional<TsReport> recording_;
};

}  // namespace vistrel
