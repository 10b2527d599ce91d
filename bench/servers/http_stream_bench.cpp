// The live stream to ten HTTP clients on loopback, with the receiver program delivering
// packs as fast as the plug-in takes them (--fast), on one core and on two; against it, in
// the same run, a reference fan-out: one thread that sends the same packs to ten clients
// with blocking TCP sends and no hand-over. Every client checks each pack it gets against
// the channel file (duplicates, losses, damage, pauses). Then ten clients of which one
// stops reading: the pause the others see, and whether anything goes wrong after it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cores.h"
#include "host_runner.h"
#include "http_readers.h"
#include "loopback_client.h"
#include "result_row.h"
#include "stream_check.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 10;
constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 3s;
constexpr auto kStallMeasure = 4s;
constexpr auto kDropWait = 2s;
constexpr int kStalledReceiveBuffer = 4096;  // fills at once: the server's sends block
constexpr int kRounds = 2;
constexpr const char* kChannelFile = "/Channels/news-24-7.mpg";
// The program-stream channel of that file: 2048-byte packs as a DVB card delivers them.
constexpr const char* kChannel = "104";
// The targets.
constexpr double kShareOfReference = 0.40;
// Summed over the ten clients, so 25,000 here means 2,500 packs per second to each one.
constexpr double kLeastPacksPerSecond = 25000;  // in all
constexpr double kStallBudgetSeconds = 0.5;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The result of one run. When ok is false the numbers stay at zero or mean nothing, and note may
// say why.
struct Figures {
    double packsPerSecond = 0;  // packs every client got, per second (the mean over clients)
    // The sender's CPU time in the window divided by the packs of all clients together, so one
    // pack sent to ten clients counts as ten.
    double cpuMicrosecondsPerClientPack = 0;
    uint64_t duplicates = 0, lost = 0, damaged = 0;
    double longestGap = 0;
    bool ok = false;
    std::string note;
};

using Client = psbench::StreamReader;
using Clients = std::vector<std::unique_ptr<Client>>;

// Measures the clients over the window; cpu() gives the sender's CPU seconds so far.
template <class Cpu>
Figures measure(Clients& clients, Cpu cpu) {
    // Counts packs and CPU as differences between two readings, so that connecting and warming up
    // stay out of the rates. The clients must already be reading when this is called, and they are
    // stopped when it returns.
    Figures f;
    std::this_thread::sleep_for(kWarmUp);
    uint64_t before = 0;
    for (auto& c : clients) before += c->packs();
    const double cpuBefore = cpu();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    uint64_t after = 0;
    for (auto& c : clients) after += c->packs();
    // The real elapsed time is used, not kMeasure, because the sleep may overrun and the packs of
    // that extra time are counted too.
    const double seconds = since(start);
    const double cpuUsed = cpu() - cpuBefore;
    // The checkers belong to the reading threads, so the threads are joined before the detailed
    // figures are read below.
    for (auto& c : clients) c->stop();
    const uint64_t clientPacks = after - before;
    // For example, 30,000 client packs from ten clients in 3 s give 1,000 packs per second each.
    // With 0.6 s of CPU used, the next line gives 20 us per client-pack.
    f.packsPerSecond = static_cast<double>(clientPacks) / clients.size() / seconds;
    f.cpuMicrosecondsPerClientPack = clientPacks ? cpuUsed * 1e6 / static_cast<double>(clientPacks) : 0;
    for (auto& c : clients) {
        f.duplicates += c->check().duplicates();
        f.lost += c->check().lost();
        f.damaged += c->check().damaged();
        f.longestGap = std::max(f.longestGap, c->check().longestGap());
    }
    // A window in which no pack arrived is a failed run, whatever came during the warm-up.
    f.ok = clientPacks > 0;
    return f;
}

// The reference: one thread, ten blocking sends per pack, nothing handed over.
Figures referenceFanOut(std::shared_ptr<const psbench::PackModel> model, const benchcores::Layout& cores) {
    Figures f;
    psbench::ReferenceFanOut reference(kClients, model, cores.one);
    if (!reference.port()) {
        f.note = "no listening socket";
        return f;
    }
    Clients clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Client>(reference.port(), model, Client::Options{cores.rest}));
    f = measure(clients, [&] { return reference.cpuSeconds(); });
    clients.clear();  // a send blocked on a client that reads no more fails now
    return f;
}

// Starts the receiver program in fast mode on the cores, serving HTTP only.
bool startHost(testsupport::HostRunner& host, int port, const std::vector<int>& cores) {
    // The settings are written before the start, with a fresh port for each run. XNS is switched
    // off but still gets a free port of its own.
    host.writeSettings({{"HTTP_PORT", std::to_string(port)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "0"},
                        {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                        {"AlwaysBroadcast", "0"}});
    {
        // The pinning object lives only around start(), so this thread is not held on the host's
        // cores while it waits for the port and later creates the clients.
        benchcores::Pinned pinned(cores);
        host.start({"--fast", "--channel", kChannel});
    }
    return host.waitForTcpPort(port, 15s);
}

Figures hostFanOut(std::shared_ptr<const psbench::PackModel> model, const benchcores::Layout& layout,
                   const std::vector<int>& hostCores) {
    Figures f;
    testsupport::HostRunner host;
    const int port = testsupport::freeTcpPort();
    if (!startHost(host, port, hostCores)) {
        f.note = "the receiver program did not start";
        return f;
    }
    {
        Clients clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port, model, Client::Options{layout.rest}));
        const pid_t pid = host.pid();
        f = measure(clients, [pid] { return benchcores::processCpuSeconds(pid); });
    }
    host.stop();
    return f;
}

