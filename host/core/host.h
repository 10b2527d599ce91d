// The one receiver of the process: callbacks, channel data, the tuner, the host window
// and its events. The exports and the driver API are thin layers over it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_block.h"
#include "filter_registry.h"
#include "host_types.h"
#include "tuner.h"
#include "win32/windows.h"

namespace vistrel {

// Set by the host to the absolute path of its channel file, for the channel-list subplugin.
inline constexpr const char* kChannelFileVariable = "VISTREL_CHANNELS";

inline constexpr UINT kMsgHostEvent = WM_APP + 1;  // wParam event code, lParam sequence
inline constexpr UINT kMsgRunTask = WM_APP + 2;    // lParam: const std::function<void()>*
inline constexpr UINT kMsgQuitLoop = WM_APP + 3;
inline constexpr const char* kHostWindowClass = "VistrelHostWindow";

class Host {
public:
    static Host& instance();

    // Host functions.
    uintptr_t addFilter(uint32_t kind, DVBCallback callback);
    uint32_t deleteFilter(uintptr_t handle);
    uint32_t coreVersion() const { return coreVersion_.load(); }
    uint32_t tunerInfo(void* record);
    uint32_t params(void* block, uint32_t what);
    uint32_t filterMessage(uint32_t zero, uint32_t message, uint32_t id);

    // Life cycle.
    StartResult start(const HostOptions& options);
    void stop();
    bool started() const { return started_.load(); }
    std::string channelFile() const;

    // The host window, made on the thread that runs the message loop.
    HWND createWindow();
    void destroyWindow();
    HWND window() const { return window_.load(); }
    bool onWindowThread() const;
    void quitLoop();
    // Runs fn on the window thread and returns when it has run; false without a window.
    bool runOnWindowThread(const std::function<void()>& fn);

    // Events: posted to the window thread, which calls the event callbacks. post returns at
    // once; send waits until they have run (or the timeout passed). False without a window.
    bool postEvent(uint32_t code);
    bool sendEvent(uint32_t code, std::chrono::milliseconds timeout);

    // Tuner and test controls.
    bool tune(uint32_t id) { return tuner_.tune(id); }
    uint32_t currentChannel() const { return tuner_.currentId(); }
    std::vector<ChannelStatus> channels() const;
    void setNoSignal(bool noSignal) { tuner_.setNoSignal(noSignal); }
    void holdDelivery(bool held) { tuner_.setHeld(held); }
    bool noSignal() const { return tuner_.noSignal(); }
    std::size_t injectPack(const uint8_t* data, std::size_t length);
    void setChannelBlock(const ChannelBlockData& data);
    uint64_t packsDelivered() const { return tuner_.packsDelivered(); }
    std::size_t callbackCount(uint32_t kind) const { return filters_.count(kind); }
    void setTuneListener(std::function<void(const TuneReport&)> listener);

    LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

private:
    Host();
    ~Host();
    void dispatchEvent(uint32_t code, uint64_t sequence);
    void publish(const ChannelBlockData& data);
    void tuned(const TuneReport& report);

    FilterRegistry filters_;
    Tuner tuner_;
    std::atomic<uint32_t> coreVersion_{kDefaultCoreVersion};
    std::atomic<bool> started_{false};
    std::mutex lifeMutex_;           // start and stop
    mutable std::mutex stateMutex_;  // everything below
    ChannelBlockData block_;
    std::string channelFile_;
    std::vector<uint8_t> injectBuffer_;
    std::mutex injectMutex_;
    std::function<void(const TuneReport&)> tuneListener_;
    std::mutex listenerMutex_;

    std::atomic<HWND> window_{nullptr};
    std::atomic<std::thread::id> windowThread_{};
    std::mutex eventMutex_;
    std::condition_variable eventRan_;
    uint64_t eventsPosted_ = 0;
    uint64_t eventsRun_ = 0;
    bool stopping_ = false;
};

}  // namespace vistrel
