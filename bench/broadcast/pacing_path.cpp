/*
 * Runs the host program once, catches its audio and video datagrams on two loopback sockets, and
 * turns their arrival times into figures of evenness, rate and CPU cost. The sockets are opened
 * before the host starts, because the host is told their port in its settings and the first
 * datagram sets time zero. From then on both sockets feed one map of bytes per millisecond, which
 * is evaluated after the measuring time is over. lagBehind later compares the millisecond lists of
 * two such runs. A run that cannot be measured comes back with ok false and a note giving the
 * reason.
 */
#include "pacing_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "core/orbicast_constants.h"
#include "cores.h"
#include "host_runner.h"
#include "udp_probe.h"

namespace bcbench {

namespace {

constexpr int64_t kMillisecondNs = 1000000;
// The busiest window is sought among back-to-back windows of this length, not sliding ones.
constexpr int64_t kWindowMilliseconds = 10;
constexpr int kFirstDatagramWaitMs = 15000;
// 8 MiB, so that a burst can wait in the kernel while the reader is busy. The system may grant
// less than is asked for.
constexpr int kReceiveBuffer = 8 << 20;
// The failure note in hostPacing names this range, 10000 to 10003, as text.
constexpr int kFixedPortFirst = 10000;
constexpr int kFixedPortCount = 4;
constexpr auto kPortWait = std::chrono::seconds(60);

// CPU of every thread of the process in ns, from the scheduler's own count: /proc's ticks
// (10 ms) are too coarse for a few ms a second.
double schedulerCpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    // Falls back to the coarser count of the whole process when its threads cannot be listed.
    if (!dir) return benchcores::processCpuSeconds(pid);
    uint64_t ns = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        uint64_t running = 0;
        // The first number in schedstat is the time spent running, in ns. A thread that ended
        // after being listed fails to read here and adds nothing.
        if (in >> running) ns += running;
    }
    ::closedir(dir);
    return static_cast<double>(ns) / 1e9;
}

// The realtime clock, because the kernel's datagram stamps are in it as well; drain mixes the two
// when a stamp is absent.
int64_t wallNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A loopback socket on a free port, the kernel stamping each datagram's arrival.
int openStamped(int* port) {
    // The port goes in and out: 0 lets the kernel choose, and the number really bound is written
    // back. On failure the socket is closed and the port is left as it was.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(*port));
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Reads what waits on fd into 1 ms windows (bytes by arrival); the first arrival starts them.
void drain(int fd, int64_t* first, std::map<int64_t, uint64_t>& windows) {
    // Shared by all calls, which is fine for a single reading thread, as the contents are never
    // looked at. 64 KB holds the largest UDP payload.
    static uint8_t buffer[65536];
    alignas(cmsghdr) char control[256];
    for (;;) {
        iovec io{buffer, sizeof buffer};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        // Has to be set again for each message, since recvmsg overwrites it with the length it
        // used.
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        // With MSG_DONTWAIT an empty queue is reported as an error too, and that is the normal way
        // out of the loop.
        if (n < 0) return;
        // Stands in for the arrival time if the message carries no kernel stamp.
        int64_t at = wallNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec t{};
                // Copied byte by byte, as the control data need not be aligned for a timespec.
                std::copy_n(reinterpret_cast<const char*>(CMSG_DATA(c)), sizeof t, reinterpret_cast<char*>(&t));
                at = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        if (*first == 0) *first = at;
        // A datagram 2,700,000 ns after the first falls into window 2. Both sockets share first
        // and the map, so audio and video add up in the same windows.
        windows[(at - *first) / kMillisecondNs] += static_cast<uint64_t>(n);
    }
}

}  // namespace

Lag lagBehind(const PacingFigures& run, const PacingFigures& reference) {
    Lag lag;
    // r only moves forward, because the byte count of the run never shrinks, so one pass over both
    // lists is enough. Example: run {0, 100, 100} against reference {100, 100, 0} reaches 200
    // bytes in window 2, the reference in window 1, so the lag at the end is 1 ms.
    uint64_t have = 0, reached = 0;
    size_t r = 0;
    for (size_t ms = 0; ms < run.millisecondBytes.size(); ++ms) {
        have += run.millisecondBytes[ms];
        // The first ms by which the reference had as much.
        while (r < reference.millisecondBytes.size() && reached + reference.millisecondBytes[r] < have)
            reached += reference.millisecondBytes[r++];
        // Negative when the run is ahead. endMs may therefore be negative, while worstMs starts at
        // 0 and never goes below it. If the reference never had as many bytes, r stops at its
        // length.
        const double behind = static_cast<double>(ms) - static_cast<double>(r);
        lag.worstMs = std::max(lag.worstMs, behind);
        lag.endMs = behind;
    }
    return lag;
}

