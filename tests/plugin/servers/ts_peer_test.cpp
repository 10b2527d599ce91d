// The live stream as a transport stream over HTTP, in the real receiver program, against
// players nobody here wrote: ffprobe, ffmpeg, VLC, mpv and GStreamer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "peer_support.h"
#include "ts_reading.h"

namespace {

using namespace httppeer;

constexpr uint16_t kPmtPid = 32;
constexpr uint16_t kAudioPid = 33;
constexpr uint16_t kVideoPid = 34;
constexpr int kPlayerSeconds = 60;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string bodyOf(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The stream's first video PES carries a sequence header: a player decodes from it.
bool videoStartsWithSequenceHeader(const std::vector<tsread::Packet>& packets) {
    for (const tsread::Packet& k : packets) {
        if (k.pid != kVideoPid || !k.unitStart) continue;
        if (k.payload.size() < 9) return false;
        const size_t at = 9 + static_cast<uint8_t>(k.payload[8]);
        return at + 4 <= k.payload.size() && k.payload.substr(at, 4) == std::string_view("\x00\x00\x01\xB3", 4);
    }
    return false;
}

class TsPeerTest : public HttpPeerTest {
protected:
    // ffmpeg decodes `seconds` of the path; its log, every line with its level.
    std::string ffmpegDecodes(const std::string& path, int seconds, int* rc) {
        const std::string log = host_->dir() + "/ffmpeg-" + std::to_string(++runs_) + ".log";
        std::string out;
        *rc = testsupport::runCommand("ffmpeg -nostdin -loglevel repeat+level+debug -i \"" + url(path) + "\" -t " +
                                          std::to_string(seconds) + " -f null - > " + log + " 2>&1",
                                      &out, kPlayerSeconds);
        return readFile(log);
    }
    int runs_ = 0;
};

// The lines of ffmpeg's log that hold the text.
std::vector<std::string> linesWith(const std::string& log, const std::string& what) {
    std::vector<std::string> out;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        const size_t from = log.rfind('\n', at);
        out.push_back(log.substr(from == std::string::npos ? 0 : from + 1, log.find('\n', at) - from));
    }
    return out;
}

// ffmpeg's complaints about the input: continuity, and anything it logs as an error. Its
// null muxer's word on a time stamp repeated where the channel changed is about its own
// output, and the program stream's switch gets the same.
void expectCleanDecode(const std::string& log, int rc) {
    EXPECT_EQ(rc, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(linesWith(log, "Continuity check failed"), std::vector<std::string>{});
    std::vector<std::string> errors;
    for (const std::string& line : linesWith(log, "[error]"))
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_NE(log.find("Stream #0:0"), std::string::npos);
}

TEST_F(TsPeerTest, TheStreamStartsOnItsTablesAndAPictureAndFfprobeFindsTheBroadcastsPids) {
    Connection c(port_);
    c.sendText("GET /vistrel.ts HTTP/1.0\r\n\r\n");
    const std::string reply = c.readAtLeast(256 * 1024, 10s);
    EXPECT_NE(reply.find("\r\nContent-Type: video/mp2t\r\n"), std::string::npos) << reply.substr(0, 300);
    const std::string body = bodyOf(reply);
    const std::vector<tsread::Packet> packets = tsread::packets(body);
    ASSERT_GE(packets.size(), 100u);
    EXPECT_EQ(packets[0].pid, 0);
    EXPECT_EQ(packets[1].pid, kPmtPid);
    EXPECT_TRUE(videoStartsWithSequenceHeader(packets));
    EXPECT_EQ(tsread::continuityErrors(packets), 0u);
    const std::vector<tsread::Section> tables = tsread::sections(packets, kPmtPid);
    ASSERT_GE(tables.size(), 2u);
    EXPECT_EQ(tables[0].streams, (std::vector<std::pair<uint8_t, uint16_t>>{{0, kPmtPid}}));
    EXPECT_EQ(tables[1].pcrPid, kVideoPid);
    EXPECT_EQ(tables[1].streams, (std::vector<std::pair<uint8_t, uint16_t>>{{2, kVideoPid}, {3, kAudioPid}}));

    std::string out;
    ASSERT_EQ(testsupport::runCommand("ffprobe -v error -show_entries format=format_name:stream=codec_name,id,width "
                                      "-of compact=nk=0 \"" +
                                          url("/vistrel.ts") + "\"",
                                      &out, kProbeSeconds),
              0)
        << out;
    EXPECT_NE(out.find("format_name=mpegts"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=mpeg2video|width=720|id=0x22"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=mp2|id=0x21"), std::string::npos) << out;
}

TEST_F(TsPeerTest, FfmpegDecodesTenSecondsWithoutAContinuityError) {
    int rc = 0;
    const std::string log = ffmpegDecodes("/vistrel.ts", 10, &rc);
    expectCleanDecode(log, rc);
    EXPECT_NE(log.find("Video: mpeg2video"), std::string::npos);
    EXPECT_NE(log.find("Audio: mp2"), std::string::npos);
}

// A switch through the query while ffmpeg decodes: the stream goes on with the new channel's
// tables under a new version, its first PCR marked as a new time base, and no counter broken.
TEST_F(TsPeerTest, AChannelSwitchMidStreamKeepsTheStreamValid) {
    auto captured = std::async(std::launch::async, [&] {
        Connection c(port_);
        c.sendText("GET /vistrel.ts HTTP/1.0\r\n\r\n");
        return bodyOf(c.readAll(10s));
    });
    int rc = 0;
    auto decoded = std::async(std::launch::async, [&] { return ffmpegDecodes("/vistrel.ts", 10, &rc); });
    std::this_thread::sleep_for(3s);
    EXPECT_NE(httpGet(port_, "/set_ch.htm?chid=104", 20s).find("News_24_7_*_Sport"), std::string::npos);
    const std::string log = decoded.get();
    expectCleanDecode(log, rc);

    const std::string body = captured.get();
    const std::vector<tsread::Packet> packets = tsread::packets(body);
    ASSERT_GE(packets.size(), 1000u);
    EXPECT_EQ(tsread::continuityErrors(packets), 0u);
    const std::vector<tsread::Section> tables = tsread::sections(packets, kPmtPid);
    ASSERT_FALSE(tables.empty());
    std::vector<uint8_t> pmtVersions;
    for (const tsread::Section& t : tables)
        if (t.tableId == 2 && (pmtVersions.empty() || pmtVersions.back() != t.version)) pmtVersions.push_back(t.version);
    ASSERT_EQ(pmtVersions.size(), 2u) << "one switch, one new version";
    EXPECT_EQ(pmtVersions[1], (pmtVersions[0] + 1) % 32);
    size_t marked = 0;
    for (const tsread::Packet& k : packets) marked += k.hasPcr && k.discontinuity;
    EXPECT_EQ(marked, 1u);
    EXPECT_NE(host_->log().find("channel 104"), std::string::npos);
}

// Five transport-stream and five program-stream clients at once: each gets every pack of the
// recording once and in order (its video and audio run unbroken through the recording's);
// an eleventh is refused.
TEST_F(TsPeerTest, TenTransportAndProgramStreamClientsEachGetEveryPackOnce) {
    const std::string recording = readFile(host_->dir() + "/Channels/test-card-one.mpg");
    auto fed = tsread::programStreams(recording, kVideoPid, kAudioPid);
    ASSERT_GT(fed[kVideoPid].size(), 1000000u);
    ASSERT_GT(fed[kAudioPid].size(), 100000u);

    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Connection>(port_));
        ASSERT_TRUE(clients.back()->sendText(i % 2 ? "GET /vistrel.mpg HTTP/1.0\r\n\r\n" : "GET /vistrel.ts HTTP/1.0\r\n\r\n"));
    }
    std::vector<std::future<std::string>> bodies;
    for (auto& c : clients) bodies.push_back(std::async(std::launch::async, [&c] { return bodyOf(c->readAll(6s)); }));
    std::this_thread::sleep_for(2s);
    const std::string refused = httpGet(port_, "/vistrel.ts");
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << refused.substr(0, 200);

