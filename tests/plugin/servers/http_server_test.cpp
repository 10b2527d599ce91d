// The listener, the connections and the live stream in process, over loopback, with the
// plug-in's own code and packs handed to its pack callback by the test.
#include "servers/http_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "driver.h"
#include "host_runner.h"
#include "servers/http_request.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD kReadLimitMs = 5000;

// Polls a condition until it holds or the time is up.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class Client {
public:
    explicit Client(int port, int receiveBuffer = 0) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (receiveBuffer > 0)
            setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    bool sendText(const std::string& text) {
        return send(socket_, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
    }
    // Bytes received within the time; 0 at the peer's close, -1 on error or time-out.
    int receive(char* buffer, int size, DWORD timeoutMs) {
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
        return recv(socket_, buffer, size, 0);
    }
    // Everything until the peer closes; `closed` tells whether it did in time.
    std::string readAll(DWORD timeoutMs = kReadLimitMs, bool* closed = nullptr) {
        std::string all;
        char buffer[16384];
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool sawClose = false;
        while (Clock::now() < end) {
            int n = receive(buffer, sizeof buffer, 200);
            if (n > 0) {
                all.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || WSAGetLastError() != WSAETIMEDOUT) {
                sawClose = true;
                break;
            }
        }
        if (closed) *closed = sawClose;
        return all;
    }
    // Reads until at least `count` bytes have come, or the time is up.
    std::string readAtLeast(size_t count, DWORD timeoutMs = kReadLimitMs) {
        std::string all;
        char buffer[16384];
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (all.size() < count && Clock::now() < end) {
            int n = receive(buffer, sizeof buffer, 200);
            if (n > 0)
                all.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || WSAGetLastError() != WSAETIMEDOUT)
                break;
        }
        return all;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
};

std::string exchange(int port, const std::string& request, bool* closed = nullptr) {
    Client c(port);
    if (!c.connected()) return "<no connection>";
    c.sendText(request);
    return c.readAll(kReadLimitMs, closed);
}

// A pack of `length` bytes: header, then a body that tells packs apart.
std::vector<uint8_t> makePack(uint32_t length, uint32_t number) {
    std::vector<uint8_t> p(length, static_cast<uint8_t>(number));
    const uint8_t header[14] = {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x86, 0xA3, 0xF8};
    std::memcpy(p.data(), header, sizeof header);
    return p;
}

// Hands packs to the pack callback at a steady pace, as the host's delivery thread does.
class Feeder {
public:
    Feeder(uint32_t packBytes, std::chrono::milliseconds interval)
        : thread_([this, packBytes, interval] {
              for (uint32_t n = 0; !stop_; ++n) {
                  auto pack = makePack(packBytes, n);
                  packCallback(reinterpret_cast<uintptr_t>(pack.data()), static_cast<uint32_t>(pack.size()), 0);
                  ++fed_;
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }
    uint64_t fed() const { return fed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> fed_{0};
    std::thread thread_;
};

const std::string kStreamRequest = "GET /vistrel.mpg HTTP/1.0\r\nHost: x\r\n\r\n";
const std::string kHeaderEnd = "\r\n\r\n";

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(0x0002, &data);
        InitializeCriticalSection(&pluginState.slotLock);
        pluginState.slot = new uint8_t[kSlotBytes];
    }

    void SetUp() override {
        PluginState& s = pluginState;
        s.streamMix = 0x21;
        s.subpluginLoaded = 0;
        s.dialogWindow = nullptr;
        std::memset(s.channelBlock, 0, kChannelBlockBytes);
        setBlockWord(s.channelBlock, kBlockRecordCount, 1);
        std::strcpy(reinterpret_cast<char*>(channelRecord(s.channelBlock, 0)), "Demo_Channel");
        port_ = testsupport::freeTcpPort();
        s.httpPort = static_cast<uint32_t>(port_);
        s.httpEnabled = 1;
        switchHttpServer();
        ASSERT_NE(s.httpListenSocket, 0u);
        ASSERT_NE(s.httpAcceptThread, nullptr);
    }

    void TearDown() override {
        pluginState.httpEnabled = 0;
        switchHttpServer();
        EXPECT_EQ(WaitForSingleObject(pluginState.serverThreadsIdle, 5000), WAIT_OBJECT_0)
            << "server threads still running: " << pluginState.serverThreads;
        EXPECT_EQ(pluginState.consumerCount, 0u);
        EXPECT_EQ(pluginState.httpClientCount, 0u);
        setRequestBufferAllocator(nullptr);
    }

    int port_ = 0;
};

TEST_F(HttpServerTest, ServesOneRequestAndCloses) {
    bool closed = false;
    std::string reply = exchange(port_, "GET / HTTP/1.0\r\n\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\n", 0), 0u);
    EXPECT_NE(reply.find("<frame name='bottom' src='list.htm'>"), std::string::npos);

