/*
 * Cuts a received byte stream into program stream packs and finds each one's place in the endless
 * repetition of a channel file. feed() collects bytes, drops the HTTP header and passes on a pack
 * once it has seen what follows it. pack() turns the SCR into a position through the model, then
 * checks the length and, if asked, the bytes. Losses and duplicates are counted from the last
 * accepted position, so the bytes must be fed in the order they arrived.
 */
#include "stream_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel_stream.h"
#include "ps_pack.h"

namespace psbench {

namespace {

constexpr uint8_t kHeaderEnd[] = {'\r', '\n', '\r', '\n'};
constexpr size_t kStuffingByte = 13;  // pack_stuffing_length's byte in the pack header
constexpr uint8_t kStuffingMask = 0x07;
constexpr uint8_t kMpeg2Marker = 0x40;  // '01' after the pack start code
constexpr uint8_t kMpeg2MarkerMask = 0xC0;
// A header longer than this is not an HTTP header ending.
constexpr size_t kLongestHeader = 4096;

bool startCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

std::shared_ptr<const PackModel> PackModel::load(const std::string& path, std::string* error) {
    auto stream = vistrel::ChannelStream::load(path, *error);
    if (!stream) return nullptr;
    auto model = std::make_shared<PackModel>();
    model->stream_ = stream;
    model->loopOffset_ = stream->loopOffset();
    for (size_t i = 0; i < stream->packCount(); ++i) {
        const auto pack = stream->pack(i);
        // A pack without a readable SCR is entered with 0, so that the vectors keep one entry per
        // pack.
        const uint64_t scr = vistrel::readScr(pack).value_or(0);
        model->scrs_.push_back(scr);
        model->lengths_.push_back(pack.size());
        // emplace keeps the first index when an SCR occurs twice in the file.
        model->indexOfScr_.emplace(scr, static_cast<uint32_t>(i));
        model->totalBytes_ += pack.size();
    }
    return model;
}

// Splits the position into pass and index: with 1000 packs, position 2500 is pack 500 on pass 2,
// so its SCR is that pack's own plus twice the loop offset, wrapped at the clock's modulus. The
// file must have at least one pack, as the count is the divisor.
uint64_t PackModel::scrAt(uint64_t position) const {
    const uint64_t pass = position / scrs_.size();
    return (scrs_[position % scrs_.size()] + pass * loopOffset_ % vistrel::kClockModulus) % vistrel::kClockModulus;
}

void PackModel::packAt(uint64_t position, std::vector<uint8_t>& out) const {
    const auto pack = stream_->pack(position % scrs_.size());
    out.assign(pack.begin(), pack.end());
    // The host carries every SCR, PTS and DTS on from one pass to the next.
    const uint64_t shift = position / scrs_.size() * loopOffset_ % vistrel::kClockModulus;
    if (shift != 0) vistrel::shiftTimes(out, shift);
    // Written last, so the pack carries exactly the value scrAt() gives, which is what locate()
    // compares with.
    vistrel::writeScr(out, scrAt(position));
}

int64_t PackModel::locate(uint64_t scr, uint64_t expected) const {
    if (scrAt(expected) == scr) return static_cast<int64_t>(expected);
    const int64_t n = static_cast<int64_t>(scrs_.size());
    const int64_t pass = static_cast<int64_t>(expected) / n;
    int64_t best = -1;
    // Tries the pass before the expected one up to two after it: with 1000 packs and position 2500
    // expected, passes 1 to 4. Each pass's shift is taken off the SCR and the rest looked up among
    // the file's own SCRs. On equal distance the earlier position stays.
    for (int64_t p = std::max<int64_t>(0, pass - 1); p <= pass + 2; ++p) {
        const uint64_t shift = static_cast<uint64_t>(p) * loopOffset_ % vistrel::kClockModulus;
        const uint64_t base = (scr + vistrel::kClockModulus - shift) % vistrel::kClockModulus;
        auto it = indexOfScr_.find(base);
        if (it == indexOfScr_.end()) continue;
        const int64_t k = p * n + it->second;
        if (best < 0 ||
            std::llabs(k - static_cast<int64_t>(expected)) < std::llabs(best - static_cast<int64_t>(expected)))
            best = k;
    }
    return best;
}

// Goes through the whole file, which pack() asks for only until a first pack has been accepted.
// The distance from a pack's own SCR must be a whole number of loop offsets: with an offset of
// 1000, SCR 2300 fits a pack with SCR 300 on pass 2. Without an offset only an equal SCR fits, on
// pass 0.
int64_t PackModel::locateAnywhere(uint64_t scr) const {
    int64_t best = -1;
    for (size_t i = 0; i < scrs_.size(); ++i) {
        const uint64_t d = (scr + vistrel::kClockModulus - scrs_[i]) % vistrel::kClockModulus;
        if (loopOffset_ == 0 ? d != 0 : d % loopOffset_ != 0) continue;
        const int64_t k = static_cast<int64_t>((loopOffset_ == 0 ? 0 : d / loopOffset_) * scrs_.size() + i);
        if (best < 0 || k < best) best = k;
    }
    return best;
}

StreamCheck::StreamCheck(std::shared_ptr<const PackModel> model, bool compareBytes)
    : model_(std::move(model)), compareBytes_(compareBytes), started_(Clock::now()) {}

void StreamCheck::feed(const uint8_t* data, size_t length) {
    // Counts everything received, the HTTP header included.
    bytes_.fetch_add(length, std::memory_order_relaxed);
    pending_.insert(pending_.end(), data, data + length);
    size_t pos = 0;
    if (!headerDone_) {
        auto end = std::search(pending_.begin(), pending_.end(), std::begin(kHeaderEnd), std::end(kHeaderEnd));
        if (end == pending_.end()) {
            // The bytes are kept, and the next call starts looking for packs at the first of them.
            if (pending_.size() > kLongestHeader) headerDone_ = true;  // no header: a stream from the start
            return;
        }
        headerDone_ = true;
        pos = static_cast<size_t>(end - pending_.begin()) + sizeof kHeaderEnd;
    }
    const uint8_t* b = pending_.data();
    const size_t size = pending_.size();
    for (;;) {
        // Find a pack start.
        while (pos + 4 <= size && !(startCodeAt(b + pos) && b[pos + 3] == vistrel::kPackStartId)) ++pos;
        // Waits for a whole pack header. When no start code was found, the last three bytes stay
        // pending, as they may be the beginning of one.
        if (pos + vistrel::kPackHeaderBytes > size) break;
        size_t p = pos + vistrel::kPackHeaderBytes + (b[pos + kStuffingByte] & kStuffingMask);
        bool complete = false, broken = false;
        // Steps from packet to packet by their lengths. A pack counts as complete only when the
        // next pack's start code or the program end code has been seen behind it, so the newest
        // pack is held back until then.
        while (p + 4 <= size) {
            if (!startCodeAt(b + p)) {
                broken = true;
                break;
            }
            const uint8_t id = b[p + 3];
            if (id == vistrel::kPackStartId || id == vistrel::kProgramEndId) {
                complete = true;
                break;
            }
            if (p + vistrel::kPacketPrefixBytes > size) break;
            // The length is 16 bits, high byte first: 0x07 0xEC is 2028 bytes after the prefix. A
            // step past the buffered bytes ends the loop and leaves the pack for a later call.
            p += vistrel::kPacketPrefixBytes + (static_cast<size_t>(b[p + 4]) << 8 | b[p + 5]);
        }
        if (broken) {
            ++damaged_;
            // The search goes on from where a start code was missing, so a damaged pack is counted
            // once and not walked again.
            pos = p;
            continue;
        }
        if (!complete) break;
        pack(b + pos, p - pos);
        pos = p;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, size)));
}

