// Readers that do not keep up beside three that do, with the receiver program playing the
// channel at its own pace: three HTTP clients read all they get; two more stop reading; five
// XNS clients open the channel and read 1,000 bytes every 200 ms. The three are measured
// before the others go slow (the channel's rate, the reference) and for a while after,
// through the moment the ring runs full under the slow ones: their rate, every pack once
// (checked against the channel file) and the pauses they see.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_runner.h"
#include "http_readers.h"
#include "loopback_client.h"
#include "result_row.h"
#include "stream_check.h"

namespace {

using HttpClient = psbench::StreamReader;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNormalClients = 3;
constexpr int kPausedClients = 2;
constexpr int kSlowXnsReaders = 5;
constexpr auto kWarmUp = 2s;
constexpr auto kReferenceWindow = 4s;
// Long enough for the ring to run full under the slow readers (about 7 s at this rate) and
// for a while after.
constexpr auto kSlowWindow = 16s;
constexpr auto kReceiveStep = 100ms;
constexpr auto kXnsReadEvery = 200ms;
constexpr auto kDropWait = 2s;
constexpr size_t kXnsReadBytes = 1000;
constexpr size_t kXnsRecordBytes = 32;
constexpr int kPausedReceiveBuffer = 4096;  // fills at once: the server's sends block
// The test card: a transport-stream recording at about 400 KiB/s, as a DVB card delivers it.
constexpr const char* kChannel = "101";
constexpr const char* kChannelFile = "/Channels/test-card-one.ts";
// The targets.
constexpr double kLeastShareOfChannelRate = 0.95;
constexpr double kPauseBudgetSeconds = 0.5;

// An XNS client that opens the current channel and reads a little now and then.
class SlowXnsReader {
public:
    explicit SlowXnsReader(int port) : connection_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowXnsReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool opened() const { return opened_; }
    uint64_t reads() const { return reads_; }
    uint64_t bytes() const { return bytes_; }

private:
    // One command and its 32-byte record; the number the record begins with.
    bool command(const std::string& text, long* number) {
        if (!connection_.sendText(text)) return false;
        record_ = connection_.readAtLeast(kXnsRecordBytes, 5s);
        if (record_.size() < kXnsRecordBytes) return false;
        *number = std::strtol(record_.c_str(), nullptr, 10);
        return true;
    }
    void run() {
        long number = 0;
        if (!connection_.sendText("HELLO XSTREAM 6.0") || connection_.readAtLeast(11, 5s).size() < 11) return;
        if (!command("OPEN,Test.(0).mpg", &number) || number <= 0) return;
        opened_ = true;
        while (!stop_) {
            if (!command("READ,0," + std::to_string(kXnsReadBytes), &number)) return;
            const size_t want = kXnsRecordBytes + static_cast<size_t>(std::max(0L, number));
            if (record_.size() < want) record_ += connection_.readAtLeast(want - record_.size(), 5s);
            if (record_.size() < want) return;
            ++reads_;
            bytes_ += want - kXnsRecordBytes;
            std::this_thread::sleep_for(kXnsReadEvery);
        }
    }