    // A second request in the same segment is never read.
    reply = exchange(port_, "GET / HTTP/1.0\r\n\r\nPOST / HTTP/1.0\r\n\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.find("405"), std::string::npos);
    EXPECT_NE(reply.find("</frameset>"), std::string::npos);
}

TEST_F(HttpServerTest, AConnectionThatSendsNothingLeavesNoTrace) {
    for (int i = 0; i < 5; ++i) {
        Client c(port_);
        ASSERT_TRUE(c.connected());
    }
    EXPECT_TRUE(eventually([] { return pluginState.serverThreads == 1; }));  // the accept thread
    EXPECT_EQ(exchange(port_, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

struct ReplyCase {
    const char* name;
    std::string request;
    std::string begins;  // what the reply begins with
    std::string holds;   // and holds somewhere
};

TEST_F(HttpServerTest, RepliesToRequestsOfEveryShape) {
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    const ReplyCase cases[] = {
        {"bare GET", "GET", ok, "<frameset"},
        {"lines ending in LF", "GET / HTTP/1.0\nHost: h\n\n", ok, "<frameset"},
        {"method alone on its line", "GET\r\n/list.htm\r\n\r\n", ok, "compatible list of channels"},
        {"8 KiB without a line end", std::string(8192, 'A'), "HTTP/1.0 405 Method Not Allowed\r\n\r\n", ""},
        {"8 KiB path", "GET /" + std::string(8187, 'p'), "HTTP/1.0 404 Not Found\r\n", "pppp' not found"},
        {"POST", "POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n\r\n", ""},
        {"not found", "GET /nothing HTTP/1.0\r\nHost: h:1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n",
         "URL 'http://h:1/nothing' not found"},
        {"RTSP version", "FOO * RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 405 Method Not Allowed\r\n",
         "Allow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n"},
        {"GET with RTSP version", "GET / RTSP/1.0\r\n\r\n", ok, "<frameset"},
        {"channel page", "GET /set_ch.htm?chid=5 HTTP/1.0\r\n\r\n", ok, "<title>Orbicast/0.2</title>"},
    };
    for (const ReplyCase& c : cases) {
        bool closed = false;
        std::string reply = exchange(port_, c.request, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(reply.substr(0, c.begins.size()), c.begins) << c.name;
        if (!c.holds.empty()) {
            EXPECT_NE(reply.find(c.holds), std::string::npos) << c.name << ": " << reply;
        } else if (c.begins.back() == '\n') {
            EXPECT_EQ(reply, c.begins) << c.name;
        }
    }
}

TEST_F(HttpServerTest, RandomBytesGetAReplyOrNone) {
    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round) {
        std::string bytes(1 + random() % 9000, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        if (round % 4 == 0) bytes.replace(0, 4, "GET ");
        bool closed = false;
        std::string reply = exchange(port_, bytes, &closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.0 ", 0) == 0 || reply.rfind("RTSP/1.0 ", 0) == 0)
            << reply.substr(0, 40);
    }
    EXPECT_EQ(exchange(port_, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

TEST_F(HttpServerTest, TenStreamsAndTheEleventhIsRefused) {
    Feeder feeder(4096, 5ms);
    std::vector<std::unique_ptr<Client>> clients;
    for (uint32_t i = 0; i < kMaxHttpClients; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->sendText(kStreamRequest));
    }
    for (auto& c : clients) {
        std::string start = c->readAtLeast(16384);
        size_t body = start.find(kHeaderEnd);
        ASSERT_NE(body, std::string::npos);
        EXPECT_NE(start.find("Content-Type: application/octet-stream\r\nPragma: client-id="), std::string::npos);
        EXPECT_EQ(start.substr(body + 4, 4), std::string("\0\0\1\xBA", 4));
    }
    EXPECT_EQ(pluginState.httpClientCount, kMaxHttpClients);
    EXPECT_EQ(pluginState.consumerCount, kMaxHttpClients);
    EXPECT_TRUE(vistrel::packCallbackRegistered());

    std::string refused = exchange(port_, kStreamRequest);
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n\r\n", 0), 0u);
    EXPECT_NE(refused.find("Maximum quantity of users (10) is exceeded"), std::string::npos);
    EXPECT_EQ(pluginState.httpClientCount, kMaxHttpClients);

    // The ten go on receiving after the refusal.
    for (auto& c : clients) EXPECT_GE(c->readAtLeast(16384).size(), 16384u);
    clients.clear();
    EXPECT_TRUE(eventually([] { return pluginState.consumerCount == 0; }));
    EXPECT_EQ(pluginState.httpClientCount, 0u);
    EXPECT_FALSE(pluginState.packFilterRegistered);
    EXPECT_FALSE(vistrel::packCallbackRegistered());
}

TEST_F(HttpServerTest, AClientThatStopsReadingIsDroppedWhileOthersGoOn) {
    Feeder feeder(32768, 8ms);  // about 4 MB/s
    Client stuck(port_, 4096);
    ASSERT_TRUE(stuck.sendText(kStreamRequest));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longestGapMs{0};
    std::atomic<uint64_t> received{0};
    Client reader(port_);
    ASSERT_TRUE(reader.sendText(kStreamRequest));
    std::thread readerThread([&] {
        char buffer[65536];
        auto last = Clock::now();
        while (!stop) {
            int n = reader.receive(buffer, sizeof buffer, 2000);
            auto now = Clock::now();
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longestGapMs) longestGapMs = gap;
            last = now;
        }
    });

    ASSERT_TRUE(eventually([] { return pluginState.httpClientCount == 2; }));
    auto start = Clock::now();
    EXPECT_TRUE(eventually([] { return pluginState.httpClientCount == 1; }, 5000ms));
    auto droppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "dropped " << droppedAfter.count() << " ms after both streamed\n";
    std::this_thread::sleep_for(1500ms);  // the reader keeps streaming afterwards
    uint64_t before = received;
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(received.load(), before);
    EXPECT_EQ(pluginState.httpClientCount, 1u);
    stop = true;
    reader.close();
    readerThread.join();
    EXPECT_LT(longestGapMs.load(), 1000) << "dropped after " << droppedAfter.count() << " ms";
}

TEST_F(HttpServerTest, SwitchingOffClosesTheListenerAndEndsStreams) {
    Feeder feeder(2048, 5ms);
    Client streaming(port_);
    ASSERT_TRUE(streaming.sendText(kStreamRequest));
    ASSERT_FALSE(streaming.readAtLeast(8192).empty());
    ASSERT_EQ(pluginState.httpClientCount, 1u);

    pluginState.httpEnabled = 0;
    switchHttpServer();
    EXPECT_EQ(pluginState.httpListenSocket, 0u);
    EXPECT_FALSE(Client(port_).connected());
    auto off = Clock::now();
    bool closed = false;
    streaming.readAll(3000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - off, 1500ms);
    EXPECT_TRUE(eventually([] { return pluginState.consumerCount == 0; }));
}

TEST_F(HttpServerTest, AStreamWithoutPacksEndsAfterItsWait) {
    Client c(port_);
    ASSERT_TRUE(c.sendText(kStreamRequest));
    auto start = Clock::now();
    bool closed = false;
    std::string reply = c.readAll(3000, &closed);
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.size(), reply.find(kHeaderEnd) + 4);  // the header and nothing else
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(HttpServerTest, StreamPathIsTheCurrentChannelsName) {
    Feeder feeder(2048, 5ms);
    Client c(port_);
    ASSERT_TRUE(c.sendText("GET /Demo_Channel HTTP/1.0\r\n\r\n"));
    std::string start = c.readAtLeast(4096);
    EXPECT_NE(start.find("application/octet-stream"), std::string::npos);
    c.close();
    EXPECT_EQ(exchange(port_, "GET /Demo HTTP/1.0\r\n\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
}

class BeepRecorder : public Win32Presenter {
public:
    void beep(UINT type) override {
        std::lock_guard<std::mutex> lock(mutex);
        beeps.push_back(type);
    }
    std::mutex mutex;
    std::vector<UINT> beeps;
};

void* refuseLargeBuffers(size_t count, size_t size) {
    return count * size >= kListBufferBytes ? nullptr : std::calloc(count, size);
}

TEST_F(HttpServerTest, NoBuffersMeanThreeBeepsAndNoReply) {
    BeepRecorder recorder;
    Win32Presenter* previous = SetWin32Presenter(&recorder);
    setRequestBufferAllocator(refuseLargeBuffers);
    auto start = Clock::now();
    Client c(port_);
    ASSERT_TRUE(c.sendText("GET / HTTP/1.0\r\n\r\n"));
    bool closed = false;
    std::string reply = c.readAll(10000, &closed);
    SetWin32Presenter(previous);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.empty());
    // Three beeps, each followed by its pause, before the connection closes.
    EXPECT_GE(Clock::now() - start, 5900ms);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.beeps.size(), 3u);
    for (UINT b : recorder.beeps) EXPECT_EQ(b, 0xFFFFFFFFu);
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

TEST(HttpServerPort, APortThatCannotBeBoundCostsNoSpinningThread) {
    WSADATA data;
    WSAStartup(0x0002, &data);
    // Someone else holds the port.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int port = testsupport::freeTcpPort();
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    pluginState.httpPort = static_cast<uint32_t>(port);
    pluginState.httpEnabled = 1;
    switchHttpServer();
    ASSERT_NE(pluginState.httpAcceptThread, nullptr);
    std::this_thread::sleep_for(200ms);
    double before = processCpuSeconds();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(processCpuSeconds() - before, 0.1);

    pluginState.httpEnabled = 0;
    switchHttpServer();
    EXPECT_EQ(WaitForSingleObject(pluginState.serverThreadsIdle, 3000), WAIT_OBJECT_0);
    closesocket(holder);
}

}  // namespace
