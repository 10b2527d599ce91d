// Kernel handles: closing, waiting and the per-thread last error.
#pragma once

#include <atomic>
#include <vector>

#include "win32/types.h"

namespace win32 {

struct Waiter;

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

    // The three below run with the kernel lock held.
    virtual bool waitable() const noexcept { return false; }
    virtual bool signalled() const noexcept { return false; }
    // A satisfied wait takes its share (a semaphore count, an auto-reset event).
    virtual void consume() noexcept {}

    // Wakes every thread waiting on this object; call with the kernel lock held
    // after a change that may satisfy a wait.
    void wakeWaiters() noexcept;

private:
    friend struct WaitCore;
    std::atomic<long> refs_{1};
    std::vector<Waiter*> waiters_;
};

// Holds the one lock under which every waitable object changes state.
class KernelLock {
public:
    KernelLock();
    ~KernelLock();
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
};

// Wakes one waiting thread (kernel lock held), e.g. for a queued APC.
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