// The outcome of the stalled-client run. All stream figures leave out the stalled client itself,
// of which only the dropping is recorded.
struct Stall {
    bool ok = false;
    std::string note;
    double longestGap = 0;  // over the nine that go on reading
    size_t mostGaps = 0;    // the most pauses one of them saw
    double laterGap = 0;    // the longest pause after each one's first
    uint64_t duplicates = 0, lost = 0, damaged = 0;
    uint64_t fewestPacks = 0;
    bool dropped = false;  // the stalled client's connection was closed
};

Stall stalledClient(std::shared_ptr<const psbench::PackModel> model, const benchcores::Layout& layout) {
    Stall s;
    testsupport::HostRunner host;
    const int port = testsupport::freeTcpPort();
    if (!startHost(host, port, layout.two)) {
        s.note = "the receiver program did not start";
        return s;
    }
    {
        Clients clients;
        clients.push_back(std::make_unique<Client>(port, model, Client::Options{layout.rest, kStalledReceiveBuffer}));
        for (int i = 1; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port, model, Client::Options{layout.rest}));
        std::this_thread::sleep_for(kWarmUp);
        clients[0]->pause(true);
        std::this_thread::sleep_for(kStallMeasure);
        // Read what is left: a dropped client comes to the end of its stream.
        clients[0]->pause(false);
        const auto wait = Clock::now();
        while (!clients[0]->closed() && Clock::now() - wait < kDropWait) std::this_thread::sleep_for(10ms);
        s.dropped = clients[0]->closed();
        s.fewestPacks = UINT64_MAX;
        for (auto& c : clients) c->stop();
        for (size_t i = 1; i < clients.size(); ++i) {
            const psbench::StreamCheck& check = clients[i]->check();
            s.duplicates += check.duplicates();
            s.lost += check.lost();
            s.damaged += check.damaged();
            s.longestGap = std::max(s.longestGap, check.longestGap());
            s.mostGaps = std::max(s.mostGaps, check.gaps().size());
            for (size_t g = 1; g < check.gaps().size(); ++g) s.laterGap = std::max(s.laterGap, check.gaps()[g].seconds);
            s.fewestPacks = std::min(s.fewestPacks, check.packs());
        }
        s.ok = s.fewestPacks > 0;
    }
    host.stop();
    return s;
}

std::string integrity(const Figures& f) {
    return std::to_string(f.duplicates) + " dup, " + std::to_string(f.lost) + " lost, " + std::to_string(f.damaged) +
           " damaged";
}

}  // namespace

