// A blocking TCP client to a port on 127.0.0.1, for the server tests and benchmarks.
// Plain POSIX underneath; its header names no socket type, so it goes with the platform
// stand-in's headers as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

class LoopbackClient {
public:
    // Connects at once; `receiveBuffer` above 0 sets SO_RCVBUF first (a small one makes a
    // slow reader).
    explicit LoopbackClient(int port, int receiveBuffer = 0);
    // From another loopback address ("127.0.0.2"): another peer to the server.
    LoopbackClient(int port, const char* from);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    void close();
    bool sendText(const std::string& text);
    // Ends our side: the server sees the end of the request.
    void shutdownSend();

    static constexpr int kTimedOut = -1;
    static constexpr int kFailed = -2;
    // Bytes received within the time; 0 at the peer's close, kTimedOut or kFailed.
    int receive(char* buffer, size_t size, std::chrono::milliseconds limit);
    // Everything until the peer closes (or fails) or `limit` passes; `closed` tells which.
    std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr);
    // Until at least `count` bytes came, the peer closed, or `limit` passed.
    std::string readAtLeast(size_t count, std::chrono::milliseconds limit);

private:
    void connectTo(int port, const char* from);
    // A socket of either system (an int or a SOCKET), without their headers.
    uintptr_t fd_ = static_cast<uintptr_t>(-1);
    bool connected_ = false;
};

}  // namespace testsupport
