/*
 * Exercises the semaphores, events, handles, critical sections, interlocked operations and clocks
 * of the win32 layer, comparing return values, last errors and counts. Waits are made from several
 * threads where order, contention or wake-up matters; these threads capture the test's locals by
 * reference, so they must be joined before the test returns. A wait with timeout 0 serves as a
 * probe that does not block. A successful probe takes a count from a semaphore and resets an
 * auto-reset event, so the order of the probes is part of each check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates, so 79.9 ms counts as 79; a lower bound compared with the result needs a
// little slack.
long long elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Closes the handle on leaving the test, also when an ASSERT returns early. Keep one guard per
// handle, as each guard closes what it holds; null, the result of a failed create, is skipped.
struct HandleGuard {
    HANDLE handle;
    explicit HandleGuard(HANDLE h) : handle(h) {}
    ~HandleGuard() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

TEST(Semaphore, ReleasePastMaximumFailsAndAddsNothing) {
    HandleGuard semaphore(CreateSemaphoreA(nullptr, 0, 2, nullptr));
    ASSERT_NE(semaphore.handle, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore.handle, 2, &previous));
    EXPECT_EQ(previous, 0);
    // Back to -1, so the check below shows that a failed release does not write the previous
    // count; a success would have written 2.
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(semaphore.handle, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    // Exactly the two counts of the successful release are there.
    EXPECT_EQ(WaitForSingleObject(semaphore.handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.handle, 0), WAIT_OBJECT_0);
    // The two counts are used up, so a third wait finds 0 and gives up at once.
    EXPECT_EQ(WaitForSingleObject(semaphore.handle, 0), WAIT_TIMEOUT);
    // A release of 2 from 1 would pass the maximum as well.
    EXPECT_TRUE(ReleaseSemaphore(semaphore.handle, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(semaphore.handle, 2, nullptr));
    // A release of zero is refused in its own right, although 1 + 0 would fit under the maximum of
    // 2.
    EXPECT_FALSE(ReleaseSemaphore(semaphore.handle, 0, nullptr));
}

TEST(Semaphore, RefusesImpossibleCounts) {
    struct Counts {
        LONG initial, maximum;
    };
    // 3/2 starts above its maximum, 0/0 has a maximum below 1, and -1/5 starts below zero.
    for (Counts c : {Counts{3, 2}, Counts{0, 0}, Counts{-1, 5}}) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Semaphore, TimedWaitTimesOutThenAnotherThreadReleases) {
    HandleGuard semaphore(CreateSemaphoreA(nullptr, 0, 15, nullptr));
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(semaphore.handle, 80), WAIT_TIMEOUT);
    // 75 instead of 80 allows for timer granularity and for the truncation in elapsedMs.
    EXPECT_GE(elapsedMs(start), 75);

    // The count arrives after about 50 ms, far inside the 5000 ms limit, so the wait below has to
    // end by the release.
    std::thread releaser([&] {
        Sleep(50);
        ReleaseSemaphore(semaphore.handle, 1, nullptr);
    });
    EXPECT_EQ(WaitForSingleObject(semaphore.handle, 5000), WAIT_OBJECT_0);
    releaser.join();
}

// Four threads wait up to 400 ms and three counts come after about 50 ms, so three succeed and the
// fourth runs into its timeout.
TEST(Semaphore, OneReleaseOfThreeWakesThreeWaiters) {
    HandleGuard semaphore(CreateSemaphoreA(nullptr, 0, 15, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(semaphore.handle, 400) == WAIT_OBJECT_0) ++woken;
        });
    }
    Sleep(50);
    ASSERT_TRUE(ReleaseSemaphore(semaphore.handle, 3, nullptr));
    // The joins also wait out the fourth thread's timeout, so the tally is final when it is read.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
}

// Polls until the predicate holds, for at most five seconds.
template <class Predicate>
bool eventually(Predicate done) {
    // The predicate is asked before each pause and once more after the loop, so one that turns
    // true during the last pause still counts. It is called many times and must not change what it
    // tests.
    for (int i = 0; i < 5000 && !done(); ++i) Sleep(1);
    return done();
}

TEST(Semaphore, CountsGoToWaitersInArrivalOrder) {
    HandleGuard semaphore(CreateSemaphoreA(nullptr, 0, 10, nullptr));
    std::mutex mutex;
    std::vector<int> order;
    // Takes the mutex the waiters push under, as a vector must not be read while another thread
    // grows it.
    auto taken = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value, because the loop variable has moved on by the time the thread
        // records it.
        waiters.emplace_back([&, i] {
            if (WaitForSingleObject(semaphore.handle, 5000) != WAIT_OBJECT_0) return;
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
        Sleep(30);  // each is queued before the next arrives
    }
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(ReleaseSemaphore(semaphore.handle, 1, nullptr));
        // The probe must not overtake the queue: the count belongs to the waiting thread even if
        // that thread has not run yet.
        EXPECT_EQ(WaitForSingleObject(semaphore.handle, 0), WAIT_TIMEOUT) << "the count was handed to a waiter";
        // Waits until this round's thread has recorded itself. With a second release before that,
        // two woken threads could push in either order.
        ASSERT_TRUE(eventually([&] { return taken() == i; }));
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(WaitForMultipleObjects, CountsAreConservedUnderContention) {
    // Waits for any, for all and for one object race for the counts of two
    // semaphores: every count released is taken exactly once.
    constexpr int kReleases = 4000;
    // The maximum equals the number of releases, so no release can fail even if nothing has been
    // taken yet.
    HandleGuard a(CreateSemaphoreA(nullptr, 0, kReleases, nullptr));
    HandleGuard b(CreateSemaphoreA(nullptr, 0, kReleases, nullptr));
    HANDLE both[] = {a.handle, b.handle};
    std::atomic<bool> stop{false};
    std::atomic<int> takenA{0}, takenB{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                // The short timeout brings the thread back to look at stop; a timeout adds to
                // neither tally.
                DWORD r = WaitForMultipleObjects(2, both, FALSE, 5);
                if (r == WAIT_OBJECT_0) ++takenA;
                if (r == WAIT_OBJECT_0 + 1) ++takenB;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            // Success takes one count from each semaphore, so both tallies rise together.
            if (WaitForMultipleObjects(2, both, TRUE, 5) == WAIT_OBJECT_0) {
                ++takenA;
                ++takenB;
            }
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            if (WaitForSingleObject(a.handle, 5) == WAIT_OBJECT_0) ++takenA;
        }
    });
    std::thread releaseA([&] {
        for (int i = 0; i < kReleases; ++i) ASSERT_TRUE(ReleaseSemaphore(a.handle, 1, nullptr));
    });
    std::thread releaseB([&] {
        for (int i = 0; i < kReleases; ++i) ASSERT_TRUE(ReleaseSemaphore(b.handle, 1, nullptr));
    });
    releaseA.join();
    releaseB.join();
    // stop must stay false until the tallies are full. Once one semaphore has run dry, the wait
    // for all can take nothing, and the other waits drain what is left.
    EXPECT_TRUE(eventually([&] { return takenA == kReleases && takenB == kReleases; }))
        << takenA << " and " << takenB << " of " << kReleases;
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(takenA.load(), kReleases);
    EXPECT_EQ(takenB.load(), kReleases);
    // With both tallies full, a count still here would mean that another one was handed out twice.
    EXPECT_EQ(WaitForSingleObject(a.handle, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b.handle, 0), WAIT_TIMEOUT);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    // The probe needs a thread of its own, since the section lets its owner enter again. Joining
    // at once settles got before it is returned.
    auto tryFromOtherThread = [&] {
        BOOL got = FALSE;
        std::thread([&] {
            got = TryEnterCriticalSection(&section);
            // Only the thread that entered may leave, and without this the section would still be
            // owned when it is deleted.
            if (got) LeaveCriticalSection(&section);
        }).join();
        return got;
    };
    EXPECT_FALSE(tryFromOtherThread());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(tryFromOtherThread()) << "one leave of two must keep it owned";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(tryFromOtherThread());
    DeleteCriticalSection(&section);
}

TEST(Event, ManualResetReleasesEveryWaitUntilReset) {
    // TRUE asks for manual reset and FALSE for an unsignalled start. A wait does not consume the
    // signal, so both waits after SetEvent succeed.
    HandleGuard event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    SetEvent(event.handle);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0);
    ResetEvent(event.handle);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    HandleGuard event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event.handle, 3000) == WAIT_OBJECT_0) ++woken;
        });
    }
    Sleep(50);
    SetEvent(event.handle);
    // Time enough for a wrongly woken second thread to be counted, yet far below its 3000 ms
    // limit, so it is still waiting for the next set.
    Sleep(200);
    EXPECT_EQ(woken.load(), 1);
    SetEvent(event.handle);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT) << "each set was used up";
}

TEST(WaitForMultipleObjects, AnyGivesTheLowestSignalledIndex) {
    HandleGuard a(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HandleGuard b(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HandleGuard c(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE handles[] = {a.handle, b.handle, c.handle};
    // The first event is unsignalled and the other two are signalled, so index 1 wins over index
    // 2.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(WaitForMultipleObjects, AllTakesNothingUntilEveryObjectIsSignalled) {
    HandleGuard ready(CreateSemaphoreA(nullptr, 1, 1, nullptr));
    HandleGuard notReady(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    HANDLE handles[] = {ready.handle, notReady.handle};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 50), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ready.handle, 0), WAIT_OBJECT_0) << "the ready count must still be there";
    // Puts back the count the probe above took, so the next wait lacks only notReady.
    ReleaseSemaphore(ready.handle, 1, nullptr);

    std::thread releaser([&] {
        Sleep(50);
        ReleaseSemaphore(notReady.handle, 1, nullptr);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 5000), WAIT_OBJECT_0);
    releaser.join();
    // The successful wait took one count from each semaphore, so both probes find 0.
    EXPECT_EQ(WaitForSingleObject(ready.handle, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(notReady.handle, 0), WAIT_TIMEOUT);
}

TEST(Handles, ClosedOrForeignHandlesFail) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    // Nothing is created between the two closes, so the old value cannot have passed to a new
    // object.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    int notAHandle = 0;
    EXPECT_EQ(WaitForSingleObject(&notAHandle, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(&notAHandle));
}

TEST(Handles, ClosingAHandleDuringAWaitKeepsTheObjectForTheWaiter) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE handles[] = {event, semaphore};
    DWORD single = 0, multiple = 0;
    std::thread first([&] { single = WaitForSingleObject(event, 200); });
    std::thread second([&] { multiple = WaitForMultipleObjects(2, handles, FALSE, 200); });
    // Lets both threads get into their waits, since a wait begun after the close would fail
    // instead of timing out.
    Sleep(50);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(semaphore));
    EXPECT_FALSE(SetEvent(event)) << "the handle is gone, the waits go on";
    first.join();
    second.join();
    EXPECT_EQ(single, WAIT_TIMEOUT);
    EXPECT_EQ(multiple, WAIT_TIMEOUT);
}

TEST(Interlocked, CountsExactlyUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Each round adds 2 and takes 1 away, a net gain of 1, so the end value is 8 * 20000 =
            // 160000.
            for (int j = 0; j < kRounds; ++j) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 7, 0), kThreads * kRounds) << "no match leaves it";
    // The comparand matches this time: 7 is stored and the old 160000 is returned, which is why
    // the exchange below gives 7.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 7, kThreads * kRounds), kThreads * kRounds);
    EXPECT_EQ(InterlockedExchange(&counter, 1), 7);
    EXPECT_EQ(counter, 1);
}

TEST(Clock, CountersAdvanceWithSleep) {
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    QueryPerformanceCounter(&before);
    DWORD ticksBefore = GetTickCount();
    Sleep(30);
    QueryPerformanceCounter(&after);
    // 25 ms of the 30 slept are asked for: 10000000 * 25 / 1000 = 250000 counts.
    EXPECT_GE(after.QuadPart - before.QuadPart, frequency.QuadPart * 25 / 1000);
    // Unsigned subtraction gives the right difference even if the tick count wraps to zero between
    // the readings.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - ticksBefore), 25u);
    // Near zero at start, so counter * 1e6 keeps far inside 64 bits.
    EXPECT_LT(after.QuadPart, frequency.QuadPart * 3600 * 24);
}

}  // namespace
