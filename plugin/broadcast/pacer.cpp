/*
 * Turns each pack's clock values into a time window and lets its datagrams go across it. beginPack
 * gets the window, hold copies datagrams into a byte ring and notes how far the pack's work had
 * come, and endPack turns those notes into due times. After that sendDue, called as time passes,
 * empties the queue from the front.
 */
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
        // The mask carries the step over the 33-bit wrap; a backward SCR becomes a huge step and
        // fails the range test. At 10,000,000 ticks per second, a step of 900 gives 100,000 ticks,
        // 10 ms.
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
    // With an interval of 100, a lag of 10 leaves a window of 90, while a lag of 30 stops at 83.
    if (lag > 0) window = std::max(interval * kPercent / kCatchUpPercent, interval - lag);
    const int64_t start = std::max(now, end_);
    end_ = start + window;
    const int64_t bound = kUnpacedLagMilliseconds * ticksPerSecond_ / kMillisecondsPerSecond;
    if (end_ - now > bound) {
        unpaced_ = true;
        // Capping the end keeps the lag from growing without limit, so pacing resumes once a pack
        // arrives at or after it.
        end_ = now + bound;
    }
    return {start, window, !unpaced_ && interval > 0};
}

void Pacer::setClockRate(int64_t ticksPerSecond) {
    schedule_ = PaceSchedule(ticksPerSecond);
    stallTicks_ = kStallMicroseconds * ticksPerSecond / kMicrosecondsPerSecond;
    gatherTicks_ = kGatherMicroseconds * ticksPerSecond / kMicrosecondsPerSecond;
}

bool Pacer::beginPack(int64_t now, uint64_t scr, uint32_t length, uint64_t muxBytesPerSecond, PacedOutput& out) {
    window_ = schedule_.pack(now, scr, length, muxBytesPerSecond);
    packCount_ = 0;
    packWritten_ = 0;
    // What earlier packs left must go before this pack's datagrams, which the caller sends
    // directly.
    if (!window_.paced) sendAll(out);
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
                // An exact fit is refused too: writeAt_ would then equal readAt, which reads as
                // not wrapped, and the next datagram could overwrite held bytes.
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
    // Datagrams sent since beginPack may include some of this pack's; without the limit, first
    // could fall before head_.
    packCount_ = std::min(packCount_, count_);
    const uint32_t first = head_ + count_ - packCount_;
    for (uint32_t i = 0; i < packCount_; ++i) {
        Entry& e = entries_[(first + i) % kMaxHeld];
        const auto before = static_cast<uint64_t>(e.due);
        // With a window of 100,000 ticks and 4000 bytes written, a datagram held after 1000 bytes
        // is due 25,000 ticks after the start.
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
    if (!catching_) return due;
    // A datagram due 1200 ticks after the anchor's goes 1000 ticks after the wake, but not before
    // its own due time.
    return std::max(due, anchorAt_ + (due - anchorDue_) * kPercent / PaceSchedule::kCatchUpPercent);
}

void Pacer::sendFront(PacedOutput& out) {
    const Entry& e = entries_[head_];
    out.send({std::span<const uint8_t>(ring_.data() + e.offset, e.length), e.route, e.payloadType, e.marker,
              e.timestamp});
    head_ = (head_ + 1) % kMaxHeld;
    --count_;
    // Catching up ends once the faster schedule meets the real one: a stall of 60 ms is made good
    // over 360 ms of due times.
    if (catching_ && (count_ == 0 || nextDue() == entries_[head_].due)) catching_ = false;
}

void Pacer::sendDue(int64_t now, PacedOutput& out) {
    if (count_ == 0) return;
    // Woken this late, the timer stalled: what is overdue is spread from now on.
    if (now - nextDue() > stallTicks_) {
        // From here nextDue gives now for the front datagram, so the loop below sends at least
        // that one.
        catching_ = true;
        anchorAt_ = now;
        anchorDue_ = entries_[head_].due;
    }
    bool sent = false;
    while (count_ > 0 && nextDue() <= now + gatherTicks_) {
        sendFront(out);
        sent = true;
    }
    if (sent) out.endRound();
}

void Pacer::sendAll(PacedOutput& out) {
    if (count_ == 0) return;
    while (count_ > 0) sendFront(out);
    // packWritten_ stays, so datagrams held later in the same pack still get their place by the
    // bytes before them.
    packCount_ = 0;
    out.endRound();
}
