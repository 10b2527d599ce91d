// Packs per second through the pack callback, with the broadcast joined (its sender does the
// per-pack header work) and 0, 1, 5 or 15 stream consumers that take every pack.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "pack_builder.h"
#include "result_row.h"

namespace {

constexpr size_t kPackBytes = 2048;

// One video PES filling the pack.
std::vector<uint8_t> makePack() {
    std::vector<uint8_t> p = packs::header(0, 25000);
    packs::pes(p, 0xE0, std::vector<uint8_t>(kPackBytes - p.size() - 14, 0xAA));
    return p;
}

// The benchmark library calls a benchmark function several times while it settles the iteration
// count, so the flag keeps the fanout from being opened again.
void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    openFanout(pluginState.fanout);
    pluginState.channel.streamMix = orbicast::kMixVideoAndAudio;
}

// The pack callback with the broadcast as its only consumer: the cost of the checks alone.
void BM_PackCallback(benchmark::State& state) {
    prepare();
    joinConsumer(Consumer::broadcast);
    std::vector<uint8_t> pack = makePack();
    for (auto _ : state) {
        packCallback(reinterpret_cast<uintptr_t>(pack.data()), kPackBytes, 0);
    }
    leaveConsumer(Consumer::broadcast);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPackBytes);
}

// The argument changes nothing in the benchmark; it gives the run an argument text of 0, which
// Recorder reads as the number of consumers. Real time makes the rate packs per wall-clock second.
BENCHMARK(BM_PackCallback)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Consumers that take every pack once through a PackReader; each counts what
// it missed or got twice.
void BM_PackCallbackReaders(benchmark::State& state) {
    prepare();
    const int consumers = static_cast<int>(state.range(0));
    joinConsumer(Consumer::broadcast);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> faults{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; ++i) {
        // Joined here and not in the thread, so that each consumer has joined before the first
        // pack; the first ten count as http and the rest as xns, and the leaving loop repeats the
        // split.
        joinConsumer(i < 10 ? Consumer::http : Consumer::xns);
        auto reader = std::make_shared<PackReader>();
        // The reader is captured by value because the loop's own pointer is gone before the thread
        // ends.
        threads.emplace_back([&, reader] {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            std::vector<uint8_t> local(kSlotBytes);
            uint32_t last = 0;
            while (!stop) {
                // A failed take goes back to the stop test, so an idle reader can still end.
                if (!reader->take(local.data(), kSlotBytes, 20)) continue;
                uint32_t n = 0;
                std::memcpy(&n, local.data() + kPackBytes - 4, 4);
                // Zero means nothing taken yet, which works because numbering starts at 1. Each
                // break counts once, however wide: 5 followed by 8 is one fault, and so is 5
                // followed by 5.
                if (last && n != last + 1) ++faults;
                last = n;
            }
        });
    }
    std::vector<uint8_t> pack = makePack();
    uint32_t number = 0;
    for (auto _ : state) {
        ++number;
        std::memcpy(pack.data() + kPackBytes - 4, &number, 4);
        packCallback(reinterpret_cast<uintptr_t>(pack.data()), kPackBytes, 0);
    }
    // Joining comes before the fault count is read and before the consumers leave, so no thread
    // still takes packs then.
    stop = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < consumers; ++i) leaveConsumer(i < 10 ? Consumer::http : Consumer::xns);
    leaveConsumer(Consumer::broadcast);
    state.SetItemsProcessed(state.iterations());
    state.counters["faults"] = static_cast<double>(faults.load());
}

BENCHMARK(BM_PackCallbackReaders)->Arg(1)->Arg(5)->Arg(10)->Arg(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's packs per second and faults for the summary rows.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto rate = r.counters.find("items_per_second");
            if (rate == r.counters.end() || r.error_occurred) continue;
            auto faults = r.counters.find("faults");
            const std::string name =
                r.run_name.function_name.find("Readers") != std::string::npos ? "pack readers" : "broadcast alone";
            // A run of the readers' benchmark with argument 5 lands under "pack readers" and 5; -1
            // stands for a run without the faults counter, which main() prints without a target.
            rows[{name, std::atoi(r.run_name.args.c_str())}] = {
                rate->second.value, faults == r.counters.end() ? -1.0 : faults->second.value};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::pair<std::string, int>, std::pair<double, double>> rows;  // packs/s and faults
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    // The map is sorted, so the broadcast row comes first and the reader rows follow by rising
    // consumer count.
    for (const auto& [key, figures] : recorder.rows) {
        const auto& [kind, consumers] = key;
        const auto& [rate, faults] = figures;
        const std::string name = "intake: pack callback, " + std::to_string(consumers) + " " + kind;
        if (faults < 0)
            benchrow::print(name, benchrow::number(rate, 0, "packs/s"));
        else
            benchrow::print(
                name, benchrow::number(rate, 0, "packs/s") + ", " + benchrow::number(faults, 0) + " missed or repeated",
                "", "", "0 missed or repeated", benchrow::verdict(faults == 0));
    }
    benchmark::Shutdown();
    return 0;
}
