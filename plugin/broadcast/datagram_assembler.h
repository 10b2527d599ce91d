// The datagram assembler: pieces into the datagram being filled, which goes to an output
// when the next piece does not fit or a piece flushes. It takes a buffer and an output and
// reads no process-wide state, so it runs the same into the network and into a record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "broadcast/sender_core.h"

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

// The assembler over any output, as the three above run it; an output whose type is known
// where it is used gets its calls direct.
namespace assembler {

// Without a buffer every piece is too long.
inline uint32_t limitOf(const DatagramBuffer& buffer) { return buffer.bytes ? std::min(buffer.limit, kPayloadCap) : 0; }

inline uint32_t fillOf(const DatagramBuffer& buffer) {
    return static_cast<uint32_t>(std::clamp<int32_t>(buffer.fill, 0, static_cast<int32_t>(kPayloadCap)));
}

// Sends what waits when the piece will not fit after it; where the piece goes.
template <class Output>
uint32_t makeRoom(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    uint32_t fill = fillOf(buffer);
    if (fill + length > limitOf(buffer)) {
        if (active) out.send({buffer.bytes, fill}, info);
        fill = 0;
    }
    buffer.fill = static_cast<int32_t>(fill);
    return fill;
}

template <class Output>
void commitIn(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    uint32_t fill = fillOf(buffer) + length;
    if (info.flush) {
        if (active) out.send({buffer.bytes, fill}, info);
        fill = 0;
    }
    buffer.fill = static_cast<int32_t>(fill);
}

template <class Output>
void assembleInto(const uint8_t* bytes, uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer,
                  bool active, Output& out) {
    if (active) out.advance(info.video, info.timestampIncrement);
    // Too long for any datagram: dropped unread, and the bytes already waiting stay.
    if (length > limitOf(buffer) || (length > 0 && !bytes)) return;
    const uint32_t fill = makeRoom(length, info, buffer, active, out);
    if (length > 0) std::memcpy(buffer.bytes + fill, bytes, length);
    // An output that follows the pieces learns of each between the sends before it and
    // the send it ends.
    if constexpr (requires { out.placed(length); }) out.placed(length);
    commitIn(length, info, buffer, active, out);
}

template <class Output>
uint8_t* roomIn(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    if (length > limitOf(buffer)) return nullptr;
    if (active) out.advance(info.video, info.timestampIncrement);
    return buffer.bytes + makeRoom(length, info, buffer, active, out);
}

}  // namespace assembler
