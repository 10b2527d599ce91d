// The client against the real receiver and plug-in, judged by ffprobe and ffmpeg and by
// a second socket on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_runner.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostRunner;

const std::string kClient = ORBICAST_CLIENT_DIR;
constexpr int kBroadcastPort = 5000;  // the broadcast's default destination port

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of "key=" in a summary or probe line, or -1.
long long field(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 1);
}

// UDP sockets of this network namespace bound to the port, from the kernel's table.
int socketsOnPort(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    int count = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if ((local + " ").find(wanted) != std::string::npos) ++count;
    }
    return count;
}

// Joined mid-stream and stopped mid-picture, the files still hold only what decodes: the
// video from its first sequence header to its last whole picture, the audio from a frame
// header.
void expectWholeFromStartToEnd(const std::string& video, const std::string& audio, const std::string& output) {
    const std::string bytes = readAll(video), sound = readAll(audio);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\xB3", 4));
    EXPECT_LT(field(output, "video_skipped"), 500000) << "a sequence header comes within the first GOP";
    ASSERT_GE(sound.size(), 2u);
    EXPECT_TRUE(static_cast<unsigned char>(sound[0]) == 0xFF && (static_cast<unsigned char>(sound[1]) & 0xE0) == 0xE0)
        << "audio begins with a frame header";
    std::string errors;
    EXPECT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -i '" + video + "' -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "") << "video decode errors";
    EXPECT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -i '" + audio + "' -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "") << "audio decode errors";
}

class ClientPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(testsupport::builtHostDir() + "/Channels/test-card-one.mpg"))
            << "the sample channels need ffmpeg";
        host.keepOnlyPlugins({"Orbicast.so"});
        registry = host.dir() + "/registry.reg";
        std::string output;
        ASSERT_EQ(client("regsvr " + kClient + "/Orvelsrc.so", &output), 0) << output;
    }
    int client(const std::string& args, std::string* output, int timeout = 60) {
        return testsupport::runCommand(
            "cd '" + host.dir() + "' && WIN32_REGISTRY_FILE='" + registry + "' " + kClient + "/" + args, output,
            timeout);
    }
    HostRunner host;
    std::string registry;
};

TEST_F(ClientPeer, TheDefaultBroadcastPlaysIntoFilesThatFfmpegReads) {
    host.writeSettings({{"EnableHTTP", "0"}, {"EnableXNS", "0"}});  // the broadcast as it comes by default
    host.start();
    ASSERT_TRUE(host.waitForLog("Orbicast")) << host.log();
    std::string output;
    ASSERT_EQ(client("orvel-play --seconds 10 --video v.m2v --audio a.mp2", &output), 0) << output;
    host.stop();
    EXPECT_GT(field(output, "video_bytes"), 1000000) << output;
    EXPECT_GT(field(output, "audio_bytes"), 100000) << output;

    const std::string video = host.dir() + "/v.m2v", audio = host.dir() + "/a.mp2";
    std::string probe;
    ASSERT_EQ(testsupport::runCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                                      "default=nw=1 '" +
                                          video + "'",
                                      &probe),
              0)
        << probe;
    EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
    EXPECT_EQ(field(probe, "width"), 720) << probe;
    EXPECT_EQ(field(probe, "height"), 576) << probe;
    ASSERT_EQ(testsupport::runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                      "default=nw=1 '" +
                                          audio + "'",
                                      &probe),
              0)
        << probe;
    EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    EXPECT_EQ(field(probe, "sample_rate"), 48000) << probe;
    EXPECT_EQ(field(probe, "channels"), 2) << probe;

    expectWholeFromStartToEnd(video, audio, output);
}

// The program-stream channel's audio packets begin inside frames, so its audio file has a
// fragment to leave out as well.
TEST_F(ClientPeer, AChannelJoinedInsideAnAudioFrameWritesFilesThatBeginAtAFrame) {
    host.writeSettings({{"EnableHTTP", "0"}, {"EnableXNS", "0"}});
    host.start({"--channel", "104"});
    ASSERT_TRUE(host.waitForLog("Orbicast")) << host.log();
    std::string output;
    ASSERT_EQ(client("orvel-play --seconds 5 --video v.m2v --audio a.mp2", &output), 0) << output;
    host.stop();
    expectWholeFromStartToEnd(host.dir() + "/v.m2v", host.dir() + "/a.mp2", output);
}

// Every datagram the broadcast sends within the client's run reaches the demultiplexer:
// the same count and bytes as a second socket on the port sees. The broadcast goes to
// a group here, as unicast datagrams reach only one of two sockets on a port.
TEST_F(ClientPeer, TheDemultiplexerGetsExactlyTheDatagramsSent) {
    const char* group = "239.255.77.1";
    host.writeSettings({{"UDPAddress", group}, {"BindAddress", "127.0.0.1"}, {"EnableHTTP", "0"}, {"EnableXNS", "0"}});

    int capture = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(capture, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int big = 4 << 20;
    setsockopt(capture, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBroadcastPort);
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreq join{};
    inet_pton(AF_INET, group, &join.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    ASSERT_EQ(setsockopt(capture, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    timeval wait{0, 100000};
    setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::atomic<bool> capturing{true};
    long long capturedCount = 0, capturedBytes = 0;
    std::thread captureThread([&] {
        std::vector<char> buffer(65536);
        while (capturing) {
            ssize_t n = recv(capture, buffer.data(), buffer.size(), 0);
            if (n < 0) continue;
            ++capturedCount;
            capturedBytes += n;
        }
    });

    std::string output;
    int status = -1;
    std::thread player([&] { status = client("orvel-play --seconds 12", &output); });
    // The client binds beside the capture socket; then the broadcast may start.
    for (int i = 0; i < 100 && socketsOnPort(kBroadcastPort) < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(socketsOnPort(kBroadcastPort), 2) << "the client never bound the port";
    std::this_thread::sleep_for(500ms);  // its first receives are posted a little after the bind
    host.start({"--exit-after", "6"});
    player.join();
    EXPECT_FALSE(host.running()) << "the broadcast ended within the client's run";
    std::this_thread::sleep_for(300ms);
    capturing = false;
    captureThread.join();
    close(capture);

    ASSERT_EQ(status, 0) << output;
    std::printf("second socket: %lld datagrams, %lld bytes; client: %s", capturedCount, capturedBytes,
                output.substr(output.find("summary:")).c_str());
    EXPECT_GT(capturedCount, 1000) << "the broadcast ran at its real rate for seconds";
    EXPECT_EQ(field(output, "datagrams"), capturedCount) << output;
    EXPECT_EQ(field(output, "bytes"), capturedBytes) << output;
}

}  // namespace
