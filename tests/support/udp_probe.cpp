/*
 * Opens, reads and inspects IPv4 UDP sockets for tests. The sockets it owns come from boundSocket,
 * and a failed bind leaves an object whose ok() is false instead of throwing. Reads first wait in
 * a poll for the caller's time limit, and collect is a loop over next. The port helpers learn
 * whether a port is free by binding it, so their answer holds only for that moment. The remaining
 * functions read state back from a descriptor or from the system's tables.
 */
#include "udp_probe.h"

#include "test_sockets.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <random>
#include <thread>

namespace testsupport {

namespace {

constexpr int kMaxDatagram = 65536;
constexpr int kPairTries = 200;
constexpr int kFirstPairPort = 20000;
constexpr int kPairPortRange = 40000;
constexpr auto kPortWaitStep = std::chrono::milliseconds(250);

SocketHandle handle(intptr_t fd) { return static_cast<SocketHandle>(fd); }

template <class T>
int option(intptr_t fd, int level, int name, T* value) {
    // getsockopt overwrites n with the length it really filled in. That length is returned so that
    // a caller can tell a one-byte answer from a whole int.
    socklen_t n = sizeof *value;
    if (getsockopt(handle(fd), level, name, reinterpret_cast<char*>(value), &n) != 0) return -1;
    return static_cast<int>(n);
}

intptr_t boundSocket(uint32_t address, int port) {
    startSockets();
    SocketHandle fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == kNoSocket) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The address comes in network byte order already, while the port comes in host order and is
    // converted above.
    a.sin_addr.s_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeSocket(fd);
        return -1;
    }
    return static_cast<intptr_t>(fd);
}

}  // namespace

UdpReceiver::UdpReceiver(int port, int receiveBuffer) {
    fd_ = boundSocket(htonl(INADDR_LOOPBACK), port);
    // A failed bind leaves fd_ at -1 and port_ at 0; next and receive then give up at once.
    if (fd_ == -1) return;
    const char* size = reinterpret_cast<const char*>(&receiveBuffer);
#if defined(SO_RCVBUFFORCE)
    // Past the system's limit where the process may (as root), within it otherwise.
    if (setsockopt(handle(fd_), SOL_SOCKET, SO_RCVBUFFORCE, size, sizeof receiveBuffer) != 0)
#endif
        setsockopt(handle(fd_), SOL_SOCKET, SO_RCVBUF, size, sizeof receiveBuffer);
    // Read back because port 0 lets the system choose; the number is known only after the bind.
    port_ = localPortOf(fd_);
}

UdpReceiver::~UdpReceiver() {
    if (fd_ != -1) closeSocket(handle(fd_));
}

