// The CPU the live HTTP stream costs per delivered gigabyte: the receiver program in fast
// mode on one core serving N = 1, 2, 5, 10 clients that read as fast as they can over
// loopback, against a one-thread reference on the same core that writes the same packs to
// the same number of clients with blocking sends, in the same run. CPU is the process's
// utime+stime from /proc (the reference's own thread clock); every client checks each pack
// byte for byte against the channel file (every pack once, in order). Several rounds,
// interleaved; min and median of each.
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

constexpr int kClientCounts[] = {1, 2, 5, 10};
// Each round warms up and measures twice, once for the reference and once for the host, so the
// sleeps alone take 4 counts x 3 rounds x 2 x 3 s = 72 s.
constexpr int kRounds = 3;
constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 2s;
constexpr const char* kChannelFile = "/Channels/news-24-7.mpg";
constexpr const char* kChannel = "104";  // its program stream, 2048-byte packs
// Compared with the median ratio in main. The rows print the target as literal text, "<= 1.5 x
// ref", so change both together.
constexpr double kMostOfReference = 1.5;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using Client = psbench::StreamReader;
using Clients = std::vector<std::unique_ptr<Client>>;

// The rates and packs cover the measuring window only. The duplicate, lost and damaged counts are
// read once, after the clients stop, with nothing subtracted, so errors during the warm-up count
// too.
struct Figures {
    double cpuSecondsPerGB = 0;
    double switchesPerClientPack = -1;  // the host's; -1 for the reference
    double megabytesPerSecond = 0;      // to all clients together
    uint64_t duplicates = 0, lost = 0, damaged = 0, packs = 0;
    // Stays false when a run returns early with a note, and also when no byte arrived in the
    // window.
    bool ok = false;
    std::string note;
};

// The context switches of every thread of a process so far.
uint64_t contextSwitches(pid_t pid) {
    uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the directory read and this open; the stream then yields no
        // lines and the thread adds nothing.
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    closedir(dir);
    return total;
}

// Both sources are callables returning a running total, so the same window serves the host's /proc
// figures and the reference's thread clock. The clients must already be connected to a running
// sender, and they are stopped on return.
template <class Cpu, class Switches>
Figures measure(Clients& clients, Cpu cpu, Switches switches) {
    Figures f;
    std::this_thread::sleep_for(kWarmUp);
    auto totals = [&](uint64_t& bytes, uint64_t& packs) {
        bytes = packs = 0;
        for (auto& c : clients) bytes += c->check().bytes(), packs += c->check().packs();
    };
    uint64_t bytesBefore, packsBefore, bytesAfter, packsAfter;
    totals(bytesBefore, packsBefore);
    const double cpuBefore = cpu();
    const uint64_t switchesBefore = switches();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    // Read in the same order as at the start, clients first and then CPU and switches, so that
    // both ends of the window lag alike.
    totals(bytesAfter, packsAfter);
    const double cpuUsed = cpu() - cpuBefore;
    const uint64_t switched = switches() - switchesBefore;
    const double seconds = since(start);
    // Comes after the last samples, so the cost of ending the streams stays out of the figures,
    // and before the error counts are read below.
    for (auto& c : clients) c->stop();
    const double gigabytes = static_cast<double>(bytesAfter - bytesBefore) / 1e9;
    f.packs = packsAfter - packsBefore;
    f.ok = gigabytes > 0;
    // A gigabyte is 1e9 bytes summed over the clients: 3e9 bytes in 2 s for 1.5 s of CPU gives 0.5
    // s/GB and 1500 MB/s. With nothing delivered it stays 0 and ok is false.
    f.cpuSecondsPerGB = f.ok ? cpuUsed / gigabytes : 0;
    f.megabytesPerSecond = gigabytes * 1e3 / seconds;
    // A pack that reaches ten clients counts ten times here: 1,000 packs to each of ten clients
    // with 500 switches gives 0.05.
    if (f.packs) f.switchesPerClientPack = static_cast<double>(switched) / static_cast<double>(f.packs);
    for (auto& c : clients) {
        f.duplicates += c->check().duplicates();
        f.lost += c->check().lost();
        f.damaged += c->check().damaged();
    }
    return f;
}

Figures reference(int n, std::shared_ptr<const psbench::PackModel> model, const benchcores::Layout& cores) {
    Figures f;
    psbench::ReferenceFanOut reference(n, model, cores.one);
    // Port 0 means there is nothing to connect to, so the round ends here with ok still false.
    if (!reference.port()) {
        f.note = "no listening socket";
        return f;
    }
    Clients clients;
    for (int i = 0; i < n; ++i)
        clients.push_back(std::make_unique<Client>(reference.port(), model, Client::Options{cores.rest, 0, true}));
    f = measure(clients, [&] { return reference.cpuSeconds(); }, [] { return uint64_t{0}; });
    f.switchesPerClientPack = -1;
    // The clients go while the sender still exists, so a blocking send to one that no longer reads
    // can fail rather than hold the sender up.
    clients.clear();
    return f;
}

