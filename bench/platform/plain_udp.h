// Plain POSIX datagram sockets: the receiving end of the send benchmarks and
// the reference send loop. Kept apart, as the Windows Sockets view must never
// meet the POSIX socket headers.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace plainudp {

// Receives and counts datagrams on a loopback port, on a thread of its own.
class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }  // host order
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// The reference: one sendto of a datagram of the given size per iteration, to
// the loopback port. Counts failed sends in the "errors" counter.
void sendLoop(benchmark::State& state, uint16_t port, size_t datagramBytes);

}  // namespace plainudp
