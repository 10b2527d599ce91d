/*
 * Opens one TCP connection in the constructor and reads from it with waits bounded by poll. Both
 * constructors create the socket and pass it to connectTo, which records the outcome in connected_
 * for the caller to check. The two read loops are built on receive, which reduces poll and recv
 * results to a byte count or a negative code.
 */
#include "loopback_client.h"

#include <vector>

#include "test_sockets.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait in the read loops, which check their deadline only between waits: with a
// silent peer and a limit of 500 ms they return after about 600.
constexpr std::chrono::milliseconds kStep{200};
constexpr size_t kChunk = 65536;

SocketHandle handle(uintptr_t fd) { return static_cast<SocketHandle>(fd); }

}  // namespace

LoopbackClient::LoopbackClient(int port, int receiveBuffer) {
    startSockets();
    fd_ = static_cast<uintptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
    // Set before connecting, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(handle(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    connectTo(port, nullptr);
}

LoopbackClient::LoopbackClient(int port, const char* from) {
    startSockets();
    fd_ = static_cast<uintptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
    connectTo(port, from);
}

void LoopbackClient::connectTo(int port, const char* from) {
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        // The port stays 0, so the system picks one; a failed bind leaves connected_ false.
        if (::bind(handle(fd_), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(handle(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
    if (handle(fd_) != kNoSocket) closeSocket(handle(fd_));
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    fd_ = static_cast<uintptr_t>(kNoSocket);
}

bool LoopbackClient::sendText(const std::string& text) {
    // True only if a single send took the whole text; kNoSignal keeps a closed peer from raising
    // SIGPIPE on POSIX.
    return ::send(handle(fd_), text.data(), static_cast<int>(text.size()), kNoSignal) == static_cast<int>(text.size());
}

void LoopbackClient::shutdownSend() { ::shutdown(handle(fd_), kShutSend); }

int LoopbackClient::receive(char* buffer, size_t size, std::chrono::milliseconds limit) {
    PollEntry p{handle(fd_), POLLIN, 0};
    int ready = pollSockets(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kFailed;
    const int n = static_cast<int>(::recv(handle(fd_), buffer, static_cast<int>(size), 0));
    if (n >= 0) return n;
    // Readiness can vanish between poll and recv; reporting a timeout lets the read loops try
    // again.
    return wouldBlock() ? kTimedOut : kFailed;
}

std::string LoopbackClient::readAll(std::chrono::milliseconds limit, bool* closed) {
    std::string all;
    std::vector<char> buffer(kChunk);
    auto end = Clock::now() + limit;
    bool sawClose = false;
    while (Clock::now() < end) {
        int n = receive(buffer.data(), buffer.size(), kStep);
        if (n > 0) {
            all.append(buffer.data(), static_cast<size_t>(n));
        } else if (n != kTimedOut) {
            sawClose = true;
            break;
        }
    }
    if (closed) *closed = sawClose;
    return all;
}

std::string LoopbackClient::readAtLeast(size_t count, std::chrono::milliseconds limit) {
    std::string all;
    std::vector<char> buffer(kChunk);
    auto end = Clock::now() + limit;
    // The result can exceed `count`, since each receive takes up to a whole chunk.
    while (all.size() < count && Clock::now() < end) {
        int n = receive(buffer.data(), buffer.size(), kStep);
        if (n > 0)
            all.append(buffer.data(), static_cast<size_t>(n));
        else if (n != kTimedOut)
            break;
    }
    return all;
}

}  // namespace testsupport
