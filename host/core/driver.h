// The driver API of the receiver stand-in: what vistrel-host and the tests use to run the
// host, its window thread and its plug-ins, and to look into and steer what the plug-ins
// see. Everything acts on the one host of the process.
//
// The C++ side, compiled into the caller: each function here is a thin wrapper over the
// plain C export of Vistrel (driver_api.h), so that the caller's strings, vectors and
// functions stay in the caller's own C++ library and heap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "channel_block.h"
#include "driver_api.h"
#include "dvb_api.h"
#include "host_types.h"
#include "plugin_set.h"
#include "window_thread.h"
#include "win32/windows.h"

namespace vistrel {

namespace driver_detail {

inline void takeStartNote(void* context, uint32_t kind, const char* text) noexcept {
    try {
        auto& result = *static_cast<StartResult*>(context);
        if (kind == VISTREL_NOTE_ERROR)
            result.error = text;
        else
            result.warnings.emplace_back(text);
    } catch (...) {
    }
}

inline void runTask(void* context) noexcept {
    try {
        (*static_cast<const std::function<void()>*>(context))();
    } catch (...) {
    }
}

inline void takeChannel(void* context, const VistrelChannelStatus* c) noexcept {
    try {
        static_cast<std::vector<ChannelStatus>*>(context)->push_back(
            {c->id, c->name, c->current != FALSE, c->playable != FALSE, c->error});
    } catch (...) {
    }
}

using TuneListener = std::function<void(const TuneReport&)>;

inline void tellTune(void* context, const VistrelTuneReport* r) noexcept {
    try {
        (*static_cast<const TuneListener*>(context))(TuneReport{r->id, r->name, r->playable != FALSE, r->error});
    } catch (...) {
    }
}

// The listener the host calls back, owned here; replaced only under the lock.
struct TuneListenerSlot {
    std::mutex mutex;
    TuneListener* current = nullptr;
};
inline TuneListenerSlot& tuneListenerSlot() {
    static TuneListenerSlot slot;
    return slot;
}

inline uint32_t milliseconds(std::chrono::milliseconds time) {
    return static_cast<uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, std::numeric_limits<uint32_t>::max()));
}

inline VistrelChannelRecord recordOf(const ChannelRecord& r) {
    VistrelChannelRecord record{};
    std::memcpy(record.name, r.name.data(), std::min(r.name.size(), sizeof record.name));
    record.video = r.video;
    record.audio = r.audio;
    record.track = r.track;
    std::copy(r.languages.begin(), r.languages.end(), record.languages);
    std::copy(r.codings.begin(), r.codings.end(), record.codings);
    return record;
}

}  // namespace driver_detail

// Loads the channel file and its streams and starts the tuner (a running host is
// restarted). A channel file that cannot be read fails the start; channels that cannot
// play are warnings, and the host runs on with the others.
inline StartResult startHost(const HostOptions& options) {
    const VistrelHostOptions o{.channelFile = options.channelFile.c_str(),
                               .fast = options.fast ? TRUE : FALSE,
                               .coreVersion = options.coreVersion,
                               .noSignal = options.noSignal ? TRUE : FALSE,
                               .startChannel = options.startChannel,
                               .tuningPauseMs = driver_detail::milliseconds(options.tuningPause),
                               .play = options.play ? TRUE : FALSE};
    StartResult result;
    result.ok = VistrelStartHost(&o, &driver_detail::takeStartNote, &result) != FALSE;
    return result;
}
inline void stopHost() { VistrelStopHost(); }  // not from inside a pack callback
inline bool hostStarted() { return VistrelHostStarted() != FALSE; }
// Absolute path, empty without one.
inline std::string hostChannelFile() {
    std::string path(MAX_PATH, '\0');
    while (true) {
        const uint32_t n = VistrelHostChannelFile(path.data(), static_cast<uint32_t>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(std::size_t{n} + 1);
    }
}

// The window thread: the thread that makes the host window runs the message loop, and
// the event callbacks and plug-in calls run there.
inline HWND createHostWindow() { return VistrelCreateHostWindow(); }  // null when another thread holds the window
inline void destroyHostWindow() { VistrelDestroyHostWindow(); }
inline HWND hostWindow() { return VistrelHostWindow(); }
inline bool onWindowThread() { return VistrelOnWindowThread() != FALSE; }
inline int runMessageLoop() { return VistrelRunMessageLoop(); }  // until quitMessageLoop; on the window thread
inline void quitMessageLoop() { VistrelQuitMessageLoop(); }      // from any thread
// Runs fn on the window thread and returns when it has run; false without a window. What
// fn throws stops at the window thread's edge.
inline bool runOnWindowThread(const std::function<void()>& fn) {
    return VistrelRunOnWindowThread(&driver_detail::runTask, const_cast<std::function<void()>*>(&fn)) != FALSE;
}

// Channels.
// As DVBSendFltMsg(0, 0x90000003, id).
inline bool switchChannel(uint32_t id) { return VistrelSwitchChannel(id) != FALSE; }
inline uint32_t currentChannel() { return VistrelCurrentChannel(); }
inline std::vector<ChannelStatus> channelList() {
    std::vector<ChannelStatus> list;
    VistrelListChannels(&driver_detail::takeChannel, &list);
    return list;
}
inline void setNoSignal(bool noSignal) { VistrelSetNoSignal(noSignal ? TRUE : FALSE); }  // no signal: no packs
inline bool noSignal() { return VistrelNoSignal() != FALSE; }
// Held, no pack is delivered: the host program holds delivery until its plug-ins have been
// told the channel, so every run hands them the same first packs.
inline void holdDelivery(bool held) { VistrelHoldDelivery(held ? TRUE : FALSE); }
// Told after every channel switch, on the delivery thread; an empty listener ends that.
inline void setTuneListener(std::function<void(const TuneReport&)> listener) {
    driver_detail::TuneListenerSlot& slot = driver_detail::tuneListenerSlot();
    std::lock_guard lock(slot.mutex);
    auto* next = listener ? new driver_detail::TuneListener(std::move(listener)) : nullptr;
    VistrelSetTuneListener(next != nullptr ? &driver_detail::tellTune : nullptr, next);
    delete slot.current;  // the host no longer calls it
    slot.current = next;
}

// What the plug-ins see.
// Hands a copy of the bytes to every pack callback on the calling thread; returns how
// many were called.
inline std::size_t injectPack(const uint8_t* data, std::size_t length) { return VistrelInjectPack(data, length); }
inline bool postEvent(uint32_t code) { return VistrelPostEvent(code) != FALSE; }  // returns at once
inline bool sendEvent(uint32_t code, std::chrono::milliseconds timeout = kEventHandoffTimeout) {
    return VistrelSendEvent(code, driver_detail::milliseconds(timeout)) != FALSE;
}
// Replaces what DVBParams hands out, until the next channel switch.
inline void setChannelBlock(const ChannelBlockData& data) {
    std::vector<VistrelChannelRecord> records;
    const std::size_t n = std::min(data.records.size(), kBlockMaxRecords);  // no more are written
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) records.push_back(driver_detail::recordOf(data.records[i]));
    VistrelSetChannelBlock(data.count, data.current, records.data(), records.size());
}
inline uint64_t packsDelivered() { return VistrelPacksDelivered(); }  // by the tuner, to at least one callback
inline std::size_t packCallbackCount() { return VistrelCallbackCount(kPackFilterKind); }
inline bool packCallbackRegistered() { return packCallbackCount() > 0; }
inline std::size_t eventCallbackCount() { return VistrelCallbackCount(kEventFilterKind); }

}  // namespace vistrel