void StreamCheck::pack(const uint8_t* start, size_t length) {
    const Clock::time_point now = Clock::now();
    // The first pack has no predecessor to measure from. Packs found damaged further down still
    // count here and end a pause.
    if (packs_.load(std::memory_order_relaxed) > 0) {
        const double pause = std::chrono::duration<double>(now - lastPackTime_).count();
        if (pause > kGapThresholdSeconds)
            gaps_.push_back({std::chrono::duration<double>(lastPackTime_ - started_).count(), pause});
    }
    lastPackTime_ = now;
    packs_.fetch_add(1, std::memory_order_relaxed);
    if ((start[4] & kMpeg2MarkerMask) != kMpeg2Marker) {
        ++damaged_;
        return;
    }
    const uint64_t scr = vistrel::readScr({start, length}).value_or(UINT64_MAX);
    const int64_t at = first_ ? model_->locateAnywhere(scr) : model_->locate(scr, last_ + 1);
    // The length is settled before the byte comparison, which reads that many bytes of the
    // expected pack too.
    if (at < 0 || model_->lengthAt(static_cast<uint64_t>(at)) != length) {
        ++damaged_;
        return;
    }
    const uint64_t k = static_cast<uint64_t>(at);
    if (compareBytes_) {
        model_->packAt(k, expected_);
        if (std::memcmp(expected_.data(), start, length) != 0) {
            ++damaged_;
            return;
        }
    }
    if (first_) {
        first_ = false;
    } else if (k <= last_) {
        ++duplicates_;
        // A duplicate leaves last_ alone, so the pack expected next stays the same.
        return;
    } else {
        // With pack 10 last and pack 14 now, packs 11 to 13 are missing: 14 - 10 - 1 = 3.
        lost_ += k - last_ - 1;
    }
    last_ = k;
}

double StreamCheck::longestGap() const {
    double longest = 0;
    for (const Gap& g : gaps_) longest = std::max(longest, g.seconds);
    return longest;
}

}  // namespace psbench
