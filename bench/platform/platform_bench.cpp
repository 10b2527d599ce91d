// The platform layer's hot paths: a semaphore count handed from one thread to
// another, waits of many threads on handles of their own, and sendto of
// 1316-byte datagrams (seven transport-stream packets) over loopback through
// the Windows Sockets layer, against a plain POSIX sendto loop in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plain_udp.h"
#include "result_row.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

constexpr size_t kDatagramBytes = 1316;

plainudp::Sink* gSink = nullptr;

// Two threads hand one count back and forth through two semaphores; each
// iteration is two hand-overs.
void BM_SemaphoreHandOver(benchmark::State& state) {
    HANDLE ping = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE pong = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop) break;
            ReleaseSemaphore(pong, 1, nullptr);
        }
    });
    for (auto _ : state) {
        ReleaseSemaphore(ping, 1, nullptr);
        WaitForSingleObject(pong, INFINITE);
    }
    stop = true;
    ReleaseSemaphore(ping, 1, nullptr);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong);
    state.SetItemsProcessed(state.iterations() * 2);
}

// Every thread waits on a handle of its own that never makes it sleep: a set
// manual-reset event (0), or a semaphore it has just released (1). Nothing is
// shared but the layer itself.
void BM_WaitOnUnrelatedHandles(benchmark::State& state) {
    const bool semaphore = state.range(0) != 0;
    HANDLE own = semaphore ? CreateSemaphoreA(nullptr, 0, 1, nullptr) : CreateEventA(nullptr, TRUE, TRUE, nullptr);
    int64_t failures = 0;
    for (auto _ : state) {
        if (semaphore) ReleaseSemaphore(own, 1, nullptr);
        if (WaitForSingleObject(own, INFINITE) != WAIT_OBJECT_0) ++failures;
    }
    CloseHandle(own);
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
}

void BM_SendtoStandIn(benchmark::State& state) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        state.SkipWithError("no socket");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gSink->port());
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    std::vector<char> datagram(kDatagramBytes, 0x47);
    int64_t errors = 0;
    for (auto _ : state) {
        if (sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) != static_cast<int>(datagram.size()))
            ++errors;
    }
    closesocket(s);
    state.counters["errors"] = static_cast<double>(errors);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDatagramBytes));
}

void BM_SendtoPlain(benchmark::State& state) {
    plainudp::sendLoop(state, gSink->port(), kDatagramBytes);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDatagramBytes));
}

// Wake-up latency varies much from run to run: the summary takes the median.
BENCHMARK(BM_SemaphoreHandOver)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaitOnUnrelatedHandles)->ArgName("semaphore")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
// The two send loops take turns (registered in main), so that both see the
// same machine; with one sending thread, and with several on sockets of their own.
constexpr int kSendRounds = 3;
constexpr int kSendThreads[] = {1, 4};

// Keeps each run's items per second for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            rates[r.benchmark_name()].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median of a benchmark's repetitions; 0 when it did not run.
    double median(const std::string& name) const {
        auto it = rates.find(name);
        if (it == rates.end() || it->second.empty()) return 0;
        std::vector<double> values = it->second;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    plainudp::Sink sink;
    if (!sink.ok()) {
        std::fprintf(stderr, "platform_bench: no loopback receiver\n");
        return 1;
    }
    gSink = &sink;
    for (int threads : kSendThreads) {
        for (int round = 0; round < kSendRounds; ++round) {
            benchmark::RegisterBenchmark("BM_SendtoStandIn", BM_SendtoStandIn)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("BM_SendtoPlain", BM_SendtoPlain)->Threads(threads)->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    std::printf("\nSummary (medians where a benchmark ran more than once):\n");
    const double handOvers = recorder.median("BM_SemaphoreHandOver/repeats:5/real_time");
    if (handOvers > 0) {
        std::printf("  semaphore hand-over          %10.2f us\n", 1e6 / handOvers);
        benchrow::print("platform: semaphore hand-over", benchrow::number(1e6 / handOvers, 2, "us"));
    }
    for (const char* kind : {"event", "semaphore"}) {
        const std::string base = std::string("BM_WaitOnUnrelatedHandles/semaphore:") + (kind[0] == 'e' ? "0" : "1");
        const double one = recorder.median(base + "/real_time/threads:1");
        const double eight = recorder.median(base + "/real_time/threads:8");
        if (one > 0 && eight > 0) {
            std::printf("  waits on own %-9s        %10.2f M/s on 1 thread, %.2f M/s on 8 (x%.2f)\n", kind, one / 1e6,
                        eight / 1e6, eight / one);
            benchrow::print(std::string("platform: waits on own ") + kind + ", 8 threads",
                            benchrow::number(eight / 1e6, 2, "M/s"), benchrow::number(one / 1e6, 2, "M/s (1 thread)"),
                            benchrow::number(eight / one, 2));
        }
    }
    for (int threads : kSendThreads) {
        const std::string suffix = "/real_time/threads:" + std::to_string(threads);
        const double standIn = recorder.median("BM_SendtoStandIn" + suffix);
        const double plain = recorder.median("BM_SendtoPlain" + suffix);
        if (standIn <= 0 || plain <= 0) continue;
        std::printf("  sendto 1316 B, %d thread(s):\n", threads);
        std::printf("    stand-in                   %10.0f datagrams/s (%.2f Gbit/s)\n", standIn,
                    standIn * kDatagramBytes * 8 / 1e9);
        std::printf("    plain POSIX                %10.0f datagrams/s (%.2f Gbit/s)\n", plain,
                    plain * kDatagramBytes * 8 / 1e9);
        std::printf("    ratio stand-in / plain     %10.3f\n", standIn / plain);
        benchrow::print("platform: stand-in sendto 1316 B, " + std::to_string(threads) + " thread(s)",
                        benchrow::number(standIn * kDatagramBytes * 8 / 1e9, 2, "Gbit/s"),
                        benchrow::number(plain * kDatagramBytes * 8 / 1e9, 2, "Gbit/s (POSIX)"),
                        benchrow::number(standIn / plain, 2));
    }
    std::printf("  datagrams received           %10llu\n", static_cast<unsigned long long>(sink.received()));
    benchmark::Shutdown();
    WSACleanup();
    return 0;
}
