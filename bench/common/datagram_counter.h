// Receives datagrams on a loopback port with recvmmsg, on a thread pinned to cores of its
// own, and counts them: what a sender is credited with is what actually arrived. Its header
// names no socket type, so it goes with the platform stand-in's headers too.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "datagram_digest.h"

namespace benchudp {

struct Count {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    Count operator-(const Count& o) const { return {datagrams - o.datagrams, bytes - o.bytes}; }
    Count operator+(const Count& o) const { return {datagrams + o.datagrams, bytes + o.bytes}; }
};

// What a counter makes of the bytes: nothing, a digest of each datagram, or of each RTP
// packet's payload with its marker and payload type.
enum class Digesting { none, datagrams, rtpPayloads };

class DatagramCounter {
public:
    // Binds 127.0.0.1:port (0: any free port); fails (ok() false) when it cannot.
    DatagramCounter(int port, const std::vector<int>& cores, Digesting digesting = Digesting::none);
    ~DatagramCounter();
    DatagramCounter(const DatagramCounter&) = delete;
    DatagramCounter& operator=(const DatagramCounter&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    Count now() const { return {datagrams_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed)}; }

    // Ends the receiving; what follows reads what it left.
    void stop();
    const DatagramDigest& digest() const { return digest_; }
    // The first datagram (RTP: its payload), for finding where the sender's output started.
    const std::vector<uint8_t>& first() const { return first_; }
    // Datagrams cut short by the receive buffer, or RTP packets without a valid header.
    uint64_t malformed() const { return malformed_; }

private:
    void run();
    void fold(const uint8_t* bytes, size_t length, bool truncated);

    int fd_ = -1;
    int port_ = 0;
    std::vector<int> cores_;
    Digesting digesting_ = Digesting::none;
    DatagramDigest digest_;
    std::vector<uint8_t> first_;
    uint64_t malformed_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

// UDP datagrams the kernel dropped for a full receive buffer, in this network namespace.
uint64_t receiveBufferDrops();

}  // namespace benchudp
