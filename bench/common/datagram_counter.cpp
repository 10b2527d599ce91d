/*
 * Receives datagrams on a loopback port in a thread of its own, counts them and their bytes, and
 * on request digests their contents. The constructor binds the socket and starts the thread, run()
 * fetches in batches and passes each message to fold(), and stop() ends the thread. The totals are
 * atomic, while the digest is updated without a lock on the receiving thread.
 */
#include "datagram_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cores.h"

namespace benchudp {

namespace {

constexpr int kReceiveBuffer = 64 << 20;
constexpr unsigned kBatch = 128;
constexpr size_t kLargestDatagram = 65536;
constexpr suseconds_t kWakeMicroseconds = 100000;  // how soon a stop is seen
constexpr size_t kRtpFixedHeader = 12;

}  // namespace

DatagramCounter::DatagramCounter(int port, const std::vector<int>& cores, Digesting digesting)
    : cores_(cores), digesting_(digesting) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On failure no thread is started and fd_ is left negative, which stop() and the destructor
    // both allow for.
    if (fd_ < 0) return;
    // SO_RCVBUFFORCE passes the system's limit when we are root; otherwise take what there is.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Makes a blocked receive return after 100 ms without traffic, so that run() can look at
    // stop_.
    timeval wake{0, kWakeMicroseconds};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket and port are set, since the thread uses fd_ at once.
    thread_ = std::thread([this] { run(); });
}

DatagramCounter::~DatagramCounter() {
    // The thread must be finished before the descriptor is closed, because it may still be
    // receiving on it.
    stop();
    if (fd_ >= 0) close(fd_);
}

void DatagramCounter::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void DatagramCounter::fold(const uint8_t* bytes, size_t length, bool truncated) {
    // A cut-off datagram would give a misleading digest, so it is only tallied as malformed.
    if (truncated) {
        ++malformed_;
        return;
    }
    uint32_t extra = 0;
    if (digesting_ == Digesting::rtpPayloads) {
        // Version 2, then the contributing sources and an extension header, when present.
        size_t header = kRtpFixedHeader;
        if (length >= header) header += 4 * static_cast<size_t>(bytes[0] & 0x0F);
        // The extension's length is a big-endian count of 32-bit words after its first two bytes.
        // One contributing source and an extension of two words give 12 + 4 + 4 + 8 = 28 header
        // bytes. The length check comes first, so that these bytes are not read beyond the
        // datagram.
        if (length >= header + 4 && (bytes[0] & 0x10)) header += 4 + 4 * (static_cast<size_t>(bytes[header + 2]) << 8 | bytes[header + 3]);
        if (length < header || (bytes[0] >> 6) != 2) {
            ++malformed_;
            return;
        }
        // The marker bit and payload type go into the digest beside the payload; sequence number
        // and timestamp are left out.
        extra = bytes[1];
        bytes += header;
        length -= header;
    }
    // Must precede add(), which would end the state of no datagrams yet. Keeps the first payload
    // as a sample.
    if (digest_.datagrams() == 0) first_.assign(bytes, bytes + length);
    digest_.add(bytes, length, extra);
}

void DatagramCounter::run() {
    benchcores::pinThread(cores_);
    // Without a digest every message lands in one buffer: only the lengths are counted.
    const bool digesting = digesting_ != Digesting::none;
    // 128 buffers of 64 KB, 8 MB in all, when contents are needed; otherwise a single one that
    // each message overwrites.
    std::vector<uint8_t> buffer(kLargestDatagram * (digesting ? kBatch : 1));
    std::vector<iovec> io(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        io[i] = iovec{buffer.data() + (digesting ? i * kLargestDatagram : 0), kLargestDatagram};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load(std::memory_order_relaxed)) {
        // Waits for one message, then takes whatever else is already there, up to 128.
        const int n = recvmmsg(fd_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        // A timeout ends up here too and leads back to the check of stop_.
        if (n <= 0) continue;
        uint64_t bytes = 0;
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = messages[static_cast<size_t>(i)];
            bytes += m.msg_len;
            if (digesting)
                fold(static_cast<const uint8_t*>(io[static_cast<size_t>(i)].iov_base), m.msg_len,
                     (m.msg_hdr.msg_flags & MSG_TRUNC) != 0);
        }
        // Added once per batch rather than per message. Malformed datagrams are included in both
        // totals.
        datagrams_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

uint64_t receiveBufferDrops() {
    std::ifstream f("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(f, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        // The file has two "Udp: " lines, names first and values second; reading them in step
        // finds the value by its name, whatever its column.
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors") return std::stoull(value);
    // Also the result when the file or the counter is absent. The counter covers the whole system,
    // not just this socket.
    return 0;
}

}  // namespace benchudp
