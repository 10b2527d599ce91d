// The raw batch's runs at the end of each pack's work, and the timer thread that sends a
// run when no further pack comes in time.
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/windows.h"

// The timer waits in whole milliseconds, so with this hold the oldest datagram of a run
// leaves within 2 ms.
constexpr int64_t kBatchHoldMilliseconds = 1;

// Sends the run that waits when no further pack comes in time. The thread sleeps on wake
// until a run is left waiting, then until that run is due.
struct BatchTimer {
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;  // auto-reset
    bool running = false;   // under the broadcast lock
    std::atomic<bool> stopping{false};
    std::atomic<bool> armed{false};
    // since() + 1 of the run that waits, 0 when none: read without the lock.
    std::atomic<int64_t> waitingSince{0};
};

// Under the broadcast lock: sends the run that waits.
void flushRawBatch();
// Under the broadcast lock, at the end of each pack's work: sends the run that waits if it
// is due (or no timer runs), else leaves it to the timer.
void holdOrFlushRun();

void startBatchTimer();
// Never under the broadcast lock: the timer may be waiting for it.
void stopBatchTimer();
