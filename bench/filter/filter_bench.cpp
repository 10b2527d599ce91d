// The filter's receive path against a recvmmsg loop, like with like: the broadcast's own
// datagrams of a sample programme (cut by the real elementary-stream sender) at fixed
// rates over loopback, the sender on one core, the receiving side (the filter's threads,
// or the loop's one) on two others, min and median of several runs, every delivered byte
// checked by a digest of the sequence. Then the same with a busy thread of normal
// priority on each receiving core, as on a loaded machine, and there the filter with each
// of its earlier settings. Finally the filter's own delivery path alone, without sockets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "assembling_sink.h"
#include "broadcast/datagram_assembler.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/remux.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "cores.h"
#include "host_runner.h"
#include "pack_builder.h"
#include "result_row.h"
#include "udp_load.h"
#include "udp_ps_source.h"

namespace {
// Calls of the allocating operators below, from all threads; deliveryAlone() takes the difference
// over its loop.
std::atomic<long long> gAllocations{0};
}

// Replaces the global operator, so that allocations made with new anywhere in the program are
// counted, while direct calls of malloc are not. A size of 0 asks for one byte, because malloc(0)
// may return null and new must not.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The array forms call the single ones, which count, so each allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Reports failure with a null pointer where the ordinary form throws.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory from the operators above comes from malloc, so every form of delete has to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSampleName = "test-card-one.mpg";
// An odd number, so that the middle one of the sorted runs is a true median: index 1 of 3.
constexpr int kRuns = 3;
// Used when the command line gives no duration as its first argument.
constexpr double kRunSeconds = 2.0;
constexpr long long kWarmUp = 2000;
// The reference asks for what the filter asks by default.
constexpr int kReferenceBuffer = 8 << 20;
// The least share of the loop's median rate that the filter's slowest run must reach at 200,000
// datagrams/s.
constexpr double kShareAt200k = 0.95;

// The datagrams the broadcast sends of the sample in its default mode (raw UDP,
// elementary streams), one pass.
class Recorder : public AssemblingSink {
public:
    explicit Recorder(udpload::Sequence& out) : out_(out) {}
    void send(std::span<const uint8_t> datagram, const PieceInfo&) override {
        // Noted before the bytes are appended, while the size is still this datagram's offset. A
        // first datagram of 1000 bytes becomes {0, 1000} and the next one starts at 1000. Offsets
        // stay right when the byte vector grows and moves, as pointers would not.
        out_.datagrams.emplace_back(out_.bytes.size(), datagram.size());
        out_.bytes.insert(out_.bytes.end(), datagram.begin(), datagram.end());
    }

private:
    udpload::Sequence& out_;
};

// Reads the whole sample, splits it into packs and lets the sender cut them into datagrams for the
// recorder. A file that cannot be opened reads as no bytes, and a sequence without datagrams is
// reported as failure.
bool buildSequence(udpload::Sequence* sequence) {
    std::ifstream in(testsupport::builtHostDir() + "/Channels/" + kSampleName, std::ios::binary);
    const std::vector<uint8_t> sample{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static uint32_t crcTable[256];
    buildCrcTable(crcTable);
    SenderSettings settings;
    settings.protocol = orbicast::kProtocolUdp;
    settings.payloadSize = kPayloadCap;
    settings.streamMix = orbicast::kMixVideoAndAudio;
    settings.audioStreamType = 3;
    settings.hostCoreV5 = true;
    settings.crcTable = crcTable;
    SenderState memories{};
    // The state starts out zeroed, so the PID that carries the PCR has to be set here, to the
    // video's.
    memories.pcrPid = settings.videoPid;
    Recorder recorder(*sequence);
    // One state serves all packs, so what the sender remembers carries on from each pack to the
    // next.
    for (auto [offset, length] : packs::splitProgramStream(sample))
        sendElementaryPack(sample.data() + offset, static_cast<uint32_t>(length), packScr(sample.data() + offset),
                           memories, settings, recorder);
    return !sequence->datagrams.empty();
}

// A sink that digests every sample it takes, in order, on the thread that delivers.
class DigestSink : public CBaseFilter {
    CCritSec lock_;  // first: the base and the pin are given it

public:
    class Pin : public CBaseInputPin {
    public:
        Pin(DigestSink* sink, CCritSec* lock, HRESULT* phr)
            : CBaseInputPin("Digest input", sink, lock, phr, OLESTR("In")), sink_(sink) {}
        // Takes any type whose major type is set, so the sink does not narrow what the source may
        // offer.
        HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype != GUID_NULL ? S_OK : S_FALSE; }
        STDMETHODIMP Receive(IMediaSample* sample) override {
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            const LONG length = sample->GetActualDataLength();
            // A negative length is taken as 0 before the cast, which would otherwise make it a
            // huge size.
            sink_->digest.add(data, length > 0 ? static_cast<size_t>(length) : 0);
            // Raised after the digest is updated and with release order: a thread that reads the
            // count with acquire also sees the digest of the samples counted.
            sink_->samples.fetch_add(1, std::memory_order_release);
            return S_OK;
        }

    private:
        DigestSink* sink_;
    };

    // Takes a reference for whoever creates the sink, which throughFilter() gives back with
    // Release() at its end.
    DigestSink() : CBaseFilter("Digest sink", nullptr, &lock_, GUID_NULL), pin(this, &lock_, nullptr) {
        NonDelegatingAddRef();
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    Pin pin;
    udpload::Digest digest;
    std::atomic<long long> samples{0};
};

// The outcome of one run. deliveryAlone() leaves digestMatches and grantedBuffer at their
// defaults, as it compares nothing and has no socket.
struct Result {
    long long sent = 0, delivered = 0, allocations = 0;
    double seconds = 0;
    bool digestMatches = false;
    int grantedBuffer = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
    // With 200,000 sent and 199,000 delivered this is 0.5; a run that sent nothing gives 0 and no
    // division by zero.
    double lossPercent() const {
        return sent ? 100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent) : 0;
    }
};

