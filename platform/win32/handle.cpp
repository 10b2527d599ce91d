#include "win32/handle.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <unordered_set>

#include "win32/thread.h"

namespace win32 {

// A thread in a wait, on its own stack. Its state word is the one thing other
// threads change: a signal claims the waiter for one of its objects (taking
// that object's share for it, so a count handed to a waiter cannot be taken by
// a thread that arrives later, as with the platform's kernel), and anything
// else that needs it to look again sets it to kicked. The waiter sleeps on the
// word itself.
struct Waiter {
    static constexpr uint32_t kWaiting = 0;
    static constexpr uint32_t kKicked = 1;
    static constexpr uint32_t kGaveUp = 2;
    static constexpr uint32_t kSatisfied = 0x100;  // + the index of the object that satisfied it

    std::atomic<uint32_t> state{kWaiting};
    bool waitAll = false;
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

// One object's entry for one waiter, linked in the object's queue.
struct WaitBlock {
    Waiter* waiter;
    DWORD index;
    WaitBlock* prev;
    WaitBlock* next;
};

namespace {

void futexWake(std::atomic<uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word == expected, until the deadline (none: forever). Returns
// early on a wake, a change or a signal; the caller looks at the word again.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// Claims a waiting thread for the object at index; false if it is already
// satisfied or has given up. After a successful claim the waiter may return at
// once: its blocks and state must not be touched again. A futex wake on the
// address is harmless: at worst a later wait there looks at its word again.
bool claim(Waiter* waiter, DWORD index) noexcept {
    uint32_t state = waiter->state.load(std::memory_order_relaxed);
    while (state == Waiter::kWaiting || state == Waiter::kKicked) {
        if (waiter->state.compare_exchange_weak(state, Waiter::kSatisfied + index, std::memory_order_acq_rel,
                                                std::memory_order_relaxed))
            return true;
    }
    return false;
}

// The handle table, split by address so that threads resolving unrelated
// handles seldom share a lock, and shared-locked so that threads resolving the
// same handle never wait for each other. Leaked on purpose: threads may still
// wait or close handles while the program's static objects are destroyed.
constexpr unsigned kShardBits = 8;
constexpr size_t kShards = size_t{1} << kShardBits;

struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_set<KernelObject*> objects;
};

Shard* shards() {
    static Shard* table = new Shard[kShards];
    return table;
}

Shard& shardOf(const void* object) {
    const uint64_t bits = reinterpret_cast<uintptr_t>(object) >> 4;  // allocations are 16-byte aligned
    return shards()[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

thread_local DWORD tLastError = ERROR_SUCCESS;

const HANDLE kCurrentThreadPseudoHandle = (HANDLE)(intptr_t)-2;

timespec toTimespec(std::chrono::steady_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

}  // namespace

struct WaitCore {
    static std::mutex& mutexOf(WaitableObject* object) noexcept { return object->mutex_; }
    static bool signalled(WaitableObject* object) noexcept { return object->signalled(); }
    static void consume(WaitableObject* object) noexcept { object->consume(); }

    // Object lock held.
    static void enlist(WaitableObject* object, WaitBlock* block) noexcept {
        block->prev = object->tail_;
        block->next = nullptr;
        if (object->tail_ != nullptr)
            object->tail_->next = block;
        else
            object->head_ = block;
        object->tail_ = block;
    }
    // Object lock held; takes the neighbours rather than the block, which may be gone.
    static void unlink(WaitableObject* object, WaitBlock* prev, WaitBlock* next) noexcept {
        if (prev != nullptr)
            prev->next = next;
        else
            object->head_ = next;
        if (next != nullptr)
            next->prev = prev;
        else
            object->tail_ = prev;
    }
    static void delist(WaitableObject* object, WaitBlock* block) noexcept { unlink(object, block->prev, block->next); }

    // Object lock held.
    static void satisfy(WaitableObject* object) noexcept {
        WaitBlock* block = object->head_;
        while (block != nullptr && object->signalled()) {
            WaitBlock* const prev = block->prev;
            WaitBlock* const next = block->next;
            Waiter* const waiter = block->waiter;
            if (waiter->waitAll) {
                wakeWaiter(waiter);  // it takes every object at once itself
            } else if (claim(waiter, block->index)) {
                unlink(object, prev, next);
                object->consume();
                object->deferWake(&waiter->state);
            }
            block = next;
        }
    }
};

KernelObject::~KernelObject() = default;

void KernelObject::addRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

void KernelObject::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void WaitableObject::satisfyWaiters() noexcept { WaitCore::satisfy(this); }

void WaitableObject::deferWake(std::atomic<uint32_t>* word) noexcept {
    if (deferredCount_ < kDeferredWakes)
        deferred_[deferredCount_++] = word;
    else
        futexWake(word);
}

void WaitableObject::unlockAndWake() noexcept {
    std::atomic<uint32_t>* words[kDeferredWakes];
    const int count = deferredCount_;
    std::copy_n(deferred_, count, words);
    deferredCount_ = 0;
    mutex_.unlock();
    for (int i = 0; i < count; ++i) futexWake(words[i]);
}

void wakeWaiter(Waiter* waiter) noexcept {
    uint32_t expected = Waiter::kWaiting;
    if (waiter->state.compare_exchange_strong(expected, Waiter::kKicked, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
        futexWake(&waiter->state);
}

HANDLE makeHandle(KernelObject* object) noexcept {
    if (object == nullptr) return nullptr;
    try {
        Shard& shard = shardOf(object);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        shard.objects.insert(object);
    } catch (...) {
        object->release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return object;
}

KernelObject* referenceHandle(HANDLE handle) noexcept {
    if (handle == kCurrentThreadPseudoHandle) return currentThreadObject();
    auto* object = static_cast<KernelObject*>(handle);
    Shard& shard = shardOf(object);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    if (shard.objects.find(object) == shard.objects.end()) return nullptr;
    object->addRef();
    return object;
}

namespace {

// The objects of one wait, in the order of their handles.
struct WaitSet {
    WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];  // set up for the first count only
    bool enlisted[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;

    ~WaitSet() {
        for (DWORD i = 0; i < count; ++i) objects[i]->release();
    }
};

// Locks every object of a wait for all, always in the same (address) order.
class AllLocked {
public:
    explicit AllLocked(WaitSet& set) : count_(set.count) {
        std::copy(set.objects, set.objects + count_, sorted_);
        std::sort(sorted_, sorted_ + count_);
        for (DWORD i = 0; i < count_; ++i) WaitCore::mutexOf(sorted_[i]).lock();
    }
    ~AllLocked() {
        for (DWORD i = count_; i > 0; --i) WaitCore::mutexOf(sorted_[i - 1]).unlock();
    }
    AllLocked(const AllLocked&) = delete;
    AllLocked& operator=(const AllLocked&) = delete;

private:
    WaitableObject* sorted_[MAXIMUM_WAIT_OBJECTS];
    DWORD count_;
};

// Every object's lock held.
bool takeAll(WaitSet& set) {
    for (DWORD i = 0; i < set.count; ++i) {
        if (!WaitCore::signalled(set.objects[i])) return false;
    }
    for (DWORD i = 0; i < set.count; ++i) WaitCore::consume(set.objects[i]);
    return true;
}

// Gives up a wait that nobody has satisfied; false when a signal came first.
bool giveUp(Waiter& waiter) {
    uint32_t state = waiter.state.load(std::memory_order_acquire);
    while (state < Waiter::kSatisfied) {
        if (waiter.state.compare_exchange_weak(state, Waiter::kGaveUp, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            return true;
    }
    return false;
}

}  // namespace

DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) noexcept {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !alertable)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    WaitSet set;
    for (; set.count < count; ++set.count) {
        KernelObject* object = referenceHandle(handles[set.count]);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!object->waitable()) {
            object->release();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        set.objects[set.count] = static_cast<WaitableObject*>(object);
    }
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            for (DWORD j = i + 1; j < count; ++j) {
                if (set.objects[i] == set.objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    if (alertable) currentThreadObject()->release();  // makes sure the thread has its object

    const bool forever = milliseconds == INFINITE;
    const bool poll = milliseconds == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    const timespec deadlineSpec = toTimespec(deadline);

    Waiter waiter;
    waiter.waitAll = waitAll;
    for (DWORD i = 0; i < count; ++i) {
        set.blocks[i] = WaitBlock{&waiter, i, nullptr, nullptr};
        set.enlisted[i] = false;
    }
    bool claimedByUs = false;  // satisfied here rather than by a signal (whose block is then unlinked)

    // What can be taken now; the wait enlists where it must sleep.
    if (!waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            WaitableObject* object = set.objects[i];
            std::lock_guard<std::mutex> lock(WaitCore::mutexOf(object));
            if (WaitCore::signalled(object)) {
                if (claim(&waiter, i)) {
                    WaitCore::consume(object);
                    claimedByUs = true;
                }
                break;
            }
            if (!poll) {
                WaitCore::enlist(object, &set.blocks[i]);
                set.enlisted[i] = true;
            }
        }
    } else if (count > 0) {
        AllLocked lock(set);
        if (takeAll(set)) {
            waiter.state.store(Waiter::kSatisfied, std::memory_order_relaxed);
            claimedByUs = true;
        } else if (!poll) {
            for (DWORD i = 0; i < count; ++i) {
                WaitCore::enlist(set.objects[i], &set.blocks[i]);
                set.enlisted[i] = true;
            }
        }
    }

    if (alertable) setAlertableWaiter(&waiter);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        uint32_t state = waiter.state.load(std::memory_order_acquire);
        if (state >= Waiter::kSatisfied) {
            result = WAIT_OBJECT_0 + (state - Waiter::kSatisfied);
            break;
        }
        if (state == Waiter::kKicked) {
            // Reset before looking, so that a later kick is not lost.
            if (waitAll) {
                AllLocked lock(set);
                waiter.state.store(Waiter::kWaiting, std::memory_order_relaxed);
                if (takeAll(set)) {
                    for (DWORD i = 0; i < count; ++i) {
                        WaitCore::delist(set.objects[i], &set.blocks[i]);
                        set.enlisted[i] = false;
                    }
                    waiter.state.store(Waiter::kSatisfied, std::memory_order_relaxed);
                    claimedByUs = true;
                    continue;
                }
            } else if (!waiter.state.compare_exchange_strong(state, Waiter::kWaiting, std::memory_order_acq_rel,
                                                             std::memory_order_acquire)) {
                continue;  // satisfied meanwhile
            }
        }
        if (alertable && apcPending()) {
            if (!giveUp(waiter)) continue;
            result = WAIT_IO_COMPLETION;
            break;
        }
        if (poll || (!forever && std::chrono::steady_clock::now() >= deadline)) {
            if (!giveUp(waiter)) continue;
            result = WAIT_TIMEOUT;
            break;
        }
        futexWait(&waiter.state, Waiter::kWaiting, forever ? nullptr : &deadlineSpec);
    }
    if (alertable) setAlertableWaiter(nullptr);

    // The signal that satisfied the wait took its own block out already.
    const DWORD signalledIndex = (!claimedByUs && result < WAIT_OBJECT_0 + count) ? result - WAIT_OBJECT_0 : count;
    for (DWORD i = 0; i < count; ++i) {
        if (!set.enlisted[i] || i == signalledIndex) continue;
        std::lock_guard<std::mutex> lock(WaitCore::mutexOf(set.objects[i]));
        WaitCore::delist(set.objects[i], &set.blocks[i]);
    }
    if (result == WAIT_IO_COMPLETION) runApcs();
    return result;
}

}  // namespace win32

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == win32::kCurrentThreadPseudoHandle) return TRUE;
    auto* object = static_cast<win32::KernelObject*>(hObject);
    {
        win32::Shard& shard = win32::shardOf(object);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        if (shard.objects.erase(object) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    object->release();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return win32::waitObjects(1, &hHandle, false, dwMilliseconds, false);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return win32::waitObjects(1, &hHandle, false, dwMilliseconds, bAlertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return win32::waitObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return win32::waitObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

DWORD GetLastError() { return win32::tLastError; }

void SetLastError(DWORD dwErrCode) { win32::tLastError = dwErrCode; }
