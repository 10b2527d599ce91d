// The callbacks registered through DVBAddFilter. Removing one waits until no other thread
// is inside it, so that after DVBDelFilter it is neither running nor ever called again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host_types.h"

namespace vistrel {

using DVBCallback = uint32_t(VISTREL_STDCALL*)(uintptr_t first, uint32_t second, uintptr_t third);

class FilterRegistry {
public:
    // A handle (never 0) for remove. epoch tags the filter: callAll(..., e) reaches it only
    // when its epoch is below e (events queued before it was added do not reach it).
    uintptr_t add(uint32_t kind, DVBCallback callback, uint64_t epoch = 0);

    // False for an unknown handle. Waits for calls running on other threads; a call on the
    // calling thread (removal from inside the callback) is left to finish.
    bool remove(uintptr_t handle);

    // Calls every filter of the kind added before epoch, one after another; returns how many
    // were called. A callback that throws is treated as returned.
    std::size_t callAll(uint32_t kind, uintptr_t first, uint32_t second, uintptr_t third, uint64_t epoch = UINT64_MAX);

    std::size_t count(uint32_t kind) const;
    void clear();

    // Called after every add and remove, outside the registry's lock.
    void setChangeListener(std::function<void()> listener);

private:
    struct Filter {
        uint32_t kind = 0;
        DVBCallback callback = nullptr;
        uint64_t epoch = 0;
        bool removed = false;
        std::vector<std::thread::id> running;  // threads inside the callback now
    };

    void changed();

    mutable std::mutex mutex_;
    std::condition_variable callEnded_;
    std::map<uintptr_t, Filter> filters_;
    uintptr_t nextHandle_ = 1;
    std::function<void()> listener_;
    std::mutex listenerMutex_;
};

}  // namespace vistrel
