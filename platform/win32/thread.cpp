/*
 * Runs Win32 threads on detached pthreads and gives each a ThreadObject that holds its id,
 * priority, exit code and APC queue. CreateThread starts threadMain, which binds the object to the
 * thread, runs the routine, tears down the message queue and calls finish, which discards leftover
 * APCs and then signals the object. Threads from elsewhere get an object on first use through
 * self. APCs are added by queueApc or queueApcs, which wake an alertable wait, and the owning
 * thread takes them out in runApcs. Three locks split the state: stateMutex, the object's own lock
 * and apcMutex.
 */
#include "win32/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "win32/window.h"

namespace win32 {

namespace {

// Real-time priorities above the minimum for the two raised levels; small
// values, so that nothing here outranks the system's own real-time threads.
constexpr int kRealtimeBoostHighest = 1;
constexpr int kRealtimeBoostTimeCritical = 2;
// First thread id handed out; ids step by 4 as on Windows.
constexpr DWORD kFirstThreadId = 0x100;
constexpr DWORD kThreadIdStep = 4;

// Ids come from an atomic add, so threads starting together get different ones: 0x100, 0x104,
// 0x108 and so on.
std::atomic<DWORD> gNextThreadId{kFirstThreadId};

struct Apc {
    PAPCFUNC function;
    ULONG_PTR data;
    PAPCFUNC discard;  // for an entry that never runs; may be null
};

// First-in first-out ring that only grows, so that a steady stream of APCs
// (every overlapped receive completes through one) allocates nothing.
class ApcRing {
public:
    bool empty() const noexcept { return count_ == 0; }
    // Room for n more without growing (throws when it cannot make it).
    void reserve(size_t n) {
        while (slots_.size() - count_ < n) grow();
    }
    void push(const Apc& apc) {
        if (count_ == slots_.size()) grow();
        // The slot after the newest entry, wrapping at the end: with 16 slots, head 14 and count 3
        // the entry goes to slot 1.
        slots_[(head_ + count_) % slots_.size()] = apc;
        ++count_;
    }
    // The ring must not be empty: with no slots allocated yet the modulo would divide by zero.
    // Both callers test empty() under the same lock first.
    Apc pop() noexcept {
        Apc apc = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return apc;
    }

private:
    void grow() {
        std::vector<Apc> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        // Unrolls the ring so that the oldest entry lands in slot 0. Copied as they lie, the slots
        // would lose their order, because the wrapped part would no longer follow the old end. If
        // the allocation above throws, the ring is untouched.
        for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<Apc> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

class ThreadObject final : public WaitableObject {
public:
    // Fixed at creation.
    DWORD id = gNextThreadId.fetch_add(kThreadIdStep);
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;

    // Guarded by stateMutex: the pthread is alive while started && !finished.
    std::mutex stateMutex;
    pthread_t pthread{};
    bool started = false;
    bool finished = false;
    int priority = THREAD_PRIORITY_NORMAL;
    bool realtime = false;

    // Guarded by the object's lock.
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;

    // Guarded by apcMutex.
    std::mutex apcMutex;
    ApcRing apcs;
    bool apcsClosed = false;  // the thread has ended: nobody left to run them
    Waiter* alertableWaiter = nullptr;

    // Object lock held.
    void end(DWORD code) noexcept {
        exitCode = code;
        ended = true;
        satisfyWaiters();
    }

protected:
    bool signalled() const noexcept override { return ended; }
};

// stateMutex held and the thread alive. A refused change is ignored, as Windows does.
void applyPriority(ThreadObject* thread) {
    const bool wantRealtime =
        thread->priority == THREAD_PRIORITY_TIME_CRITICAL || thread->priority == THREAD_PRIORITY_HIGHEST;
    // A thread at normal scheduling that asks for no raised level needs no system call; one that
    // has real-time scheduling goes on, to be put back to SCHED_OTHER.
    if (!wantRealtime && !thread->realtime) return;
    sched_param param{};
    int policy = SCHED_OTHER;
    if (wantRealtime) {
        policy = SCHED_RR;
        // Where the lowest SCHED_RR priority is 1, HIGHEST becomes 2 and TIME_CRITICAL 3.
        param.sched_priority =
            sched_get_priority_min(SCHED_RR) +
            (thread->priority == THREAD_PRIORITY_TIME_CRITICAL ? kRealtimeBoostTimeCritical : kRealtimeBoostHighest);
    }
    // realtime follows the result of the system call, so after a refusal it still tells what the
    // thread really runs with.
    if (pthread_setschedparam(thread->pthread, policy, &param) == 0) thread->realtime = wantRealtime;
}

void finish(ThreadObject* thread, DWORD exitCode) {
    {
        std::lock_guard<std::mutex> lock(thread->stateMutex);
        // From here SetThreadPriority leaves the pthread alone, which is needed because a detached
        // thread's pthread_t must not be used after it ends.
        thread->finished = true;
    }
    // What is still queued never runs now; its owners take their records back.
    for (;;) {
        Apc apc{};
        {
            std::lock_guard<std::mutex> lock(thread->apcMutex);
            // Closed under the same lock that finds the queue empty, so no APC can slip in between
            // and be left without its discard call.
            thread->apcsClosed = true;
            if (thread->apcs.empty()) break;
            apc = thread->apcs.pop();
        }
        // Called without the lock, so a discard function may itself try to queue an APC here; it
        // gets false, as the queue is closed.
        if (apc.discard != nullptr) apc.discard(apc.data);
    }
    // Signalled last: whoever waits for the thread finds its leftover APCs already handed back.
    WaitableObject::Guard lock(*thread);
    thread->end(exitCode);
}

// The calling thread's object. Threads not made by CreateThread get one on first
// use, signalled and released when the thread ends.
struct ThreadSelf {
    ThreadObject* object = nullptr;
    bool foreign = false;
    ~ThreadSelf() {
        if (object != nullptr && foreign) {
            endThreadMessageQueue();
            finish(object, 0);
            object->release();
        }
    }
};
thread_local ThreadSelf tSelf;

ThreadObject* self() {
    if (tSelf.object == nullptr) {
        auto* object = new ThreadObject;
        object->pthread = pthread_self();
        object->started = true;
        tSelf.object = object;
        // Marks the object for ~ThreadSelf to finish and release; threadMain does that itself for
        // the threads of CreateThread.
        tSelf.foreign = true;
    }
    return tSelf.object;
}

void* threadMain(void* argument) {
    auto* thread = static_cast<ThreadObject*>(argument);
    tSelf.object = thread;
    tSelf.foreign = false;
    {
        std::unique_lock<std::mutex> lock(thread->stateMutex);
        thread->started = true;
        // Applies a priority that was set before the thread reached this point; SetThreadPriority
        // just stored it while started was still false.
        applyPriority(thread);
    }
    DWORD exitCode;
    try {
        exitCode = thread->routine(thread->parameter);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %u: uncaught exception: %s\n", thread->id, e.what());
        exitCode = kUncaughtExceptionExitCode;
    } catch (...) {
        std::fprintf(stderr, "thread %u: uncaught exception\n", thread->id);
        exitCode = kUncaughtExceptionExitCode;
    }
    endThreadMessageQueue();
    finish(thread, exitCode);
    // Cleared before the release, which may free the object: a later call to self must not find a
    // dangling pointer.
    tSelf.object = nullptr;
    thread->release();
    return nullptr;
}

ThreadObject* threadOf(HANDLE handle) {
    KernelObject* object = referenceHandle(handle);
    auto* thread = dynamic_cast<ThreadObject*>(object);
    if (thread == nullptr) {
        if (object != nullptr) object->release();
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return thread;
}

bool validPriority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool apcPending() noexcept {
    ThreadObject* thread = self();
    std::lock_guard<std::mutex> lock(thread->apcMutex);
    return !thread->apcs.empty();
}

void setAlertableWaiter(Waiter* waiter) noexcept {
    ThreadObject* thread = self();
    std::lock_guard<std::mutex> lock(thread->apcMutex);
    thread->alertableWaiter = waiter;
}

bool runApcs() noexcept {
    ThreadObject* thread = self();
    bool ran = false;
    for (;;) {
        Apc apc{};
        {
            std::lock_guard<std::mutex> lock(thread->apcMutex);
            if (thread->apcs.empty()) break;
            apc = thread->apcs.pop();
        }
        // The APC runs without the lock, so it may queue more to its own thread; the loop runs
        // those too before it returns.
        ran = true;
        try {
            apc.function(apc.data);
        } catch (...) {
            std::fprintf(stderr, "thread %u: exception in an APC\n", thread->id);
        }
    }
    return ran;
}

bool queueApc(KernelObject* object, PAPCFUNC function, ULONG_PTR data, PAPCFUNC discard) noexcept {
    auto* thread = dynamic_cast<ThreadObject*>(object);
    if (thread == nullptr || function == nullptr) return false;
    try {
        std::lock_guard<std::mutex> lock(thread->apcMutex);
        if (thread->apcsClosed) return false;
        thread->apcs.push({function, data, discard});
        // Waking under apcMutex keeps the waiter alive: setAlertableWaiter(nullptr) needs the same
        // lock, so the wait cannot end and take the waiter away in the meantime.
        if (thread->alertableWaiter != nullptr) wakeWaiter(thread->alertableWaiter);
        return true;
    } catch (...) {
        return false;
    }
}

bool queueApcs(KernelObject* object, PAPCFUNC function, const ULONG_PTR* data, size_t count,
               PAPCFUNC discard) noexcept {
    auto* thread = dynamic_cast<ThreadObject*>(object);
    if (thread == nullptr || function == nullptr) return false;
    try {
        std::lock_guard<std::mutex> lock(thread->apcMutex);
        if (thread->apcsClosed) return false;
        // Growth happens here, before the first push. If it throws, nothing has been queued yet,
        // and the pushes below then have room and need no allocation.
        thread->apcs.reserve(count);
        for (size_t i = 0; i < count; ++i) thread->apcs.push({function, data[i], discard});
        if (count > 0 && thread->alertableWaiter != nullptr) wakeWaiter(thread->alertableWaiter);
        return true;
    } catch (...) {
        return false;
    }
}

KernelObject* currentThreadObject() noexcept {
    ThreadObject* thread = self();
    thread->addRef();
    return thread;
}

}  // namespace win32

using win32::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new (std::nothrow) ThreadObject;
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->routine = lpStartAddress;
    thread->parameter = lpParameter;
    thread->addRef();  // the running thread's own reference

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    size_t defaultStack = 0;
    pthread_attr_getstacksize(&attributes, &defaultStack);
    // A request can raise the stack above the platform's default but not lower it.
    if (dwStackSize > defaultStack) pthread_attr_setstacksize(&attributes, dwStackSize);
    pthread_t pthread;
    int rc = pthread_create(&pthread, &attributes, win32::threadMain, thread);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        // threadMain never ran, so both references, the handle's and the thread's, are dropped
        // here, which frees the object.
        thread->release();
        thread->release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(thread->stateMutex);
        thread->pthread = pthread;
    }
    if (lpThreadId != nullptr) *lpThreadId = thread->id;
    return win32::makeHandle(thread);
}

DWORD GetCurrentThreadId() { return win32::self()->id; }

HANDLE GetCurrentThread() { return (HANDLE)(intptr_t)-2; }

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (!win32::validPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadObject* thread = win32::threadOf(hThread);
    if (thread == nullptr) return FALSE;
    {
        std::lock_guard<std::mutex> lock(thread->stateMutex);
        thread->priority = nPriority;
        if (thread->started && !thread->finished) win32::applyPriority(thread);
    }
    thread->release();
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    ThreadObject* thread = win32::threadOf(hThread);
    if (thread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
    int priority;
    {
        std::lock_guard<std::mutex> lock(thread->stateMutex);
        priority = thread->priority;
    }
    thread->release();
    return priority;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            timespec ts{3600, 0};
            nanosleep(&ts, nullptr);
        }
    }
    // 1500 ms becomes 1 s and 500,000,000 ns, which keeps the nanoseconds below the full second
    // that nanosleep refuses.
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // When a signal cuts the sleep short, nanosleep stores the time left in ts, and the loop
    // sleeps just that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        Sleep(dwMilliseconds);
        return 0;
    }
    // A wait on no objects, which ends by time-out or by APCs; the time-out code is turned into 0.
    DWORD result = win32::waitObjects(0, nullptr, false, dwMilliseconds, true);
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
