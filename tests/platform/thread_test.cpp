/*
 * Checks the Win32 thread calls with small routines started through CreateThread. Handles are
 * waited on to see a thread end, events hold threads back until the test lets them go, and a
 * shared atomic carries an id out of a thread. The priority test starts no thread and works on the
 * one that runs it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "win32/windows.h"

namespace {

DWORD WINAPI returnParameter(LPVOID parameter) {
    Sleep(20);
    // Goes through uintptr_t because a pointer may be wider than a DWORD.
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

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

TEST(Thread, HandleIsSignalledAtTheEnd) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, returnParameter, reinterpret_cast<LPVOID>(1234), 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    CloseHandle(thread);
}

TEST(Thread, HandleMayBeClosedWhileRunning) {
    // Manual-reset, so the one SetEvent below releases both threads; an auto-reset event would let
    // just one through.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, waitForEvent, release, 0, nullptr);
    // The timeout shows that the thread is still blocked.
    EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);

    HANDLE second = CreateThread(nullptr, 0, waitForEvent, release, 0, nullptr);
    EXPECT_TRUE(CloseHandle(second)) << "closing a running thread's handle";
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    Sleep(50);  // let the detached thread finish with its event
    CloseHandle(release);
}

TEST(Thread, IdIsTheOneCreateThreadGave) {
    gSeenThreadId = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, recordId, nullptr, 0, &id);
    // The routine stores its id before it returns, so the value may be read only after this wait.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(gSeenThreadId.load(), id) << "GetCurrentThreadId inside is the id CreateThread gave";
    CloseHandle(thread);
}

TEST(Thread, EscapingExceptionEndsOnlyThatThread) {
    HANDLE thread = CreateThread(nullptr, 0, throwing, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST(ThreadPriority, GetReturnsWhatWasSetAndBadValuesFail) {
    // Real-time scheduling may be refused here; the recorded value must not be.
    for (int priority : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE,
                         THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
    }
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refused value must not replace the last accepted one. The loop ends with NORMAL, which
    // also puts the test thread back to it.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
}


}  // namespace
