/*
 * Bounds how long a non-empty batch waits: holdOrFlushRun flushes a run that has reached the hold
 * time and leaves a younger one to a background thread. That thread follows the run's start
 * through the atomic waitingSince and takes the broadcast lock only to flush. Callers of
 * flushRawBatch and holdOrFlushRun must hold that lock.
 */
#include "broadcast/batch_timer.h"

#include "broadcast/broadcast_lock.h"
#include "broadcast/datagram_batch.h"
#include "core/plugin_state.h"

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t millisecondTicks() {
    static const int64_t ticks = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart / kMillisecondsPerSecond;
    }();
    return ticks;
}

int64_t holdTicks() { return kBatchHoldMilliseconds * millisecondTicks(); }

// Under the broadcast lock.
void noteWaitingRun() {
    BroadcastState& b = pluginState.broadcast;
    // Zero means no run, so the start is stored plus one: a run begun at counter 0 is published as
    // 1.
    b.batchTimer.waitingSince.store(b.rawBatch.empty() ? 0 : b.rawBatch.since() + 1, std::memory_order_release);
}

DWORD WINAPI batchTimerMain(LPVOID) {
    BroadcastState& b = pluginState.broadcast;
    BatchTimer& t = b.batchTimer;
    while (WaitForSingleObject(t.wake, INFINITE) == WAIT_OBJECT_0 && !t.stopping.load()) {
        for (;;) {
            const int64_t since = t.waitingSince.load(std::memory_order_acquire);
            if (since == 0) {
                t.armed.store(false);
                // A run left before the clear found the timer armed: look once more.
                if (t.waitingSince.load(std::memory_order_acquire) == 0 || t.armed.exchange(true)) break;
                // The exchange returned false: this thread has armed itself again and takes the
                // new run without an event.
                continue;
            }
            const int64_t left = since - 1 + holdTicks() - counterNow();
            if (left > 0) {
                // Rounds up: at 10000 ticks per millisecond, 10001 left waits 2 ms. Rounding down
                // would spin on zero waits near the end.
                WaitForSingleObject(t.wake, static_cast<DWORD>((left + millisecondTicks() - 1) / millisecondTicks()));
                if (t.stopping.load()) return 0;
                continue;
            }
            PackLockHold held;
            // The batch may have been flushed and refilled before the lock was taken, so its age
            // is tested again.
            if (!b.rawBatch.empty() && counterNow() - b.rawBatch.since() >= holdTicks()) b.rawBatch.flush();
            noteWaitingRun();
        }
    }
    return 0;
}

}  // namespace

void flushRawBatch() {
    pluginState.broadcast.rawBatch.flush();
    noteWaitingRun();
}

void holdOrFlushRun() {
    BroadcastState& b = pluginState.broadcast;
    if (b.rawBatch.empty()) return noteWaitingRun();
    // Without a running thread nothing would flush a held run later, so it goes out now.
    if (!b.batchTimer.running || counterNow() - b.rawBatch.since() >= holdTicks()) return flushRawBatch();
    noteWaitingRun();
    if (!b.batchTimer.armed.load(std::memory_order_relaxed) && !b.batchTimer.armed.exchange(true))
        SetEvent(b.batchTimer.wake);
}

void startBatchTimer() {
    BatchTimer& t = pluginState.broadcast.batchTimer;
    if (t.thread) return;
    t.stopping = false;
    t.armed = false;
    t.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (t.wake) t.thread = CreateThread(nullptr, 0, batchTimerMain, nullptr, 0, nullptr);
    PackLockHold held;
    t.running = t.thread != nullptr;
}

void stopBatchTimer() {
    BatchTimer& t = pluginState.broadcast.batchTimer;
    {
        PackLockHold held;
        t.running = false;
        flushRawBatch();
    }
    // The lock is released by now, because the thread may need it before it can exit.
    if (t.thread) {
        t.stopping = true;
        SetEvent(t.wake);
        WaitForSingleObject(t.thread, INFINITE);
        CloseHandle(t.thread);
        t.thread = nullptr;
    }
    if (t.wake) CloseHandle(t.wake);
    t.wake = nullptr;
}
