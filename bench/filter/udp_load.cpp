/*
 * Gives the benchmark a UDP sender and a receive loop to compare against, both on loopback. send()
 * works on the calling thread; PlainReceiver binds its port when made, counts on a thread of its
 * own between start() and stop(), and closes the socket only after that thread has ended.
 */
#include "udp_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace udpload {

long long send(int port, int size, long long count, long long perSecond) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<char> payload(static_cast<size_t>(size), 0x47);
    const auto start = std::chrono::steady_clock::now();
    long long sent = 0;
    for (long long i = 0; i < count; ++i) {
        // The clock is looked at once every 64 datagrams, which then leave in a burst: at 100,000
        // a second, datagram 64 is due 640 microseconds after the start.
        if (perSecond > 0 && (i & 63) == 0) {
            auto due = start + std::chrono::nanoseconds(i * 1000000000LL / perSecond);
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        if (::send(fd, payload.data(), payload.size(), 0) == size) ++sent;
    }
    close(fd);
    return sent;
}

PlainReceiver::PlainReceiver(int bufferBytes) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then tells.
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // Makes recv return after 100 ms of silence, so the loop sees running_ change and stop() can
    // join.
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

PlainReceiver::~PlainReceiver() {
    stop();
    close(fd_);
}

void PlainReceiver::start() {
    running_ = true;
    thread_ = new std::thread([this] {
        std::vector<char> buffer(8192);
        while (running_) {
            if (recv(fd_, buffer.data(), buffer.size(), 0) >= 0) ++received_;
        }
    });
}

void PlainReceiver::stop() {
    if (thread_ == nullptr) return;
    running_ = false;
    auto* t = static_cast<std::thread*>(thread_);
    t->join();
    delete t;
    thread_ = nullptr;
}

}  // namespace udpload
