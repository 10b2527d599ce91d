// How soon a player that opens the live stream has a picture: ffmpeg connects to the
// receiver program (its own settings: the broadcast on, as out of the box) and decodes one
// video frame, timed from its start to its exit; the median of ten runs, with ffmpeg's
// default probing and with a small probe. Between runs the previous stream has ended, so
// every run joins as a new stream client while the intake keeps running for the broadcast.
// The reference: the same ffmpeg against a plain server that sends the channel's program
// stream from its first byte at the stream's own rate, what any live source can do at best.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_runner.h"
#include "result_row.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;
constexpr int kRunLimitSeconds = 30;
// Lets the stream of the run before end and the receiver play on for a while.
constexpr auto kBetweenRuns = 700ms;
constexpr double kTargetSeconds = 1.0;
constexpr int kReferenceRuns = 5;
constexpr const char* kReferenceFile = "/Channels/test-card-one.mpg";
constexpr double kReferenceFileSeconds = 30.0;  // as scripts/make-samples makes it
constexpr size_t kPaceChunk = 4096;

struct Probe {
    const char* name;
    const char* options;  // ffmpeg input options
    bool targeted;
};

// The seconds of each run that decoded a frame, and how many did not.
struct Runs {
    std::vector<double> seconds;
    int failed = 0;
    std::string lastError;
};

Runs timeRuns(int port, const Probe& probe, const char* source, int count) {
    Runs runs;
    const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error ") + probe.options +
                                " -i http://127.0.0.1:" + std::to_string(port) + "/vistrel.mpg -frames:v 1 -f null -";
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(kBetweenRuns);
        std::string output;
        const auto start = Clock::now();
        const int status = testsupport::runCommand(command, &output, kRunLimitSeconds);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (status == 0) {
            runs.seconds.push_back(took);
        } else {
            ++runs.failed;
            runs.lastError = output.substr(0, 200);
        }
        std::printf("%s, %s, run %d: %.3f s%s\n", probe.name, source, i + 1, took, status == 0 ? "" : " (failed)");
        std::fflush(stdout);
    }
    return runs;
}

// A plain HTTP server on loopback: to each client in turn, the stream from its first byte,
// paced at the stream's mean rate.
class PacedServer {
public:
    explicit PacedServer(std::vector<uint8_t> stream) : stream_(std::move(stream)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        const double bytesPerSecond = static_cast<double>(stream_.size()) / kReferenceFileSeconds;
        while (!stop_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            char request[2048];
            const char header[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
            if (recv(fd, request, sizeof request, 0) > 0 && send(fd, header, sizeof header - 1, MSG_NOSIGNAL) > 0) {
                const auto start = Clock::now();
                for (size_t sent = 0; sent < stream_.size() && !stop_;) {
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(sent / bytesPerSecond)));
                    const size_t n = std::min(kPaceChunk, stream_.size() - sent);
                    if (send(fd, stream_.data() + sent, n, MSG_NOSIGNAL) <= 0) break;
                    sent += n;
                }
            }
            close(fd);
        }
    }

    std::vector<uint8_t> stream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    std::string version;
    if (testsupport::runCommand("ffmpeg -version", &version, 10) != 0) {
        benchrow::print("HTTP first decoded frame", "failed: no ffmpeg", "", "", "", "no");
        return 1;
    }
    testsupport::HostRunner host;
    const int port = testsupport::freeTcpPort();
    host.writeSettings({{"HTTP_PORT", std::to_string(port)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "0"},
                        {"XNS_PORT", std::to_string(testsupport::freeTcpPort())}});
    host.start();
    if (!host.waitForTcpPort(port, 15s)) {
        benchrow::print("HTTP first decoded frame", "failed: the receiver program did not start", "", "", "", "no");
        return 1;
    }

    const Probe probes[] = {
        {"HTTP first decoded frame, default probing", "", true},
        {"HTTP first decoded frame, -probesize 32k -analyzeduration 0", "-probesize 32k -analyzeduration 0", false}};
    std::vector<Runs> measured;
    for (const Probe& probe : probes) measured.push_back(timeRuns(port, probe, "receiver", kRuns));
    host.stop();

    std::ifstream in(testsupport::builtHostDir() + kReferenceFile, std::ios::binary);
    PacedServer plain(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::vector<Runs> references;
    for (const Probe& probe : probes)
        references.push_back(timeRuns(plain.port(), probe, "plain server", kReferenceRuns));

    int status = 0;
    for (size_t i = 0; i < std::size(probes); ++i) {
        const Probe& probe = probes[i];
        const Runs& runs = measured[i];
        const std::string target = probe.targeted ? "<= " + benchrow::number(kTargetSeconds, 1, "s") : "";
        const bool referenced = !references[i].seconds.empty();
        const double reference = referenced ? median(references[i].seconds) : 0;
        const std::string referenceText = referenced ? benchrow::number(reference, 2, "s plain server") : "failed";
        if (runs.seconds.empty()) {
            benchrow::print(probe.name, "failed: " + runs.lastError, referenceText, "", target, "no");
            status = 1;
            continue;
        }
        const double m = median(runs.seconds);
        std::string figure = benchrow::number(m, 2, "s") + " median of " + std::to_string(runs.seconds.size());
        if (runs.failed) figure += ", " + std::to_string(runs.failed) + " failed";
        const std::string ratio = referenced && reference > 0 ? benchrow::number(m / reference, 2) : "";
        benchrow::print(probe.name, figure, referenceText, ratio, target,
                        probe.targeted ? benchrow::verdict(m <= kTargetSeconds && runs.failed == 0) : "");
    }
    return status;
}
