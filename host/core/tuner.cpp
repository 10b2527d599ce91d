/*
 * Plays one channel's packs to the registered pack callbacks from a single delivery thread, and
 * carries out later channel switches on that same thread. The calls that change state raise
 * generation_ under mutex_ and notify; run() sees the change at its next look or is woken from its
 * wait. switchTo() sets the current stream under the mutex but calls the hooks after letting it
 * go, so a hook may ask for currentId(). start() ends an earlier run first and makes the first
 * switch before the thread exists.
 */
#include "tuner.h"

#include <algorithm>
#include <cstring>

namespace vistrel {

Tuner::Tuner(FilterRegistry& filters, Hooks hooks) : filters_(filters), hooks_(std::move(hooks)) {}

Tuner::~Tuner() { stop(); }

void Tuner::start(std::vector<TunerChannel> channels, uint32_t startId, const TunerOptions& options) {
    stop();
    {
        std::lock_guard lock(mutex_);
        channels_ = std::move(channels);
        options_ = options;
        // held_ is not reset here, so a hold set before start() still applies to the first pack.
        noSignal_ = options.noSignal;
        pendingTune_.reset();
        stopping_ = false;
        currentId_ = 0;
        stream_.reset();
    }
    delivered_ = 0;
    // This switch runs on the caller's thread, so publishBlock and tuned are called from there the
    // first time.
    switchTo(startId, false);
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            // Out of memory for a pack copy: the tuner stops delivering, the host runs on.
        }
    });
}

void Tuner::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The tuning pause watches stopping_ while waitUntil() watches generation_ alone, so both
        // must change for either wait to end at once.
        ++generation_;
    }
    changed_.notify_all();
    // A thread cannot join itself, so stop() must not be called from a pack callback or a hook
    // running on the delivery thread.
    if (thread_.joinable()) thread_.join();
}

bool Tuner::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && !stopping_;
}

bool Tuner::tune(uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c.channel.id == id; });
        if (it == channels_.end()) return false;
        pendingTune_ = id;  // the last request wins
        ++generation_;
    }
    changed_.notify_all();
    return true;
}

void Tuner::setNoSignal(bool noSignal) {
    // The flag is set before generation_ rises: run() either reads the new flag or finds the count
    // moved and leaves its idle wait.
    noSignal_ = noSignal;
    wake();
}

void Tuner::setHeld(bool held) {
    held_ = held;
    wake();
}

uint32_t Tuner::currentId() const {
    std::lock_guard lock(mutex_);
    return currentId_;
}

bool Tuner::currentPlayable() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr || channels_.empty();
}

std::vector<TunerChannel> Tuner::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

void Tuner::wake() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

bool Tuner::waitUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    uint64_t seen = generation_;
    return !changed_.wait_until(lock, when, [&] { return generation_ != seen; });
}

void Tuner::switchTo(uint32_t id, bool withEvents) {
    if (withEvents && hooks_.event) hooks_.event(kEventChannelChangeBegins);
    if (withEvents) {
        // The pause ends early only when the host stops.
        std::unique_lock lock(mutex_);
        // A tune() during the pause stays in pendingTune_, and run() takes it up after this switch
        // is complete.
        changed_.wait_for(lock, options_.tuningPause, [&] { return stopping_; });
        if (stopping_) return;
    }
    TuneReport report;
    ChannelBlockData block;
    {
        std::lock_guard lock(mutex_);
        std::vector<Channel> list;
        list.reserve(channels_.size());
        const TunerChannel* target = nullptr;
        for (const auto& c : channels_) {
            list.push_back(c.channel);
            if (c.channel.id == id) target = &c;
        }
        if (target) {
            currentId_ = id;
            stream_ = target->stream;
            report = {id, target->channel.name, target->stream != nullptr, target->error};
        } else {
            // The report keeps the id that was asked for, while currentId_ becomes 0. Without a
            // stream run() idles.
            currentId_ = 0;
            stream_.reset();
            report = {id, "", false, channels_.empty() ? "no channels" : "no channel with this id"};
        }
        block = blockOf(list, currentId_);
        ++generation_;
    }
    if (hooks_.publishBlock) hooks_.publishBlock(block);
    if (withEvents && hooks_.event) hooks_.event(kEventChannelData);
    if (hooks_.tuned) hooks_.tuned(report);
}

void Tuner::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer;
    std::shared_ptr<const ChannelStream> stream;
    std::size_t index = 0;
    uint64_t pass = 0;         // completed passes through the file
    uint64_t streamClock = 0;  // ticks since the channel was tuned, across passes
    bool anchored = false;
    bool paused = false;  // nothing was delivered since the last wait
    Clock::time_point anchorTime;
    uint64_t anchorClock = 0;

    while (true) {
        std::optional<uint32_t> tuneTo;
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            tuneTo = pendingTune_;
            pendingTune_.reset();
        }
        if (tuneTo) {
            switchTo(*tuneTo, true);
            stream.reset();  // even the same channel starts again from its first pack
            continue;
        }
        {
            std::unique_lock lock(mutex_);
            if (stream_ != stream) {
                stream = stream_;
                index = 0;
                pass = 0;
                anchored = false;
            }
            bool idle = !stream || !options_.play || noSignal_ || held_ || filters_.count(kPackFilterKind) == 0;
            if (idle) {
                uint64_t seen = generation_;
                // pendingTune_ is tested too because a request can arrive between the two locked
                // blocks. Its rise of generation_ is then already in seen and would not end this
                // wait.
                changed_.wait(lock, [&] { return stopping_ || pendingTune_ || generation_ != seen; });
                anchored = false;
                paused = true;
                continue;
            }
            if (paused && index != 0) {
                // Delivery starts again at the top of the file, where every stream begins
                // whole, as the next pass: the clock only moves on.
                index = 0;
                ++pass;
            }
            paused = false;
        }

        // With a loop offset of 1000, a pack at clock 40 in pass 2 gets 2040.
        streamClock = stream->clock(index) + pass * stream->loopOffset();
        if (!options_.fast) {
            auto now = Clock::now();
            // A pack 2 * kClockHz ticks past the anchor is due 2,000,000 microseconds after
            // anchorTime.
            auto due = anchorTime + std::chrono::microseconds((streamClock - anchorClock) * 1000000 / kClockHz);
            // The pack that sets the anchor goes out at once. A pack 600 ms late moves the anchor;
            // one 400 ms late keeps it, so the packs after it catch up. A clock behind the anchor
            // would wrap the unsigned difference, so that is tested before due is used.
            if (!anchored || streamClock < anchorClock || due - now > kMaxPackWait || now - due > kMaxDeliveryLag) {
                anchored = true;
                anchorTime = now;
                anchorClock = streamClock;
            } else if (due > now && !waitUntil(due)) {
                continue;  // something changed while waiting: look again before delivering
            }
        }

        std::span<const uint8_t> pack = stream->pack(index);
        buffer.assign(pack.begin(), pack.end());  // callbacks get the host's copy, valid during the call
        // The first pass has shift 0 and leaves the pack's times as they are in the file.
        uint64_t shift = (pass * stream->loopOffset()) % kClockModulus;
        if (shift != 0) shiftTimes(buffer, shift);
        std::size_t called = filters_.callAll(kPackFilterKind, reinterpret_cast<uintptr_t>(buffer.data()),
                                              static_cast<uint32_t>(buffer.size()), 0);
        // Counts packs that reached at least one callback, not the number of callbacks called.
        if (called > 0) ++delivered_;
        if (++index == stream->packCount()) {
            index = 0;
            ++pass;
        }
    }
}

}  // namespace vistrel
