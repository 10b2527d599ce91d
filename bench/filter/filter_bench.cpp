// The filter's receive path at full speed: 1316-byte datagrams over loopback into the
// filter and a counting sink, and in the same run into a plain receive loop, the
// reference. Prints datagrams per second delivered, the loss, the ratio to the
// reference and the allocations made per datagram while receiving.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "result_row.h"
#include "udp_load.h"
#include "udp_ps_source.h"

namespace {
// Shared by all threads, since the replaced operators below serve the whole process; a run takes
// the difference of two readings.
std::atomic<long long> gAllocations{0};
}

// malloc may give null for zero bytes, which would look like a failure here, so at least one byte
// is asked for.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The memory came from malloc above, so each form of delete has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kDatagramBytes = 1316;
// Sent before each socket run and left out of its figures, so that what is allocated or set up on
// first use is not measured.
constexpr long long kWarmUp = 2000;
constexpr int kReferenceBuffer = 524288;  // the filter's own socket buffer request
constexpr long long kPacedRate = 100000;
// The paced run counts as at the rate when it delivered this share of it per second (its
// time runs from the first send to the last delivery).
constexpr double kPacedShare = 0.95;

struct Result {
    // Warm-up datagrams are in none of these; allocations stays 0 for the plain loop, where it is
    // not measured.
    long long sent = 0, delivered = 0, allocations = 0;
    double seconds = 0;
};

// Waits until the count has stood still for 200 ms; gives when it last moved, so that
// the rates end at the last datagram and not at the quiet time after it.
template <class Count>
std::chrono::steady_clock::time_point settle(Count count) {
    // If the last datagram comes 2.0 s into the run, the call returns at about 2.2 s but gives 2.0
    // s, to within the polling step of about 1 ms. A count that never moves gives the time of the
    // call.
    long long last = count();
    auto moved = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long long now = count();
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        }
    }
    return moved;
}

// The source connected to a counting sink in a graph, released in reverse.
struct SourceGraph {
    IGraphBuilder* graph = nullptr;
    IBaseFilter* sink = nullptr;
    CUdpPsSource* source = nullptr;

    SourceGraph() {
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         reinterpret_cast<void**>(&graph));
        CoCreateInstance(CLSID_CountingSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void**>(&sink));
        HRESULT hr = S_OK;
        source = static_cast<CUdpPsSource*>(CUdpPsSource::CreateInstance(nullptr, &hr));
        // This reference is the holder's own; the destructor gives it back with
        // NonDelegatingRelease.
        source->NonDelegatingAddRef();
        graph->AddFilter(source, u"source");
        graph->AddFilter(sink, u"sink");
        IPin* input = nullptr;
        sink->FindPin(u"In", &input);
        graph->Connect(source->OutputPin(), input);
        // FindPin handed out a reference, which is not needed once the pins are connected.
        input->Release();
    }
    ~SourceGraph() {
        // The graph goes first and lets go of its filters while the references held here still
        // keep both alive.
        graph->Release();
        sink->Release();
        source->NonDelegatingRelease();
    }
    SourceGraph(const SourceGraph&) = delete;
    SourceGraph& operator=(const SourceGraph&) = delete;
};

Result throughFilter(long long count, long long perSecond) {
    Result r;
    SourceGraph g;
    IGraphBuilder* graph = g.graph;
    IBaseFilter* sink = g.sink;
    CUdpPsSource* source = g.source;
    IStreamCounters* counters = nullptr;
    sink->QueryInterface(IID_IStreamCounters, reinterpret_cast<void**>(&counters));
    auto delivered = [&] {
        LONGLONG samples = 0, bytes = 0;
        counters->GetCounts(&samples, &bytes);
        return static_cast<long long>(samples);
    };

    int port = 0;
    {
        // The destructor closes the socket at the end of this block, which leaves the port for the
        // filter to bind; the receiver is never started.
        udpload::PlainReceiver finder(1);  // a free port, given back at once
        port = finder.port();
    }
    source->SetAddress(0, static_cast<WORD>(port));
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    control->Run();
    // Sending waits until the full number of receives is outstanding, so the warm-up does not meet
    // a receiver that is still starting.
    while (source->Receiver()->Outstanding() < kMaxOutstandingReceives)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    udpload::send(port, kDatagramBytes, kWarmUp, 0);
    // Lets late warm-up datagrams arrive before the starting counts are read, or they would be
    // credited to the measured run.
    settle(delivered);
    const long long before = delivered();
    const long long allocationsBefore = gAllocations.load();
    const auto start = std::chrono::steady_clock::now();
    r.sent = udpload::send(port, kDatagramBytes, count, perSecond);
    // Ends at the last delivery, so the 200 ms of quiet that settle() waits for do not lower the
    // rate. The delivered count is read only afterwards, when it stands still.
    r.seconds = std::chrono::duration<double>(settle(delivered) - start).count();
    r.delivered = delivered() - before;
    // Covers the whole process in that span, including the sender's own payload buffer; over
    // 300,000 datagrams such a single allocation hardly shows.
    r.allocations = gAllocations.load() - allocationsBefore;
    control->Stop();
    control->Release();
    counters->Release();
    return r;
}