PacingFigures hostPacing(const std::string& sample, int protocol, int streamType, bool paced,
                         const std::vector<int>& hostCores, double seconds) {
    PacingFigures f;
    int port = 0, videoPort = 0, audioFd = -1, videoFd = -1;
    // The video port must lie a fixed offset above the audio port and may be taken, so a failed
    // pair is given up and a fresh audio port is tried, up to 20 times.
    for (int attempt = 0; attempt < 20 && videoFd < 0; ++attempt) {
        port = 0;
        if (audioFd >= 0) ::close(audioFd);
        audioFd = openStamped(&port);
        videoPort = port + orbicast::kVideoPortOffset;
        if (audioFd >= 0) videoFd = openStamped(&videoPort);
    }
    if (videoFd < 0) {
        if (audioFd >= 0) ::close(audioFd);
        f.note = "no pair of receiving ports";
        return f;
    }
    if (!testsupport::waitForFreePorts(kFixedPortFirst, kFixedPortCount, kPortWait)) {
        f.note = "ports 10000-10003 stayed taken";
        ::close(audioFd);
        ::close(videoFd);
        return f;
    }
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    {
        // The inner block closes the stream, so the channel list is on disk before the host
        // starts.
        std::ofstream c(host.dir() + "/Channels/channels.ini", std::ios::trunc);
        c << "[Host]\nStartChannel=101\n\n[Channel 101]\nName=Sample\nStream=" << sample
          << "\nVideo=1\nAudio=1\nTracks=0:1,0:2\nTrack=0\n";
    }
    host.writeSettings({{"UDPAddress", "127.0.0.1"},
                        {"UDPPort", std::to_string(port)},
                        {"mcProto", std::to_string(protocol)},
                        {"mcStreamType", std::to_string(streamType)},
                        {"AlwaysBroadcast", "1"},
                        {"EnableHTTP", "0"},
                        {"EnableXNS", "0"},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())}});
    {
        // The host inherits these cores when it is started. At the end of the block this thread
        // gets its former cores back, so the reading does not stay confined to the host's core.
        benchcores::Pinned pinned(hostCores);
        // Passed on through the environment of the started process. It is removed right after the
        // start, or the next paced run in this program would inherit it.
        if (!paced) ::setenv("ORBICAST_PACING", "0", 1);
        host.start();
        ::unsetenv("ORBICAST_PACING");
    }
    std::map<int64_t, uint64_t> windows;
    int64_t first = 0;
    pollfd fds[2] = {{audioFd, POLLIN, 0}, {videoFd, POLLIN, 0}};
    int waited = 0;
    // Ends with the first datagram, when the host exits, or after 1500 turns of at most 10 ms
    // each.
    while (first == 0 && waited < kFirstDatagramWaitMs && host.running()) {
        ::poll(fds, 2, 10);
        waited += 10;
        drain(audioFd, &first, windows);
        drain(videoFd, &first, windows);
    }
    if (first == 0) {
        f.note = "no datagram came";
    } else {
        // Read only after the first datagram, so the start of the host is not charged to the
        // broadcast.
        const double cpuBefore = schedulerCpuSeconds(host.pid());
        const auto start = std::chrono::steady_clock::now();
        // The extra 0.2 s lets the last windows fill completely before they are evaluated.
        const auto end = start + std::chrono::duration<double>(seconds + 0.2);
        while (std::chrono::steady_clock::now() < end) {
            ::poll(fds, 2, 5);
            drain(audioFd, &first, windows);
            drain(videoFd, &first, windows);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Divided by the time that really passed, which is longer than the nominal seconds.
        f.cpuPerSecond = (schedulerCpuSeconds(host.pid()) - cpuBefore) / elapsed;
        // The whole windows of the seconds after the join.
        const auto count = static_cast<int64_t>(seconds * 1000);
        const int64_t second = 1000;
        uint64_t total = 0, busiest = 0, busiestMillisecond = 0, window = 0, firstSecond = 0, lastSecond = 0;
        int64_t empty = 0;
        for (int64_t ms = 0; ms < count; ++ms) {
            // The map has no entry for a silent millisecond. It is stored as 0 so that the index
            // in millisecondBytes remains the time in ms, as lagBehind needs.
            const auto at = windows.find(ms);
            const uint64_t bytes = at == windows.end() ? 0 : at->second;
            f.millisecondBytes.push_back(bytes);
            total += bytes;
            window += bytes;
            if (bytes == 0) ++empty;
            busiestMillisecond = std::max(busiestMillisecond, bytes);
            if (ms < second) firstSecond += bytes;
            if (ms >= count - second) lastSecond += bytes;
            // Closes a window at ms 9, 19, 29 and so on. A shorter remainder at the end would not
            // count as a window.
            if ((ms + 1) % kWindowMilliseconds == 0) {
                busiest = std::max(busiest, window);
                window = 0;
            }
        }
        // Bytes in an average 10 ms window: 12,000,000 bytes over 12,000 ms give 10,000, so a
        // busiest window of 13,000 bytes makes 1.3.
        const double mean = static_cast<double>(total) * kWindowMilliseconds / static_cast<double>(count);
        f.busiestOverMean = mean > 0 ? static_cast<double>(busiest) / mean : 0;
        f.emptyMillisecondShare = static_cast<double>(empty) / static_cast<double>(count);
        f.busiestMillisecondBytes = static_cast<double>(busiestMillisecond);
        f.megabits = static_cast<double>(total) * 8 / 1e6 / seconds;
        f.firstSecondMegabits = static_cast<double>(firstSecond) * 8 / 1e6;
        f.lastSecondMegabits = static_cast<double>(lastSecond) * 8 / 1e6;
        f.ok = total > 0;
    }
    host.stop();
    ::close(audioFd);
    ::close(videoFd);
    return f;
}

}  // namespace bcbench
