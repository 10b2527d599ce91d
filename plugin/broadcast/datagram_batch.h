// Datagrams on their way to one UDP socket, handed to the system several at a time where it
// can take them so. A run of datagrams of one size (the last one possibly shorter) leaves in
// one call that the system cuts back into those datagrams, where the socket has send
// offload; other datagrams leave as a list in one TransmitPackets call, where the system
// offers it, and for that the socket is associated with the destination meanwhile. Without
// either, each datagram leaves in a call of its own, at once. Either way every datagram
// keeps its bytes and its place.
#pragma once

#include <cstdint>
#include <span>

#include "win32/mswsock.h"
#include "win32/winsock.h"

class DatagramBatch {
public:
    // What one call takes at most: the system's segment count, and what fits one UDP
    // message over IPv4.
    static constexpr uint32_t kMaxSegments = 64;
    static constexpr uint32_t kMaxBytes = 65507;
    // A run of at least this many datagrams leaves as a run rather than join a list.
    static constexpr uint32_t kRunOfItsOwn = 4;

    DatagramBatch() = default;
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Queues one datagram for the destination on the socket; what waits goes first when
    // the datagram cannot join it. A batch that can take no more leaves at once.
    void add(SOCKET socket, const sockaddr_in& to, std::span<const uint8_t> datagram);
    // Sends what waits, in order. A refused call goes again one datagram per call, and the
    // refused way is not used again.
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
    // Whether lists are being gathered for the current socket.
    bool listing() const { return transmit_ != nullptr; }
    // Whether the socket is associated with a destination now.
    bool associated() const { return associated_; }
    // No offload from now on, for this socket and every later one.
    void disableOffload() {
        flush();
        refused_ = true;
        offload_ = false;
    }
    // No lists from now on, for this socket and every later one.
    void disableLists() {
        release();
        listsRefused_ = true;
        transmit_ = nullptr;
    }

private:
    void probe(SOCKET socket);
    void sendOne(const uint8_t* bytes, uint32_t size) const;
    void sendEach() const;
    void sendRun();
    void sendList();
    bool associate();
    void dissolve();

    SOCKET socket_ = INVALID_SOCKET;  // the one probed
    bool offload_ = false;
    bool refused_ = false;
    LPFN_TRANSMITPACKETS transmit_ = nullptr;
    bool listsRefused_ = false;
    bool associated_ = false;
    sockaddr_in to_{};
    uint32_t segment_ = 0;  // of the run
    uint32_t count_ = 0;
    uint32_t bytes_ = 0;
    bool closed_ = false;  // the run ended by a shorter datagram
    bool list_ = false;    // what waits is a list, not a run
    int64_t since_ = 0;
    uint16_t sizes_[kMaxSegments] = {};
    uint8_t buffer_[kMaxBytes];
};
