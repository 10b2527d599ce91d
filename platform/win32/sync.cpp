/*
 * Implements Win32 locks, semaphores, events and interlocked operations on the C++ library and
 * compiler atomics. A critical section keeps its recursive mutex inside the caller's own memory,
 * so initialising must come before the first enter and deleting after the last leave. Semaphores
 * and events are WaitableObjects reached through handles: a call looks the object up, changes its
 * state under the object's lock, lets satisfyWaiters pass the new state on to waiting threads, and
 * drops the reference it took.
 */
#include "win32/sync.h"

#include <mutex>
#include <new>

namespace {

using win32::KernelObject;
using win32::WaitableObject;

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::storage),
              "CRITICAL_SECTION storage too small for the lock");
static_assert(alignof(std::recursive_mutex) <= 16, "CRITICAL_SECTION storage misaligned");

// impl points into the section's own storage, so a section must not be copied or moved once it is
// initialised.
std::recursive_mutex* lockOf(LPCRITICAL_SECTION section) { return static_cast<std::recursive_mutex*>(section->impl); }

class Semaphore final : public WaitableObject {
public:
    Semaphore(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}

    bool add(LONG amount, LONG* previous) noexcept {
        Guard lock(*this);
        // Subtracting avoids the overflow that count_ + amount could cause. With maximum 5 and
        // count 3, adding 2 passes and adding 3 is refused, with the count and *previous
        // untouched.
        if (amount > maximum_ - count_) return false;
        if (previous != nullptr) *previous = count_;
        count_ += amount;
        satisfyWaiters();
        return true;
    }

protected:
    bool signalled() const noexcept override { return count_ > 0; }
    void consume() noexcept override { --count_; }

private:
    LONG count_;
    const LONG maximum_;
};

class Event final : public WaitableObject {
public:
    Event(bool manualReset, bool initial) : manualReset_(manualReset), set_(initial) {}

    void set(bool value) noexcept {
        Guard lock(*this);
        set_ = value;
        if (value) satisfyWaiters();
    }

protected:
    bool signalled() const noexcept override { return set_; }
    // An auto-reset event clears itself as a waiter takes it, so the next waiter finds it unset; a
    // manual-reset event stays set.
    void consume() noexcept override {
        if (!manualReset_) set_ = false;
    }

private:
    const bool manualReset_;
    bool set_;
};

// A reference to the object behind the handle when it has the wanted type.
template <class T>
T* objectOf(HANDLE handle) {
    KernelObject* object = win32::referenceHandle(handle);
    // The cast gives null both for an unknown handle and for an object of another type. In the
    // second case the reference must be dropped here, since the caller gets nothing to release.
    T* typed = dynamic_cast<T*>(object);
    if (typed == nullptr) {
        if (object != nullptr) object->release();
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return typed;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    lpCriticalSection->impl = new (lpCriticalSection->storage) std::recursive_mutex;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD) {
    InitializeCriticalSection(lpCriticalSection);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { lockOf(lpCriticalSection)->lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return lockOf(lpCriticalSection)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { lockOf(lpCriticalSection)->unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // impl serves as the live mark: a second delete finds null and returns instead of destroying
    // the mutex twice.
    if (lpCriticalSection->impl == nullptr) return;
    lockOf(lpCriticalSection)->~recursive_mutex();
    lpCriticalSection->impl = nullptr;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Semaphore* semaphore = new (std::nothrow) Semaphore(lInitialCount, lMaximumCount);
    if (semaphore == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(0);  // no object of that name existed before
    return win32::makeHandle(semaphore);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    Semaphore* semaphore = objectOf<Semaphore>(hSemaphore);
    if (semaphore == nullptr) return FALSE;
    bool ok = false;
    // A zero or negative count must not reach add, where a negative amount would pass the limit
    // test and lower the count.
    if (lReleaseCount > 0) ok = semaphore->add(lReleaseCount, lpPreviousCount);
    semaphore->release();
    if (!ok) SetLastError(lReleaseCount > 0 ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_PARAMETER);
    return ok ? TRUE : FALSE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
    Event* event = new (std::nothrow) Event(bManualReset != FALSE, bInitialState != FALSE);
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(0);  // no object of that name existed before
    return win32::makeHandle(event);
}

static BOOL setEventState(HANDLE hEvent, bool value) {
    Event* event = objectOf<Event>(hEvent);
    if (event == nullptr) return FALSE;
    event->set(value);
    event->release();
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

LONG InterlockedIncrement(volatile LONG* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(volatile LONG* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    LONG expected = Comparand;
    // On a mismatch the builtin writes the value it found into expected; on a match expected
    // already equals it. Either way the old value is returned: with 7 stored and Comparand 5,
    // nothing is stored and 7 comes back.
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
