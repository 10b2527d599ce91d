// Datagrams on their way to one UDP socket, handed to the system in runs where the socket
// has send offload: a run is datagrams of one size, the last one possibly shorter, and
// leaves in one call that the system cuts back into those datagrams. Without offload each
// datagram leaves in a call of its own, at once. Either way every datagram keeps its bytes
// and its place. The socket is associated with the destination while datagrams go there,
// which spares the system the address of each one, and is free again once released.
// A datagram may be built in place at the batch's tail, which spares its copy: the bytes
// being built stay there, moved along when the batch sends or takes other datagrams.
#pragma once

#include <cstdint>
#include <span>

#include "broadcast/sender_core.h"
#include "win32/winsock.h"

class DatagramBatch {
public:
    // What one offloaded call takes at most: the system's segment count, and what fits one
    // UDP message over IPv4.
    static constexpr uint32_t kMaxSegments = 64;
    static constexpr uint32_t kMaxBytes = 65507;

    DatagramBatch() = default;
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Queues one datagram for the destination on the socket; what waits goes first when
    // the datagram cannot join it. A run that can take no more leaves at once. A datagram
    // that starts at tail() is the one being built and is taken where it lies.
    void add(SOCKET socket, const sockaddr_in& to, std::span<const uint8_t> datagram);
    // Where a datagram of up to kPayloadCap bytes may be built; it moves when the batch
    // sends or takes another datagram, so it is to be asked again after either.
    uint8_t* tail() { return buffer_ + bytes_; }
    // So many bytes of a datagram are being built at the tail: they are kept there.
    void building(uint32_t bytes) { building_ = bytes < kPayloadCap ? bytes : kPayloadCap; }
    // The performance counter value the next run starts at; 0: read it then.
    void stamp(int64_t now) { stamp_ = now; }
    // Sends what waits, in order. A refused offloaded call goes again one datagram per
    // call, and the socket is used without offload from then on.
    void flush();
    // Sends what waits and dissolves the socket's association, so that others may send on
    // it to anywhere.
    void release();
    // Forgets the socket (released first), so that the next one is probed afresh.
    void detach();

    bool empty() const { return count_ == 0; }
    // Performance counter at the arrival of the first waiting datagram.
    int64_t since() const { return since_; }
    // Whether runs are being gathered for the current socket.
    bool offloading() const { return offload_; }
    // Whether the socket is associated with a destination now.
    bool associated() const { return associated_; }
    // No offload from now on, for this socket and every later one.
    void disableOffload() {
        flush();
        refused_ = true;
        offload_ = false;
    }

private:
    void probe(SOCKET socket);
    bool joins(SOCKET socket, const sockaddr_in& to, uint32_t size) const;
    void sendOne(const uint8_t* bytes, uint32_t size) const;
    void sendRun(uint32_t count, uint32_t bytes);
    void associate(const sockaddr_in& to);
    void dissolve();

    SOCKET socket_ = INVALID_SOCKET;  // the one probed
    bool offload_ = false;
    bool refused_ = false;
    bool associated_ = false;
    bool unassociable_ = false;  // the system would not associate the socket with to_
    sockaddr_in to_{};
    uint32_t segment_ = 0;
    uint32_t count_ = 0;
    uint32_t bytes_ = 0;
    bool closed_ = false;  // ended by a shorter datagram
    int64_t since_ = 0;
    int64_t stamp_ = 0;
    uint32_t building_ = 0;  // bytes at the tail of the datagram being built
    uint8_t buffer_[kMaxBytes + kPayloadCap];
};
