/*
 * Sends datagrams over loopback inside a benchmark loop and counts arrivals on a receiving thread.
 * A Sink binds a free port, then starts run(), which adds to a shared count until the destructor
 * sets the stop flag. sendLoop() makes its own socket and sends one datagram per iteration to the
 * port it is given.
 */
#include "plain_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace plainudp {

namespace {

constexpr int kReceiveBuffer = 8 << 20;
constexpr unsigned kBatch = 64;
constexpr size_t kMaxDatagram = 2048;
constexpr int kPollMs = 50;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Sink::Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd_);
        // Keeps the destructor from closing the same descriptor again.
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

Sink::~Sink() {
    stop_ = true;
    // The thread must be over before the socket is closed; it is not joinable when the constructor
    // gave up early.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void Sink::run() {
    std::vector<char> buffers(kBatch * kMaxDatagram);
    iovec io[kBatch];
    mmsghdr messages[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        io[i] = iovec{buffers.data() + i * kMaxDatagram, kMaxDatagram};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd watch{fd_, POLLIN, 0};
    while (!stop_) {
        // Wakes after 50 ms at the latest, so the stop flag is noticed when nothing arrives.
        if (poll(&watch, 1, kPollMs) <= 0) continue;
        // Takes up to 64 waiting datagrams in one call without blocking; one longer than 2048
        // bytes is cut but still counts.
        int n = recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
}

void sendLoop(benchmark::State& state, uint16_t port, size_t datagramBytes) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        state.SkipWithError("no socket");
        return;
    }
    const sockaddr_in to = loopback(port);
    std::vector<char> datagram(datagramBytes, 0x47);
    int64_t errors = 0;
    for (auto _ : state) {
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(datagram.size()))
            ++errors;
    }
    close(fd);
    state.counters["errors"] = static_cast<double>(errors);
}

}  // namespace plainudp