// Every call starts a fresh receiver program on new ports, so no state carries over from one round
// or client count to the next.
Figures host(int n, std::shared_ptr<const psbench::PackModel> model, const benchcores::Layout& layout) {
    Figures f;
    testsupport::HostRunner runner;
    const int port = testsupport::freeTcpPort();
    runner.writeSettings({{"HTTP_PORT", std::to_string(port)},
                          {"EnableHTTP", "1"},
                          {"EnableXNS", "0"},
                          {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                          {"AlwaysBroadcast", "0"}});
    {
        // Held just around the start: the new process inherits the affinity of the thread that
        // launches it, and the scope ends before any client is made.
        benchcores::Pinned pinned(layout.one);
        runner.start({"--fast", "--channel", kChannel});
    }
    if (!runner.waitForTcpPort(port, 15s)) {
        f.note = "the receiver program did not start";
        return f;
    }
    {
        // This scope destroys the clients before the program is told to stop.
        Clients clients;
        for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(port, model, Client::Options{layout.rest, 0, true}));
        const pid_t pid = runner.pid();
        f = measure(clients, [pid] { return benchcores::processCpuSeconds(pid); },
                    [pid] { return contextSwitches(pid); });
    }
    runner.stop();
    return f;
}

// Takes a copy because sorting reorders it. Three rounds give index 1, the middle one; if one
// round failed, the two left also give index 1, the larger.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// The empty check keeps min_element's end iterator from being dereferenced.
double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
    const benchcores::Layout layout = benchcores::layout();
    std::string error;
    // Loaded once and shared by every run, since the reference sends from it and all clients check
    // against it.
    auto model = psbench::PackModel::load(testsupport::builtHostDir() + kChannelFile, &error);
    if (!model) {
        std::fprintf(stderr, "bench_http_cpu: %s\n", error.c_str());
        return 1;
    }
    std::printf("host and reference on core %s, clients on %s; %d rounds of %.0f s\n",
                benchcores::list(layout.one).c_str(), benchcores::list(layout.rest).c_str(), kRounds,
                std::chrono::duration<double>(kMeasure).count());
    using benchrow::number;
    for (int n : kClientCounts) {
        std::vector<double> hostCpu, refCpu, ratios, switches;
        uint64_t duplicates = 0, lost = 0, damaged = 0, packs = 0;
        std::string failure;
        for (int round = 0; round < kRounds; ++round) {
            // The reference and the host run back to back, so a slow drift of the machine touches
            // both sides of the round's ratio about equally.
            const Figures r = reference(n, model, layout);
            const Figures h = host(n, model, layout);
            std::printf(
                "%2d clients, round %d: reference %.3f s/GB at %.0f MB/s; host %.3f s/GB at %.0f MB/s, %.3f "
                "switches per client-pack, %llu packs, %llu dup, %llu lost, %llu damaged %s%s\n",
                n, round + 1, r.cpuSecondsPerGB, r.megabytesPerSecond, h.cpuSecondsPerGB, h.megabytesPerSecond,
                h.switchesPerClientPack, static_cast<unsigned long long>(h.packs),
                static_cast<unsigned long long>(h.duplicates), static_cast<unsigned long long>(h.lost),
                static_cast<unsigned long long>(h.damaged), r.note.c_str(), h.note.c_str());
            // Shows each round as it finishes, even when the output goes to a pipe or file.
            std::fflush(stdout);
            // If either side fails, the whole round is left out, its error counts included,
            // because a ratio needs both. The last failure's note is kept.
            if (!r.ok || !h.ok) {
                failure = r.ok ? h.note : r.note;
                continue;
            }
            hostCpu.push_back(h.cpuSecondsPerGB);
            refCpu.push_back(r.cpuSecondsPerGB);
            ratios.push_back(h.cpuSecondsPerGB / r.cpuSecondsPerGB);
            switches.push_back(h.switchesPerClientPack);
            // Errors of both sides are added, as the reference's clients make the same checks; the
            // pack count below is the host's alone.
            duplicates += h.duplicates + r.duplicates;
            lost += h.lost + r.lost;
            damaged += h.damaged + r.damaged;
            packs += h.packs;
        }
        const std::string name = "HTTP CPU per GB, " + std::to_string(n) + " client" + (n > 1 ? "s" : "") +
                                 ", host on 1 core (min / median)";
        // Reached only if every round failed; otherwise the verdict rests on the rounds that
        // succeeded.
        if (hostCpu.empty()) {
            benchrow::print(name, "failed: " + failure, "", "", "<= 1.5 x ref", "no");
            continue;
        }
        // The ratios are taken per round, so the least ratio need not be the quotient of the two
        // minima. Host 0.30 and 0.24 against reference 0.20 and 0.12 gives ratios 1.5 and 2.0, so
        // the least is 1.5, while 0.24 / 0.12 is 2.0.
        benchrow::print(name, number(least(hostCpu), 2) + " / " + number(median(hostCpu), 2, "s"),
                        number(least(refCpu), 2) + " / " + number(median(refCpu), 2, "s"),
                        number(least(ratios), 2) + " / " + number(median(ratios), 2), "<= 1.5 x ref (median)",
                        benchrow::verdict(median(ratios) <= kMostOfReference));
        benchrow::print("HTTP " + std::to_string(n) + " client(s): switches per client-pack (median)",
                        number(median(switches), 3));
        benchrow::print("HTTP " + std::to_string(n) + " client(s): every pack once, in order, byte for byte",
                        std::to_string(packs) + " packs: " + std::to_string(duplicates) + " dup, " +
                            std::to_string(lost) + " lost, " + std::to_string(damaged) + " damaged",
                        "", "", "0 dup, 0 lost, 0 damaged",
                        benchrow::verdict(duplicates == 0 && lost == 0 && damaged == 0));
    }
    // A missed target shows only in the printed verdicts; the exit status is 1 only when the
    // channel file cannot be loaded.
    return 0;
}
