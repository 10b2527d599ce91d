#include "win32/handle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "win32/thread.h"

namespace win32 {

// A thread in a wait. A signal satisfies waiting threads itself, in the order
// they came, taking their share for them: a count handed to a waiter cannot be
// taken by a thread that arrives later, as with the platform's kernel.
struct Waiter {
    std::condition_variable cv;
    KernelObject* const* objects = nullptr;
    DWORD count = 0;
    bool waitAll = false;
    bool satisfied = false;
    DWORD result = WAIT_TIMEOUT;
};

namespace {

// Leaked on purpose: threads may still wait or close handles while the
// program's static objects are being destroyed.
std::mutex& kernelMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::unordered_set<KernelObject*>& handleTable() {
    static auto* table = new std::unordered_set<KernelObject*>;
    return *table;
}

thread_local DWORD tLastError = ERROR_SUCCESS;

const HANDLE kCurrentThreadPseudoHandle = (HANDLE)(intptr_t)-2;

}  // namespace

struct WaitCore {
    // Kernel lock held: takes what the wait needs when it can be satisfied now.
    static bool trySatisfy(Waiter* waiter) noexcept {
        if (waiter->count == 0) return false;
        KernelObject* const* objects = waiter->objects;
        if (waiter->waitAll) {
            if (!std::all_of(objects, objects + waiter->count, [](KernelObject* o) { return o->signalled(); }))
                return false;
            for (DWORD i = 0; i < waiter->count; ++i) objects[i]->consume();
            waiter->result = WAIT_OBJECT_0;
        } else {
            DWORD i = 0;
            while (i < waiter->count && !objects[i]->signalled()) ++i;
            if (i == waiter->count) return false;
            objects[i]->consume();
            waiter->result = WAIT_OBJECT_0 + i;
        }
        waiter->satisfied = true;
        return true;
    }
    static void enlist(KernelObject* object, Waiter* waiter) { object->waiters_.push_back(waiter); }
    static void delist(KernelObject* object, Waiter* waiter) {
        auto& list = object->waiters_;
        list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    }
};

KernelObject::~KernelObject() = default;

void KernelObject::addRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

void KernelObject::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void KernelObject::wakeWaiters() noexcept {
    for (Waiter* waiter : waiters_) {
        if (!signalled()) break;  // every waiter listed here needs this object
        if (!waiter->satisfied && WaitCore::trySatisfy(waiter)) waiter->cv.notify_one();
    }
}

void wakeWaiter(Waiter* waiter) noexcept { waiter->cv.notify_one(); }

KernelLock::KernelLock() { kernelMutex().lock(); }
KernelLock::~KernelLock() { kernelMutex().unlock(); }

HANDLE makeHandle(KernelObject* object) noexcept {
    if (object == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(kernelMutex());
        handleTable().insert(object);
    } catch (...) {
        object->release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return object;
}

KernelObject* referenceHandle(HANDLE handle) noexcept {
    if (handle == kCurrentThreadPseudoHandle) return currentThreadObject();
    std::lock_guard<std::mutex> lock(kernelMutex());
    auto it = handleTable().find(static_cast<KernelObject*>(handle));
    if (it == handleTable().end()) return nullptr;
    (*it)->addRef();
    return *it;
}

DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) noexcept {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !alertable)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    DWORD held = 0;
    auto releaseAll = [&] {
        for (DWORD i = 0; i < held; ++i) objects[i]->release();
    };
    for (; held < count; ++held) {
        objects[held] = referenceHandle(handles[held]);
        if (objects[held] == nullptr) {
            releaseAll();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!objects[held]->waitable()) {
            ++held;
            releaseAll();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            for (DWORD j = i + 1; j < count; ++j) {
                if (objects[i] == objects[j]) {
                    releaseAll();
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    if (alertable) currentThreadObject()->release();  // makes sure the thread has its object

    const bool forever = milliseconds == INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    Waiter waiter;
    waiter.objects = objects;
    waiter.count = count;
    waiter.waitAll = waitAll;
    bool enlisted = false;
    DWORD result = WAIT_TIMEOUT;
    {
        std::unique_lock<std::mutex> lock(kernelMutex());
        for (;;) {
            if (waiter.satisfied || WaitCore::trySatisfy(&waiter)) {
                result = waiter.result;
                break;
            }
            if (alertable && apcPending()) {
                result = WAIT_IO_COMPLETION;
                break;
            }
            if (!forever && std::chrono::steady_clock::now() >= deadline) {
                result = WAIT_TIMEOUT;
                break;
            }
            if (!enlisted) {
                for (DWORD i = 0; i < count; ++i) WaitCore::enlist(objects[i], &waiter);
                if (alertable) setAlertableWaiter(&waiter);
                enlisted = true;
            }
            if (forever)
                waiter.cv.wait(lock);
            else
                waiter.cv.wait_until(lock, deadline);
        }
        if (enlisted) {
            for (DWORD i = 0; i < count; ++i) WaitCore::delist(objects[i], &waiter);
            if (alertable) setAlertableWaiter(nullptr);
        }
    }
    releaseAll();
    if (result == WAIT_IO_COMPLETION) runApcs();
    return result;
}

}  // namespace win32

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == win32::kCurrentThreadPseudoHandle) return TRUE;
    win32::KernelObject* object = static_cast<win32::KernelObject*>(hObject);
    {
        std::lock_guard<std::mutex> lock(win32::kernelMutex());
        if (win32::handleTable().erase(object) == 0) {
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
