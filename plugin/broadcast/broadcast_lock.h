// The broadcast lock and the two ways of holding it.
#pragma once

#include "win32/windows.h"

// Serialises the senders and the datagram buffer against the broadcast's start and stop
// and against the resets of the channel events.
struct BroadcastLock {
    CRITICAL_SECTION section;
    BroadcastLock() { InitializeCriticalSection(&section); }
};

// Takes the lock without sending what waits: for the pack work and the batch timer.
class PackLockHold {
public:
    PackLockHold();
    ~PackLockHold();
    PackLockHold(const PackLockHold&) = delete;
    PackLockHold& operator=(const PackLockHold&) = delete;
};

// Holds the broadcast lock while it lives; raw datagrams still waiting to go out in one run
// with later ones leave as it is taken. Never to be held across a call that waits for the
// dialog or for the host's delivery thread.
class BroadcastLockHold : private PackLockHold {
public:
    BroadcastLockHold();
};
