// How fast the broadcast's senders turn program stream into datagrams on one core, with
// the datagrams counted rather than sent; then the whole raw-UDP path through the
// receiver, and ffmpeg remultiplexing the same sample, for comparison in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "broadcast/broadcast_control.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/remux.h"
#include "core/intake.h"
#include "host_path.h"
#include "host_runner.h"
#include "pack_builder.h"

namespace {

constexpr double kMegabyte = 1e6;
constexpr double kHostSeconds = 5.0;

// The real datagram assembler, counting the datagrams instead of sending them.
class CountingSink : public DatagramSink, public DatagramOutput {
public:
    void write(const uint8_t* piece, uint32_t length, const PieceInfo& info) override {
        assemblePiece(piece, length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    uint8_t* room(uint32_t length, const PieceInfo& info) override {
        return pieceRoom(length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    void commit(uint32_t length, const PieceInfo& info) override {
        commitPiece(length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    void advance(bool, uint32_t) override {}
    void send(std::span<const uint8_t> datagram, const PieceInfo&) override {
        ++datagrams;
        bytes += datagram.size();
    }
    uint8_t buffer[kPayloadCap] = {};
    int32_t fill = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

struct Pack {
    size_t offset;
    size_t length;
    uint64_t scr;
};

std::string sampleFile() { return testsupport::builtHostDir() + "/Channels/test-card-one.mpg"; }

std::vector<uint8_t> sample;
std::vector<Pack> samplePacks;
uint32_t crcTable[256];

void loadSample() {
    std::ifstream in(sampleFile(), std::ios::binary);
    sample.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (auto [offset, length] : packs::splitProgramStream(sample))
        samplePacks.push_back({offset, length, packScr(sample.data() + offset)});
}

SenderSettings settingsFor(int protocol) {
    buildCrcTable(crcTable);
    SenderSettings settings;
    settings.protocol = protocol;
    settings.payloadSize = kPayloadCap;
    settings.streamMix = 0x21;
    settings.audioStreamType = 3;
    settings.hostCoreV5 = true;
    settings.crcTable = crcTable;
    return settings;
}

using Sender = void (*)(const uint8_t*, uint32_t, uint64_t, SenderState&, const SenderSettings&, DatagramSink&);

template <Sender Send>
void run(benchmark::State& state, int protocol) {
    if (samplePacks.empty()) {
        state.SkipWithError("no sample stream (build the host folder with ffmpeg present)");
        return;
    }
    const SenderSettings settings = settingsFor(protocol);
    SenderState memories{};
    memories.pcrPid = settings.videoPid;
    CountingSink sink;
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (const Pack& p : samplePacks)
            Send(sample.data() + p.offset, static_cast<uint32_t>(p.length), p.scr, memories, settings, sink);
        bytes += sample.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(sink.datagrams), benchmark::Counter::kIsRate);
}

void BM_RemuxPack(benchmark::State& state) { run<remuxPack>(state, static_cast<int>(state.range(0))); }
void BM_SendElementaryPack(benchmark::State& state) {
    run<sendElementaryPack>(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_RemuxPack)->ArgName("rtp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendElementaryPack)->ArgName("rtp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps each run's rate of program stream for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value / kMegabyte;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    loadSample();
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    std::string hostNote, ffmpegNote;
    const double host = bcbench::hostRawUdpMegabytesPerSecond(kHostSeconds, &hostNote);
    const double ffmpeg = bcbench::ffmpegRemuxMegabytesPerSecond(sampleFile(), &ffmpegNote);
    std::printf("\nProgram stream in megabytes per second (one core, sends counted, not made):\n");
    for (const auto& [name, rate] : recorder.rates) std::printf("  %-32s %10.1f\n", name.c_str(), rate);
    std::printf("  %-32s %10.1f   (datagram bytes received, %s)\n", "receiver --fast, raw UDP", host, hostNote.c_str());
    std::printf("  %-32s %10.1f   (whole run, start-up included: %s)\n", "ffmpeg -c copy -f mpegts", ffmpeg,
                ffmpegNote.c_str());
    if (ffmpeg > 0) {
        for (const auto& [name, rate] : recorder.rates)
            std::printf("  ratio %-26s %10.2f x ffmpeg\n", name.c_str(), rate / ffmpeg);
        std::printf("  ratio %-26s %10.2f x ffmpeg\n", "receiver --fast, raw UDP", host / ffmpeg);
    }
    benchmark::Shutdown();
    return 0;
}
