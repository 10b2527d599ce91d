// Sets up the plug-in's stream state the way start-up leaves it, without the servers and the
// broadcast, and runs consumer threads that join the intake and take packs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "../plugin_state_fixture.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/stream_fanout.h"
#include "core/plugin_state.h"

namespace intaketest {

using plugintest::prepareState;

// A consumer on its own thread, as the servers have them: joins as an HTTP or XNS client,
// takes every pack through its own reader (or, told not to take, attaches and never takes)
// and leaves when told to stop.
class Consumer {
public:
    explicit Consumer(::Consumer kind = ::Consumer::http, bool takes = true, uint32_t waitMs = 200)
        : kind_(kind), takes_(takes), waitMs_(waitMs) {
        joined_ = joinConsumer(kind_);
        if (!joined_) return;
        reader_ = std::make_unique<PackReader>();
        thread_ = std::thread([this] { run(); });
    }
    ~Consumer() { leave(); }

    bool joined() const { return joined_; }
    void leave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        reader_.reset();
        if (joined_) leaveConsumer(kind_);
        joined_ = false;
    }
    std::vector<std::vector<uint8_t>> packs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packs_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packs_.size();
    }
    // Until it has taken n packs, at most the limit; the count it reached.
    size_t awaitCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count();
    }

private:
    void run() {
        std::vector<uint8_t> buffer(kSlotBytes);
        while (!stop_) {
            if (!takes_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::optional<uint32_t> got = reader_->take(buffer.data(), kSlotBytes, waitMs_);
            if (!got) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            packs_.emplace_back(buffer.begin(), buffer.begin() + *got);
        }
    }

    ::Consumer kind_;
    bool takes_;
    uint32_t waitMs_;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    std::unique_ptr<PackReader> reader_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packs_;
};

}  // namespace intaketest
