// RTSP of the real plug-in in the real receiver program, with players nobody here wrote:
// ffprobe, ffmpeg and GStreamer set the broadcast up through DESCRIBE, SETUP and PLAY and
// decode what it sends.
#include <gtest/gtest.h>

#include <sstream>

#include "peer_support.h"

namespace {

using namespace httppeer;

constexpr int kPlayerSeconds = 90;
constexpr const char* kMulticastGroup = "239.255.0.7";

struct RtspCase {
    const char* name;
    int protocol;    // mcProto
    int streamType;  // mcStreamType
    bool multicast;
    bool gstreamer;  // GStreamer plays RTP only
};

bool multicastOnLoopback() {
    std::string out;
    testsupport::runCommand(std::string("ip route get ") + kMulticastGroup, &out, 10);
    return out.find(" dev lo") != std::string::npos;
}

// What ffmpeg says beyond what every join brings: lines that are not the negotiation of
// the transport (a refused SETUP makes it fall back to the transport we offer).
std::string unexpectedLines(const std::string& log, bool elementaryRtp) {
    std::istringstream lines(log);
    std::string line, rest;
    while (std::getline(lines, line)) {
        if (line.find("method SETUP failed: 461 Unsupported Transport") != std::string::npos) continue;
        if (line.find("Last message repeated") != std::string::npos) continue;
        // The elementary streams' RTP timestamps follow the sender's clock steps.
        if (elementaryRtp && line.find("non monotonically increasing dts") != std::string::npos) continue;
        rest += line + "\n";
    }
    return rest;
}

std::string caseName(const ::testing::TestParamInfo<RtspCase>& c) { return c.param.name; }

class RtspPeerTest : public HttpPeerTest, public ::testing::WithParamInterface<RtspCase> {
protected:
    bool startsHostInSetUp() const override { return false; }
    void SetUp() override {
        HttpPeerTest::SetUp();
        if (IsSkipped()) return;
        const RtspCase& c = GetParam();
        if (c.multicast && !multicastOnLoopback()) GTEST_SKIP() << "no multicast route on loopback";
        port_ = testsupport::freeTcpPort();
        host_ = std::make_unique<testsupport::HostRunner>();
        host_->writeSettings({{"HTTP_PORT", std::to_string(port_)},
                              {"EnableHTTP", "1"},
                              {"EnableXNS", "0"},
                              {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                              {"AlwaysBroadcast", "0"},
                              {"mcProto", std::to_string(c.protocol)},
                              {"mcStreamType", std::to_string(c.streamType)},
                              {"UDPAddress", c.multicast ? kMulticastGroup : "127.0.0.1"},
                              {"UDPPort", "5000"},
                              {"mcTTL", "1"}});
        host_->start({});
        ASSERT_TRUE(host_->waitForTcpPort(port_, 15s)) << host_->log();
    }
    std::string rtspUrl() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/"; }
    bool elementaryRtp() const { return GetParam().protocol == 1 && GetParam().streamType == 0; }
};

TEST_P(RtspPeerTest, FfprobeFindsBothStreams) {
    std::string out;
    int rc = testsupport::runCommand(
        "ffprobe -v error -show_entries stream=codec_type,codec_name -of default=nw=1 " + rtspUrl(), &out,
        kPlayerSeconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("codec_name=mpeg2video\ncodec_type=video"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=mp2\ncodec_type=audio"), std::string::npos) << out;
}

TEST_P(RtspPeerTest, FfmpegDecodesEightSeconds) {
    std::string out;
    int rc =
        testsupport::runCommand("ffmpeg -nostdin -v error -i " + rtspUrl() + " -t 8 -f null -", &out, kPlayerSeconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(unexpectedLines(out, elementaryRtp()), "");
}

TEST_P(RtspPeerTest, GstreamerDecodesBuffersOfBothStreams) {
    if (!GetParam().gstreamer) GTEST_SKIP() << "GStreamer plays no raw UDP through RTSP";
    std::string out;
    // Interrupted, not terminated, so that it flushes what it printed.
    testsupport::runCommand("timeout -s INT 15 gst-launch-1.0 -v playbin uri=" + rtspUrl() +
                                " video-sink=\"fakesink silent=false name=vsink\" "
                                "audio-sink=\"fakesink silent=false name=asink\"",
                            &out, kPlayerSeconds);
    EXPECT_NE(out.find("Pipeline is PREROLLED"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("vsink: last-message = chain"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("asink: last-message = chain"), std::string::npos) << out.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Modes, RtspPeerTest,
                         ::testing::Values(RtspCase{"TsOverRtpUnicast", 1, 1, false, true},
                                           RtspCase{"TsOverRtpMulticast", 1, 1, true, true},
                                           RtspCase{"EsOverRtpUnicast", 1, 0, false, true},
                                           RtspCase{"EsOverRtpMulticast", 1, 0, true, true},
                                           RtspCase{"TsOverUdpUnicast", 0, 1, false, false}),
                         caseName);

// ffmpeg sends its keep-alive after 30 s on the connection it opened; the connection stays
// and the input goes on.
class RtspKeepAliveTest : public RtspPeerTest {};

TEST_P(RtspKeepAliveTest, FfmpegPlaysPastItsKeepAlive) {
    std::string out;
    auto start = Clock::now();
    int rc =
        testsupport::runCommand("ffmpeg -nostdin -v error -i " + rtspUrl() + " -t 40 -f null -", &out, kPlayerSeconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_GE(Clock::now() - start, 39s) << out;
    EXPECT_EQ(unexpectedLines(out, elementaryRtp()), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RtspKeepAliveTest, ::testing::Values(RtspCase{"TsOverRtpUnicast", 1, 1, false, true}),
                         caseName);

}  // namespace
