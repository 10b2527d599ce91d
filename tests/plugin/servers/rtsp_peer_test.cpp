// RTSP of the real plug-in in the real receiver program, with players nobody here wrote and
// their default options: ffprobe, ffmpeg, mpv and GStreamer set the broadcast up through
// DESCRIBE, SETUP and PLAY and decode what it sends, five of each at once, and the broadcast
// is off once they are gone, however they went.
//
// The program runs in a network namespace of its own where it may make one (as root): only
// loopback, with a route for multicast, so a group on loopback works and nothing else on
// the machine is reached.
#include <gtest/gtest.h>
#include <sched.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer_support.h"

namespace {

using namespace httppeer;

constexpr int kPlayerSeconds = 60;
// The session time-out the server announces ("Session: N;timeout=60").
constexpr int kRtspTimeoutSeconds = 60;
constexpr int kRunsAtOnce = 5;
constexpr const char* kMulticastGroup = "239.255.0.7";
constexpr const char* kLoopbackSetup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

// Made once per process, before any thread: the namespace is the calling thread's.
class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) return;
        std::string out;
        if (testsupport::runCommand(kLoopbackSetup, &out, 10) != 0) std::cerr << "loopback set-up: " << out;
    }
};
const auto* const ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

bool multicastOnLoopback() {
    std::string out;
    testsupport::runCommand(std::string("ip route get ") + kMulticastGroup, &out, 10);
    return out.find(" dev lo") != std::string::npos;
}

// "key=value" as ffmpeg's -progress writes it.
bool progressLine(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    for (size_t i = 0; i < equals; ++i)
        if (!std::islower(static_cast<unsigned char>(line[i])) && !std::isdigit(static_cast<unsigned char>(line[i])) &&
            line[i] != '_')
            return false;
    return true;
}

// The frame count of ffmpeg's last progress report.
long lastFrameCount(const std::string& log) {
    const size_t at = log.rfind("\nframe=");
    return at == std::string::npos ? 0 : std::strtol(log.c_str() + at + 7, nullptr, 10);
}

// What ffmpeg says beyond what every join brings: lines that are not the negotiation of
// the transport (a refused SETUP makes it offer its next transport).
std::string unexpectedLines(const std::string& log, bool elementaryRtp) {
    std::istringstream lines(log);
    std::string line, rest;
    while (std::getline(lines, line)) {
        if (line.find("method SETUP failed: 461 Unsupported Transport") != std::string::npos) continue;
        if (line.find("Last message repeated") != std::string::npos) continue;
        // The elementary streams' RTP timestamps follow the sender's clock steps.
        if (elementaryRtp && line.find("non monotonically increasing dts") != std::string::npos) continue;
        // A live stream joined between a picture and the next sequence header.
        if (line.find("Invalid frame dimensions 0x0") != std::string::npos) continue;
        if (progressLine(line)) continue;
        rest += line + "\n";
    }
    return rest;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The broadcast's state and the RTSP players listed, from the status document.
struct RtspStatus {
    bool running = false;
    size_t players = 0;
};
RtspStatus rtspStatus(int port) {
    const std::string doc = httpGet(port, "/status.json");
    RtspStatus s;
    s.running = doc.find("\"broadcast\":{\"running\":true") != std::string::npos;
    const size_t list = doc.find("\"rtsp\":[");
    if (list != std::string::npos) s.players = count(doc.substr(list, doc.find(']', list) - list), "\"address\"");
    return s;
}

// Waits until the broadcast is off and no player is listed; the sessions of players gone
// end at the latest with their time-out.
bool offAndUnlisted(int port, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        const RtspStatus s = rtspStatus(port);
        if (!s.running && s.players == 0) return true;
    }
    return false;
}

struct Mode {
    const char* name;
    int protocol;    // mcProto
    int streamType;  // mcStreamType
    bool multicast;
};

std::string modeName(const ::testing::TestParamInfo<Mode>& m) { return m.param.name; }