int main() {
    const benchcores::Layout layout = benchcores::layout();
    std::string error;
    auto model = psbench::PackModel::load(testsupport::builtHostDir() + kChannelFile, &error);
    if (!model) {
        std::fprintf(stderr, "bench_http_stream: %s\n", error.c_str());
        return 1;
    }
    std::printf("channel: %zu packs, %.1f MB a pass; host cores %s / %s / %s, clients on %s\n", model->packCount(),
                static_cast<double>(model->totalBytes()) / 1e6, benchcores::list(layout.one).c_str(),
                benchcores::list(layout.two).c_str(), benchcores::list(layout.four).c_str(),
                benchcores::list(layout.rest).c_str());

    // Interleaved rounds; each figure is the best of its rounds, the reference's too.
    Figures reference, one, two, four;
    // Speed and CPU come from the fastest round, but faults add up over all rounds and the longest
    // pause is the worst of them, so a fast round cannot hide a bad one. Rounds of 1,000 packs/s
    // with 1 lost and 1,200 with none leave 1,200 and 1 lost.
    auto keepBest = [](Figures& best, const Figures& f) {
        if (!best.ok || f.packsPerSecond > best.packsPerSecond) {
            // The sums must be taken before best is overwritten, as the assignment below replaces
            // all its fields.
            const uint64_t dup = best.duplicates + f.duplicates, lost = best.lost + f.lost,
                           damaged = best.damaged + f.damaged;
            const double gap = std::max(best.longestGap, f.longestGap);
            best = f;
            best.duplicates = dup, best.lost = lost, best.damaged = damaged, best.longestGap = gap;
        } else {
            best.duplicates += f.duplicates, best.lost += f.lost, best.damaged += f.damaged;
            best.longestGap = std::max(best.longestGap, f.longestGap);
        }
    };
    struct Run {
        const char* name;
        Figures* figures;
        const std::vector<int>* hostCores;  // none: the reference
    };
    const Run runs[] = {{"reference", &reference, nullptr},
                        {"host, one core", &one, &layout.one},
                        {"host, two cores", &two, &layout.two},
                        {"host, four cores", &four, &layout.four}};
    // Each round goes through all the set-ups in turn, so a slow spell of the machine is less
    // likely to hit just one of them.
    for (int round = 0; round < kRounds; ++round) {
        for (const Run& run : runs) {
            const Figures f =
                run.hostCores ? hostFanOut(model, layout, *run.hostCores) : referenceFanOut(model, layout);
            std::printf(
                "round %d, %-16s %9.0f packs/s to each of %d clients, %.2f us CPU per client-pack, %s, "
                "longest pause %.3f s %s\n",
                round + 1, run.name, f.packsPerSecond, kClients, f.cpuMicrosecondsPerClientPack, integrity(f).c_str(),
                f.longestGap, f.note.c_str());
            // Shows each line at once even when the output goes to a pipe or file, as a run takes
            // several seconds.
            std::fflush(stdout);
            keepBest(*run.figures, f);
        }
    }
    const Stall stall = stalledClient(model, layout);
    std::printf(
        "stalled client: longest pause of the others %.3f s, at most %zu pause(s) each, longest later "
        "pause %.3f s, %llu dup, %llu lost, %llu damaged, fewest packs %llu, stalled one dropped: %s %s\n",
        stall.longestGap, stall.mostGaps, stall.laterGap, static_cast<unsigned long long>(stall.duplicates),
        static_cast<unsigned long long>(stall.lost), static_cast<unsigned long long>(stall.damaged),
        static_cast<unsigned long long>(stall.fewestPacks), stall.dropped ? "yes" : "no", stall.note.c_str());

    using benchrow::number;
    // Rates in all count the packs of every client: ten clients at 1,000 each are 10,000.
    const auto inAll = [](const Figures& f) { return f.packsPerSecond * kClients; };
    const std::string ref = reference.ok ? number(inAll(reference), 0, "packs/s in all") : "failed";
    benchrow::print("HTTP reference fan-out, 10 clients (1 thread, blocking sends)", ref, "", "", "", "");
    for (auto [name, f] :
         {std::pair{"HTTP 10 clients, host on 1 core", &one}, std::pair{"HTTP 10 clients, host on 2 cores", &two},
          std::pair{"HTTP 10 clients, host on 4 cores", &four}}) {
        // Without a working reference there is no ratio to judge, so the target counts as missed
        // even when the host itself ran.
        if (!f->ok || !reference.ok) {
            benchrow::print(name, f->ok ? "" : "failed: " + f->note, ref, "", ">= 0.40 x ref, >= 25000 packs/s in all",
                            "no");
            continue;
        }
        // Both sides have ten clients, so the ratio per client is also the ratio in all.
        const double ratio = f->packsPerSecond / reference.packsPerSecond;
        // Both targets must hold. With the reference at 5,000 per client and the host at 2,200,
        // the ratio of 0.44 passes but 22,000 packs/s in all does not.
        benchrow::print(name, number(inAll(*f), 0, "packs/s in all"), ref, number(ratio, 2),
                        ">= 0.40 x ref, >= 25000 packs/s in all",
                        benchrow::verdict(ratio >= kShareOfReference && inAll(*f) >= kLeastPacksPerSecond));
        benchrow::print(std::string(name) + ": CPU per client-pack", number(f->cpuMicrosecondsPerClientPack, 2, "us"),
                        number(reference.cpuMicrosecondsPerClientPack, 2, "us"),
                        number(reference.cpuMicrosecondsPerClientPack > 0
                                   ? f->cpuMicrosecondsPerClientPack / reference.cpuMicrosecondsPerClientPack
                                   : 0,
                               2));
        benchrow::print(std::string(name) + ": every pack once", integrity(*f), "", "", "0 dup, 0 lost, 0 damaged",
                        benchrow::verdict(f->duplicates == 0 && f->lost == 0 && f->damaged == 0));
    }
    if (stall.ok) {
        // One pause is allowed, the one when the stalled client blocks the server. A second one in
        // any of the nine streams fails the target, however short.
        const bool met = stall.longestGap < kStallBudgetSeconds && stall.mostGaps <= 1;
        benchrow::print("HTTP stalled client: the others' pause",
                        number(stall.longestGap, 3, "s") + ", " + std::to_string(stall.mostGaps) + " pause(s) max", "",
                        "", "one pause < 0.5 s, none after", benchrow::verdict(met));
        benchrow::print(
            "HTTP stalled client: the other nine's streams",
            std::to_string(stall.duplicates) + " dup, " + std::to_string(stall.lost) + " lost, " +
                std::to_string(stall.damaged) + " damaged; stalled one dropped: " + (stall.dropped ? "yes" : "no"),
            "", "", "0 dup, 0 lost, dropped",
            benchrow::verdict(stall.duplicates == 0 && stall.lost == 0 && stall.damaged == 0 && stall.dropped));
    } else {
        benchrow::print("HTTP stalled client", "failed: " + stall.note, "", "", "one pause < 0.5 s, none after", "no");
    }
    // Missed targets and failed runs show only in the rows. The exit code is nonzero only when the
    // channel file cannot be loaded.
    return 0;
}