// The filter's own part of the path, without the socket layer: DeliverDatagram (sample
// pool, output pin, downstream Receive) for one received buffer, over and over.
Result deliveryAlone(long long count) {
    Result r;
    SourceGraph g;
    IBaseFilter* sink = g.sink;
    CUdpPsSource* source = g.source;
    // Only the sink is run; the source is never started, and the loop below calls its delivery
    // method directly.
    sink->Run(0);
    CDatagramBuffer* buffer = source->DatagramPool()->Acquire(nullptr, 0);
    buffer->filled = kDatagramBytes;
    const long long allocationsBefore = gAllocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i) source->DeliverDatagram(buffer);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.allocations = gAllocations.load() - allocationsBefore;
    // Counts the calls made and not what the sink saw, so the loss is zero by definition.
    r.sent = r.delivered = count;
    buffer->Release();
    sink->Stop();
    return r;
}

// Goes through the same steps as throughFilter(), with the same warm-up, sender and socket buffer
// request, so that the ratio compares the two receivers under one load.
Result throughPlainLoop(long long count, long long perSecond) {
    Result r;
    udpload::PlainReceiver receiver(kReferenceBuffer);
    receiver.start();
    udpload::send(receiver.port(), kDatagramBytes, kWarmUp, 0);
    settle([&] { return receiver.received(); });
    const long long before = receiver.received();
    const auto start = std::chrono::steady_clock::now();
    r.sent = udpload::send(receiver.port(), kDatagramBytes, count, perSecond);
    r.seconds = std::chrono::duration<double>(settle([&] { return receiver.received(); }) - start).count();
    r.delivered = receiver.received() - before;
    receiver.stop();
    return r;
}

// The quotients here have a guard for a zero divisor, so a run without datagrams prints 0. With
// 300,000 sent and 299,400 delivered it prints 600 lost (0.20%).
void report(const char* what, const Result& filter, const Result& plain) {
    auto rate = [](const Result& r) { return r.seconds > 0 ? static_cast<double>(r.delivered) / r.seconds : 0; };
    std::printf("%s\n", what);
    std::printf(
        "  filter:    %lld sent, %lld delivered, %lld lost (%.2f%%), %.0f datagrams/s, %.3f allocations/datagram\n",
        filter.sent, filter.delivered, filter.sent - filter.delivered,
        filter.sent ? 100.0 * static_cast<double>(filter.sent - filter.delivered) / static_cast<double>(filter.sent)
                    : 0,
        rate(filter),
        filter.delivered ? static_cast<double>(filter.allocations) / static_cast<double>(filter.delivered) : 0);
    std::printf(
        "  reference: %lld sent, %lld received, %lld lost (%.2f%%), %.0f datagrams/s\n", plain.sent, plain.delivered,
        plain.sent - plain.delivered,
        plain.sent ? 100.0 * static_cast<double>(plain.sent - plain.delivered) / static_cast<double>(plain.sent) : 0,
        rate(plain));
    std::printf("  ratio filter/reference (delivered per second): %.2f\n",
                rate(plain) > 0 ? rate(filter) / rate(plain) : 0);
}

double rate(const Result& r) { return r.seconds > 0 ? static_cast<double>(r.delivered) / r.seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
    const long long count = argc > 1 ? std::atoll(argv[1]) : 300000;
    CoInitialize(nullptr);
    // The filter and the plain loop run one after the other, so they do not compete for the
    // processor.
    const Result fastFilter = throughFilter(count, 0), fastPlain = throughPlainLoop(count, 0);
    report("as fast as one core sends:", fastFilter, fastPlain);
    const Result pacedFilter = throughFilter(count, kPacedRate), pacedPlain = throughPlainLoop(count, kPacedRate);
    report("paced at 100,000 datagrams/s (the target: no loss):", pacedFilter, pacedPlain);
    using benchrow::number;
    const long long pacedLost = pacedFilter.sent - pacedFilter.delivered;
    // The target is met only if every send succeeded, nothing was lost and the rate reached 95,000
    // a second (100,000 * 0.95).
    benchrow::print("filter at 100,000 datagrams/s of 1316 B",
                    number(rate(pacedFilter), 0) + "/s, " + std::to_string(pacedLost) + " lost",
                    number(rate(pacedPlain), 0) + "/s, " + std::to_string(pacedPlain.sent - pacedPlain.delivered) +
                        " lost (plain loop)",
                    number(rate(pacedPlain) > 0 ? rate(pacedFilter) / rate(pacedPlain) : 0, 2), "no loss at 100,000/s",
                    benchrow::verdict(pacedFilter.sent == count && pacedLost == 0 &&
                                      rate(pacedFilter) >= kPacedRate * kPacedShare));
    benchrow::print(
        "filter as fast as one core sends",
        number(rate(fastFilter), 0) + "/s, " + std::to_string(fastFilter.sent - fastFilter.delivered) + " lost",
        number(rate(fastPlain), 0) + "/s (plain loop)",
        number(rate(fastPlain) > 0 ? rate(fastFilter) / rate(fastPlain) : 0, 2));
    // Ten times the count, 3,000,000 by default, as each call is short without the socket layer.
    Result alone = deliveryAlone(count * 10);
    std::printf(
        "the filter's own delivery path (DeliverDatagram into the counting sink, no sockets):\n"
        "  %lld datagrams, %.0f datagrams/s, %lld allocations (%.3f per datagram)\n",
        alone.delivered, static_cast<double>(alone.delivered) / alone.seconds, alone.allocations,
        static_cast<double>(alone.allocations) / static_cast<double>(alone.delivered));
    std::printf("(the allocations per datagram above that are the socket layer's overlapped receives)\n");
    // Comes last: each graph lives inside one of the run functions, so its interfaces are already
    // released.
    CoUninitialize();
    return 0;
}