std::optional<Received> UdpReceiver::next(std::chrono::milliseconds limit) {
    if (fd_ == -1) return std::nullopt;
    PollEntry p{handle(fd_), POLLIN, 0};
    // Zero is a timeout and a negative result an error; both count as no datagram. Without this
    // wait recvfrom could block past the limit.
    if (pollSockets(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // The largest UDP payload over IPv4 is 65507 bytes, so a datagram is never cut short here.
    std::vector<uint8_t> buffer(kMaxDatagram);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const long n = static_cast<long>(recvfrom(handle(fd_), reinterpret_cast<char*>(buffer.data()),
                                              static_cast<int>(buffer.size()), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength));
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    // An empty datagram gives a Received with no bytes, which differs from nullopt for none at
    // all.
    return Received{std::move(buffer), ntohs(from.sin_port)};
}

// Unlike next, this fills the caller's buffer and allocates nothing. Size should cover the largest
// datagram expected, since what does not fit is lost. An empty datagram returns 0, not -1.
long UdpReceiver::receive(uint8_t* buffer, size_t size, std::chrono::milliseconds limit) {
    if (fd_ == -1) return -1;
    PollEntry p{handle(fd_), POLLIN, 0};
    if (pollSockets(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return static_cast<long>(recv(handle(fd_), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0));
}

std::vector<Received> UdpReceiver::collect(std::chrono::milliseconds quiet, std::chrono::milliseconds total,
                                           size_t count) {
    std::vector<Received> out;
    // One deadline for the whole run, so a steady stream cannot stretch it. With total 1000 ms and
    // quiet 200 ms, the first wait may last 1000 ms; once 900 ms have gone, the next lasts
    // min(200, 100) = 100 ms.
    const auto end = std::chrono::steady_clock::now() + total;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The first may be slow to come on a busy machine; after it, quiet ends the run.
        auto d = next(out.empty() ? left : std::min(quiet, left));
        if (!d) break;
        out.push_back(std::move(*d));
    }
    return out;
}

// Tries random bases from 20000 to 59999 until both sockets bind. Success leaves both optionals
// set, with the ports held; after 200 failed tries both are empty, so test them before use.
ReceiverPair::ReceiverPair(int offset) {
    std::mt19937 random{std::random_device{}()};
    for (int i = 0; i < kPairTries; ++i) {
        const int port = kFirstPairPort + static_cast<int>(random() % kPairPortRange);
        first.emplace(port);
        second.emplace(port + offset);
        if (first->ok() && second->ok()) return;
        // Gives back whichever port did bind, and leaves both empty if this was the last try.
        first.reset();
        second.reset();
    }
}

PortHolder::PortHolder(int port) { fd_ = boundSocket(htonl(INADDR_ANY), port); }

PortHolder::~PortHolder() {
    if (fd_ != -1) closeSocket(handle(fd_));
}

int freePortPair() {
    std::mt19937 random{std::random_device{}()};
    for (int i = 0; i < kPairTries; ++i) {
        const int port = kFirstPairPort + static_cast<int>(random() % kPairPortRange);
        // Both ports are held together for the test and released on return, so the caller must
        // bind them soon: another program can take them in between.
        PortHolder a(port), b(port + 1);
        if (a.ok() && b.ok()) return port;
    }
    return -1;
}

bool waitForFreePorts(int first, int count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        bool free = true;
        // The temporary holder dies at the end of the statement, so each port is free again before
        // the next is tried. The loop stops at the first one taken.
        for (int i = 0; i < count && free; ++i) free = PortHolder(first + i).ok();
        if (free) return true;
        // Checked after an attempt, so a limit of zero still tries once. A sleep begun before the
        // end is followed by one more try.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPortWaitStep);
    }
}

bool processHoldsUdpPort([[maybe_unused]] int pid, [[maybe_unused]] int port) {
#if defined(_WIN32)
    return false;
#else
    // Inodes of the sockets bound to the port, then the process's descriptors that name one.
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // With the error argument, a process that is gone or whose folder may not be read gives an
    // empty listing, and so false.
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && inodes.count(target.string())) return true;
    }
    return false;
#endif
}

bool dropChecksums([[maybe_unused]] intptr_t fd) {
#if defined(SO_NO_CHECK)
    const int on = 1;
    return setsockopt(handle(fd), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on) == 0;
#else
    return false;
#endif
}

int ipTtlOf(intptr_t fd) {
    int v = -1;
    return option(fd, IPPROTO_IP, IP_TTL, &v) >= 0 ? v : -1;
}

int multicastTtlOf(intptr_t fd) {
    int v = -1;
    const int n = option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v);
    if (n < 0) return -1;
    // Some systems answer with a single byte. As v began at -1, a TTL of 5 would then leave
    // 0xFFFFFF05 on a little-endian machine; the mask brings back 5.
    return n == 1 ? (v & 0xFF) : v;
}

int64_t multicastInterfaceOf(intptr_t fd) {
    in_addr a{};
    if (option(fd, IPPROTO_IP, IP_MULTICAST_IF, &a) < 0) return -1;
    return a.s_addr;
}

int localPortOf(intptr_t fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(handle(fd), reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
    return ntohs(a.sin_port);
}

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

}  // namespace testsupport
