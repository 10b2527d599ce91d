// Sets up the plug-in's stream state the way start-up leaves it, without the servers and the
// broadcast, and runs consumer threads that join the intake and take packs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/plugin_state.h"

namespace intaketest {

inline void prepareState() {
    static std::once_flag once;
    std::call_once(once, [] {
        InitializeCriticalSection(&pluginState.slotLock);
        pluginState.slot = new uint8_t[kSlotBytes];
    });
    pluginState.streamMix = 0x21;
    pluginState.audioOnly = 0;
    pluginState.dialogWindow = nullptr;
    pluginState.slotLength = 0;
}

// A consumer on its own thread: joins as an HTTP or XNS client, copies every pack it is
// given and leaves when told to stop or when no pack comes for its time-out.
class Consumer {
public:
    explicit Consumer(::Consumer kind = ::Consumer::http, bool takes = true, uint32_t waitMs = 2000)
        : kind_(kind), takes_(takes), waitMs_(waitMs) {
        joined_ = joinConsumer(kind_);
        if (joined_) thread_ = std::thread([this] { run(); });
    }
    ~Consumer() { leave(); }

    bool joined() const { return joined_; }
    void leave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (joined_) leaveConsumer(kind_);
        joined_ = false;
    }
    std::vector<std::vector<uint8_t>> packs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packs_;
    }
    // True while the consumer is in (or about to enter) its wait for a pack.
    bool waiting() const { return waiting_; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packs_.size();
    }

private:
    void run() {
        while (!stop_) {
            if (!takes_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            waiting_ = true;
            DWORD got = WaitForSingleObject(pluginState.readySemaphore, 200);
            waiting_ = false;
            if (got != WAIT_OBJECT_0) continue;
            EnterCriticalSection(&pluginState.slotLock);
            std::vector<uint8_t> copy(pluginState.slot, pluginState.slot + pluginState.slotLength);
            LeaveCriticalSection(&pluginState.slotLock);
            ReleaseSemaphore(pluginState.takenSemaphore, 1, nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            packs_.push_back(std::move(copy));
        }
    }

    ::Consumer kind_;
    bool takes_;
    uint32_t waitMs_;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> waiting_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packs_;
};

}  // namespace intaketest
