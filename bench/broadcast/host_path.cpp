#include "host_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "host_runner.h"

namespace bcbench {

namespace {

constexpr int kReceiveBuffer = 32 << 20;
constexpr int kDatagramBytes = 65536;
constexpr int kFirstDatagramWaitMs = 10000;
constexpr int kPollMs = 500;
constexpr double kMegabyte = 1e6;
constexpr int kFfmpegTimeoutSeconds = 300;
constexpr uint16_t kFixedPortFirst = 10000;
constexpr uint16_t kFixedPortCount = 4;
constexpr double kPortWaitSeconds = 120;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool portFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The broadcast's fixed ports may be held for a while by a receiver of another run.
bool waitForBroadcastPorts() {
    const auto start = Clock::now();
    while (secondsSince(start) < kPortWaitSeconds) {
        bool free = true;
        for (uint16_t p = kFixedPortFirst; p < kFixedPortFirst + kFixedPortCount && free; ++p) free = portFree(p);
        if (free) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

}  // namespace

double hostRawUdpMegabytesPerSecond(double seconds, std::string* note) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *note = "no receive socket";
        if (fd >= 0) close(fd);
        return 0;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);

    if (!waitForBroadcastPorts()) {
        *note = "ports 10000-10003 stayed taken";
        close(fd);
        return 0;
    }
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"UDPPort", std::to_string(ntohs(a.sin_port))},
                        {"mcProto", "0"},
                        {"mcStreamType", "0"},
                        {"AlwaysBroadcast", "1"},
                        {"EnableHTTP", "0"},
                        {"EnableXNS", "0"},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())}});
    host.start({"--fast"});
    std::vector<uint8_t> buffer(kDatagramBytes);
    pollfd p{fd, POLLIN, 0};
    double result = 0;
    if (poll(&p, 1, kFirstDatagramWaitMs) > 0) {
        uint64_t bytes = 0, datagrams = 0;
        const auto start = Clock::now();
        while (secondsSince(start) < seconds) {
            if (poll(&p, 1, kPollMs) <= 0) continue;
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                bytes += static_cast<uint64_t>(n);
                ++datagrams;
            }
        }
        result = static_cast<double>(bytes) / kMegabyte / secondsSince(start);
        *note = std::to_string(datagrams) + " datagrams";
    } else {
        *note = "no datagram came";
    }
    host.stop();
    close(fd);
    return result;
}

double ffmpegRemuxMegabytesPerSecond(const std::string& sample, std::string* note) {
    std::error_code error;
    const auto size = std::filesystem::file_size(sample, error);
    if (error) {
        *note = "no sample";
        return 0;
    }
    std::string out;
    const auto start = Clock::now();
    const int status =
        testsupport::runCommand("ffmpeg -v error -nostdin -i " + sample + " -map 0 -c copy -f mpegts -y /dev/null",
                                &out, kFfmpegTimeoutSeconds);
    const double elapsed = secondsSince(start);
    if (status != 0) {
        *note = "ffmpeg failed: " + out;
        return 0;
    }
    *note = std::to_string(size) + " bytes in " + std::to_string(elapsed) + " s";
    return static_cast<double>(size) / kMegabyte / elapsed;
}

}  // namespace bcbench
