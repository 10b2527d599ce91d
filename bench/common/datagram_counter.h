// Receives datagrams on a loopback port with recvmmsg, on a thread pinned to cores of its
// own, and counts them: what a sender is credited with is what actually arrived. Its header
// names no socket type, so it goes with the platform stand-in's headers too.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace benchudp {

struct Count {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    Count operator-(const Count& o) const { return {datagrams - o.datagrams, bytes - o.bytes}; }
    Count operator+(const Count& o) const { return {datagrams + o.datagrams, bytes + o.bytes}; }
};

class DatagramCounter {
public:
    // Binds 127.0.0.1:port (0: any free port); fails (ok() false) when it cannot.
    DatagramCounter(int port, const std::vector<int>& cores);
    ~DatagramCounter();
    DatagramCounter(const DatagramCounter&) = delete;
    DatagramCounter& operator=(const DatagramCounter&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    Count now() const { return {datagrams_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed)}; }

private:
    void run();

    int fd_ = -1;
    int port_ = 0;
    std::vector<int> cores_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

// UDP datagrams the kernel dropped for a full receive buffer, in this network namespace.
uint64_t receiveBufferDrops();

}  // namespace benchudp