    for (size_t i = 0; i < bodies.size(); ++i) {
        const bool program = i % 2;
        SCOPED_TRACE((program ? "program stream client " : "transport stream client ") + std::to_string(i));
        const std::string body = bodies[i].get();
        std::map<uint16_t, std::string> got;
        if (program) {
            got = tsread::programStreams(body, kVideoPid, kAudioPid);
        } else {
            const auto packets = tsread::packets(body);
            EXPECT_EQ(tsread::continuityErrors(packets), 0u);
            got = tsread::transportStreams(packets, {kVideoPid, kAudioPid});
        }
        EXPECT_EQ(got.size(), 2u);
        for (uint16_t pid : {kVideoPid, kAudioPid}) {
            EXPECT_GT(got[pid].size(), 20000u) << "PID " << pid;
            EXPECT_TRUE(tsread::runsThrough(got[pid], fed[pid])) << "PID " << pid << ": " << got[pid].size() << " bytes";
        }
    }
}

// What the players print once they have decoded the stream.
struct Player {
    const char* name;
    std::string command;  // %s: the URL
    std::vector<std::string> decoded;
};

TEST_F(TsPeerTest, VlcMpvAndGstreamerPlayIt) {
    const std::string home = host_->dir() + "/player-home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);
    // VLC refuses to run as root; it runs as the unprivileged user a desktop would have.
    const std::string asUser = ::geteuid() == 0 ? "runuser -u nobody -- " : "";
    const std::vector<Player> players = {
        {"/usr/bin/cvlc",
         "timeout 20 " + asUser + "env HOME=" + home +
             " cvlc -vv --vout=dummy --aout=dummy --run-time=6 --play-and-exit %s",
         {"using video decoder", "using audio decoder"}},
        {"/usr/bin/mpv", "mpv --no-config --vo=null --ao=null --length=4 %s", {"VO: [null] 720x576", "AO: [null]"}},
        // Interrupted, so that it flushes what it printed.
        {"/usr/bin/gst-launch-1.0",
         "timeout -s INT 10 gst-launch-1.0 -v souphttpsrc location=%s ! tsdemux name=d "
         "d. ! queue ! mpegvideoparse ! avdec_mpeg2video ! fakesink silent=false name=vsink "
         "d. ! queue ! mpegaudioparse ! avdec_mp2float ! fakesink silent=false name=asink",
         {"vsink: last-message = chain", "asink: last-message = chain"}},
    };
    for (const Player& player : players) {
        SCOPED_TRACE(player.name);
        if (::access(player.name, X_OK) != 0) {
            ADD_FAILURE() << "missing: scripts/setup-deps installs it";
            continue;
        }
        std::string command = player.command;
        command.replace(command.find("%s"), 2, "\"" + url("/vistrel.ts") + "\"");
        std::string out;
        testsupport::runCommand(command + " 2>&1", &out, kPlayerSeconds);
        for (const std::string& line : player.decoded) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out.substr(0, 3000);
    }
}

}  // namespace
