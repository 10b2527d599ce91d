// The broadcast's own state: its lock, its sessions and raw socket, the datagram being
// filled and the raw datagrams on their way out, and the senders' memories. One record in
// the plug-in's process-wide state (pluginState.broadcast), from library load to unload.
#pragma once

#include <atomic>
#include <cstdint>

#include "broadcast/batch_timer.h"
#include "broadcast/broadcast_lock.h"
#include "broadcast/datagram_batch.h"
#include "broadcast/pacer.h"
#include "broadcast/rtp_session.h"
#include "broadcast/sender_core.h"
#include "win32/winsock.h"

struct BroadcastState {
    // Taken through PackLockHold and BroadcastLockHold.
    BroadcastLock broadcastLock;
    // The raw datagrams on their way out, under the broadcast lock. A run may span packs; it
    // leaves once full, once it has waited kBatchHoldMilliseconds, or when anyone else takes
    // the lock.
    DatagramBatch rawBatch;
    // The datagrams held to leave spread over their pack's time, under the broadcast lock;
    // what is held leaves, in order, as the timer finds it due or when anyone else takes
    // the lock. pacedPack: the pack being worked on is held.
    Pacer pacer;
    bool pacedPack = false;
    BatchTimer batchTimer;
    // The two sessions live from load to unload; the video one is released first.
    RtpSession audioSessionObject;
    RtpSession videoSessionObject;
    // Set by the toggle whose join succeeded; the stop that takes it back is the one matching
    // leave, so two stops at once cannot both leave.
    std::atomic<bool> broadcastJoined{false};
    // The wire mode the running broadcast was last set up for (mcProto, mcStreamType).
    int32_t liveProtocol = 0;
    int32_t liveStreamType = 0;

    RtpSession* audioSession = nullptr;
    RtpSession* videoSession = nullptr;
    SOCKET sendSocket = INVALID_SOCKET;
    sockaddr_in udpDestination = {};
    uint32_t maxMessageSize = 0;
    // Recomputed by the dialog while packs are sent.
    std::atomic<uint32_t> payloadSize{0};
    // The datagram being filled, under the broadcast lock: in payloadBuffer, or for raw
    // datagrams at the tail of rawBatch (payloadAtBatch), which spares their copy into it.
    uint8_t* payloadBuffer = nullptr;
    int32_t payloadFill = 0;
    bool payloadAtBatch = false;
    // The senders' memories (the transport stream's programme, versions and counters, the
    // elementary streams' clocks and picture fields, the RTP payload type and marker),
    // under the broadcast lock.
    SenderState sender;
    uint32_t crcTable[256] = {};
    // The broadcast's own figure of the newest pack, for the status document.
    std::atomic<uint32_t> broadcastKbps{0};
};
