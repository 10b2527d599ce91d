// The HTTP stream of the real receiver and plug-in tuned to a transport-stream recording,
// checked by ffprobe against the recording itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "host_runner.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCaptureSeconds = 3;

struct Case {
    uint32_t channel;
    const char* recording;
    uint8_t audioId;
};

class TsChannelPeer : public testing::TestWithParam<Case> {};

// What ffprobe finds: one line per stream (a transport stream lists its streams twice,
// once under its programme).
std::set<std::string> probe(const std::string& path) {
    std::string out;
    int rc = testsupport::runCommand(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels,bit_rate "
        "-of csv=p=0 \"" +
            path + "\"",
        &out, 60);
    EXPECT_EQ(rc, 0) << out;
    std::set<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) {
        if (line.find("video") != std::string::npos)
            line = line.substr(0, line.rfind(','));  // no video bit rate in a PS
        if (!line.empty()) lines.insert(line);
    }
    return lines;
}

// The first PES of a stream id in program-stream bytes, by walking its packs.
std::vector<uint8_t> firstPes(const std::vector<uint8_t>& ps, uint8_t id) {
    std::size_t at = 0;
    while (at + 14 <= ps.size() && ps[at + 3] == 0xBA) {
        std::size_t pos = at + 14 + (ps[at + 13] & 7);
        while (pos + 6 <= ps.size() && ps[pos] == 0 && ps[pos + 1] == 0 && ps[pos + 2] == 1 && ps[pos + 3] != 0xBA) {
            std::size_t length = 6 + (std::size_t{ps[pos + 4]} << 8 | ps[pos + 5]);
            if (ps[pos + 3] == id && pos + length <= ps.size()) {
                return std::vector<uint8_t>(ps.begin() + pos, ps.begin() + pos + length);
            }
            pos += length;
        }
        at = pos;
    }
    return {};
}

// Starts the receiver on the channel with the plug-in alone, serving HTTP on a free port;
// the port.
int startServingHttp(testsupport::HostRunner& host, uint32_t channel) {
    const int port = testsupport::freeTcpPort();
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"HTTP_PORT", std::to_string(port)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "0"},
                        {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                        {"AlwaysBroadcast", "0"}});
    host.start({"--channel", std::to_string(channel)});
    return port;
}

TEST_P(TsChannelPeer, StreamHoldsWhatTheRecordingHolds) {
    const Case& c = GetParam();
    const std::string recording = testsupport::builtHostDir() + "/Channels/" + c.recording;
    if (!std::filesystem::exists(recording)) GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    testsupport::HostRunner host;
    const int port = startServingHttp(host, c.channel);
    ASSERT_TRUE(host.waitForTcpPort(port, 15s)) << host.log();

    const std::string capture = host.dir() + "/capture.mpg";
    std::string out;
    testsupport::runCommand("curl -s --max-time " + std::to_string(kCaptureSeconds) + " -o \"" + capture +
                                "\" http://127.0.0.1:" + std::to_string(port) + "/vistrel.mpg",
                            &out, 30);
    EXPECT_EQ(host.stop(), 0) << host.log();
    std::ifstream in(capture, std::ios::binary);
    std::vector<uint8_t> ps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(ps.size(), 50000u) << host.log();

    EXPECT_EQ(probe(capture), probe(recording));

    // The stream starts at a pack, and its first audio PES with a whole frame.
    ASSERT_EQ(ps[3], 0xBA);
    auto pes = firstPes(ps, c.audioId);
    ASSERT_GT(pes.size(), 9u + 4);
    const uint8_t* payload = pes.data() + 9 + pes[8];
    ASSERT_LT(9u + pes[8] + 4, pes.size());
    if (c.audioId == 0xC0) {
        // syncword 12 | ID 1 | layer 2 | protection 1 | bitrate_index 4: MPEG-1 Layer II, 192 kbit/s
        EXPECT_EQ(payload[0], 0xFF);
        EXPECT_EQ(payload[1] & 0xFE, 0xFC);
        EXPECT_EQ(payload[2] >> 4, 10);
    } else {
        // sub_stream_id of the first AC-3 stream | frames | first_access_unit_pointer 1, then
        // the AC-3 syncword 0x0B77
        ASSERT_LT(9u + pes[8] + 6, pes.size());
        EXPECT_EQ(payload[0], 0x80);
        EXPECT_GT(payload[1], 0);
        EXPECT_EQ(payload[2] << 8 | payload[3], 1);
        EXPECT_EQ(payload[4], 0x0B);
        EXPECT_EQ(payload[5], 0x77);
    }
}

