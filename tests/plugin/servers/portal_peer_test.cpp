// The playlist, the channel index and the status document of the real plug-in in the real
// receiver program, checked with programs nobody here wrote: VLC plays the playlist,
// Chromium shows and follows the index, Python's JSON parser reads the status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "peer_support.h"

namespace {

using namespace httppeer;

constexpr int kDefaultHttpPort = 8000;
constexpr int kToolSeconds = 90;
// VLC runs each playlist entry this long before it takes the next one.
constexpr int kVlcSecondsPerEntry = 6;

std::string body(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Runs python's strict JSON parser on the document and prints one value it names
// (a Python expression over `d`).
std::string jsonValue(const std::string& document, const std::string& expression) {
    // Named by the process: other test programs may run the same check at the same time.
    const std::string own = ::testing::TempDir() + "status-" + std::to_string(::getpid());
    const std::string path = own + ".json";
    const std::string script = own + ".py";
    std::ofstream(path) << document;
    std::ofstream(script) << "import json, sys\nd = json.load(open(sys.argv[1]))\nprint(" << expression << ")\n";
    std::string out;
    int rc = testsupport::runCommand("python3 " + script + " " + path, &out, 30);
    EXPECT_EQ(rc, 0) << out << document;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class PortalPeerTest : public HttpPeerTest {
protected:
    bool startsHostInSetUp() const override { return false; }
    void startOnDefaultPort() { startHost({}, testsupport::tcpPortFree(kDefaultHttpPort) ? kDefaultHttpPort : 0); }
    std::string status() { return body(httpGet(port_, "/status.json")); }
};

// A port another program holds: the receiver's console says which server does not listen
// and why, and the status document says the same.
TEST_F(PortalPeerTest, AServerThatCannotListenSaysSoAtTheConsoleAndInTheStatus) {
    const int held = testsupport::freeTcpPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(held));
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    port_ = testsupport::freeTcpPort();
    host_ = std::make_unique<testsupport::HostRunner>();
    host_->writeSettings({{"HTTP_PORT", std::to_string(port_)}, {"EnableHTTP", "1"}, {"EnableXNS", "1"},
                          {"XNS_PORT", std::to_string(held)}, {"AlwaysBroadcast", "0"}});
    host_->start();
    const std::string reason = "port " + std::to_string(held) + " is in use by another program";
    EXPECT_TRUE(host_->waitForLog("the XNS server does not listen: " + reason, 15s)) << host_->log();
    ASSERT_TRUE(host_->waitForTcpPort(port_, 15s)) << host_->log();
    EXPECT_EQ(jsonValue(status(), "d['servers']['xns']['listening'], d['servers']['xns']['error']"),
              "False " + reason);
    ::close(holder);
}

TEST_F(PortalPeerTest, StatusReportsAStreamClientAndThenItsLeaving) {
    startHost({});
    if (HasFatalFailure()) return;
    std::string doc = status();
    EXPECT_EQ(jsonValue(doc, "d['channel']['name'], d['channel']['signal'], len(d['clients']['http'])"),
              "Test Card One True 0");

    Connection client(port_);
    ASSERT_TRUE(client.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n"));
    EXPECT_GT(client.readAtLeast(100000, 10s).size(), 100000u);
    doc = status();
    EXPECT_EQ(jsonValue(doc, "len(d['clients']['http']), d['clients']['http'][0]['address'].startswith('127.0.0.1:')"),
              "1 True");
    EXPECT_EQ(jsonValue(doc, "d['broadcast']['running'], d['broadcast']['kbps'] > 1000"), "False False");

    client.close();
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && jsonValue(status(), "len(d['clients']['http'])") != "0")
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(jsonValue(status(), "len(d['clients']['http'])"), "0");
}

TEST_F(PortalPeerTest, StatusListsAnRtspPlayerFromPlayToTeardown) {
    startHost({});
    if (HasFatalFailure()) return;
    // A PLAY lasts as long as the connection it came on.
    Connection c(port_);
    auto rtsp = [&](const std::string& method) {
        c.sendText(method + " rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 4\r\nSession: 4242\r\n\r\n");
        return c.readAtLeast(20, 5s);
    };
    EXPECT_EQ(rtsp("PLAY").rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(jsonValue(status(), "len(d['clients']['rtsp']), d['broadcast']['running']"), "1 True");
    EXPECT_EQ(rtsp("TEARDOWN").rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(jsonValue(status(), "len(d['clients']['rtsp']), d['broadcast']['running']"), "0 False");
}

TEST_F(PortalPeerTest, VlcPlaysTheFirstPlaylistEntryAndThenTheSecond) {
    if (::access("/usr/bin/cvlc", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/cvlc (Debian vlc-bin)";
    startHost({});
    if (HasFatalFailure()) return;
    const std::string list = body(httpGet(port_, "/playlist.m3u"));
    ASSERT_EQ(list.rfind("#EXTM3U\r\n#EXTINF:-1 group-title=\"All Channels\",Test Card One\r\n", 0), 0u) << list;
    EXPECT_NE(list.find("\r\n" + url("/vistrel.mpg?chid=102") + "\r\n"), std::string::npos) << list;

    // VLC refuses to run as root; it runs as the unprivileged user a desktop would have.
    const std::string home = host_->dir() + "/vlc-home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);
    const std::string asUser = ::geteuid() == 0 ? "runuser -u nobody -- " : "";
    const std::string log = host_->dir() + "/vlc.log";
    std::string out;
    testsupport::runCommand(
        "timeout " + std::to_string(2 * kVlcSecondsPerEntry + 4) + " " + asUser + "env HOME=" + home +
            " cvlc -vv --vout=dummy --aout=dummy --run-time=" + std::to_string(kVlcSecondsPerEntry) +
            " --play-and-exit \"" + url("/playlist.m3u") + "\" > " + log + " 2>&1",
        &out, kToolSeconds);
    std::ifstream in(log);
    const std::string vlc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // The decoders VLC starts for each entry, from its input's creation to the next one.
    auto decodersOf = [&](const std::string& entry, const std::string& next) {
        size_t from = vlc.find("Creating an input for '" + entry + "'");
        size_t to = vlc.find("Creating an input for '" + next + "'", from);
        std::string part = from == std::string::npos ? "" : vlc.substr(from, to == std::string::npos ? to : to - from);
        return std::make_pair(part.find("using video decoder") != std::string::npos,
                              part.find("using audio decoder") != std::string::npos);
    };
    // Channel 101 has video and audio, channel 102 audio alone (the channel file says so).
    EXPECT_EQ(decodersOf("Test Card One", "Radio Sine"), std::make_pair(true, true)) << vlc.substr(0, 4000);
    EXPECT_EQ(decodersOf("Radio Sine", "Bars AC3"), std::make_pair(false, true)) << vlc.substr(0, 4000);
    EXPECT_NE(host_->log().find("channel 102 'Radio Sine' playing"), std::string::npos) << host_->log();
}

TEST_F(PortalPeerTest, ChromiumShowsTheChannelIndexAndItsLinksSwitch) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
    startOnDefaultPort();
    if (HasFatalFailure()) return;
    auto chromium = [&](const std::string& arguments) {
        std::string flags =
            "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
            "--disable-component-update --disable-sync --user-data-dir=" +
            host_->dir() + "/chromium-profile";
        if (::geteuid() == 0) flags += " --no-sandbox";
        std::string out;
        EXPECT_EQ(testsupport::runCommand("/usr/bin/chromium " + flags + " " + arguments + " 2>/dev/null", &out,
                                          kToolSeconds),
                  0)
            << out;
        return out;
    };
    const std::string artefacts = ORBICAST_ARTEFACT_DIR;
    fs::create_directories(artefacts);
    const std::string shot = artefacts + "/channels.png";
    fs::remove(shot);
    chromium("--window-size=800,700 --screenshot=" + shot + " \"" + url("/channels.htm") + "\"");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 5000) << shot;

    std::string dom = chromium("--dump-dom \"" + url("/channels.htm") + "\"");
    EXPECT_NE(dom.find("<h2>All Channels</h2>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h2>Video Only</h2>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">News 24/7 &amp; Sport</a>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<li class=\"current\"><a href=\"/channels.htm?chid=101\""), std::string::npos) << dom;

    // Following the link of Radio Sine, as a click does, tunes to it and marks it.
    std::smatch link;
    ASSERT_TRUE(std::regex_search(dom, link, std::regex("href=\"(/channels\\.htm\\?chid=102)\"")));
    dom = chromium("--dump-dom \"" + url(link[1].str()) + "\"");
    EXPECT_NE(dom.find("<li class=\"current\"><a href=\"/channels.htm?chid=102\""), std::string::npos) << dom;
    // The switch rereads the host's name, spaces and all, as the channel page does.
    EXPECT_EQ(jsonValue(status(), "d['channel']['name'].replace('_', ' ')"), "Radio Sine");
}

}  // namespace
