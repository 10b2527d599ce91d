// The broadcast's on/off switch, its two RTP sessions and the datagram assembler.
#pragma once

#include <cstdint>
#include <span>

#include "broadcast/sender_core.h"
#include "win32/windows.h"

// Local port bases of the two sessions; RTCP uses the next port of each.
constexpr uint16_t kAudioPortBase = 10000;
constexpr uint16_t kVideoPortBase = 10002;
// Video goes this many ports above the audio destination port.
constexpr uint16_t kVideoPortOffset = 2;
// Session bandwidth in bytes per second, high enough that reports follow the library's
// minimum interval.
constexpr double kSessionBandwidth = 40.0 * 1048576.0;
constexpr double kTimestampUnit = 1.0 / 90000.0;

void openBroadcastSessions();
void closeBroadcastSessions();
void toggleBroadcast();

// Where assembled datagrams go: the timestamp steps and the sends of the two sessions.
class DatagramOutput {
public:
    virtual ~DatagramOutput() = default;
    virtual void advance(bool video, uint32_t increment) = 0;
    virtual void send(std::span<const uint8_t> datagram, const PieceInfo& info) = 0;
};

// The datagram being filled: kPayloadCap bytes, fill of them waiting, limit the most one
// datagram may hold.
struct DatagramBuffer {
    uint8_t* bytes;
    int32_t& fill;
    uint32_t limit;
};

// Adds a piece to the datagram being filled and sends the datagram when the piece does not
// fit or when it flushes; a datagram sent on a piece's arrival goes as that piece says.
// While the broadcast is not active nothing is stepped or sent, but the buffer still fills
// and empties. A piece longer than limit is dropped unread (bytes may then be null), and
// the bytes already waiting stay.
void assemblePiece(const uint8_t* bytes, uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer,
                   bool active, DatagramOutput& out);
// The same in two halves, for a piece written in place: the room for it (nullptr, with
// nothing done, when it is longer than a datagram), then its hand-over once written.
uint8_t* pieceRoom(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                   DatagramOutput& out);
void commitPiece(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                 DatagramOutput& out);

// One piece through the plug-in's datagram buffer and sessions, under the broadcast lock.
int sendChunk(const uint8_t* chunk, int32_t length, const PieceInfo& info);

// Sends one pack through the sender of the given stream type, with the settings as they
// are now, under the broadcast lock. The delivery thread's call. Raw datagrams may wait
// for the next pack's to leave with them, for at most 2 ms.
void broadcastPack(const uint8_t* pack, uint32_t length, uint64_t scr, int32_t streamType);

// Holds the broadcast lock while it lives; raw datagrams still waiting to go out in one run
// with later ones leave as it is taken. Never to be held across a call that waits for the
// dialog or for the host's delivery thread.
class BroadcastLockHold {
public:
    BroadcastLockHold();
    ~BroadcastLockHold();
    BroadcastLockHold(const BroadcastLockHold&) = delete;
    BroadcastLockHold& operator=(const BroadcastLockHold&) = delete;
};
