#include "free_port.h"

#include <cstdint>

#include "test_sockets.h"

namespace testsupport {

namespace {

// The port the system gives a socket bound to port 0.
int boundPort(int type) {
    startSockets();
    SocketHandle fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    closeSocket(fd);
    return ntohs(a.sin_port);
}

}  // namespace

int freeTcpPort() { return boundPort(SOCK_STREAM); }
int freeUdpPort() { return boundPort(SOCK_DGRAM); }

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
