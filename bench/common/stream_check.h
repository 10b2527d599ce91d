// The program stream a client receives, checked pack by pack against the channel the host
// plays: every pack is the file's next one, pass after pass with the loop offset added to
// its SCR, so a pack seen again, a pack skipped or a pack cut short shows in the SCRs and
// the lengths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vistrel {
class ChannelStream;
}

namespace psbench {

using Clock = std::chrono::steady_clock;

// The packs of a channel file as the host delivers them, numbered from the first pack of the
// first pass.
class PackModel {
public:
    // Nothing, and the reason in error, when the file cannot be read.
    static std::shared_ptr<const PackModel> load(const std::string& path, std::string* error);

    size_t packCount() const { return scrs_.size(); }
    uint64_t scrAt(uint64_t position) const;
    size_t lengthAt(uint64_t position) const { return lengths_[position % scrs_.size()]; }
    // Pack i of the file as it goes out on the given pass (SCR carried on), into out.
    void packAt(uint64_t position, std::vector<uint8_t>& out) const;
    uint64_t totalBytes() const { return totalBytes_; }

    // The position of the pack with this SCR nearest to the expected one; -1 for none.
    int64_t locate(uint64_t scr, uint64_t expected) const;
    // The earliest position of a pack with this SCR, for a client's first pack; -1 for none.
    int64_t locateAnywhere(uint64_t scr) const;

private:
    std::shared_ptr<const vistrel::ChannelStream> stream_;
    std::vector<uint64_t> scrs_;
    std::vector<size_t> lengths_;
    std::unordered_map<uint64_t, uint32_t> indexOfScr_;
    uint64_t loopOffset_ = 0;
    uint64_t totalBytes_ = 0;
};

// A pause between two packs longer than the gap threshold.
struct Gap {
    double at = 0;       // seconds since the check started
    double seconds = 0;  // its length
};

// Splits one client's byte stream into packs as it arrives (after the HTTP header) and
// checks each. Fed by one thread; the pack count may be read by others meanwhile.
class StreamCheck {
public:
    static constexpr double kGapThresholdSeconds = 0.1;

    // compareBytes: each pack is also compared byte for byte with the file's (a mismatch
    // counts as damaged), at the cost of a copy of it on the feeding thread.
    explicit StreamCheck(std::shared_ptr<const PackModel> model, bool compareBytes = false);
    void feed(const uint8_t* bytes, size_t length);

    uint64_t packs() const { return packs_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // What went wrong, for the feeding thread or after it ended.
    uint64_t duplicates() const { return duplicates_; }  // a pack at or before the last one
    uint64_t lost() const { return lost_; }              // packs skipped between two received
    uint64_t damaged() const { return damaged_; }        // not a pack of the file, or of another length
    const std::vector<Gap>& gaps() const { return gaps_; }
    double longestGap() const;

private:
    void pack(const uint8_t* start, size_t length);

    std::shared_ptr<const PackModel> model_;
    std::vector<uint8_t> pending_;
    bool compareBytes_ = false;
    std::vector<uint8_t> expected_;
    bool headerDone_ = false;
    bool first_ = true;
    uint64_t last_ = 0;
    Clock::time_point started_;
    Clock::time_point lastPackTime_;
    std::atomic<uint64_t> packs_{0};
    std::atomic<uint64_t> bytes_{0};
    uint64_t duplicates_ = 0, lost_ = 0, damaged_ = 0;
    std::vector<Gap> gaps_;
};

}  // namespace psbench
