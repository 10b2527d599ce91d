// The sockets of the test side, plain system sockets on either system: POSIX natively,
// Windows Sockets in the Windows build. Only what the support code uses.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

namespace testsupport {
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;
inline constexpr int kShutSend = SD_SEND;
inline int closeSocket(SocketHandle s) { return ::closesocket(s); }
inline int pollSockets(WSAPOLLFD* fds, unsigned count, int timeoutMs) { return ::WSAPoll(fds, count, timeoutMs); }
using PollEntry = WSAPOLLFD;
inline bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
// Windows Sockets wants a start before the first socket; once for the process.
inline bool startSockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
}  // namespace testsupport
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutSend = SHUT_WR;
inline int closeSocket(SocketHandle s) { return ::close(s); }
using PollEntry = pollfd;
inline int pollSockets(pollfd* fds, unsigned count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline bool startSockets() { return true; }
}  // namespace testsupport
#endif
