// The tuner: one delivery thread that plays the current channel's packs to the registered
// pack callbacks, paced by the SCR (or as fast as they return), looping with the clock
// carried on, and that carries out channel switches with their two host events. Whenever
// delivery starts (after a switch, or when packs are wanted again after none were) it
// starts at the top of the file, so the first pack a plug-in gets begins every stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_block.h"
#include "channel_file.h"
#include "channel_stream.h"
#include "filter_registry.h"
#include "host_types.h"

namespace vistrel {

// A late callback makes the tuner start its clock again rather than catch up in a burst.
inline constexpr std::chrono::milliseconds kMaxDeliveryLag{500};
// A gap in the SCR larger than this is not waited for.
inline constexpr std::chrono::milliseconds kMaxPackWait{1000};

struct TunerOptions {
    bool fast = false;
    std::chrono::milliseconds tuningPause{300};
    bool noSignal = false;  // no signal: nothing is delivered
    bool play = true;       // false: tune only, deliver nothing
};

// One channel as the tuner plays it: its stream, or why it cannot be played.
struct TunerChannel {
    Channel channel;
    std::shared_ptr<const ChannelStream> stream;
    std::string error;
};

class Tuner {
public:
    struct Hooks {
        // Runs an event on the window thread and returns when it has run (or gave up).
        std::function<void(uint32_t code)> event;
        // Makes new channel data current.
        std::function<void(const ChannelBlockData&)> publishBlock;
        // Told after every channel switch, on the delivery thread.
        std::function<void(const TuneReport&)> tuned;
    };

    Tuner(FilterRegistry& filters, Hooks hooks);
    ~Tuner();
    Tuner(const Tuner&) = delete;
    Tuner& operator=(const Tuner&) = delete;

    // Tunes to startId (without events) and starts the delivery thread.
    void start(std::vector<TunerChannel> channels, uint32_t startId, const TunerOptions& options);
    void stop();
    bool running() const;

    // Asks for a channel switch, carried out on the delivery thread; false for an unknown id.
    bool tune(uint32_t id);
    void setNoSignal(bool noSignal);
    // Held, the tuner delivers nothing (and starts again at the top of the file when let go),
    // as a receiver does until it has told its plug-ins what it tuned.
    void setHeld(bool held);
    bool noSignal() const { return noSignal_.load(); }
    uint32_t currentId() const;
    // False when the current channel's stream could not be loaded.
    bool currentPlayable() const;
    uint64_t packsDelivered() const { return delivered_.load(); }
    std::vector<TunerChannel> channels() const;
    // Wakes the delivery thread, e.g. when pack callbacks came or went.
    void wake();

private:
    void run();
    void switchTo(uint32_t id, bool withEvents);
    bool waitUntil(std::chrono::steady_clock::time_point when);  // false when woken by a change

    FilterRegistry& filters_;
    Hooks hooks_;
    TunerOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TunerChannel> channels_;
    std::optional<uint32_t> pendingTune_;
    uint32_t currentId_ = 0;
    std::shared_ptr<const ChannelStream> stream_;
    uint64_t generation_ = 0;  // counts changes that end a wait
    bool stopping_ = false;
    std::thread thread_;

    std::atomic<bool> noSignal_{false};
    std::atomic<bool> held_{false};
    std::atomic<uint64_t> delivered_{0};
};

}  // namespace vistrel
