/*
 * Floods a loopback port with UDP datagrams for a set time, to show what the bare socket calls
 * achieve. Each sender pins the calling thread, opens an unconnected socket and repeats one send
 * through loopFor, which watches the clock. One sender makes a system call per datagram; the other
 * hands over a batch that the kernel cuts up.
 */
#include "reference_senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cores.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, for C libraries that do not have it yet
#endif

namespace bcbench {

namespace {

// As many segments as fit one send: the kernel takes at most 64, below 64 KB in all.
constexpr int kSegmentsPerSend = 48;
constexpr unsigned kClockCheckEvery = 64;

using Clock = std::chrono::steady_clock;

// Not connected: the product's sends name their destination each time too.
int udpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

template <class Send>
void loopFor(double seconds, Send send) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (unsigned i = 0;; ++i) {
        // The clock is read on every 64th turn only, to keep its cost out of the figure, so up to
        // 63 more sends may follow the deadline. Turn 0 checks as well: zero seconds send nothing.
        if (i % kClockCheckEvery == 0 && Clock::now() >= end) break;
        send();
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

}  // namespace

bool plainSendLoop(int port, const std::vector<int>& cores, double seconds) {
    return plainSendLoop(port, cores, seconds, {kReferenceDatagramBytes});
}

bool plainSendLoop(int port, const std::vector<int>& cores, double seconds, const std::vector<uint32_t>& sizes) {
    if (sizes.empty()) return false;
    benchcores::Pinned pinned(cores);
    const int fd = udpSocket();
    if (fd < 0) return false;
    const sockaddr_in to = loopback(port);
    // Sized for the largest entry; smaller datagrams send only its beginning.
    std::vector<char> datagram(*std::max_element(sizes.begin(), sizes.end()), 0x47);
    size_t next = 0;
    loopFor(seconds, [&] {
        sendto(fd, datagram.data(), sizes[next], 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (++next == sizes.size()) next = 0;
    });
    close(fd);
    return true;
}

bool segmentedSendLoop(int port, const std::vector<int>& cores, double seconds) {
    benchcores::Pinned pinned(cores);
    const int fd = udpSocket();
    if (fd < 0) return false;
    const int segment = kReferenceDatagramBytes;
    // Also the test for support: a kernel without the option refuses it, and the caller gets
    // false.
    if (setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
        close(fd);
        return false;
    }
    const sockaddr_in to = loopback(port);
    // 48 x 1316 = 63,168 bytes, which stays within one UDP send.
    std::vector<char> batch(static_cast<size_t>(kReferenceDatagramBytes) * kSegmentsPerSend, 0x47);
    bool failed = false;
    loopFor(seconds, [&] {
        // One failed send makes the result false, though the loop still runs its full time.
        if (sendto(fd, batch.data(), batch.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            failed = true;
    });
    close(fd);
    return !failed;
}

}  // namespace bcbench