// The AC-3 channel's HTTP stream as saved by a viewer, played by VLC and GStreamer, whose
// program-stream demultiplexers know private stream 1 by its sub-stream header.
TEST(Ac3ChannelPeer, VlcAndGStreamerDecodeItsAudioAndVideo) {
    const std::string recording = testsupport::builtHostDir() + "/Channels/bars-ac3.ts";
    if (!std::filesystem::exists(recording)) GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    testsupport::HostRunner host;
    const int port = startServingHttp(host, 103);
    ASSERT_TRUE(host.waitForTcpPort(port, 15s)) << host.log();
    const std::string capture = host.dir() + "/ac3.mpg";
    std::string out;
    testsupport::runCommand(
        "curl -s --max-time 4 -o \"" + capture + "\" http://127.0.0.1:" + std::to_string(port) + "/vistrel.mpg", &out,
        30);
    EXPECT_EQ(host.stop(), 0) << host.log();
    ASSERT_GT(std::filesystem::file_size(capture), 50000u) << host.log();

    const std::set<std::string> streams = probe(capture);
    const std::string found = testing::PrintToString(streams);
    EXPECT_NE(found.find("\"ac3,audio,48000,2,192000\""), std::string::npos) << found;
    EXPECT_NE(found.find("\"mpeg2video,video,720,576"), std::string::npos) << found;

    if (std::filesystem::exists("/usr/bin/cvlc")) {
        // VLC refuses to run as root: it runs as the unprivileged user a desktop would have.
        const std::string home = host.dir() + "/vlc-home";
        std::filesystem::create_directories(home);
        std::filesystem::permissions(host.dir(), std::filesystem::perms::all);
        std::filesystem::permissions(home, std::filesystem::perms::all);
        std::filesystem::permissions(capture, std::filesystem::perms::all);
        const std::string asUser = ::geteuid() == 0 ? "runuser -u nobody -- " : "";
        std::string vlc;
        testsupport::runCommand("timeout 30 " + asUser + "env HOME=" + home +
                                    " cvlc -vv --aout=dummy --vout=dummy --play-and-exit \"" + capture + "\" 2>&1",
                                &vlc, 40);
        EXPECT_NE(vlc.find("using packetizer module \"a52\""), std::string::npos) << vlc.substr(0, 3000);
        EXPECT_NE(vlc.find("using video decoder module"), std::string::npos) << vlc.substr(0, 3000);
        EXPECT_EQ(vlc.find("format unknown"), std::string::npos) << vlc.substr(0, 3000);
    }

    std::string gst;
    const int rc = testsupport::runCommand(
        "timeout -s INT 30 gst-launch-1.0 -v filesrc location=\"" + capture +
            "\" ! mpegpsdemux name=d d.audio_80 ! queue ! ac3parse ! avdec_ac3 ! fakesink name=asink silent=false "
            "d.video_e0 ! queue ! mpegvideoparse ! avdec_mpeg2video ! fakesink name=vsink silent=false 2>&1",
        &gst, 40);
    EXPECT_EQ(rc, 0) << gst.substr(0, 3000);
    auto count = [&gst](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = gst.find(what); at != std::string::npos; at = gst.find(what, at + 1)) ++n;
        return n;
    };
    // About 3 s of stream: AC-3 frames of 32 ms, pictures of 40 ms.
    EXPECT_GT(count("asink: last-message = chain"), 50u) << gst.substr(0, 3000);
    EXPECT_GT(count("vsink: last-message = chain"), 40u) << gst.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Samples, TsChannelPeer,
                         testing::Values(Case{101, "test-card-one.ts", 0xC0}, Case{102, "radio-sine.ts", 0xC0},
                                         Case{103, "bars-ac3.ts", 0xBD}),
                         [](const auto& param) { return "Channel" + std::to_string(param.param.channel); });

}  // namespace
