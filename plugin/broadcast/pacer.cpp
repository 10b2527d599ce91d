#include "broadcast/pacer.h"

#include <algorithm>

namespace {

constexpr int64_t kPercent = 100;
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

PackWindow PaceSchedule::pack(int64_t now, uint64_t scr, uint32_t length, uint64_t muxBytesPerSecond) {
    // The SCRs give the time between packs; the mux rate the least time this pack may take.
    // The shorter of the two keeps the pack inside the time to the next one.
    int64_t interval = 0;
    if (haveScr_) {
        const uint64_t step = (scr - lastScr_) & (kScrModulus - 1);
        if (step > 0 && step <= kMaxScrStep) interval = static_cast<int64_t>(step) * ticksPerSecond_ / kScrHz;
    }
    if (muxBytesPerSecond > 0) {
        const int64_t byRate = static_cast<int64_t>(length) * ticksPerSecond_ / static_cast<int64_t>(muxBytesPerSecond);
        if (interval == 0 || byRate < interval) interval = byRate;
    }
    haveScr_ = true;
    lastScr_ = scr;

    const int64_t lag = end_ - now;
    if (unpaced_ && lag <= 0) unpaced_ = false;
    // Behind, the window shrinks by the lag, but to no less than the catch-up rate allows.
    int64_t window = interval;
    if (lag > 0) window = std::max(interval * kPercent / kCatchUpPercent, interval - lag);
    const int64_t start = std::max(now, end_);
    end_ = start + window;
    const int64_t bound = kUnpacedLagMilliseconds * ticksPerSecond_ / kMillisecondsPerSecond;
    if (end_ - now > bound) {
        unpaced_ = true;
        end_ = now + bound;
    }
    return {start, window, !unpaced_ && interval > 0};
}

void Pacer::setClockRate(int64_t ticksPerSecond) {
    schedule_ = PaceSchedule(ticksPerSecond);
    toleranceTicks_ = kLateToleranceMicroseconds * ticksPerSecond / kMicrosecondsPerSecond;
    gatherTicks_ = kGatherMicroseconds * ticksPerSecond / kMicrosecondsPerSecond;
}

bool Pacer::beginPack(int64_t now, uint64_t scr, uint32_t length, uint64_t muxBytesPerSecond, PacedOutput& out) {
    window_ = schedule_.pack(now, scr, length, muxBytesPerSecond);
    packCount_ = 0;
    packWritten_ = 0;
    if (!window_.paced) sendAll(now, out);
    return window_.paced;
}

bool Pacer::hold(const PacedDatagram& datagram) {
    const auto length = static_cast<uint32_t>(datagram.bytes.size());
    if (count_ == kMaxHeld || length > kRingBytes) return false;
    if (ring_.empty()) {
        ring_.resize(kRingBytes);
        entries_.resize(kMaxHeld);
    }
    if (count_ == 0) writeAt_ = 0;
    uint32_t at = writeAt_;
    if (count_ > 0) {
        const uint32_t readAt = entries_[head_].offset;
        if (at >= readAt) {
            // Free: the end of the ring, then its start up to the first datagram held.
            if (kRingBytes - at < length) {
                if (length >= readAt) return false;
                at = 0;
            }
        } else if (readAt - at <= length) {
            return false;
        }
    }
    if (length > 0) std::copy(datagram.bytes.begin(), datagram.bytes.end(), ring_.begin() + at);
    entries_[(head_ + count_) % kMaxHeld] = {at,
                                             length,
                                             static_cast<int64_t>(packWritten_),
                                             datagram.route,
                                             datagram.payloadType,
                                             datagram.marker,
                                             datagram.timestamp};
    ++count_;
    ++packCount_;
    writeAt_ = at + length;
    return true;
}

void Pacer::endPack(int64_t now, PacedOutput& out) {
    packCount_ = std::min(packCount_, count_);
    const uint32_t first = head_ + count_ - packCount_;
    for (uint32_t i = 0; i < packCount_; ++i) {
        Entry& e = entries_[(first + i) % kMaxHeld];
        const auto before = static_cast<uint64_t>(e.due);
        e.due = window_.start + (packWritten_ > 0 ? static_cast<int64_t>(static_cast<uint64_t>(window_.length) *
                                                                          before / packWritten_)
                                                  : 0);
    }
    packCount_ = 0;
    packWritten_ = 0;
    sendDue(now, out);
}

int64_t Pacer::nextDue() const {
    const int64_t due = entries_[head_].due;
    // Late by more than a timer's step, the datagrams follow one another at the catch-up
    // rate, not all at once.
    if (!haveSent_ || lastSentAt_ - lastDue_ <= toleranceTicks_) return due;
    return std::max(due, lastSentAt_ + (due - lastDue_) * kPercent / PaceSchedule::kCatchUpPercent);
}

void Pacer::sendFront(int64_t at, PacedOutput& out) {
    const Entry& e = entries_[head_];
    haveSent_ = true;
    lastSentAt_ = at;
    lastDue_ = e.due;
    out.send({std::span<const uint8_t>(ring_.data() + e.offset, e.length), e.route, e.payloadType, e.marker,
              e.timestamp});
    head_ = (head_ + 1) % kMaxHeld;
    --count_;
}

void Pacer::sendDue(int64_t now, PacedOutput& out) {
    bool sent = false;
    // A datagram gathered ahead counts as sent when it was due: neither does that read as
    // lateness, nor does a round while catching up take more than its time's share.
    for (int64_t due; count_ > 0 && (due = nextDue()) <= now + gatherTicks_;) {
        sendFront(std::max(now, due), out);
        sent = true;
    }
    if (sent) out.endRound();
}

void Pacer::sendAll(int64_t now, PacedOutput& out) {
    if (count_ == 0) return;
    while (count_ > 0) sendFront(now, out);
    packCount_ = 0;
    out.endRound();
}
