/*
 * Connects to a loopback TCP port in the constructor and then sends and reads with time limits.
 * receive() waits in poll and does a single read; readAll() and readAtLeast() repeat it in short
 * steps and gather the bytes until their own condition or deadline ends the loop. Callers check
 * connected() first, since a failed connection only shows there.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait inside the read loops, so they may overrun their limit by about this much.
constexpr std::chrono::milliseconds kStep{200};
constexpr size_t kChunk = 65536;

}  // namespace

LoopbackClient::LoopbackClient(int port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LoopbackClient::sendText(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send counts as failure.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void LoopbackClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

int LoopbackClient::receive(char* buffer, size_t size, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kFailed;
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kFailed;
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
            // Both an orderly close (0) and kFailed land here, so closed stays false only when the
            // time ran out.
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
    // The result can exceed count, since the last chunk is kept whole: asking for 10 bytes may
    // return 500.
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