// Waits until the count has stood still for 200 ms; gives when it last moved, so that
// the rates end at the last datagram and not at the quiet time after it.
template <class Count>
Clock::time_point settle(Count count) {
    long long last = count();
    auto moved = Clock::now();
    // If the last datagram comes 2.0 s after the start, the loop ends at about 2.2 s but the time
    // returned is still about 2.0 s. When nothing arrives at all, it is the time of the call.
    while (Clock::now() - moved < std::chrono::milliseconds(200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long long now = count();
        if (now != last) {
            last = now;
            moved = Clock::now();
        }
    }
    return moved;
}

struct Cores {
    std::vector<int> sender, receiver;
};

// Busy threads of normal priority, one pinned to each of the cores, while it lives.
class Load {
public:
    Load(const std::vector<int>& cores, bool on) {
        // Without load no thread is started, so callers can create the object in either case and
        // keep one code path.
        if (!on) return;
        for (int core : cores)
            threads_.emplace_back([this, core] {
                benchcores::pinThread({core});
                // Spins without sleeping or yielding, so the scheduler sees a thread that always
                // wants the core.
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Load() {
        stop_ = true;
        // The threads read stop_, a member of this object, so they must have ended before it goes.
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sends the warm-up and then count datagrams from a thread on the sender's cores; the
// measured part starts at the sequence's beginning.
long long sendFrom(const Cores& cores, const udpload::Sequence& sequence, int port, long long count,
                   long long perSecond) {
    long long sent = 0;
    // A thread of its own takes the pinning, which leaves the caller's cores as they were. It is
    // joined at once, so the plain variable it fills can be read afterwards.
    std::thread([&] {
        benchcores::pinThread(cores.sender);
        sent = udpload::send(sequence, port, count, perSecond);
    }).join();
    return sent;
}

// One run of the real filter: joins source and digest sink in a graph, starts it on the receiving
// cores, sends, and waits for deliveries to cease. It follows the same steps as throughLoop(), so
// that the two results can be compared.
Result throughFilter(const Cores& cores, const udpload::Sequence& sequence, long long count, long long perSecond,
                     bool loaded, const ReceiveOptions& options = {}) {
    Result r;
    IGraphBuilder* graph = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    auto* sink = new DigestSink;
    HRESULT hr = S_OK;
    auto* source = static_cast<CUdpPsSource*>(CUdpPsSource::CreateInstance(nullptr, &hr));
    // A reference beside the graph's, so that the source can still be used through this pointer
    // until it is released at the end.
    source->NonDelegatingAddRef();
    graph->AddFilter(source, u"source");
    graph->AddFilter(sink, u"sink");
    graph->Connect(source->OutputPin(), &sink->pin);
    int port = 0;
    {
        udpload::MmsgReceiver finder(4096);  // a free port, given back at once
        port = finder.port();
    }
    source->SetAddress(0, static_cast<WORD>(port));
    // The options are in place before Run() starts the receiving.
    source->Receiver()->SetOptions(options);
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    {
        // The receive thread, and the socket layer's thread it starts, keep these cores.
        benchcores::Pinned pinned(cores.receiver);
        control->Run();
        // Datagrams sent before the receives are posted would blur the measurement, so the run
        // begins when all of them are outstanding. The wait also keeps the pinning in force until
        // the receiving has started; on Linux a new thread inherits the cores of the one that
        // starts it.
        while (source->Receiver()->Outstanding() < options.receives)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.grantedBuffer = source->Receiver()->GrantedBufferBytes();
    auto delivered = [&] { return sink->samples.load(std::memory_order_acquire); };
    {
        // The load lasts until deliveries have settled, so the last datagrams of the run meet it
        // too. It starts after the receives are posted and so does not slow the set-up.
        Load load(cores.receiver, loaded);
        const auto start = Clock::now();
        r.sent = sendFrom(cores, sequence, port, count, perSecond);
        // Runs from the start of the sending to the last delivery, so both the sending time and
        // any backlog worked off after it count in the rate.
        r.seconds = std::chrono::duration<double>(settle(delivered) - start).count();
    }
    r.delivered = delivered();
    control->Stop();
    // One missing datagram changes the digest, so it is compared only when the counts agree. The
    // expected value is computed over as many datagrams as were really sent.
    r.digestMatches = r.delivered == r.sent && sink->digest.value() == sequence.digestOf(r.sent);
    control->Release();
    graph->Release();
    sink->Release();
    source->NonDelegatingRelease();
    return r;
}

// The yardstick: the same datagrams, rate, cores and load, received by a plain loop. Only the
// receiving side differs from throughFilter().
Result throughLoop(const Cores& cores, const udpload::Sequence& sequence, long long count, long long perSecond,
                   bool loaded) {
    Result r;
    udpload::MmsgReceiver receiver(kReferenceBuffer);
    {
        benchcores::Pinned pinned(cores.receiver);
        // Started while this thread is pinned, so that the receiving thread gets the same cores.
        receiver.start();
    }
    r.grantedBuffer = receiver.grantedBufferBytes();
    auto received = [&] { return receiver.received(); };
    {
        Load load(cores.receiver, loaded);
        const auto start = Clock::now();
        r.sent = sendFrom(cores, sequence, receiver.port(), count, perSecond);
        r.seconds = std::chrono::duration<double>(settle(received) - start).count();
    }
    r.delivered = receiver.received();
    // The receiving is ended before the digest is read.
    receiver.stop();
    r.digestMatches = r.delivered == r.sent && receiver.digest() == sequence.digestOf(r.sent);
    return r;
}

// The filter's own part of the path, without the socket layer: DeliverDatagram (sample
// pool, output pin, downstream Receive) for one received buffer, over and over.
Result deliveryAlone(const udpload::Sequence& sequence, long long count) {
    Result r;
    IGraphBuilder* graph = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    IBaseFilter* sink = nullptr;
    CoCreateInstance(CLSID_CountingSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&sink));
    HRESULT hr = S_OK;
    auto* source = static_cast<CUdpPsSource*>(CUdpPsSource::CreateInstance(nullptr, &hr));
    source->NonDelegatingAddRef();
    graph->AddFilter(source, u"source");
    graph->AddFilter(sink, u"sink");
    IPin* input = nullptr;
    sink->FindPin(u"In", &input);
    graph->Connect(source->OutputPin(), input);
    input->Release();
    // Only the sink is set running. The graph is never run, and the loop below calls the source
    // directly.
    sink->Run(0);
    CDatagramBuffer* buffer = source->DatagramPool()->Acquire(nullptr, 0);
    // Every call delivers this one buffer, filled to the length of the sequence's first datagram
    // but no further than the buffer's own size.
    buffer->filled = static_cast<DWORD>(std::min<size_t>(sequence.datagrams[0].second, buffer->size));
    // Read after the graph is connected and the buffer acquired, so that the set-up's allocations
    // do not count. Allocations made on first use inside the loop do.
    const long long allocationsBefore = gAllocations.load();
    const auto start = Clock::now();
    for (long long i = 0; i < count; ++i) source->DeliverDatagram(buffer);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.allocations = gAllocations.load() - allocationsBefore;
    // Nothing can be lost without a socket, so the number of calls stands for both counts.
    r.sent = r.delivered = count;
    buffer->Release();
    sink->Stop();
    graph->Release();
    sink->Release();
    source->NonDelegatingRelease();
    return r;
}

// Takes one figure from each run and sorts them upwards: front() is the smallest, back() the
// largest and the middle element the median.
template <class F>
std::vector<double> figures(const std::vector<Result>& runs, F f) {
    std::vector<double> v;
    for (const Result& r : runs) v.push_back(f(r));
    std::sort(v.begin(), v.end());
    return v;
}

// Needs a sorted list with at least one entry: {98, 100, 101} without decimals prints as "98 /
// 100". For losses the minimum is the best run, for rates the worst.
std::string minMedian(const std::vector<double>& sorted, int decimals) {
    return benchrow::number(sorted.front(), decimals) + " / " + benchrow::number(sorted[sorted.size() / 2], decimals);
}

void printRun(const char* who, const Result& r) {
    std::printf("  %-9s %lld sent, %lld delivered, %lld lost (%.3f%%), %.0f datagrams/s, digest %s, buffer %d B\n", who,
                r.sent, r.delivered, r.sent - r.delivered, r.lossPercent(), r.rate(),
                r.digestMatches ? "matches" : "differs", r.grantedBuffer);
}

}  // namespace

// The sender alone, for a receiver in another process (the filter under Wine): the same
// datagrams at the rate to 127.0.0.1:port, and what was sent.
int sendOnly(const udpload::Sequence& sequence, int port, long long rate, double seconds) {
    // At 200,000 datagrams/s for 2 seconds this is 400,000.
    const long long count = static_cast<long long>(static_cast<double>(rate) * seconds);
    const auto start = Clock::now();
    const long long sent = udpload::send(sequence, port, count, rate);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    long long bytes = 0;
    // The sequence repeats when more is sent than it holds, so the index wraps: with 5000
    // datagrams, number 12,000 has the size of number 2000.
    for (long long i = 0; i < sent; ++i)
        bytes += static_cast<long long>(sequence.datagrams[i % sequence.datagrams.size()].second);
    std::printf("sent: datagrams=%lld bytes=%lld seconds=%.3f rate=%.0f\n", sent, bytes, took,
                took > 0 ? static_cast<double>(sent) / took : 0);
    // The exit status tells a calling script whether everything was sent.
    return sent == count ? 0 : 1;
}

// Builds the datagrams, then either only sends them or goes through the whole comparison: two
// rates without and with load, the earlier settings under load, and the delivery path alone. Each
// part prints its runs as they end and then its summary rows.
int main(int argc, char** argv) {
    udpload::Sequence sequence;
    if (!buildSequence(&sequence)) {
        std::fprintf(stderr, "cannot read the sample %s\n", kSampleName);
        return 1;
    }
    // Called as --send with port, rate and seconds. It returns before COM is initialised, since
    // sending needs no filter.
    if (argc == 5 && std::string(argv[1]) == "--send")
        return sendOnly(sequence, std::atoi(argv[2]), std::atoll(argv[3]), std::atof(argv[4]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : kRunSeconds;
    CoInitialize(nullptr);
    const std::vector<int> allowed = benchcores::allowed();
    Cores cores;
    // Three cores keep the sender apart from the receivers. With fewer, both sides share all there
    // are, and the sender then takes time from the side being measured.
    if (allowed.size() >= 3) {
        cores.receiver = {allowed[0], allowed[1]};
        cores.sender = {allowed[2]};
    } else {
        cores.receiver = cores.sender = allowed;
    }
    std::printf("%zu datagrams of %s (%zu bytes, %.0f bytes each on average); sender on core %s, receivers on %s\n",
                sequence.datagrams.size(), kSampleName, sequence.bytes.size(),
                static_cast<double>(sequence.bytes.size()) / static_cast<double>(sequence.datagrams.size()),
                benchcores::list(cores.sender).c_str(), benchcores::list(cores.receiver).c_str());

    for (bool loaded : {false, true}) {
        for (long long rate : {100000LL, 200000LL}) {
            const long long count = static_cast<long long>(static_cast<double>(rate) * seconds);
            std::vector<Result> filterRuns, loopRuns;
            std::printf("%lld datagrams/s%s:\n", rate, loaded ? ", a busy thread on each receiving core" : "");
            for (int run = 0; run < kRuns; ++run) {
                // Filter and loop take turns, so a slow change in the machine's state affects both
                // in much the same way.
                filterRuns.push_back(throughFilter(cores, sequence, count, rate, loaded));
                printRun("filter:", filterRuns.back());
                loopRuns.push_back(throughLoop(cores, sequence, count, rate, loaded));
                printRun("recvmmsg:", loopRuns.back());
            }
            auto lost = [](const Result& r) { return static_cast<double>(r.sent - r.delivered); };
            auto deliveredRate = [](const Result& r) { return r.rate(); };
            const auto filterLost = figures(filterRuns, lost), loopLost = figures(loopRuns, lost);
            const auto filterRate = figures(filterRuns, deliveredRate), loopRate = figures(loopRuns, deliveredRate);
            // Looks at the filter's runs only; the loop's digests appear in the lines of its own
            // runs.
            const bool digestsMatch =
                std::all_of(filterRuns.begin(), filterRuns.end(), [](const Result& r) { return r.digestMatches; });
            // The filter's slowest run against the loop's median, the stricter way round: 196,000
            // against 200,000 gives 0.98. A loop that received nothing gives 0.
            const double ratio = loopRate[kRuns / 2] > 0 ? filterRate.front() / loopRate[kRuns / 2] : 0;
            const std::string name = "filter at " + std::to_string(rate / 1000) + "k datagrams/s" +
                                     (loaded ? " (busy receiving cores)" : "") + ", min/median";
            const std::string value = minMedian(filterRate, 0) + "/s, lost " + minMedian(filterLost, 0) +
                                      (digestsMatch ? ", digest ok" : ", digest differs");
            const std::string reference = "recvmmsg " + minMedian(loopRate, 0) + "/s, lost " + minMedian(loopLost, 0);
            std::string target = "-", met = "";
            // Only the runs without load have a target; the loaded ones are printed for
            // comparison, with no verdict.
            if (!loaded && rate == 100000) {
                target = "no loss, digest ok";
                // The list is sorted upwards, so back() is the run that lost most, and no loss
                // there means none in any run.
                met = benchrow::verdict(filterLost.back() == 0 && digestsMatch);
            } else if (!loaded && rate == 200000) {
                target = ">= 0.95 of recvmmsg (min vs median)";
                met = benchrow::verdict(ratio >= kShareAt200k && digestsMatch);
            }
            benchrow::print(name, value, reference, benchrow::number(ratio, 3), target, met);
        }
    }

    // Which setting does it: each of the earlier ones alone, and all three, on busy cores.
    struct Variant {
        const char* name;
        ReceiveOptions options;
    };
    // The values are the receive buffer in bytes, the thread priority and the number of
    // outstanding receives. Each of the first three entries changes one and keeps the defaults for
    // the others; 512 << 10 is 524,288 bytes.
    const Variant variants[] = {
        {"priority=normal", {kDefaultReceiveBufferBytes, THREAD_PRIORITY_NORMAL, kMaxOutstandingReceives}},
        {"rcvbuf=512k", {512 << 10, kDefaultReceivePriority, kMaxOutstandingReceives}},
        {"receives=10", {kDefaultReceiveBufferBytes, kDefaultReceivePriority, 10}},
        {"rcvbuf=512k;priority=normal;receives=10", {512 << 10, THREAD_PRIORITY_NORMAL, 10}},
    };
    for (const Variant& v : variants) {
        // The same rate and load as the last rows of the loop above, so these figures can be set
        // beside the filter's with its default settings.
        const long long rate = 200000, count = static_cast<long long>(static_cast<double>(rate) * seconds);
        std::vector<Result> runs;
        std::printf("%lld datagrams/s, busy receiving cores, filter with %s:\n", rate, v.name);
        for (int run = 0; run < kRuns; ++run) {
            runs.push_back(throughFilter(cores, sequence, count, rate, true, v.options));
            printRun("filter:", runs.back());
        }
        const auto rates = figures(runs, [](const Result& r) { return r.rate(); });
        const auto lost = figures(runs, [](const Result& r) { return static_cast<double>(r.sent - r.delivered); });
        benchrow::print(std::string("filter at 200k/s (busy receiving cores) with ") + v.name + ", min/median",
                        minMedian(rates, 0) + "/s, lost " + minMedian(lost, 0), "the defaults above");
    }

    // Three million calls, enough for a steady rate and for a few allocations at the start to
    // vanish in the average.
    const Result alone = deliveryAlone(sequence, 3000000);
    std::printf(
        "the filter's own delivery path (DeliverDatagram into the counting sink, no sockets):\n"
        "  %lld datagrams, %.0f datagrams/s, %lld allocations (%.3f per datagram)\n",
        alone.delivered, alone.rate(), alone.allocations,
        static_cast<double>(alone.allocations) / static_cast<double>(alone.delivered));
    // Shows the allocations per datagram to three decimals: 3000 in three million calls would
    // appear as 0.001, and fewer than 1500 as 0.000.
    benchrow::print("filter's delivery path alone", benchrow::number(alone.rate(), 0) + "/s",
                    benchrow::number(static_cast<double>(alone.allocations) / static_cast<double>(alone.delivered), 3) +
                        " allocations/datagram");
    CoUninitialize();
    return 0;
}
