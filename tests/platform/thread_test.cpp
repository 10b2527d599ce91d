/*
 * Runs threads through CreateThread and checks their exit codes, suspension, priorities and queued
 * APCs. Small routines serve as thread bodies and report through the exit code or a global atomic.
 * The tests read such results after a wait on the thread handle, which is what makes them final.
 * The globals outlive a test, so a test that uses one clears it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "win32/windows.h"

namespace {

// The pointer carries a plain number, which comes back as the exit code, cut to 32 bits.
DWORD WINAPI returnParameter(LPVOID parameter) {
    Sleep(20);
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// Returns 7 whether the event came or the 5000 ms ran out, so the exit code alone does not prove
// that the event was set.
DWORD WINAPI waitForEvent(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), 5000);
    return 7;
}

DWORD WINAPI throwing(LPVOID) { throw std::runtime_error("escapes the routine"); }

std::atomic<DWORD> gSeenThreadId{0};
DWORD WINAPI recordId(LPVOID) {
    gSeenThreadId = GetCurrentThreadId();
    return 0;
}

TEST(Thread, HandleIsSignalledWithTheExitCode) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, returnParameter, reinterpret_cast<LPVOID>(1234), 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The exit code is fetched after this wait, since a running thread would report STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 1234u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    CloseHandle(thread);
}

TEST(Thread, StillActiveWhileRunningAndHandleMayBeClosedEarly) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, waitForEvent, release, 0, nullptr);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);

    HANDLE second = CreateThread(nullptr, 0, waitForEvent, release, 0, nullptr);
    EXPECT_TRUE(CloseHandle(second)) << "closing a running thread's handle";
    // One set frees both threads because the event is manual-reset; an auto-reset event would free
    // one.
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    Sleep(50);  // let the detached thread finish with its event
    CloseHandle(release);
}

TEST(Thread, SuspendedThreadStartsOnResume) {
    gSeenThreadId = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, recordId, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL));
    // A timeout here and an id still at 0 show that the routine has not begun.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(gSeenThreadId.load(), 0u);
    // The return value is the suspend count before the call, so 1 means the thread is now free to
    // run.
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(gSeenThreadId.load(), id) << "GetCurrentThreadId inside is the id CreateThread gave";
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
    CloseHandle(thread);
}

TEST(Thread, EscapingExceptionEndsOnlyThatThread) {
    HANDLE thread = CreateThread(nullptr, 0, throwing, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    // The layer has to catch the exception at the thread's outermost call; escaping from a
    // std::thread function it would end the whole process.
    EXPECT_EQ(code, win32::kUncaughtExceptionExitCode);
    CloseHandle(thread);
}

TEST(ThreadPriority, GetReturnsWhatWasSetAndBadValuesFail) {
    // Real-time scheduling may be refused here; the recorded value must not be.
    for (int priority : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE,
                         THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
    }
    // 3 falls between THREAD_PRIORITY_HIGHEST, 2, and THREAD_PRIORITY_TIME_CRITICAL, 15, and names
    // no level. The refusal leaves THREAD_PRIORITY_NORMAL, the last value the loop set.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
}

std::atomic<int> gApcSum{0};
void CALLBACK addApc(ULONG_PTR value) { gApcSum += static_cast<int>(value); }

TEST(Apc, RunsOnlyInAlertableWaitsOfItsThread) {
    gApcSum = 0;
    ASSERT_TRUE(QueueUserAPC(addApc, GetCurrentThread(), 5));
    ASSERT_TRUE(QueueUserAPC(addApc, GetCurrentThread(), 6));
    Sleep(10);
    EXPECT_EQ(gApcSum.load(), 0) << "a plain sleep runs no APC";
    // Both queued calls run within this one wait, 5 + 6 = 11, which then returns early. The next
    // SleepEx finds nothing queued and returns 0 after its 10 ms.
    EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(gApcSum.load(), 11);
    EXPECT_EQ(SleepEx(10, TRUE), 0u);

    // An APC queued from another thread ends an alertable wait early.
    HANDLE self = nullptr;
    // This event is not set anywhere in the test, so the wait on it can end early only through the
    // APC.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Lives on the test's stack, so the test has to see the thread end before it returns.
    struct Context {
        HANDLE never, started;
        DWORD* result;
    } context{never, started, &result};
    self = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Context*>(p);
            SetEvent(c->started);
            *c->result = WaitForSingleObjectEx(c->never, 5000, TRUE);
            return 0;
        },
        &context, 0, nullptr);
    WaitForSingleObject(started, 5000);
    // started is set just before the alertable wait, so a short pause lets the thread get into it.
    Sleep(20);
    ASSERT_TRUE(QueueUserAPC(addApc, self, 100));
    ASSERT_EQ(WaitForSingleObject(self, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(result, WAIT_IO_COMPLETION);
    EXPECT_EQ(gApcSum.load(), 111);
    CloseHandle(self);
    CloseHandle(never);
    CloseHandle(started);
}

}  // namespace
