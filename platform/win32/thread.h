// Threads, priorities, sleeping and user APCs.
#pragma once

#include "win32/handle.h"
#include "win32/types.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR Parameter);

#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

namespace win32 {
// Exit code of a thread whose routine let an exception escape (the exception
// is stopped at the thread's edge and reported on stderr).
constexpr DWORD kUncaughtExceptionExitCode = 0xE0000001u;
}  // namespace win32

// Starts lpStartAddress(lpParameter) on a new thread; the handle is signalled when
// the thread ends and may be closed while it runs.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// Process-unique id of the calling thread (also for threads not made by CreateThread).
DWORD GetCurrentThreadId();
// Pseudo handle that always means the calling thread; closing it does nothing.
HANDLE GetCurrentThread();
// Best effort: TIME_CRITICAL and HIGHEST get real-time scheduling where the process
// may use it; otherwise the value is recorded and ignored, as a refused change is.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// The priority last set (THREAD_PRIORITY_NORMAL by default).
int GetThreadPriority(HANDLE hThread);
// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD dwMilliseconds);
// Alertable: queued APCs run and end the sleep early with WAIT_IO_COMPLETION; else 0.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

namespace win32 {
// Used by the alertable waits: whether the calling thread has queued APCs, and
// the waiter that QueueUserAPC must wake (cleared before the waiter leaves).
bool apcPending() noexcept;
void setAlertableWaiter(Waiter* waiter) noexcept;
// Runs the calling thread's queued APCs; true if any ran.
bool runApcs() noexcept;
// The calling thread's object, with a new reference (for GetCurrentThread).
KernelObject* currentThreadObject() noexcept;
// QueueUserAPC on a thread object (e.g. one kept from currentThreadObject).
// discard(data) runs instead of function if the thread ends before running it.
bool queueApc(KernelObject* thread, PAPCFUNC function, ULONG_PTR data, PAPCFUNC discard = nullptr) noexcept;
// Queues function(data[i]) for each i, in order and all or none, waking the thread
// at most once; false when the thread has ended or the queue cannot grow.
bool queueApcs(KernelObject* thread, PAPCFUNC function, const ULONG_PTR* data, size_t count,
               PAPCFUNC discard = nullptr) noexcept;
}  // namespace win32
