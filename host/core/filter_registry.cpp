/*
 * Keeps callbacks in a map and calls them with the registry's mutex released, so that a callback
 * may itself add or remove filters. Each filter lists the threads now inside it: callAll enters
 * and leaves that list, while remove and clear mark filters as removed and wait on callEnded_
 * until the lists hold no other thread.
 */
#include "filter_registry.h"

#include <algorithm>

namespace vistrel {

uintptr_t FilterRegistry::add(uint32_t kind, DVBCallback callback, uint64_t epoch) {
    uintptr_t handle;
    {
        std::lock_guard lock(mutex_);
        handle = nextHandle_++;
        filters_[handle] = Filter{kind, callback, epoch, false, {}};
    }
    changed();
    return handle;
}

bool FilterRegistry::remove(uintptr_t handle) {
    {
        std::unique_lock lock(mutex_);
        auto it = filters_.find(handle);
        if (it == filters_.end() || it->second.removed) return false;
        it->second.removed = true;
        const auto self = std::this_thread::get_id();
        callEnded_.wait(lock, [&] {
            it = filters_.find(handle);  // clear() may have taken it meanwhile
            if (it == filters_.end()) return true;
            const auto& running = it->second.running;
            // The caller's own entries do not count, or a removal from inside the callback would
            // wait for itself; with {self, other} it waits for other.
            return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; });
        });
        if (it != filters_.end()) filters_.erase(it);
    }
    changed();
    return true;
}

std::size_t FilterRegistry::callAll(uint32_t kind, uintptr_t first, uint32_t second, uintptr_t third, uint64_t epoch) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    std::vector<uintptr_t> handles;
    for (const auto& [handle, f] : filters_) {
        // An event filter added after 5 events has epoch 5: event 5 passes it by, event 6 reaches
        // it.
        if (f.kind == kind && !f.removed && f.epoch < epoch) handles.push_back(handle);
    }
    std::size_t called = 0;
    for (uintptr_t handle : handles) {
        auto it = filters_.find(handle);
        if (it == filters_.end() || it->second.removed) continue;
        // Entered before the lock is released, so that a remove on another thread sees the call
        // and waits for it.
        it->second.running.push_back(self);
        DVBCallback callback = it->second.callback;
        lock.unlock();
        try {
            callback(first, second, third);
        } catch (...) {
        }
        lock.lock();
        ++called;
        it = filters_.find(handle);  // removal from inside the callback may have erased it
        if (it != filters_.end()) {
            auto& running = it->second.running;
            // Takes out one entry only: a nested callAll on this thread may have put the same id
            // in twice.
            running.erase(std::find(running.begin(), running.end(), self));
        }
        callEnded_.notify_all();
    }
    return called;
}

std::size_t FilterRegistry::count(uint32_t kind) const {
    std::lock_guard lock(mutex_);
    return std::count_if(filters_.begin(), filters_.end(),
                         [&](const auto& e) { return e.second.kind == kind && !e.second.removed; });
}

void FilterRegistry::clear() {
    {
        std::unique_lock lock(mutex_);
        for (auto& [handle, f] : filters_) f.removed = true;
        const auto self = std::this_thread::get_id();
        callEnded_.wait(lock, [&] {
            return std::all_of(filters_.begin(), filters_.end(), [&](const auto& e) {
                const auto& running = e.second.running;
                return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; });
            });
        });
        filters_.clear();
    }
    changed();
}

void FilterRegistry::setChangeListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void FilterRegistry::changed() {
    std::lock_guard lock(listenerMutex_);
    // Runs under listenerMutex_, so the listener must not add or remove filters or set a listener;
    // that would lock the mutex twice.
    if (listener_) listener_();
}

}  // namespace vistrel
