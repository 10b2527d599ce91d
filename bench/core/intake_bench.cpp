// Packs per second through the pack callback, with the broadcast joined (its sender does the
// per-pack header work) and 0, 1, 5, 10 or 15 stream consumers that take every pack through
// their own pack readers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/plugin_state.h"
#include "pack_builder.h"
#include "result_row.h"

namespace {

constexpr size_t kPackBytes = 2048;
constexpr uint32_t kReaderWaitMs = 20;

// One video PES filling the pack.
std::vector<uint8_t> makePack() {
    std::vector<uint8_t> p = packs::header(0, 25000);
    packs::pes(p, 0xE0, std::vector<uint8_t>(kPackBytes - p.size() - 14, 0xAA));
    return p;
}

void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    InitializeCriticalSection(&pluginState.slotLock);
    pluginState.slot = new uint8_t[kSlotBytes];
    pluginState.streamMix = 0x21;
}

void BM_PackCallback(benchmark::State& state) {
    prepare();
    const int consumers = static_cast<int>(state.range(0));
    joinConsumer(Consumer::broadcast);
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; ++i) {
        joinConsumer(i < 10 ? Consumer::http : Consumer::xns);
        threads.emplace_back([&] {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            std::vector<uint8_t> local(kSlotBytes);
            PackReader reader;
            ready.fetch_add(1);
            while (!stop) reader.take(local.data(), kSlotBytes, kReaderWaitMs);
            benchmark::DoNotOptimize(local[0]);
        });
    }
    while (ready.load() < consumers) std::this_thread::yield();
    std::vector<uint8_t> pack = makePack();
    for (auto _ : state) {
        packCallback(reinterpret_cast<uintptr_t>(pack.data()), kPackBytes, 0);
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < consumers; ++i) leaveConsumer(i < 10 ? Consumer::http : Consumer::xns);
    leaveConsumer(Consumer::broadcast);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPackBytes);
    state.counters["time_per_pack"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PackCallback)->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Arg(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's packs per second for the summary rows.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && !r.error_occurred) {
                const std::string& args = r.run_name.args;
                rates[std::atoi(args.c_str())] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<int, double> rates;  // by the number of readers
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    for (const auto& [readers, rate] : recorder.rates)
        benchrow::print("intake: pack callback, " + std::to_string(readers) + " reader(s)",
                        benchrow::number(rate, 0, "packs/s"));
    benchmark::Shutdown();
    return 0;
}
