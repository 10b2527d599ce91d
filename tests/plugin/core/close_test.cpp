// Closing the plug-in waits for its server threads: a stream client that is still connected
// keeps DVBPLGClose from returning until its thread has ended.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/orbicast_constants.h"
#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "servers/http_server.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

// A thread starts with its creator's name. The server is switched on from a thread of this
// name, so its accept thread and the connection threads that one starts carry it, and no
// other thread of the process does (a sanitizer's own thread, for one, is started from the
// main thread).
constexpr const char* kServerThreadName = "close-server";

size_t threadsNamed(const char* name) {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++n;
    }
    return n;
}

SOCKET connectTo(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

uint16_t freePort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    closesocket(s);
    return ntohs(a.sin_port);
}

TEST(Close, WaitsForEveryServerThread) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);  // the test's own use of sockets
    PluginState& s = pluginState;
    // What start-up leaves for the server, without the rest of start-up.
    openFanout(s.fanout);
    s.channel.streamMix = orbicast::kMixVideoAndAudio;
    ASSERT_EQ(WSAStartup(0x0002, &data), 0);
    s.settings.httpPort = freePort();
    s.settings.httpEnabled = 1;
    std::thread([] {
        pthread_setname_np(pthread_self(), kServerThreadName);
        switchHttpServer();
    }).join();

    SOCKET client = connectTo(static_cast<uint16_t>(s.settings.httpPort));
    ASSERT_NE(client, INVALID_SOCKET);
    const std::string request = "GET /vistrel.mpg HTTP/1.0\r\n\r\n";
    send(client, request.data(), static_cast<int>(request.size()), 0);
    char header[256];
    ASSERT_GT(recv(client, header, sizeof header, 0), 0);  // the stream has begun
    EXPECT_EQ(s.intake.httpClientCount, 1u);
    EXPECT_EQ(threadsNamed(kServerThreadName), 2u);  // the accept thread and the stream's

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DVBPLGClose(0), 1u);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.servers.serverThreads, 0);
    EXPECT_EQ(s.intake.httpClientCount, 0u);
    EXPECT_EQ(s.intake.consumerCount, 0u);
    EXPECT_EQ(s.fanout.readerTook, nullptr);
    EXPECT_LT(took, std::chrono::seconds(5));
    // Every thread the plug-in started has ended by the time close returns.
    EXPECT_EQ(threadsNamed(kServerThreadName), 0u);

    closesocket(client);
    WSACleanup();
}

}  // namespace
