// What the peer tests of the HTTP side share: a loopback client and a receiver program
// with the plug-in serving HTTP on a port of its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host_runner.h"

namespace httppeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProbeSeconds = 90;
constexpr uint32_t kAudioOnlyChannel = 102;

// A blocking loopback connection with a receive time-out.
class Connection {
public:
    explicit Connection(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Connection() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool sendText(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // >0 bytes, 0 at the peer's close, -1 after the 200 ms time-out or an error.
    ssize_t receive(char* buffer, size_t size) { return ::recv(fd_, buffer, size, 0); }
    // Until the peer closes or `limit` passes.
    std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string all;
        char buffer[65536];
        auto end = Clock::now() + limit;
        bool sawClose = false;
        while (Clock::now() < end) {
            ssize_t n = receive(buffer, sizeof buffer);
            if (n > 0) {
                all.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                sawClose = true;
                break;
            }
        }
        if (closed) *closed = sawClose;
        return all;
    }
    std::string readAtLeast(size_t count, std::chrono::milliseconds limit) {
        std::string all;
        char buffer[65536];
        auto end = Clock::now() + limit;
        while (all.size() < count && Clock::now() < end) {
            ssize_t n = receive(buffer, sizeof buffer);
            if (n > 0)
                all.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                break;
        }
        return all;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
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
    // Starts the receiver program; port 0 takes a free port.
    void startHost(const std::vector<std::string>& args, int port = 0) {
        port_ = port ? port : testsupport::freeTcpPort();
        host_ = std::make_unique<testsupport::HostRunner>();
        host_->writeSettings({{"HTTP_PORT", std::to_string(port_)},
                              {"EnableHTTP", "1"},
                              {"EnableXNS", "0"},
                              {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                              {"AlwaysBroadcast", "0"}});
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
