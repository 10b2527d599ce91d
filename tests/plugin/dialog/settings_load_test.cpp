// The receiver program under mixed load while its settings dialog, worked at the console,
// changes the settings: HTTP clients (streams and the status document), RTSP players that
// PLAY and TEARDOWN, XNS players that READ, and channel switches, all together. Built with
// ThreadSanitizer, the receiver writes any race it sees into its log, which must hold none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_runner.h"
#include "loopback_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using Clock = std::chrono::steady_clock;

constexpr auto kLoadTime = 25s;
constexpr int kHttpClients = 10;
constexpr int kRtspPlayers = 2;
constexpr int kXnsPlayers = 2;

std::string headerOf(const std::string& reply, const std::string& name) {
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return reply.substr(from, reply.find_first_of(";\r", from) - from);
}

// One RTSP request and its reply's head (and body, when it says how long it is).
std::string ask(LoopbackClient& c, const std::string& request) {
    if (!c.sendText(request)) return {};
    std::string reply;
    char buffer[4096];
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        const size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::string length = headerOf(reply, "Content-Length");
            if (length.empty() || reply.size() >= head + 4 + std::stoul(length)) break;
        }
        const int n = c.receive(buffer, sizeof buffer, 200ms);
        if (n == 0 || n == LoopbackClient::kFailed) break;
        if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

struct Counts {
    std::atomic<int> statusPages{0}, streamBytes{0}, rtspPlays{0}, xnsReads{0};
};

void httpClient(int port, int index, const std::atomic<bool>& stop, Counts& counts) {
    while (!stop) {
        LoopbackClient c(port);
        if (!c.connected()) continue;
        if (index % 2 == 0) {
            c.sendText("GET /status.json HTTP/1.0\r\n\r\n");
            if (c.readAll(5s).find("\"destination\"") != std::string::npos) ++counts.statusPages;
        } else {
            // A stream that starts the intake, which takes the dialog's fields on its thread.
            c.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n");
            counts.streamBytes += static_cast<int>(c.readAtLeast(64 * 1024, 5s).size());
        }
    }
}

void rtspPlayer(int port, const std::atomic<bool>& stop, Counts& counts) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    int cseq = 0;
    while (!stop) {
        LoopbackClient c(port);
        if (!c.connected()) continue;
        auto request = [&](const std::string& method, const std::string& target, const std::string& more) {
            return ask(c, method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + more + "\r\n");
        };
        request("DESCRIBE", url, "Accept: application/sdp\r\n");
        const std::string setup = request("SETUP", url + "trackID=1", "Transport: RTP/AVP;multicast\r\n");
        const std::string session = headerOf(setup, "Session");
        const std::string named = session.empty() ? "" : "Session: " + session + "\r\n";
        if (request("PLAY", url, named).rfind("RTSP/1.0 200", 0) == 0) ++counts.rtspPlays;
        std::this_thread::sleep_for(100ms);
        request("TEARDOWN", url, named);
    }
}

void xnsPlayer(int port, const std::atomic<bool>& stop, Counts& counts) {
    while (!stop) {
        LoopbackClient c(port);
        if (!c.connected()) continue;
        c.sendText("OPEN,Test_Card_One.(0).mpg");
        if (c.readAtLeast(32, 5s).size() < 32) continue;
        // A few reads, then a new connection: each open joins the intake anew.
        for (int i = 0; i < 4 && !stop; ++i) {
            c.sendText("READ," + std::to_string(i * 65536) + ",65536");
            const std::string head = c.readAtLeast(32, 5s);
            if (head.size() < 32) break;
            const size_t length = std::strtoul(head.substr(0, 32).c_str(), nullptr, 10);
            if (c.readAtLeast(length - (head.size() - 32), 5s).size() + (head.size() - 32) >= length) ++counts.xnsReads;
        }
    }
}

TEST(SettingsUnderLoad, DialogChangesBesideStreamsRtspXnsAndSwitchesRaceWithNothing) {
    if (!std::filesystem::exists(std::filesystem::path(testsupport::builtHostDir()) / "Channels" / "test-card-one.mpg"))
        GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    testsupport::HostRunner host;
    const int httpPort = testsupport::freeTcpPort();
    int xnsPort = testsupport::freeTcpPort();
    while (xnsPort == httpPort) xnsPort = testsupport::freeTcpPort();
    host.writeSettings({{"HTTP_PORT", std::to_string(httpPort)},
                        {"EnableHTTP", "1"},
                        {"XNS_PORT", std::to_string(xnsPort)},
                        {"EnableXNS", "1"},
                        {"AlwaysBroadcast", "0"},
                        {"mcProto", "1"},
                        {"UDPAddress", "127.0.0.1"}});
    host.start({"--console"});
    ASSERT_TRUE(host.waitForTcpPort(httpPort, 30s)) << host.log();
    ASSERT_TRUE(host.waitForTcpPort(xnsPort, 30s)) << host.log();
    host.command("settings");
    ASSERT_TRUE(host.waitForLog("== Orbicast", 30s)) << host.log();

    std::atomic<bool> stop{false};
    Counts counts;
    std::vector<std::thread> load;
    for (int i = 0; i < kHttpClients; ++i) load.emplace_back(httpClient, httpPort, i, std::cref(stop), std::ref(counts));
    for (int i = 0; i < kRtspPlayers; ++i) load.emplace_back(rtspPlayer, httpPort, std::cref(stop), std::ref(counts));
    for (int i = 0; i < kXnsPlayers; ++i) load.emplace_back(xnsPlayer, xnsPort, std::cref(stop), std::ref(counts));

    // The console: valid values only, so that no message box waits for an answer. OK saves
    // and closes; the dialog opens again at once.
    const std::vector<std::string> round = {
        "set 10 localhost", "set 11 5002", "set 12 3",  "click 21", "click 31", "check 60", "set 40 68",
        "channel 102",      "click 3",     "set 10 127.0.0.1",      "set 11 5000", "set 12 1", "click 20",
        "click 30",         "uncheck 60",  "set 40 33", "click 3",  "channel 101", "click 1",  "settings"};
    const auto end = Clock::now() + kLoadTime;
    int rounds = 0;
    while (Clock::now() < end) {
        for (const std::string& line : round) {
            host.command(line);
            std::this_thread::sleep_for(60ms);
        }
        ++rounds;
    }
    stop = true;
    for (std::thread& t : load) t.join();

    EXPECT_EQ(host.stop(), 0) << host.log().substr(0, 20000);
    const std::string log = host.log();
    EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log.substr(0, 60000);
    // The load reached every part.
    EXPECT_GT(rounds, 0);
    EXPECT_GT(counts.statusPages, 0);
    EXPECT_GT(counts.streamBytes, 0);
    EXPECT_GT(counts.rtspPlays, 0);
    EXPECT_GT(counts.xnsReads, 0);
}

}  // namespace
