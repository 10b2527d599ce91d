#include "broadcast/broadcast_lock.h"

#include "broadcast/batch_timer.h"
#include "broadcast/datagram_batch.h"
#include "broadcast/pacer.h"
#include "core/plugin_state.h"

PackLockHold::PackLockHold() { EnterCriticalSection(&pluginState.broadcast.broadcastLock.section); }
PackLockHold::~PackLockHold() { LeaveCriticalSection(&pluginState.broadcast.broadcastLock.section); }

// The lock is taken as the base is made, and left as it goes.
BroadcastLockHold::BroadcastLockHold() {
    // Whoever else takes the lock may change what goes out or where: what waits goes first.
    const BroadcastState& b = pluginState.broadcast;
    if (!b.rawBatch.empty() || !b.pacer.empty()) flushRawBatch();
}
