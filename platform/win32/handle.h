// Kernel handles: closing, waiting and the per-thread last error.
#pragma once

#include <atomic>
#include <mutex>

#include "win32/types.h"

namespace win32 {

struct Waiter;
struct WaitBlock;

// Base of everything a HANDLE points to (semaphore, event, thread, find
// handle...). Reference counted: the handle holds one reference and whoever
// still needs the object (a running thread, a wait in progress) holds its own,
// so CloseHandle never pulls an object from under a user.
class KernelObject {
public:
    KernelObject() = default;
    virtual ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    void addRef() noexcept;
    void release() noexcept;

    virtual bool waitable() const noexcept { return false; }

private:
    std::atomic<long> refs_{1};
};

// An object a wait can take (semaphore, event, thread). Each has its own lock:
// its state changes under it, and the threads waiting on it queue under it in
// the order they came, so waits on unrelated objects never meet.
class alignas(64) WaitableObject : public KernelObject {
public:
    bool waitable() const noexcept final { return true; }

    // Holds the object's lock; the waiters a change satisfied are woken once it is let go,
    // so that a woken thread does not run straight into the lock its waker still holds.
    class Guard {
    public:
        explicit Guard(WaitableObject& object) : object_(object) { object.mutex_.lock(); }
        ~Guard() { object_.unlockAndWake(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        WaitableObject& object_;
    };

protected:
    // The three below run with the object's lock held.
    virtual bool signalled() const noexcept = 0;
    // A satisfied wait takes its share (a semaphore count, an auto-reset event).
    virtual void consume() noexcept {}
    // After a change that may satisfy waits: hands the object to the waiting
    // threads in arrival order for as long as it stays signalled, each taking
    // its share, and wakes only those.
    void satisfyWaiters() noexcept;

private:
    friend struct WaitCore;
    static constexpr int kDeferredWakes = 16;

    // Object lock held: wakes the word once the lock is let go (at once when too many wait).
    void deferWake(std::atomic<uint32_t>* word) noexcept;
    void unlockAndWake() noexcept;

    std::mutex mutex_;
    WaitBlock* head_ = nullptr;
    WaitBlock* tail_ = nullptr;
    std::atomic<uint32_t>* deferred_[kDeferredWakes] = {};
    int deferredCount_ = 0;
};

// Makes a waiting thread look again (e.g. for a queued APC). The caller must
// hold what keeps the waiter registered, so that it cannot have left.
void wakeWaiter(Waiter* waiter) noexcept;

// Publishes a new object as a handle; the handle owns the object's first reference.
HANDLE makeHandle(KernelObject* object) noexcept;
// A new reference to the object behind a live handle, or nullptr (the
// pseudo handle of GetCurrentThread resolves to the calling thread).
KernelObject* referenceHandle(HANDLE handle) noexcept;

// Alertable-wait core shared by the waits, SleepEx and the socket layer:
// waits for the objects (none for a plain alertable sleep) and, when alertable,
// runs queued APCs, returning WAIT_IO_COMPLETION after running any.
DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) noexcept;

}  // namespace win32

// Closes the handle; the object lives on while anything else still uses it.
BOOL CloseHandle(HANDLE hObject);
// Waits for a semaphore count, an event or a thread's end; WAIT_TIMEOUT after the time.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Alertable form: queued APCs run during the wait and end it with WAIT_IO_COMPLETION.
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// Any: the lowest signalled index wins. All: every object is taken at once or none is.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// Alertable form of WaitForMultipleObjects, as WaitForSingleObjectEx.
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable);
// The calling thread's last error; Windows Sockets errors share it.
DWORD GetLastError();
// Sets the calling thread's last error.
void SetLastError(DWORD dwErrCode);
