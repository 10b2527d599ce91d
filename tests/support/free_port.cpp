#include "free_port.h"

#include <atomic>
#include <cstdint>
#include <random>

#include "test_sockets.h"

namespace testsupport {

namespace {

// Ports outside the ranges the systems take the local end of an outgoing connection from
// (Linux 32768-60999, Windows 49152-65535), and away from the receiver's fixed ports: a port
// handed out here is not taken meanwhile by another test's connection, as one the system
// picked for port 0 could be.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 12000;

// Whether a socket of the type can bind the port on every interface now.
bool bindable(int type, int port) {
    startSockets();
    SocketHandle fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(fd);
    return ok;
}

// Test programs run side by side: each starts at its own place in the range.
int pickPort(int type) {
    static std::atomic<unsigned> next{std::random_device{}()};
    for (int tries = 0; tries < kPortCount; ++tries) {
        const int port = kFirstPort + static_cast<int>(next++ % kPortCount);
        if (bindable(type, port)) return port;
    }
    return 0;
}

}  // namespace

int freeTcpPort() { return pickPort(SOCK_STREAM); }
int freeUdpPort() { return pickPort(SOCK_DGRAM); }

bool tcpPortFree(int port) {
    startSockets();
    SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(fd);
    return ok;
}

}  // namespace testsupport
