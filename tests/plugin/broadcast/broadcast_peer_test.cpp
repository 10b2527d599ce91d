// The broadcast of the real receiver and plug-in playing the sample channels, checked by
// programs nobody here wrote: ffprobe and ffmpeg read the streams, tshark the RTP and RTCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_runner.h"
#include "reference_crc.h"
#include "peer_tools.h"
#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostRunner;
using testsupport::Received;

constexpr int kTsPacket = 188;
constexpr auto kStreamTime = 11500ms;  // a little more than the 10 s that are decoded
constexpr int kFixedPorts = 10000;     // the broadcast's RTP and RTCP ports, 4 of them
constexpr auto kPortWait = 120s;
constexpr int kStartAttempts = 3;
constexpr int kOwnerPolls = 30;

// Polls until the condition holds, at most the limit: for what no event tells this process,
// such as another program's sockets or its capture file.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool samplesPresent() { return std::filesystem::exists(testsupport::builtHostDir() + "/Channels/test-card-one.mpg"); }

std::map<std::string, std::string> settings(int udpPort, int protocol, int streamType) {
    return {{"UDPAddress", "127.0.0.1"},
            {"UDPPort", std::to_string(udpPort)},
            {"mcProto", std::to_string(protocol)},
            {"mcStreamType", std::to_string(streamType)},
            {"mcTTL", "1"},
            {"AlwaysBroadcast", "1"},
            {"EnableHTTP", "0"},
            {"EnableXNS", "0"},
            {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())},
            {"XNS_PORT", std::to_string(testsupport::freeTcpPort())}};
}

class BroadcastPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(samplesPresent()) << "the sample channels need ffmpeg"; }

    // Starts the receiver so that its broadcast holds the fixed ports. A receiver of another
    // test run may take them first; then this one is stopped and started again.
    void start(const std::map<std::string, std::string>& keys, const std::vector<std::string>& args = {}) {
        host.keepOnlyPlugins({"Orbicast.so"});
        host.writeSettings(keys);
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            ASSERT_TRUE(testsupport::waitForFreePorts(kFixedPorts, 4, kPortWait)) << "ports 10000-10003 stay taken";
            host.start(args);
            ASSERT_TRUE(host.waitForLog("Orbicast")) << host.log();
            if (holdsFixedPorts(host.pid())) return;
            host.stop();
        }
        FAIL() << "the broadcast never got ports 10000-10003";
    }
    static bool holdsFixedPorts(pid_t pid) {
        for (int i = 0; i < kOwnerPolls; ++i) {
            if (testsupport::processHoldsUdpPort(pid, kFixedPorts)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string file(const std::string& name) const { return host.dir() + "/" + name; }
    static std::vector<uint8_t> joined(const std::vector<Received>& datagrams) {
        std::vector<uint8_t> all;
        for (const Received& d : datagrams) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
        return all;
    }
    std::string run(const std::string& command, int* status = nullptr, int timeout = 120) {
        std::string out;
        int rc = testsupport::runCommand(command, &out, timeout);
        if (status) *status = rc;
        return out;
    }

    HostRunner host;
};

// --- Raw UDP, elementary streams: a program stream ------------------------------------

TEST_F(BroadcastPeer, RawElementaryStreamsFormAPlayableProgramStream) {
    testsupport::UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    ASSERT_NO_FATAL_FAILURE(start(settings(rx.port(), 0, 0)));
    auto datagrams = rx.collect(3s, kStreamTime);
    EXPECT_EQ(host.stop(), 0) << host.log();
    ASSERT_FALSE(datagrams.empty());
    for (const Received& d : datagrams) {
        ASSERT_GE(d.bytes.size(), 14u);
        EXPECT_LE(d.bytes.size(), 1400u);
        EXPECT_EQ(d.bytes[3], 0xBA);  // every datagram starts with a pack
    }
    const std::string stream = file("raw-es.mpg");
    ASSERT_TRUE(bctest::writeFile(stream, joined(datagrams)));

    const std::string streams =
        run("ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of default=nw=1 " + stream);
    EXPECT_NE(streams.find("codec_name=mpeg2video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=720"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=576"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2"), std::string::npos) << streams;

    int status = -1;
    const std::string errors = run("ffmpeg -v error -nostdin -i " + stream + " -t 10 -f null -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    const std::string frames =
        run("ffprobe -v quiet -select_streams v -count_frames -show_entries "
            "stream=nb_read_frames -of default=nw=1:nk=1 " +
            stream);
    EXPECT_GE(std::atoi(frames.c_str()), 250) << frames;  // 10 s at 25 frames/s
}

// VLC starts its video output only once a video unit brings a timestamp with a picture in
// it, so this shows where the PTS of each video PES goes.
TEST_F(BroadcastPeer, VlcShowsTheDefaultBroadcastWithAVideoOutput) {
    if (!std::filesystem::exists("/usr/bin/cvlc")) GTEST_SKIP() << "no /usr/bin/cvlc (Debian vlc-bin)";
    int port = 0;
    for (int attempt = 0; attempt < 50 && (port == 0 || port % 2 != 0); ++attempt) port = testsupport::freeUdpPort();
    ASSERT_EQ(port % 2, 0);
    ASSERT_NO_FATAL_FAILURE(start(settings(port, 0, 0)));
    // VLC refuses to run as root: it runs as the unprivileged user a desktop would have.
    const std::string home = file("vlc-home");
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::all);
    const std::string asUser = ::geteuid() == 0 ? "runuser -u nobody -- " : "";
    const std::string log = file("vlc.log");
    run("timeout 20 " + asUser + "env HOME=" + home +
        " cvlc -vv --aout=dummy --vout=dummy --run-time=8 --play-and-exit udp://@:" + std::to_string(port) + " > " +
        log + " 2>&1");
    EXPECT_EQ(host.stop(), 0) << host.log();
    const std::string vlc = run("cat " + log);
    EXPECT_NE(vlc.find("using video decoder module"), std::string::npos) << vlc.substr(0, 3000);
    EXPECT_NE(vlc.find("using vout display module"), std::string::npos) << vlc.substr(0, 3000);
    EXPECT_EQ(vlc.find("need a starting pts/dts"), std::string::npos) << vlc.substr(0, 3000);
}

struct GstCase {
    const char* name;
    const char* channel;
    std::vector<std::string> audio;  // from the demultiplexer's audio pad to the decoder
};

class GStreamerBroadcast : public BroadcastPeer, public ::testing::WithParamInterface<GstCase> {};

// GStreamer's program-stream demultiplexer on the datagrams from the first one on, as a
// viewer who is listening when the receiver starts gets them, through parsers and decoders.
TEST_P(GStreamerBroadcast, DecodesVideoAndAudioFromTheFirstDatagram) {
    const GstCase& c = GetParam();
    const int port = testsupport::freeUdpPort();
    std::vector<std::string> argv{"gst-launch-1.0",
                                  "-v",
                                  "udpsrc",
                                  "port=" + std::to_string(port),
                                  "!",
                                  "mpegpsdemux",
                                  "name=d",
                                  "d.video_e0",
                                  "!",
                                  "queue",
                                  "!",
                                  "mpegvideoparse",
                                  "!",
                                  "avdec_mpeg2video",
                                  "!",
                                  "fakesink",
                                  "name=vsink",
                                  "silent=false",
                                  "sync=false"};
    argv.insert(argv.end(), c.audio.begin(), c.audio.end());
    argv.insert(argv.end(), {"!", "fakesink", "name=asink", "silent=false", "sync=false"});
    const std::string log = file("gst.log");
    bctest::Background gst(argv, log);
    ASSERT_TRUE(gst.started());
    ASSERT_TRUE(waitFor([&] { return testsupport::processHoldsUdpPort(gst.pid(), port); })) << bctest::readFile(log);
    ASSERT_NO_FATAL_FAILURE(start(settings(port, 0, 0), {"--channel", c.channel}));
    auto count = [&](const std::string& what) {
        const std::string text = bctest::readFile(log);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // 2 s of pictures of 40 ms and of audio frames of 24 or 32 ms, whenever they come.
    waitFor([&] { return count("vsink: last-message = chain") >= 50 && count("asink: last-message = chain") >= 60; },
            60s);
    gst.interrupt();
    EXPECT_EQ(host.stop(), 0) << host.log();
    EXPECT_GE(count("vsink: last-message = chain"), 50u) << bctest::readFile(log).substr(0, 4000);
    EXPECT_GE(count("asink: last-message = chain"), 60u) << bctest::readFile(log).substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, GStreamerBroadcast,
    ::testing::Values(
        GstCase{"Mpeg1LayerII", "101", {"d.audio_c0", "!", "queue", "!", "mpegaudioparse", "!", "mpg123audiodec"}},
        GstCase{"Ac3", "103", {"d.audio_80", "!", "queue", "!", "ac3parse", "!", "avdec_ac3"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- Raw UDP, transport stream ----------------------------------------------------------

struct TsReport {
    size_t packets = 0;
    size_t sections = 0;
    size_t badCrc = 0;
    size_t skips = 0;
    std::set<int> pids;
};

// Walks the packets: each PAT and PMT section whole in one packet, checked by its CRC, and
// the continuity counter of every PID one more than the last.
TsReport checkTransportStream(const std::vector<uint8_t>& ts, int pmtPid) {
    TsReport r;
    std::map<int, int> last;
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        const uint8_t* p = ts.data() + at;
        ++r.packets;
        if (p[0] != 0x47) {
            ++r.skips;
            continue;
        }
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int control = p[3] >> 4 & 3;
        const int counter = p[3] & 0x0F;
        r.pids.insert(pid);
        if (control & 1) {
            if (last.count(pid) && counter != ((last[pid] + 1) & 0x0F)) ++r.skips;
            last[pid] = counter;
        }
        if ((pid == 0 || pid == pmtPid) && (p[1] & 0x40)) {
            size_t start = 4 + ((control & 2) ? 1 + p[4] : 0);
            start += 1 + p[start];  // pointer_field
            const size_t length = static_cast<size_t>((p[start + 1] & 0x0F) << 8 | p[start + 2]) + 3;
            ++r.sections;
            if (start + length > kTsPacket || referenceCrc(p + start, length) != 0) {
                if (r.badCrc++ == 0) {
                    std::string hex;
                    char b[4];
                    for (size_t i = 0; i < kTsPacket; ++i) hex += (std::snprintf(b, sizeof b, "%02x", p[i]), b);
                    ADD_FAILURE() << "first bad section at " << start << " length " << length << ": " << hex;
                }
            }
        }
    }
    return r;
}

uint16_t patProgram(const uint8_t* p) {
    const size_t section = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0) + 1 + p[4 + ((p[3] & 0x20) ? 1 + p[4] : 0)];
    return section + 10 <= kTsPacket ? static_cast<uint16_t>(p[section + 8] << 8 | p[section + 9]) : 0;
}

// The packets from the first PAT that names the program number of the last PAT.
std::vector<uint8_t> fromLastProgramme(const std::vector<uint8_t>& ts) {
    std::vector<size_t> pats;
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket)
        if (ts[at] == 0x47 && (ts[at + 1] & 0x5F) == 0x40 && ts[at + 2] == 0) pats.push_back(at);
    if (pats.empty()) return ts;
    const uint16_t last = patProgram(ts.data() + pats.back());
    for (size_t at : pats)
        if (patProgram(ts.data() + at) == last) return std::vector<uint8_t>(ts.begin() + at, ts.end());
    return ts;
}

TEST_F(BroadcastPeer, RawTransportStreamHasOneProgrammeWithCheckedTables) {
    testsupport::UdpReceiver rx;
    ASSERT_NO_FATAL_FAILURE(start(settings(rx.port(), 0, 1)));
    auto datagrams = rx.collect(3s, kStreamTime);
    EXPECT_EQ(host.stop(), 0) << host.log();
    ASSERT_FALSE(datagrams.empty());
    for (const Received& d : datagrams) ASSERT_EQ(d.bytes.size(), 1316u);
    const std::vector<uint8_t> ts = joined(datagrams);
    const TsReport report = checkTransportStream(ts, 32);
    EXPECT_EQ(report.skips, 0u);
    EXPECT_EQ(report.badCrc, 0u);
    // PAT and PMT go with the first pack 100 ms of stream after the last pair; with a
    // receiver's packs of one PES each that is up to a frame later. 10 s of stream at least.
    EXPECT_GE(report.sections, 2u * 70);
    EXPECT_EQ(report.pids, (std::set<int>{0, 32, 33, 34}));

    // The broadcast starts before the receiver's first channel data, and each of the two
    // gives a new program number: a player that joins once the channel runs sees the
    // programme that the last tables describe. The whole capture is what gets decoded.
    const std::string path = file("raw.ts"), whole = file("raw-whole.ts");
    ASSERT_TRUE(bctest::writeFile(path, fromLastProgramme(ts)));
    ASSERT_TRUE(bctest::writeFile(whole, ts));
    const std::string programs =
        run("ffprobe -v error -show_entries program=pmt_pid,pcr_pid,nb_streams:"
            "stream=id,codec_name -of compact " +
            path);
    size_t count = 0;
    for (size_t at = programs.find("program|"); at != std::string::npos; at = programs.find("program|", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << programs;
    EXPECT_NE(programs.find("pmt_pid=32"), std::string::npos) << programs;
    EXPECT_NE(programs.find("pcr_pid=34"), std::string::npos) << programs;
    EXPECT_NE(programs.find("codec_name=mpeg2video|id=0x22"), std::string::npos) << programs;
    EXPECT_NE(programs.find("codec_name=mp2|id=0x21"), std::string::npos) << programs;
    int status = -1;
    EXPECT_EQ(run("ffmpeg -v error -nostdin -i " + whole + " -t 10 -f null -", &status), "");
    EXPECT_EQ(status, 0);
}

// The receiver hands AC-3 as a program stream carries it; the transport stream carries it
// bare again, where ffprobe finds it by its syncframes.
TEST_F(BroadcastPeer, RawTransportStreamOfTheAc3ChannelCarriesAc3) {
    testsupport::UdpReceiver rx;
    ASSERT_NO_FATAL_FAILURE(start(settings(rx.port(), 0, 1), {"--channel", "103"}));
    auto datagrams = rx.collect(3s, 4s);
    EXPECT_EQ(host.stop(), 0) << host.log();
    ASSERT_FALSE(datagrams.empty());
    const std::string path = file("ac3.ts");
    ASSERT_TRUE(bctest::writeFile(path, joined(datagrams)));
    const std::string streams = run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of compact " + path);
    EXPECT_NE(streams.find("codec_name=ac3|sample_rate=48000"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mpeg2video"), std::string::npos) << streams;
}

// --- RTP, transport stream ---------------------------------------------------------------

TEST_F(BroadcastPeer, RtpTransportStreamGoesSevenPacketsAtATimeToOneDestination) {
    testsupport::ReceiverPair rx(2);
    ASSERT_TRUE(rx.first && rx.second);
    ASSERT_NO_FATAL_FAILURE(start(settings(rx.first->port(), 1, 1)));
    auto datagrams = rx.first->collect(3s, 4s);
    auto elsewhere = rx.second->collect(200ms, 200ms);
    EXPECT_EQ(host.stop(), 0) << host.log();
    ASSERT_GT(datagrams.size(), 50u);
    std::vector<uint8_t> ts;
    uint16_t sequence = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const std::vector<uint8_t>& d = datagrams[i].bytes;
        ASSERT_EQ(d.size(), 12u + 7 * kTsPacket);
        EXPECT_EQ(d[0], 0x80);
        EXPECT_EQ(d[1] & 0x7F, 33);
        const uint16_t s = static_cast<uint16_t>(d[2] << 8 | d[3]);
        if (i) {
            EXPECT_EQ(s, static_cast<uint16_t>(sequence + 1));
        }
        sequence = s;
        for (int k = 0; k < 7; ++k) EXPECT_EQ(d[12 + k * kTsPacket], 0x47);
        ts.insert(ts.end(), d.begin() + 12, d.end());
    }
    EXPECT_TRUE(elsewhere.empty());
    const TsReport report = checkTransportStream(ts, 32);
    EXPECT_EQ(report.skips, 0u);
    EXPECT_EQ(report.badCrc, 0u);
}

// --- RTP, elementary streams: SDP, ffmpeg and tshark -----------------------------------

// What ffmpeg says about the streams it decodes, audio mapped first. The null muxer's
// complaints about the order of video timestamps are left out: an RTP video timestamp is its
// picture's presentation time, in transmission order, so pictures that the decoder reorders
// can come out with earlier times. That is the wire format's timing, not a damaged stream.
// Audio frames each carry their own time: any complaint about them stays.
std::string decodingErrors(const std::string& log) {
    std::string kept;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[null @", 0) == 0 && line.find("non monotonically increasing dts") != std::string::npos &&
            line.find("in stream 1:") != std::string::npos)
            continue;
        if (line.find("Last message repeated") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept;
}

// The values of a tshark field that occurs several times in a packet.
std::vector<std::string> list(const std::string& cell) {
    std::vector<std::string> out;
    std::istringstream in(cell);
    for (std::string v; std::getline(in, v, ',');) out.push_back(v);
    return out;
}

TEST_F(BroadcastPeer, RtpElementaryStreamsDecodeFromTheSdpWithReportsAndByes) {
    // Four ports: audio RTP and RTCP, video RTP and RTCP.
    int base = -1;
    for (int i = 0; i < 50 && base < 0; ++i) {
        const int p = testsupport::freePortPair();
        testsupport::PortHolder a(p), b(p + 1), c(p + 2), d(p + 3);
        if (a.ok() && b.ok() && c.ok() && d.ok()) base = p;
    }
    ASSERT_GT(base, 0);
    const std::string sdp =
        "v=0\r\no=- 77 2 IN IP4 127.0.0.1\r\ns=Orbicast session\r\n"
        "i=Live media broadcasting over RTP or UDP\r\nt=0 0\r\na=range:npt=0-0\r\n"
        "a=tool:Orbicast/0.2\r\na=type:broadcast\r\nc=IN IP4 127.0.0.1/1\r\n"
        "m=audio " +
        std::to_string(base) +
        " RTP/AVP 14\r\n"
        "m=video " +
        std::to_string(base + 2) + " RTP/AVP 32\r\n";
    ASSERT_TRUE(bctest::writeFile(file("broadcast.sdp"), sdp));

    const std::string capture = file("rtp.pcap");
    const std::string filter = "udp and portrange " + std::to_string(base) + "-" + std::to_string(base + 3);
    bctest::Background tshark({"tshark", "-i", "lo", "-f", filter, "-w", capture, "-a", "duration:90"},
                              file("tshark.log"));
    ASSERT_TRUE(tshark.started());
    for (int i = 0; i < 100 && bctest::readFile(file("tshark.log")).find("Capturing") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(bctest::readFile(file("tshark.log")).find("Capturing"), std::string::npos)
        << bctest::readFile(file("tshark.log"));

    bctest::Background ffmpeg({"ffmpeg", "-v", "error", "-nostdin", "-protocol_whitelist", "file,udp,rtp", "-i",
                               file("broadcast.sdp"), "-map", "0:a", "-map", "0:v", "-t", "10", "-f", "null", "-"},
                              file("ffmpeg.log"));
    ASSERT_TRUE(ffmpeg.started());
    // Its ports open before the first packet goes.
    ASSERT_TRUE(waitFor([&] {
        return testsupport::processHoldsUdpPort(ffmpeg.pid(), base) &&
               testsupport::processHoldsUdpPort(ffmpeg.pid(), base + 2);
    })) << bctest::readFile(file("ffmpeg.log"));
    ASSERT_NO_FATAL_FAILURE(start(settings(base, 1, 0)));
    EXPECT_TRUE(ffmpeg.wait(60s));
    EXPECT_EQ(ffmpeg.exitCode(), 0);
    EXPECT_EQ(decodingErrors(bctest::readFile(file("ffmpeg.log"))), "");
    // Both sessions have sent a report of their own before the broadcast ends: the library
    // picks when, at random within its interval.
    const std::string rtcpPorts = " -d udp.port==" + std::to_string(base + 1) + ",rtcp -d udp.port==" +
                                  std::to_string(base + 3) + ",rtcp ";
    const std::string reporters = "tshark -r " + capture + rtcpPorts +
                                  "-Y 'rtcp.pt==200' -T fields -e udp.srcport 2>/dev/null | sort -u | wc -l";
    waitFor([&] { return run(reporters).find('2') == 0; });
    EXPECT_EQ(host.stop(), 0) << host.log();
    // The capture has both sessions' BYEs before it stops.
    const std::string byes = "tshark -r " + capture + " -d udp.port==" + std::to_string(base + 1) +
                             ",rtcp -d udp.port==" + std::to_string(base + 3) +
                             ",rtcp -Y rtcp.pt==203 -T fields -e udp.srcport 2>/dev/null | sort -u | wc -l";
    waitFor([&] { return run(byes).find('2') == 0; });
    tshark.interrupt();

    // RTCP of both sessions, dissected as such on the odd ports.
    const std::string a = std::to_string(base), v = std::to_string(base + 2);
    const std::string decode = " -d udp.port==" + std::to_string(base + 1) +
                               ",rtcp -d udp.port==" + std::to_string(base + 3) + ",rtcp -d udp.port==" + a +
                               ",rtp -d udp.port==" + v + ",rtp ";
    const std::string rtcp = run("tshark -r " + capture + decode +
                                 "-Y rtcp -T fields -E separator=/t -e frame.time_relative -e udp.srcport "
                                 "-e rtcp.pt -e rtcp.sdes.type -e rtcp.sdes.length -e rtcp.sdes.text 2>/dev/null");
    // Each session reports while it sends, apart from the report that goes with its BYE; when
    // is the library's (a randomised interval), so only that it does is checked.
    bool reportWithTool[2] = {false, false};
    bool bye[2] = {false, false};
    std::istringstream lines(rtcp);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
        if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
        const int session = std::stoi(f[1]) == 10001 ? 0 : std::stoi(f[1]) == 10003 ? 1 : -1;
        ASSERT_GE(session, 0) << line;
        const std::vector<std::string> types = list(f[2]);
        const bool sr = std::find(types.begin(), types.end(), "200") != types.end();
        const bool withBye = std::find(types.begin(), types.end(), "203") != types.end();
        bool tool = false;
        if (f.size() >= 5) {
            const std::vector<std::string> items = list(f[3]), lengths = list(f[4]);
            for (size_t i = 0; i < items.size() && i < lengths.size(); ++i)
                if (items[i] == "6" && lengths[i] == "13") tool = true;
        }
        if (sr && tool && !withBye) reportWithTool[session] = true;
        if (withBye) bye[session] = true;
    }
    EXPECT_TRUE(reportWithTool[0]) << rtcp;
    EXPECT_TRUE(reportWithTool[1]) << rtcp;
    EXPECT_TRUE(bye[0]) << rtcp;
    EXPECT_TRUE(bye[1]) << rtcp;
}

// --- Send offload ------------------------------------------------------------------------

// Runs of datagrams handed to the system in one call change when they leave, never what
// arrives: the same datagrams, cut in the same places, as from a system without offload.
TEST_F(BroadcastPeer, RawDatagramsAreTheSameWithAndWithoutSendOffload) {
    constexpr const char* kOffloadVariable = "WIN32_UDP_SEND_OFFLOAD";
    for (int streamType : {1, 0}) {
        SCOPED_TRACE(streamType == 1 ? "transport stream" : "elementary streams");
        std::vector<std::vector<uint8_t>> received[2];
        for (int offload : {1, 0}) {
            testsupport::UdpReceiver rx;
            // The receiver program inherits it; this process has no socket layer to read it.
            if (offload == 0) ::setenv(kOffloadVariable, "0", 1);
            start(settings(rx.port(), 0, streamType));
            ::unsetenv(kOffloadVariable);
            ASSERT_FALSE(HasFatalFailure());
            for (Received& d : rx.collect(2s, 3s)) received[offload].push_back(std::move(d.bytes));
            EXPECT_EQ(host.stop(), 0) << host.log();
        }
        // Every start of the receiver program plays from the top of the stream, so each run
        // begins with the same datagram; a run whose program start() had to start again
        // holds that datagram twice, and compares from where it last began.
        ASSERT_FALSE(received[0].empty() || received[1].empty());
        const std::vector<uint8_t>& top = received[1].front();
        size_t from[2];
        for (int run : {0, 1}) {
            const auto last = std::find(received[run].rbegin(), received[run].rend(), top);
            ASSERT_NE(last, received[run].rend()) << "run " << run << " never began at the top of the stream";
            from[run] = static_cast<size_t>(received[run].rend() - last) - 1;
        }
        // Each run is about 3 s of playing: the shorter one is where both compare.
        const size_t common = std::min(received[0].size() - from[0], received[1].size() - from[1]);
        ASSERT_GE(common, 300u);
        const auto begin0 = received[0].begin() + static_cast<ptrdiff_t>(from[0]);
        const auto differ = std::mismatch(begin0, begin0 + static_cast<ptrdiff_t>(common),
                                          received[1].begin() + static_cast<ptrdiff_t>(from[1]));
        EXPECT_EQ(differ.first - begin0, static_cast<ptrdiff_t>(common)) << "of " << common;
    }
}

// --- Without the audio session ----------------------------------------------------------

TEST_F(BroadcastPeer, AudioPortTakenSendsNothingAndCrashesNothing) {
    ASSERT_TRUE(testsupport::waitForFreePorts(kFixedPorts, 4, kPortWait)) << "ports 10000-10003 stay taken";
    testsupport::PortHolder taken(kFixedPorts);
    ASSERT_TRUE(taken.ok());
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol);
        testsupport::ReceiverPair rx(2);
        ASSERT_TRUE(rx.first && rx.second);
        HostRunner runner;
        runner.keepOnlyPlugins({"Orbicast.so"});
        runner.writeSettings(settings(rx.first->port(), protocol, 0));
        runner.start();
        ASSERT_TRUE(runner.waitForLog("Orbicast")) << runner.log();
        EXPECT_TRUE(rx.first->collect(3s, 3s).empty());
        EXPECT_TRUE(rx.second->collect(100ms, 100ms).empty());
        EXPECT_TRUE(runner.running());
        EXPECT_EQ(runner.stop(), 0) << runner.log();
    }
}

}  // namespace
