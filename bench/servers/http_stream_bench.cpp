// The live stream to 1, 5 and 10 HTTP clients on loopback, with the receiver program
// delivering packs as fast as the plug-in takes them (--fast). Reports the aggregate
// megabytes per second, the packs per second the host hands out, and the host process's
// CPU time per pack.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_runner.h"
#include "loopback_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 4s;
constexpr auto kReceiveStep = 200ms;

// CPU seconds (user and system) of a process, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads one stream, counting bytes and pack start codes.
class StreamClient {
public:
    explicit StreamClient(int port) : connection_(port) {
        if (connection_.connected()) connection_.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n");
        thread_ = std::thread([this] { run(); });
    }
    ~StreamClient() {
        stop_ = true;
        thread_.join();
    }
    void startCounting() { counting_ = true; }
    void stopCounting() { counting_ = false; }
    uint64_t bytes() const { return bytes_; }
    uint64_t packs() const { return packs_; }

private:
    void run() {
        std::vector<uint8_t> buffer(1 << 18);
        uint32_t window = 0xFFFFFFFF;  // the last four bytes seen
        while (!stop_) {
            int n = connection_.receive(reinterpret_cast<char*>(buffer.data()), buffer.size(), kReceiveStep);
            if (n == 0 || n == testsupport::LoopbackClient::kFailed) break;
            if (n < 0) continue;
            if (!counting_) continue;
            bytes_ += static_cast<uint64_t>(n);
            uint64_t found = 0;
            for (int i = 0; i < n; ++i) {
                window = window << 8 | buffer[static_cast<size_t>(i)];
                if (window == 0x000001BA) ++found;
            }
            packs_ += found;
        }
    }

    testsupport::LoopbackClient connection_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> counting_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> packs_{0};
    std::thread thread_;
};

void BM_HttpStreamFast(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    testsupport::HostRunner host;
    int port = testsupport::freeTcpPort();
    host.writeSettings({{"HTTP_PORT", std::to_string(port)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "0"},
                        {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                        {"AlwaysBroadcast", "0"}});
    host.start({"--fast"});
    if (!host.waitForTcpPort(port, 15s)) {
        state.SkipWithError("the receiver program did not start");
        return;
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<StreamClient>> streams;
        for (int i = 0; i < clients; ++i) streams.push_back(std::make_unique<StreamClient>(port));
        std::this_thread::sleep_for(kWarmUp);
        double cpuBefore = cpuSeconds(host.pid());
        auto start = Clock::now();
        for (auto& s : streams) s->startCounting();
        std::this_thread::sleep_for(kMeasure);
        for (auto& s : streams) s->stopCounting();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = cpuSeconds(host.pid()) - cpuBefore;
        state.SetIterationTime(seconds);

        uint64_t bytes = 0, packs = 0, fewest = UINT64_MAX;
        for (auto& s : streams) {
            bytes += s->bytes();
            packs += s->packs();
            fewest = std::min(fewest, s->packs());
        }
        // Each pack the host hands out goes to every client once.
        double delivered = static_cast<double>(packs) / clients;
        state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
        state.counters["packs_per_s"] = delivered / seconds;
        state.counters["client_packs_per_s"] = static_cast<double>(packs) / seconds;
        state.counters["cpu_us_per_pack"] = delivered > 0 ? cpu * 1e6 / delivered : 0;
        state.counters["slowest_vs_mean"] = delivered > 0 ? static_cast<double>(fewest) / delivered : 0;
    }
    host.stop();
}

BENCHMARK(BM_HttpStreamFast)->Arg(1)->Arg(5)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