class RtspReceiver : public HttpPeerTest {
protected:
    bool startsHostInSetUp() const override { return false; }
    void startReceiver(const Mode& m) {
        if (m.multicast && !multicastOnLoopback()) GTEST_SKIP() << "no multicast route on loopback, and none can be made";
        mode_ = m;
        port_ = testsupport::freeTcpPort();
        host_ = std::make_unique<testsupport::HostRunner>();
        host_->writeSettings({{"HTTP_PORT", std::to_string(port_)},
                              {"EnableHTTP", "1"},
                              {"EnableXNS", "0"},
                              {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                              {"AlwaysBroadcast", "0"},
                              {"mcProto", std::to_string(m.protocol)},
                              {"mcStreamType", std::to_string(m.streamType)},
                              {"UDPAddress", m.multicast ? kMulticastGroup : "127.0.0.1"},
                              {"UDPPort", "5000"},
                              {"mcTTL", "1"}});
        host_->start({});
        ASSERT_TRUE(host_->waitForTcpPort(port_, 15s)) << host_->log();
    }
    std::string rtspUrl() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/"; }
    bool elementaryRtp() const { return mode_.protocol == 1 && mode_.streamType == 0; }

    // Runs the command `runs` times at once; the output of each, with its exit status.
    std::vector<std::pair<int, std::string>> runAtOnce(const std::string& command, int runs) {
        const std::string dir = host_->dir() + "/runs";
        std::string out;
        testsupport::runCommand("rm -rf " + dir + " && mkdir -p " + dir + " && for i in $(seq " + std::to_string(runs) +
                                    "); do (" + command + " > " + dir + "/$i.log 2>&1; echo $? > " + dir +
                                    "/$i.rc) & done; wait",
                                &out, kPlayerSeconds + 30);
        std::vector<std::pair<int, std::string>> results;
        for (int i = 1; i <= runs; ++i) {
            std::ifstream rc(dir + "/" + std::to_string(i) + ".rc"), log(dir + "/" + std::to_string(i) + ".log");
            std::stringstream text;
            text << log.rdbuf();
            int status = -1;
            rc >> status;
            results.emplace_back(status, text.str());
        }
        return results;
    }

    Mode mode_{};
};

// Each player as a user starts it, and what shows that it decoded both streams.
struct Player {
    const char* name;
    const char* command;  // %s: the URL
    bool (*decoded)(const std::string& log, bool elementaryRtp, std::string& why);
};

bool ffprobeDecoded(const std::string& log, bool, std::string& why) {
    why = "ffprobe found both streams";
    return log.find("codec_name=mpeg2video\ncodec_type=video") != std::string::npos &&
           log.find("codec_name=mp2\ncodec_type=audio") != std::string::npos;
}
bool ffmpegDecoded(const std::string& log, bool elementaryRtp, std::string& why) {
    why = "ffmpeg decoded " + std::to_string(lastFrameCount(log)) + " frames and said: " +
          unexpectedLines(log, elementaryRtp);
    // Three seconds of 25 frames a second, less what the start costs.
    return lastFrameCount(log) >= 50 && unexpectedLines(log, elementaryRtp).empty();
}
bool mpvDecoded(const std::string& log, bool, std::string& why) {
    why = "mpv opened video and audio outputs and played to the end";
    return log.find("VO: [null] 720x576") != std::string::npos && log.find("AO: [null]") != std::string::npos &&
           log.find("Exiting... (End of file)") != std::string::npos;
}
bool gstreamerDecoded(const std::string& log, bool, std::string& why) {
    why = "GStreamer prerolled and its video and audio sinks took buffers";
    return log.find("Pipeline is PREROLLED") != std::string::npos &&
           log.find("vsink: last-message = chain") != std::string::npos &&
           log.find("asink: last-message = chain") != std::string::npos;
}

const Player kPlayers[] = {
    {"ffprobe", "ffprobe -v error -show_entries stream=codec_type,codec_name -of default=nw=1 %s", ffprobeDecoded},
    {"ffmpeg", "ffmpeg -nostdin -v error -i %s -t 3 -f null - -progress pipe:1", ffmpegDecoded},
    {"mpv", "mpv --no-config --vo=null --ao=null --length=3 %s", mpvDecoded},
    // Interrupted, not terminated, so that it flushes what it printed; its jitter buffer holds
    // 2 s, and five of them start at once on a busy machine.
    {"GStreamer",
     "timeout -s INT 10 gst-launch-1.0 -v playbin uri=%s video-sink=\"fakesink silent=false name=vsink\" "
     "audio-sink=\"fakesink silent=false name=asink\"",
     gstreamerDecoded},
};

std::string withUrl(const char* command, const std::string& url) {
    std::string out(command);
    out.replace(out.find("%s"), 2, url);
    return out;
}

class RtspPlayersTest : public RtspReceiver, public ::testing::WithParamInterface<Mode> {};

TEST_P(RtspPlayersTest, EachPlayerWithItsDefaultsDecodesFiveAtOnceAndTheBroadcastEndsWithThem) {
    startReceiver(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    for (const Player& player : kPlayers) {
        const auto results = runAtOnce(withUrl(player.command, rtspUrl()), kRunsAtOnce);
        for (size_t i = 0; i < results.size(); ++i) {
            std::string why;
            const bool decoded = player.decoded(results[i].second, elementaryRtp(), why);
            EXPECT_TRUE(decoded) << player.name << " run " << i + 1 << ": " << why << "\n"
                                 << results[i].second.substr(0, 3000);
            // GStreamer is interrupted to end it; the others end by themselves.
            if (player.decoded != gstreamerDecoded) {
                EXPECT_EQ(results[i].first, 0) << player.name << " run " << i + 1;
            }
        }
        EXPECT_TRUE(offAndUnlisted(port_, std::chrono::seconds(kRtspTimeoutSeconds)))
            << "after " << player.name << ": the broadcast still runs for players that left";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RtspPlayersTest,
                         ::testing::Values(Mode{"EsOverRtpUnicast", 1, 0, false}, Mode{"EsOverRtpMulticast", 1, 0, true},
                                           Mode{"TsOverRtpUnicast", 1, 1, false},
                                           Mode{"TsOverRtpMulticast", 1, 1, true}),
                         modeName);

class RtspRawTest : public RtspReceiver {};

// Plain UDP: the transport stream is described and plays; the program stream of the
// elementary mode has no form that players take, and ffmpeg says why at once.
TEST_F(RtspRawTest, FfmpegPlaysTheTransportStreamAndIsToldWhyNotTheProgramStream) {
    startReceiver({"TsOverUdp", 0, 1, false});
    if (HasFatalFailure()) return;
    std::string out;
    EXPECT_EQ(testsupport::runCommand(withUrl(kPlayers[1].command, rtspUrl()), &out, kPlayerSeconds), 0) << out;
    std::string why;
    EXPECT_TRUE(ffmpegDecoded(out, false, why)) << why << "\n" << out;
    EXPECT_TRUE(offAndUnlisted(port_, std::chrono::seconds(kRtspTimeoutSeconds)));
    EXPECT_EQ(host_->stop(), 0) << host_->log();

    startReceiver({"EsOverUdp", 0, 0, false});
    if (HasFatalFailure()) return;
    EXPECT_NE(testsupport::runCommand("ffmpeg -nostdin -v error -i " + rtspUrl() + " -t 3 -f null -", &out, 20), 0);
    EXPECT_NE(out.find("method DESCRIBE failed: 415 Unsupported Media Type: a program stream over plain UDP has no "
                       "RTSP form; choose RTP or the transport stream"),
              std::string::npos)
        << out;
}

// Players killed without a TEARDOWN: their connections close, and with them their sessions;
// the broadcast they started is off again, within the time-out at the latest.
TEST_F(RtspRawTest, TheBroadcastEndsWhenItsPlayersAreKilled) {
    startReceiver({"TsOverRtpUnicast", 1, 1, false});
    if (HasFatalFailure()) return;
    const std::string url = rtspUrl();
    const std::string dir = host_->dir();
    std::string out;
    testsupport::runCommand("for i in 1 2 3; do ffmpeg -nostdin -v error -i " + url + " -f null - > " + dir +
                                "/kill-$i.log 2>&1 & echo $! >> " + dir + "/pids; done; mpv --no-config --vo=null "
                                "--ao=null " + url + " > " + dir + "/kill-mpv.log 2>&1 & echo $! >> " + dir + "/pids",
                            &out, 10);
    RtspStatus s;
    for (auto end = Clock::now() + 30s; Clock::now() < end && !(s.running && s.players == 4);
         std::this_thread::sleep_for(200ms))
        s = rtspStatus(port_);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.players, 4u);
    testsupport::runCommand("kill -9 $(cat " + dir + "/pids)", &out, 10);
    EXPECT_TRUE(offAndUnlisted(port_, std::chrono::seconds(kRtspTimeoutSeconds + 5)));

    // And a player after them starts it again.
    EXPECT_EQ(testsupport::runCommand(withUrl(kPlayers[1].command, url), &out, kPlayerSeconds), 0) << out;
    EXPECT_TRUE(offAndUnlisted(port_, std::chrono::seconds(kRtspTimeoutSeconds)));
}

// ffmpeg sends its keep-alive after 30 s on the connection it opened; the connection stays
// and the input goes on.
class RtspKeepAliveTest : public RtspReceiver {};

TEST_F(RtspKeepAliveTest, FfmpegPlaysPastItsKeepAlive) {
    startReceiver({"TsOverRtpUnicast", 1, 1, false});
    if (HasFatalFailure()) return;
    std::string out;
    auto start = Clock::now();
    int rc =
        testsupport::runCommand("ffmpeg -nostdin -v error -i " + rtspUrl() + " -t 40 -f null -", &out, kPlayerSeconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_GE(Clock::now() - start, 39s) << out;
    EXPECT_EQ(unexpectedLines(out, false), "");
}

}  // namespace
