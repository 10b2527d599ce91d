// What the peer tests of the HTTP side share: a loopback client and a receiver program
// with the plug-in serving HTTP on a port of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "free_port.h"
#include "host_runner.h"
#include "loopback_client.h"

namespace httppeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProbeSeconds = 90;
constexpr uint32_t kAudioOnlyChannel = 102;

// A loopback client whose reads wait 200 ms at a time.
class Connection : public testsupport::LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    // >0 bytes, 0 at the peer's close, below 0 after 200 ms without bytes or on an error.
    int receive(char* buffer, size_t size) { return LoopbackClient::receive(buffer, size, 200ms); }
};

inline std::string httpGet(int port, const std::string& path, std::chrono::milliseconds limit = 15s) {
    Connection c(port);
    if (!c.connected()) return "";
    c.sendText("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return c.readAll(limit);
}

inline bool haveSamples() {
    return fs::exists(fs::path(testsupport::builtHostDir()) / "Channels" / "test-card-one.mpg");
}

// One receiver program with the plug-in serving HTTP on a port of its own.
class HttpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveSamples()) GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
        if (startsHostInSetUp()) startHost({});
    }
    virtual bool startsHostInSetUp() const { return true; }
    // Starts the receiver program; port 0 takes a free port. With the broadcast, the intake
    // runs all the time, as it does out of the box.
    void startHost(const std::vector<std::string>& args, int port = 0, bool broadcast = false) {
        port_ = port ? port : testsupport::freeTcpPort();
        host_ = std::make_unique<testsupport::HostRunner>();
        host_->writeSettings({{"HTTP_PORT", std::to_string(port_)},
                              {"EnableHTTP", "1"},
                              {"EnableXNS", "0"},
                              {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                              {"AlwaysBroadcast", broadcast ? "1" : "0"}});
        host_->start(args);
        ASSERT_TRUE(host_->waitForTcpPort(port_, 15s)) << host_->log();
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->log();
        }
    }
    // As a browser writes it: no port when it is the default one.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1" + (port_ == 80 ? std::string() : ":" + std::to_string(port_)) + path;
    }
    // What ffprobe finds in the stream at the path, one key=value a line.
    std::string probe(const std::string& path) {
        std::string out;
        int rc = testsupport::runCommand(
            "ffprobe -v error -show_entries format=format_name:stream=codec_type,codec_name,width,"
            "height,sample_rate,channels -of default=nw=1 \"" +
                url(path) + "\"",
            &out, kProbeSeconds);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    // The channel name shown by the channel page.
    std::string shownName() {
        std::string page = httpGet(port_, "/set_ch.htm");
        size_t link = page.find("<a href='/vistrel.mp");
        size_t start = page.find('>', link);
        size_t end = page.find("</a>", start);
        if (link == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
        return page.substr(start + 1, end - start - 1);
    }

    int port_ = 0;
    std::unique_ptr<testsupport::HostRunner> host_;
};

}  // namespace httppeer
