/*
 * Pushes prepared datagrams through loopback and checks what arrives by digest. digestOf folds the
 * sequence in the order send walks it, and the receiver thread folds datagrams in arrival order,
 * so the two values agree only if nothing was lost, cut or reordered. The receiver's port is known
 * from construction, before start. The digest is a plain field written by the thread, so read it
 * only after stop has joined.
 */
#include "udp_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace udpload {

void Digest::add(const uint8_t* bytes, size_t length) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    // Mixing in the length first makes datagram boundaries count: the same bytes split differently
    // give another digest.
    uint64_t h = value_ ^ (length * 0xff51afd7ed558ccdULL);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = (h ^ word) * kPrime;
        // Multiplication carries changes only towards higher bits; this shift brings them back
        // down.
        h ^= h >> 29;
    }
    // Takes the tail byte by byte: 20 bytes make two words and four single steps.
    for (; i < length; ++i) h = (h ^ bytes[i]) * kPrime;
    value_ = h ^ (h >> 32);
}

uint64_t Sequence::digestOf(long long count) const {
    Digest d;
    for (long long i = 0; i < count; ++i) {
        // With a count above zero, datagrams must not be empty, or the modulo divides by zero.
        const auto& [offset, length] = datagrams[static_cast<size_t>(i) % datagrams.size()];
        d.add(bytes.data() + offset, length);
    }
    return d.value();
}

long long send(const Sequence& sequence, int port, long long count, long long perSecond) {
    constexpr long long kBatch = 8;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int sendBuffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const size_t n = sequence.datagrams.size();
    const auto start = std::chrono::steady_clock::now();
    long long sent = 0;
    size_t next = 0;
    mmsghdr messages[kBatch];
    iovec pieces[kBatch];
    for (long long i = 0; i < count; i += kBatch) {
        if (perSecond > 0) {
            // Due times are counted from start, so a late batch does not delay later ones. At
            // 80000 a second, the batch at i = 8 is due after 100 µs. A rate of zero or less sends
            // unpaced.
            const auto due = start + std::chrono::nanoseconds(i * 1000000000LL / perSecond);
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        const int batch = static_cast<int>(std::min(kBatch, count - i));
        for (int b = 0; b < batch; ++b) {
            const auto& [offset, length] = sequence.datagrams[next];
            next = next + 1 == n ? 0 : next + 1;
            pieces[b] = {const_cast<uint8_t*>(sequence.bytes.data() + offset), length};
            messages[b] = {};
            messages[b].msg_hdr.msg_iov = &pieces[b];
            messages[b].msg_hdr.msg_iovlen = 1;
        }
        int done = 0;
        while (done < batch) {
            // May take only part of the batch, so the next call resumes at messages + done.
            const int k = sendmmsg(fd, messages + done, static_cast<unsigned>(batch - done), 0);
            if (k <= 0) break;  // a datagram that cannot leave counts as not sent
            done += k;
        }
        sent += done;
    }
    close(fd);
    return sent;
}

MmsgReceiver::MmsgReceiver(int bufferBytes) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    socklen_t length = sizeof granted_;
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted_, &length);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // The 100 ms timeout lets the receive loop recheck running_ when nothing arrives; without it
    // stop could wait forever in join.
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

MmsgReceiver::~MmsgReceiver() {
    stop();
    close(fd_);
}

void MmsgReceiver::start() {
    running_ = true;
    thread_ = std::thread([this] {
        constexpr int kBatch = 32;
        constexpr size_t kSize = 8192;
        std::vector<uint8_t> buffers(kBatch * kSize);
        mmsghdr messages[kBatch];
        iovec pieces[kBatch];
        while (running_) {
            for (int i = 0; i < kBatch; ++i) {
                pieces[i] = {buffers.data() + i * kSize, kSize};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Blocks for the first datagram only, then takes whatever else is already queued, up
            // to kBatch.
            const int n = recvmmsg(fd_, messages, kBatch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < n; ++i) {
                // A datagram over 8192 bytes arrives cut, so it stays out of the digest but still
                // counts in received_.
                if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
                digest_.add(buffers.data() + i * kSize, messages[i].msg_len);
            }
            if (n > 0) received_ += n;
        }
    });
}

void MmsgReceiver::stop() {
    // Makes a repeated stop, or one without start, harmless; the destructor relies on this.
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
}

}  // namespace udpload
