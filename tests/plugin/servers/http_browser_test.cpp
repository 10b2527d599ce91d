// The frameset page in headless Chromium, served by the real plug-in in the real
// receiver program on its default port 8000 (a free port when that one is taken).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "peer_support.h"

namespace {

using namespace httppeer;

constexpr int kDefaultHttpPort = 8000;
// What Chromium logs for a reply it cannot read as HTTP (ERR_INVALID_HTTP_RESPONSE).
constexpr const char* kInvalidResponse = "\"net_error\":-320";
constexpr int kBrowserSeconds = 90;

class HttpBrowserTest : public HttpPeerTest {
protected:
    bool startsHostInSetUp() const override { return false; }

    std::string chromium(const std::string& arguments) {
        std::string flags =
            "--headless --disable-gpu --disable-quic --no-first-run "
            "--disable-background-networking --disable-component-update "
            "--disable-sync --user-data-dir=" +
            host_->dir() + "/chromium-profile";
        if (::geteuid() == 0) flags += " --no-sandbox";
        std::string out;
        int rc = testsupport::runCommand("/usr/bin/chromium " + flags + " " + arguments, &out, kBrowserSeconds);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
};

TEST_F(HttpBrowserTest, ShowsTheChannelPageAboveAndTheListBelow) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
    const bool defaultPort = testsupport::tcpPortFree(kDefaultHttpPort);
    startHost({}, defaultPort ? kDefaultHttpPort : 0);
    if (HasFatalFailure()) return;

    fs::path artefacts = fs::path(ORBICAST_ARTEFACT_DIR);
    fs::create_directories(artefacts);
    std::string shot = (artefacts / "frameset.png").string();
    std::string netlog = host_->dir() + "/netlog.json";
    fs::remove(shot);
    std::string out =
        chromium("--window-size=800,600 --log-net-log=" + netlog + " --screenshot=" + shot + " \"" + url("/") + "\"");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << out;

    // Chromium's own record of its requests: the frameset fetched both frames.
    std::ifstream log(netlog);
    std::string requests((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(requests.find(url("/set_ch.htm")), std::string::npos);
    EXPECT_NE(requests.find(url("/list.htm")), std::string::npos);
    EXPECT_EQ(requests.find(kInvalidResponse), std::string::npos);

    out = chromium("--dump-dom \"" + url("/") + "\"");
    EXPECT_NE(out.find("<frame name=\"top\" src=\"set_ch.htm\""), std::string::npos) << out;
    EXPECT_NE(out.find("<frame name=\"bottom\" src=\"list.htm\""), std::string::npos) << out;

    // What the two frames show.
    out = chromium("--dump-dom \"" + url("/set_ch.htm") + "\"");
    EXPECT_NE(out.find("<a href=\"/vistrel.mpg\">Test_Card_One</a>"), std::string::npos) << out;
    out = chromium("--dump-dom \"" + url("/list.htm") + "\"");
    EXPECT_NE(out.find("All Channels"), std::string::npos) << out;
    EXPECT_NE(out.find("Video Only"), std::string::npos) << out;
}

}  // namespace
