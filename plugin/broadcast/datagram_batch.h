// Datagrams on their way to one UDP socket, handed to the system in runs where the socket
// has send offload: a run is datagrams of one size, the last one possibly shorter, and
// leaves in one call that the system cuts back into those datagrams. Without offload each
// datagram leaves in a call of its own, at once. Either way every datagram keeps its bytes
// and its place. The socket is associated with the destination while datagrams go there,
// which spares the system the address of each one, and is free again once released.
#pragma once

#include <cstdint>
#include <span>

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
    // the datagram cannot join it. A run that can take no more leaves at once.
    void add(SOCKET socket, const sockaddr_in& to, std::span<const uint8_t> datagram);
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
    uint8_t buffer_[kMaxBytes];
};
