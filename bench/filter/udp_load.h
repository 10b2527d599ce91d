// Loopback UDP load for the filter benchmark, on the system's own sockets.
#pragma once

#include <atomic>
#include <cstdint>

namespace udpload {

// Sends count datagrams of size bytes to 127.0.0.1:port, as fast as it can or at most
// perSecond a second (0: no limit); gives the datagrams sent.
long long send(int port, int size, long long count, long long perSecond);

// The reference receiver: a plain blocking receive loop on its own socket.
class PlainReceiver {
public:
    explicit PlainReceiver(int bufferBytes);
    ~PlainReceiver();
    int port() const { return port_; }
    long long received() const { return received_.load(); }
    void start();
    void stop();

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<long long> received_{0};
    std::atomic<bool> running_{false};
    void* thread_ = nullptr;
};

}  // namespace udpload
