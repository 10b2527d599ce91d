// The broadcast's timer: it lets go the paced datagrams as they fall due, and sends a run of
// raw datagrams when no further pack comes in time.
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/windows.h"

// The timer waits in whole milliseconds, so with this hold the oldest datagram of a run
// leaves within 2 ms.
constexpr int64_t kBatchHoldMilliseconds = 1;
// Set to 0, the broadcast is not paced (for comparisons).
constexpr const char* kPacingVariable = "ORBICAST_PACING";

// The thread sleeps on wake until there is something to do, then until it is due.
struct BatchTimer {
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;  // auto-reset
    bool running = false;   // under the broadcast lock
    bool pacing = false;    // under the broadcast lock: packs may be paced
    bool periodSet = false;
    std::atomic<bool> stopping{false};
    // The counter value by which the timer is to act, + 1; 0 when nothing waits. Written
    // under the lock, read without.
    std::atomic<int64_t> deadline{0};
    // What the timer sleeps until (INT64_MAX: until woken); 0 while it is awake.
    std::atomic<int64_t> sleepingUntil{0};
    // Under the broadcast lock: the counter as read at the start of the pack being worked
    // on (0: none is), which serves the pack's whole work.
    int64_t packNow = 0;
};

// Under the broadcast lock: sends what waits, paced datagrams and the raw run.
void flushRawBatch();
// Under the broadcast lock, at the start and end of each pack's work: whether the pack's
// datagrams are held for pacing (the counter is read here), and their release.
void beginPackPacing(const uint8_t* pack, uint32_t length, uint64_t scr);
void endPackPacing();
struct PacedDatagram;
// Under the broadcast lock, during a pack's work: holds the datagram when the pack is paced
// and there is room; false when it is to be sent at once.
bool holdPaced(const PacedDatagram& datagram);
// Under the broadcast lock, after each piece of a pack's work: its bytes.
void pacedPieceWritten(uint32_t bytes);
// Under the broadcast lock, at the end of each pack's work: sends the run that waits if it
// is due (or no timer runs), else leaves it to the timer.
void holdOrFlushRun();

void startBatchTimer();
// Never under the broadcast lock: the timer may be waiting for it.
void stopBatchTimer();
