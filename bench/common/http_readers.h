// The two sides of an HTTP stream benchmark that every such benchmark shares: a client that
// reads the live stream on a thread of its own and checks it, and the reference fan-out
// (one thread writing the same packs to every client with blocking sends).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "stream_check.h"

namespace psbench {

// Reads GET /vistrel.mpg and feeds every byte to its check; told to, it stops reading and
// stays connected.
class StreamReader {
public:
    struct Options {
        std::vector<int> cores;  // pinned to these when not empty
        int receiveBuffer = 0;   // the socket's, when not 0
        bool compareBytes = false;
    };
    StreamReader(int port, std::shared_ptr<const PackModel> model, Options options);
    ~StreamReader() { stop(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void pause(bool on) { paused_ = on; }
    void stop();
    bool closed() const { return closed_; }
    uint64_t packs() const { return check_.packs(); }
    uint64_t bytes() const { return check_.bytes(); }
    // Read after stop().
    const StreamCheck& check() const { return check_; }

private:
    void run(std::vector<int> cores);

    testsupport::LoopbackClient connection_;
    StreamCheck check_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// The reference: listens on loopback, answers `clients` requests with a plain header, then
// writes the model's packs to all of them, one blocking send loop per pack and client, on a
// thread pinned to `cores`, until stopped. cpuSeconds() is that thread's CPU since its first
// pack.
class ReferenceFanOut {
public:
    ReferenceFanOut(int clients, std::shared_ptr<const PackModel> model, std::vector<int> cores);
    ~ReferenceFanOut() { stop(); }
    ReferenceFanOut(const ReferenceFanOut&) = delete;
    ReferenceFanOut& operator=(const ReferenceFanOut&) = delete;

    int port() const { return port_; }  // 0: it could not listen
    double cpuSeconds() const { return cpu_; }
    void stop();

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_{0};
    std::thread thread_;
};

}  // namespace psbench