    testsupport::LoopbackClient connection_;
    std::string record_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::atomic<uint64_t> reads_{0}, bytes_{0};
    std::thread thread_;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using Normal = std::vector<std::unique_ptr<HttpClient>>;

uint64_t bytesOf(const Normal& clients) {
    uint64_t sum = 0;
    for (const auto& c : clients) sum += c->bytes();
    return sum;
}

// The mean rate of the clients over the window, in KiB/s, with each second's printed.
double kibPerSecond(const Normal& clients, std::chrono::seconds window, const char* what) {
    const uint64_t before = bytesOf(clients);
    const auto start = Clock::now();
    std::printf("%s, KiB/s each second:", what);
    uint64_t last = before;
    for (auto next = start + 1s; next <= start + window; next += 1s) {
        std::this_thread::sleep_until(next);
        const uint64_t now = bytesOf(clients);
        std::printf(" %.0f", static_cast<double>(now - last) / 1024.0 / static_cast<double>(clients.size()));
        last = now;
    }
    std::printf("\n");
    std::fflush(stdout);
    return static_cast<double>(last - before) / 1024.0 / static_cast<double>(clients.size()) / since(start);
}

}  // namespace

int main() {
    std::string error;
    auto model = psbench::PackModel::load(testsupport::builtHostDir() + kChannelFile, &error);
    if (!model) {
        std::fprintf(stderr, "slow_readers_bench: %s\n", error.c_str());
        return 1;
    }
    testsupport::HostRunner host;
    const int httpPort = testsupport::freeTcpPort();
    const int xnsPort = testsupport::freeTcpPort();
    host.writeSettings({{"HTTP_PORT", std::to_string(httpPort)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "1"},
                        {"XNS_PORT", std::to_string(xnsPort)},
                        {"AlwaysBroadcast", "0"}});
    host.start({"--channel", kChannel});
    if (!host.waitForTcpPort(httpPort, 15s) || !host.waitForTcpPort(xnsPort, 15s)) {
        benchrow::print("slow readers beside normal ones", "failed: the receiver program did not start", "", "",
                        "", "no");
        return 1;
    }

    const auto created = Clock::now();
    Normal normal;
    for (int i = 0; i < kNormalClients; ++i) normal.push_back(std::make_unique<HttpClient>(httpPort, model, HttpClient::Options{}));
    std::vector<std::unique_ptr<HttpClient>> paused;
    for (int i = 0; i < kPausedClients; ++i)
        paused.push_back(std::make_unique<HttpClient>(httpPort, model, HttpClient::Options{{}, kPausedReceiveBuffer}));
    std::this_thread::sleep_for(kWarmUp);
    const double channelRate = kibPerSecond(normal, kReferenceWindow, "alone");

    // The slow ones go slow together; what the normal ones see from now on counts.
    const auto slowStart = Clock::now();
    for (auto& c : paused) c->pause(true);
    std::vector<std::unique_ptr<SlowXnsReader>> xns;
    for (int i = 0; i < kSlowXnsReaders; ++i) xns.push_back(std::make_unique<SlowXnsReader>(xnsPort));
    const double slowRate = kibPerSecond(normal, kSlowWindow, "beside the slow ones");
    const double slowSeconds = since(slowStart);
    const double slowFrom = std::chrono::duration<double>(slowStart - created).count();

    uint64_t xnsReads = 0, xnsBytes = 0;
    int xnsOpened = 0;
    for (const auto& r : xns) {
        xnsReads += r->reads();
        xnsBytes += r->bytes();
        xnsOpened += r->opened() ? 1 : 0;
    }
    xns.clear();
    for (auto& c : normal) c->stop();
    // The paused ones read again: one the server dropped comes to the end of its stream.
    for (auto& c : paused) c->pause(false);
    const auto resumed = Clock::now();
    auto allClosed = [&] {
        return std::all_of(paused.begin(), paused.end(), [](const auto& c) { return c->closed(); });
    };
    while (!allClosed() && Clock::now() - resumed < kDropWait) std::this_thread::sleep_for(10ms);
    int pausedClosed = 0;
    for (auto& c : paused) {
        c->stop();
        pausedClosed += c->closed() ? 1 : 0;
    }
    host.stop();

    // Pauses since the slow ones went slow; a gap is timed from its start, in seconds since
    // its client's check began (just after `created`).
    uint64_t duplicates = 0, lost = 0, damaged = 0;
    size_t mostPauses = 0;
    double longest = 0;
    for (const auto& c : normal) {
        const psbench::StreamCheck& check = c->check();
        duplicates += check.duplicates();
        lost += check.lost();
        damaged += check.damaged();
        size_t pauses = 0;
        std::printf("pauses of a normal client (s since its start: length):");
        for (const psbench::Gap& g : check.gaps()) std::printf(" %.2f: %.3f", g.at, g.seconds);
        std::printf("; the slow ones went slow at %.2f\n", slowFrom);
        for (const psbench::Gap& g : check.gaps()) {
            if (g.at + g.seconds < slowFrom) continue;
            ++pauses;
            longest = std::max(longest, g.seconds);
        }
        mostPauses = std::max(mostPauses, pauses);
    }
    std::printf(
        "channel rate %.0f KiB/s (3 clients alone); beside %d paused HTTP and %d slow XNS readers over %.1f s: %.0f "
        "KiB/s, at most %zu pause(s) each, longest %.3f s, %llu dup, %llu lost, %llu damaged; XNS: %d opened, "
        "%llu reads, %llu bytes; paused HTTP dropped by the server: %d\n",
        channelRate, kPausedClients, kSlowXnsReaders, slowSeconds, slowRate, mostPauses, longest,
        static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(damaged), xnsOpened, static_cast<unsigned long long>(xnsReads),
        static_cast<unsigned long long>(xnsBytes), pausedClosed);

    using benchrow::number;
    const double ratio = channelRate > 0 ? slowRate / channelRate : 0;
    benchrow::print("HTTP beside 2 paused + 5 slow XNS readers: rate of the 3 others", number(slowRate, 0, "KiB/s"),
                    number(channelRate, 0, "KiB/s alone"), number(ratio, 2), ">= 0.95 x alone",
                    benchrow::verdict(channelRate > 0 && ratio >= kLeastShareOfChannelRate));
    benchrow::print("HTTP beside 2 paused + 5 slow XNS readers: the 3 others' pauses",
                    number(longest, 3, "s") + ", " + std::to_string(mostPauses) + " pause(s) max", "", "",
                    "at most one pause < 0.5 s", benchrow::verdict(mostPauses <= 1 && longest < kPauseBudgetSeconds));
    benchrow::print("HTTP beside 2 paused + 5 slow XNS readers: the 3 others' streams",
                    std::to_string(duplicates) + " dup, " + std::to_string(lost) + " lost, " +
                        std::to_string(damaged) + " damaged",
                    "", "", "0 dup, 0 lost, 0 damaged",
                    benchrow::verdict(duplicates == 0 && lost == 0 && damaged == 0 && slowRate > 0));
    benchrow::print("HTTP beside 2 paused + 5 slow XNS readers: the slow XNS readers served",
                    std::to_string(xnsOpened) + " opened, " + std::to_string(xnsReads) + " reads", "", "",
                    "5 opened, reads answered", benchrow::verdict(xnsOpened == kSlowXnsReaders && xnsReads > 0));
    return 0;
}
