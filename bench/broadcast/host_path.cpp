#include "host_path.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "host_runner.h"
#include "udp_probe.h"

namespace bcbench {

namespace {

constexpr int kReceiveBuffer = 32 << 20;
constexpr int kDatagramBytes = 65536;
constexpr auto kFirstDatagramWait = std::chrono::milliseconds(10000);
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr double kMegabyte = 1e6;
constexpr int kFfmpegTimeoutSeconds = 300;
constexpr int kFixedPortFirst = 10000;
constexpr int kFixedPortCount = 4;
constexpr auto kPortWait = std::chrono::seconds(120);

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

double hostRawUdpMegabytesPerSecond(double seconds, std::string* note) {
    testsupport::UdpReceiver rx(0, kReceiveBuffer);
    if (!rx.ok()) {
        *note = "no receive socket";
        return 0;
    }
    // The broadcast's fixed ports may be held for a while by a receiver of another run.
    if (!testsupport::waitForFreePorts(kFixedPortFirst, kFixedPortCount, kPortWait)) {
        *note = "ports 10000-10003 stayed taken";
        return 0;
    }
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"UDPPort", std::to_string(rx.port())},
                        {"mcProto", "0"},
                        {"mcStreamType", "0"},
                        {"AlwaysBroadcast", "1"},
                        {"EnableHTTP", "0"},
                        {"EnableXNS", "0"},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())}});
    host.start({"--fast"});
    std::vector<uint8_t> buffer(kDatagramBytes);
    double result = 0;
    if (rx.receive(buffer.data(), buffer.size(), kFirstDatagramWait) >= 0) {
        uint64_t bytes = 0, datagrams = 0;
        const auto start = Clock::now();
        while (secondsSince(start) < seconds) {
            const long n = rx.receive(buffer.data(), buffer.size(), kPoll);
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
