// The listener, the connections and the live stream in process, over loopback, with the
// plug-in's own code and packs handed to its pack callback by the test.
#include "servers/http_server.h"
#include "servers/listen_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_entry.h"
#include "../plugin_state_fixture.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "driver.h"
#include "free_port.h"
#include "loopback_client.h"
#include "pack_builder.h"
#include "servers/busy_reply.h"
#include "servers/http_handler.h"
#include "servers/http_server.h"
#include "servers/request_parser.h"
#include "servers/rtsp.h"
#include "servers/rtsp_relay.h"
#include "servers/rtsp_sessions.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longest wait for a normal reply. A served connection closes well before this, so the full time
// is spent only when something fails.
constexpr auto kReadLimit = 5000ms;

// Polls a condition until it holds or the time is up.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts.
    return condition();
}

using Client = testsupport::LoopbackClient;

// The counters as their locks give them.
LONG serverThreads() {
    // serverThreads changes on other threads and is copied under its own lock; the copy may be out
    // of date as soon as the lock is released, which is why most callers poll it.
    EnterCriticalSection(&pluginState.servers.serverThreadLock);
    LONG n = pluginState.servers.serverThreads;
    LeaveCriticalSection(&pluginState.servers.serverThreadLock);
    return n;
}
// Takes the field by reference so that the read happens inside the lock. Passed by value, it would
// be read by the caller before the lock was taken.
uint32_t underConsumerLock(const uint32_t& field) {
    EnterCriticalSection(&pluginState.intake.consumerLock);
    uint32_t value = field;
    LeaveCriticalSection(&pluginState.intake.consumerLock);
    return value;
}
uint32_t httpClients() { return underConsumerLock(pluginState.intake.httpClientCount); }
// This counter is atomic and needs no lock.
uint32_t consumers() { return pluginState.intake.consumerCount.load(); }

// Sends the request and reads the reply; `endRequest` ends our side after the request,
// which completes a request that has no line end.
std::string requestReply(int port, const std::string& request, bool* closed = nullptr, bool endRequest = false,
                         std::chrono::milliseconds limit = kReadLimit) {
    Client c(port);
    // A text that no server reply begins with, so a refused connection isn't mistaken for an empty
    // reply.
    if (!c.connected()) return "<no connection>";
    c.sendText(request);
    // Closes the sending direction and leaves the receiving one open, so the reply can still be
    // read.
    if (endRequest) c.shutdownSend();
    return c.readAll(limit, closed);
}

// A pack of `length` bytes: header, then a body that tells packs apart.
std::vector<uint8_t> makePack(uint32_t length, uint32_t number) {
    // The number is cut to a byte, so the fill repeats after 256 packs. Tests that must tell every
    // pack apart use numberedPack instead.
    return packs::filled(length, static_cast<uint8_t>(number));
}

// Hands packs to the pack callback at a steady pace, as the host's delivery thread does,
// and notes how long the callback held it.
class Feeder {
public:
    // The thread starts while the object is still being constructed. That works because thread_ is
    // the last member, so the flag and the counters it uses already have their values; moving it
    // up would let the thread run on members not yet initialised.
    Feeder(uint32_t packBytes, std::chrono::milliseconds interval)
        : thread_([this, packBytes, interval] {
              for (uint32_t n = 0; !stop_; ++n) {
                  auto pack = makePack(packBytes, n);
                  auto start = Clock::now();
                  // Through the host, which calls only a registered callback, as its delivery does.
                  vistrel::injectPack(pack.data(), pack.size());
                  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                  // Only the feeder thread writes longest_, so a plain compare and store is
                  // enough, and the atomic serves the readers in the test's own thread.
                  if (took > longest_.load()) longest_ = took;
                  if (took >= kSlowCall) ++slowCalls_;
                  ++fed_;
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~Feeder() {
        // The flag has to be set before the join, or the loop would never end. Tests declare the
        // feeder before their clients, so by reverse destruction order it is still delivering
        // packs while the clients close.
        stop_ = true;
        thread_.join();
    }
    uint64_t fed() const { return fed_; }
    std::chrono::milliseconds longest() const { return longest_; }
    uint64_t slowCalls() const { return slowCalls_; }
    // A hand-over that takes this long or longer counts as slow. The stall test allows one of
    // them, and none of 500 ms or more.
    static constexpr std::chrono::milliseconds kSlowCall{250};

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> fed_{0};
    std::atomic<std::chrono::milliseconds> longest_{std::chrono::milliseconds(0)};
    std::atomic<uint64_t> slowCalls_{0};
    std::thread thread_;
};

// Asks for the live stream with a complete request, so its service starts without waiting for more
// bytes.
const std::string kStreamRequest = "GET /vistrel.mpg HTTP/1.0\r\nHost: x\r\n\r\n";
const std::string kHeaderEnd = "\r\n\r\n";

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugintest::prepareState(); }

    // Every test gets a fresh state, a named channel and a listener on a port that was free a
    // moment ago. The settings are filled in before switchHttpServer is called, because that call
    // acts on what they say.
    void SetUp() override {
        plugintest::prepareState();
        PluginState& s = pluginState;
        setBlockWord(s.channel.channelBlock, kBlockRecordCount, 1);
        std::strcpy(reinterpret_cast<char*>(channelRecord(s.channel.channelBlock, 0)), "Demo_Channel");
        port_ = testsupport::freeTcpPort();
        s.settings.httpPort = static_cast<uint32_t>(port_);
        s.settings.httpEnabled = 1;
        switchHttpServer();
        // These are ASSERTs because without a listener the test body would only run into timeouts.
        ASSERT_NE(s.servers.httpListenSocket, 0u);
        ASSERT_NE(s.servers.httpAcceptThread, nullptr);
    }

    void TearDown() override {
        // Switching off uses the same function with the setting cleared. The wait for the idle
        // event comes before the counter checks, since a stream gives back its place from its own
        // thread. A counter above zero after that is a place that was never returned.
        pluginState.settings.httpEnabled = 0;
        switchHttpServer();
        EXPECT_EQ(WaitForSingleObject(pluginState.servers.serverThreadsIdle, 5000), WAIT_OBJECT_0)
            << "server threads still running: " << serverThreads();
        EXPECT_EQ(consumers(), 0u);
        EXPECT_EQ(httpClients(), 0u);
        // Goes back to the normal allocator even when the buffer test ended early, so the next
        // test gets its buffers.
        setRequestBufferAllocator(nullptr);
    }

    int port_ = 0;
};

TEST_F(HttpServerTest, ServesOneRequestAndCloses) {
    bool closed = false;
    std::string reply = requestReply(port_, "GET / HTTP/1.0\r\n\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\n", 0), 0u);
    EXPECT_NE(reply.find("<frame name='bottom' src='list.htm'>"), std::string::npos);

    // A second request in the same segment is never read.
    reply = requestReply(port_, "GET / HTTP/1.0\r\n\r\nPOST / HTTP/1.0\r\n\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.find("405"), std::string::npos);
    EXPECT_NE(reply.find("</frameset>"), std::string::npos);
}

TEST_F(HttpServerTest, AConnectionThatSendsNothingLeavesNoTrace) {
    for (int i = 0; i < 5; ++i) {
        // Each client is destroyed at the end of its round, so the server sees five connections
        // that open and close without a byte.
        Client c(port_);
        ASSERT_TRUE(c.connected());
    }
    // The count falls to 1 rather than 0 while the listener is on. Polling is needed because the
    // connection threads end some time after the clients have gone.
    EXPECT_TRUE(eventually([] { return serverThreads() == 1; }));  // the accept thread
    EXPECT_EQ(requestReply(port_, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

struct ReplyCase {
    // Shown with every failed check, since all the shapes run through one loop.
    const char* name;
    std::string request;
    std::string begins;  // what the reply begins with
    std::string holds;   // and holds somewhere
    bool endRequest = false;
    bool rtsp = false;  // the connection stays open for the next request
};

TEST_F(HttpServerTest, RepliesToRequestsOfEveryShape) {
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    const ReplyCase cases[] = {
        {"bare GET, then the end of the client's side", "GET", ok, "<frameset", true},
        {"lines ending in LF", "GET / HTTP/1.0\nHost: h\n\n", ok, "<frameset"},
        {"method alone on its line", "GET\r\n/list.htm\r\n\r\n", ok, "compatible list of channels"},
        {"8 KiB without a line end", std::string(8192, 'A'), "HTTP/1.0 405 Method Not Allowed\r\n\r\n", ""},
        {"8 KiB path", "GET /" + std::string(8187, 'p'), "HTTP/1.0 404 Not Found\r\n", "pppp' not found"},
        {"POST", "POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n\r\n", ""},
        {"not found", "GET /nothing HTTP/1.0\r\nHost: h:1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n",
         "URL 'http://h:1/nothing' not found"},
        {"RTSP version", "FOO * RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 405 Method Not Allowed\r\n",
         "Allow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n", false, true},
        {"GET with RTSP version", "GET / RTSP/1.0\r\n\r\n", ok, "<frameset"},
        {"channel page", "GET /set_ch.htm?chid=5 HTTP/1.0\r\n\r\n", ok, "<title>Orbicast/0.2</title>"},
    };
    for (const ReplyCase& c : cases) {
        bool closed = false;
        std::string reply = requestReply(port_, c.request, &closed, c.endRequest, c.rtsp ? 1000ms : kReadLimit);
        EXPECT_NE(closed, c.rtsp) << c.name;
        EXPECT_EQ(reply.substr(0, c.begins.size()), c.begins) << c.name;
        if (!c.holds.empty()) {
            EXPECT_NE(reply.find(c.holds), std::string::npos) << c.name << ": " << reply;
        } else if (c.begins.back() == '\n') {
            EXPECT_EQ(reply, c.begins) << c.name;
        }
    }
}

TEST_F(HttpServerTest, RandomBytesGetAReplyOrNone) {
    // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round) {
        std::string bytes(1 + random() % 9000, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        // Every fourth round starts with a valid method, which carries the random bytes past the
        // method check and into the parsing of the path. For a string shorter than four bytes,
        // replace just takes what is there.
        if (round % 4 == 0) bytes.replace(0, 4, "GET ");
        bool closed = false;
        // Random bytes may lack a line end, so the client closes its sending side to complete the
        // request.
        std::string reply = requestReply(port_, bytes, &closed, true);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.0 ", 0) == 0 || reply.rfind("RTSP/1.0 ", 0) == 0)
            << reply.substr(0, 40);
    }
    // A normal request at the end shows that the server survived all forty rounds.
    EXPECT_EQ(requestReply(port_, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

TEST_F(HttpServerTest, TenStreamsAndTheEleventhIsRefused) {
    // A small pack every 5 ms keeps all ten streams fed for the whole test.
    Feeder feeder(4096, 5ms);
    std::vector<std::unique_ptr<Client>> clients;
    for (uint32_t i = 0; i < kMaxHttpClients; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->sendText(kStreamRequest));
    }
    for (auto& c : clients) {
        // 16384 bytes is far more than the header, so some packs are in it too.
        std::string start = c->readAtLeast(16384, kReadLimit);
        size_t body = start.find(kHeaderEnd);
        ASSERT_NE(body, std::string::npos);
        EXPECT_NE(start.find("Content-Type: application/octet-stream\r\nPragma: client-id="), std::string::npos);
        // The body begins at a pack boundary, with the bytes 00 00 01 BA that open an MPEG pack.
        // The length of 4 has to be given, because the string starts with zero bytes and would
        // otherwise be empty.
        EXPECT_EQ(start.substr(body + 4, 4), std::string("\0\0\1\xBA", 4));
    }
    // A stream counts both as an HTTP client and as a consumer of packs, and the two numbers have
    // to agree.
    EXPECT_EQ(httpClients(), kMaxHttpClients);
    EXPECT_EQ(consumers(), kMaxHttpClients);
    EXPECT_TRUE(vistrel::packCallbackRegistered());

    std::string refused = requestReply(port_, kStreamRequest);
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n\r\n", 0), 0u);
    EXPECT_NE(refused.find("Maximum quantity of users (10) is exceeded"), std::string::npos);
    // The refused request must not leave itself counted, or a place would be lost for good.
    EXPECT_EQ(httpClients(), kMaxHttpClients);

    // The ten go on receiving after the refusal.
    for (auto& c : clients) EXPECT_GE(c->readAtLeast(16384, kReadLimit).size(), 16384u);
    clients.clear();
    // After the last client has gone, the consumers fall to zero and the pack callback is taken
    // back from the host, so no packs are delivered for nobody.
    EXPECT_TRUE(eventually([] { return consumers() == 0; }));
    EXPECT_EQ(httpClients(), 0u);
    EXPECT_FALSE(underConsumerLock(pluginState.intake.packFilterRegistered));
    EXPECT_FALSE(vistrel::packCallbackRegistered());
}

TEST_F(HttpServerTest, AClientThatStopsReadingIsDroppedWhileOthersGoOn) {
    // 32768 bytes every 8 ms. The high rate fills the buffers of the client that doesn't read
    // quickly, so its sends stall within the test's time.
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
            int n = reader.receive(buffer, sizeof buffer, 2000ms);
            auto now = Clock::now();
            // A timeout ends this loop as well as a close does, so two seconds of silence would
            // also show up below as a count that no longer grows.
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longestGapMs) longestGapMs = gap;
            last = now;
        }
    });

    // Both streams must be counted before the drop is awaited; otherwise a count of 1 could just
    // mean that the second one hasn't started.
    ASSERT_TRUE(eventually([] { return httpClients() == 2; }));
    auto start = Clock::now();
    EXPECT_TRUE(eventually([] { return httpClients() == 1; }, 5000ms));
    auto droppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "dropped " << droppedAfter.count() << " ms after both streamed\n";
    std::this_thread::sleep_for(1500ms);  // the reader keeps streaming afterwards
    // Two readings half a second apart show that data is still arriving now, which a total from
    // before the drop couldn't prove.
    uint64_t before = received;
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(received.load(), before);
    EXPECT_EQ(httpClients(), 1u);
    stop = true;
    readerThread.join();
    reader.close();
    EXPECT_LT(longestGapMs.load(), 1000) << "dropped after " << droppedAfter.count() << " ms";
    // The client that stalled held the intake up once, for less than its wait for a take.
    std::cout << "longest pack hand-over " << feeder.longest().count() << " ms\n";
#ifndef __SANITIZE_THREAD__  // whose slowdown alone holds hand-overs up for longer
    EXPECT_LT(feeder.longest(), 500ms) << feeder.longest().count() << " ms";
    EXPECT_LE(feeder.slowCalls(), 1u);
#endif
}

// Packs numbered through their SCR, so a reader can tell each one apart.
std::vector<uint8_t> numberedPack(uint32_t length, uint64_t n) {
    // The SCR runs at 90 kHz, so 90000 / 25 = 3600 ticks lie between two packs. Dividing the SCR
    // by 3600 gives the number back: pack 7 carries 25200, and 25200 / 3600 is 7.
    return packs::filled(length, 0, n * 3600);  // 25 packs a second of stream time
}

TEST_F(HttpServerTest, NineClientsGetEveryPackOnceInOrderWhileATenthStalls) {
    constexpr uint32_t kPackBytes = 2048;
    constexpr int kReaders = 9;
    std::atomic<bool> stopFeeding{false};
    std::thread feeder([&] {
        // Numbers start at 1 and rise by one for each pack, so a reader can recognise gaps and
        // repeats from the numbers alone.
        for (uint64_t n = 1; !stopFeeding; ++n) {
            auto pack = numberedPack(kPackBytes, n);
            vistrel::injectPack(pack.data(), pack.size());
            std::this_thread::sleep_for(2ms);
        }
    });
    Client stuck(port_, 4096);
    ASSERT_TRUE(stuck.sendText(kStreamRequest));

    struct Seen {
        uint64_t first = 0, last = 0, packs = 0, repeated = 0, missing = 0;
        int64_t longestGapMs = 0;
    };
    // Sized before the threads start and never resized, so each reader can keep a reference to its
    // own element. No lock is needed, since nobody else touches that element until the threads are
    // joined.
    std::vector<Seen> seen(kReaders);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            Client c(port_);
            if (!c.sendText(kStreamRequest)) return;
            std::string bytes;
            char buffer[65536];
            bool inBody = false;
            auto lastPack = Clock::now();
            Seen& mine = seen[i];
            while (!stop) {
                int n = c.receive(buffer, sizeof buffer, 2000ms);
                if (n <= 0) break;
                bytes.append(buffer, static_cast<size_t>(n));
                // The reply header may arrive in pieces and together with the first packs, so
                // bytes are collected until its end is found and only the header is cut away.
                if (!inBody) {
                    size_t end = bytes.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    bytes.erase(0, end + 4);
                    inBody = true;
                }
                size_t at = 0;
                // Steps through whole packs of 2048 bytes. A receive may end in the middle of one;
                // that rest stays in bytes and is completed by the next receive.
                for (; at + kPackBytes <= bytes.size(); at += kPackBytes) {
                    const uint64_t number = packScr(reinterpret_cast<const uint8_t*>(bytes.data() + at)) / 3600;
                    const auto now = Clock::now();
                    // A client can join the stream at any pack, so the first one merely sets the
                    // starting point and isn't compared with anything.
                    if (mine.packs > 0) {
                        // A number that isn't above the last is a repeat or out of order.
                        // Otherwise the numbers skipped are added up: 13 after 10 gives 13 - 10 -
                        // 1 = 2 missing.
                        if (number <= mine.last)
                            ++mine.repeated;
                        else
                            mine.missing += number - mine.last - 1;
                        const int64_t gap =
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastPack).count();
                        mine.longestGapMs = std::max(mine.longestGapMs, gap);
                    } else {
                        mine.first = number;
                    }
                    // Keeps the highest number seen, so a single old pack doesn't make the
                    // following ones look like a gap.
                    mine.last = std::max(mine.last, number);
                    ++mine.packs;
                    lastPack = now;
                }
                bytes.erase(0, at);
            }
        });
    }
    // The stalled client is dropped; the nine stream on for a while after it.
    EXPECT_TRUE(eventually([] { return httpClients() == kReaders; }, 5000ms));
    std::this_thread::sleep_for(2000ms);
    // The readers stop while packs are still coming, so none of them has to sit out its two-second
    // receive before it sees the flag.
    stop = true;
    for (auto& t : readers) t.join();
    stopFeeding = true;
    feeder.join();
    for (int i = 0; i < kReaders; ++i) {
        // Without a minimum number of packs, the zeros below would also hold for a reader that
        // never received anything.
        EXPECT_GT(seen[i].packs, 100u) << "reader " << i;
        EXPECT_EQ(seen[i].repeated, 0u) << "reader " << i;
        EXPECT_EQ(seen[i].missing, 0u) << "reader " << i << " from " << seen[i].first << " to " << seen[i].last;
#ifndef __SANITIZE_THREAD__  // whose slowdown alone stretches the gaps
        // The stall costs the others one wait of the stalled send's bound; the rest is the
        // scheduling of ten readers and the feeder on a busy machine.
        EXPECT_LT(seen[i].longestGapMs, static_cast<int64_t>(kStreamSendTimeoutMs) + 200) << "reader " << i;
#endif
    }
}

TEST_F(HttpServerTest, SwitchingOffClosesTheListenerAndEndsStreams) {
    // Packs keep coming throughout, so the stream can't end for lack of data; the switch must be
    // what ends it.
    Feeder feeder(2048, 5ms);
    Client streaming(port_);
    ASSERT_TRUE(streaming.sendText(kStreamRequest));
    // Some data has to arrive first, so that a running stream is interrupted and not a request
    // still being handled.
    ASSERT_FALSE(streaming.readAtLeast(8192, kReadLimit).empty());
    ASSERT_EQ(httpClients(), 1u);

    pluginState.settings.httpEnabled = 0;
    switchHttpServer();
    EXPECT_EQ(pluginState.servers.httpListenSocket, 0u);
    EXPECT_FALSE(Client(port_).connected());
    auto off = Clock::now();
    bool closed = false;
    // The client first receives what was already on its way, and then the close.
    streaming.readAll(3000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - off, 1500ms);
    EXPECT_TRUE(eventually([] { return consumers() == 0; }));
}

// There is no feeder here, so the stream gets its header and then waits in vain for a pack.
TEST_F(HttpServerTest, AStreamWithoutPacksEndsAfterItsWait) {
    Client c(port_);
    ASSERT_TRUE(c.sendText(kStreamRequest));
    auto start = Clock::now();
    bool closed = false;
    std::string reply = c.readAll(3000ms, &closed);
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed);
    // The position of the blank line plus its four bytes is the length of the header, so an equal
    // size means that nothing followed it.
    EXPECT_EQ(reply.size(), reply.find(kHeaderEnd) + 4);  // the header and nothing else
    // The lower bound proves that the stream did wait for packs, the upper one that it gives up by
    // itself.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(HttpServerTest, StreamPathIsTheCurrentChannelsName) {
    Feeder feeder(2048, 5ms);
    Client c(port_);
    // SetUp stored this name in the first record, and the path is that name after the slash.
    ASSERT_TRUE(c.sendText("GET /Demo_Channel HTTP/1.0\r\n\r\n"));
    std::string start = c.readAtLeast(4096, kReadLimit);
    EXPECT_NE(start.find("application/octet-stream"), std::string::npos);
    c.close();
    // "/Demo" is the beginning of the current name and still gets a 404, so the name has to match
    // as a whole.
    EXPECT_EQ(requestReply(port_, "GET /Demo HTTP/1.0\r\n\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
}

TEST_F(HttpServerTest, ARequestSplitOverSegmentsIsReadWhole) {
    Client c(port_);
    // The request is cut once inside the path and once before the blank line. The server must wait
    // for that blank line, because the page names both the whole path and the Host value from the
    // second piece.
    ASSERT_TRUE(c.sendText("GET /noth"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.sendText("ing HTTP/1.0\r\nHost: h\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.sendText("\r\n"));
    bool closed = false;
    std::string reply = c.readAll(kReadLimit, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(reply.find("URL 'http://h/nothing' not found"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, AnEmptyChannelNameNamesNoPath) {
    Feeder feeder(2048, 5ms);
    // A zero as first byte makes the name empty. Compared as a prefix, an empty name would match
    // every path and turn a browser's request for its icon into a stream.
    channelRecord(pluginState.channel.channelBlock, 0)[kRecordName] = 0;
    for (const char* path : {"/favicon.ico", "/robots.txt", "/anything"}) {
        std::string reply = requestReply(port_, std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << path << ": " << reply.substr(0, 80);
    }
    EXPECT_EQ(httpClients(), 0u);
    // The fixed stream path doesn't depend on the name and has to keep working.
    Client stream(port_);
    ASSERT_TRUE(stream.sendText(kStreamRequest));
    EXPECT_NE(stream.readAtLeast(4096, kReadLimit).find("application/octet-stream"), std::string::npos);
}

// What arrives on an RTSP connection that carries packets: the text replies, and the
// interleaved frames' channels in order.
struct InterleavedBytes {
    std::string text;
    std::vector<int> channels;
};
InterleavedBytes splitInterleaved(const std::string& bytes) {
    InterleavedBytes out;
    for (size_t at = 0; at < bytes.size();) {
        if (bytes[at] == '$' && at + 4 <= bytes.size()) {
            out.channels.push_back(static_cast<uint8_t>(bytes[at + 1]));
            at += 4 + (size_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]));
            continue;
        }
        size_t end = bytes.find("\r\n\r\n", at);
        end = end == std::string::npos ? bytes.size() : end + 4;
        out.text += bytes.substr(at, end - at);
        at = end;
    }
    return out;
}

// A session set up over its connection gets the broadcast's RTP packets framed on it, and
// what comes meanwhile is served: the client's own RTCP frames are passed over, a keep-alive
// is answered amid the packets, and the TEARDOWN ends the packets and the broadcast.
TEST_F(HttpServerTest, AnInterleavedSessionGetsItsPacketsAndItsRequestsAnswered) {
    pluginState.settings.protocol = orbicast::kProtocolRtp;
    const int32_t always = pluginState.settings.alwaysBroadcast;
    pluginState.settings.alwaysBroadcast = 0;
    struct Restore {
        int32_t always;
        ~Restore() {
            pluginState.settings.protocol = 0;
            pluginState.settings.alwaysBroadcast = always;
        }
    } restore{always};
    Client c(port_);
    ASSERT_TRUE(c.sendText("SETUP rtsp://127.0.0.1/trackID=1 RTSP/1.0\r\nCSeq: 1\r\nSession: 31\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n"));
    EXPECT_NE(c.readAtLeast(1, kReadLimit).find("Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"),
              std::string::npos);
    ASSERT_TRUE(c.sendText("PLAY rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\nSession: 31\r\n\r\n"));
    const std::vector<uint8_t> payload(200, 0x47);
    // Packets sent before the connection took them on are not its; send until they come.
    auto receive = [&](const std::string& until, size_t frames) {
        std::string bytes;
        for (auto end = Clock::now() + kReadLimit; Clock::now() < end;) {
            RtspRelay::deliver(false, payload, 33, false, 0);
            RtspRelay::deliver(true, payload, 32, false, 0);  // no channel of this session
            bytes += c.readAtLeast(1, 20ms);
            const InterleavedBytes got = splitInterleaved(bytes);
            if (got.text.find(until) != std::string::npos && got.channels.size() >= frames) break;
        }
        return splitInterleaved(bytes);
    };
    InterleavedBytes got = receive("CSeq: 2\r\n", 3);
    EXPECT_EQ(got.text.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 31;timeout=60\r\n", 0), 0u) << got.text;
    ASSERT_GE(got.channels.size(), 3u);
    EXPECT_EQ(std::count(got.channels.begin(), got.channels.end(), 4), static_cast<long>(got.channels.size()));
    EXPECT_EQ(pluginState.intake.broadcastActive.load(), 1u);

    ASSERT_TRUE(c.sendText(std::string("$\x05\x00\x03RR!", 7) +
                           "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 3\r\nSession: 31\r\n\r\n"));
    got = receive("CSeq: 3\r\n", 1);
    EXPECT_NE(got.text.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 31;timeout=60\r\n"), std::string::npos)
        << got.text;

    ASSERT_TRUE(c.sendText("TEARDOWN rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 4\r\nSession: 31\r\n\r\n"));
    got = receive("CSeq: 4\r\n", 0);
    EXPECT_NE(got.text.find("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"), std::string::npos) << got.text;
    EXPECT_EQ(pluginState.intake.broadcastActive.load(), 0u);
    // The connection is a plain RTSP connection again.
    ASSERT_TRUE(c.sendText("OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
    got = receive("CSeq: 5\r\n", 0);
    EXPECT_EQ(got.text.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u) << got.text;
    EXPECT_TRUE(got.channels.empty());
}

TEST_F(HttpServerTest, AnRtspConnectionStaysForItsNextRequest) {
    // A mode that DESCRIBE describes.
    pluginState.settings.protocol = orbicast::kProtocolRtp;
    struct Restore {
        ~Restore() { pluginState.settings.protocol = 0; }
    } restore;
    Client c(port_);
    ASSERT_TRUE(c.sendText("OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    EXPECT_EQ(c.readAtLeast(1, kReadLimit).rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u);
    // Two requests in one segment are answered one after the other.
    ASSERT_TRUE(c.sendText(
        "DESCRIBE rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\nPAUSE rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
    std::string replies;
    for (auto end = Clock::now() + kReadLimit; Clock::now() < end && replies.find("CSeq: 3") == std::string::npos;)
        replies += c.readAtLeast(1, 200ms);
    EXPECT_EQ(replies.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n", 0), 0u) << replies;
    EXPECT_NE(replies.find("a=control:trackID=2\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n"), std::string::npos) << replies;

    // Switching off ends a connection that waits for its next request at once.
    auto off = Clock::now();
    pluginState.settings.httpEnabled = 0;
    switchHttpServer();
    bool closed = false;
    c.readAll(2000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - off, 1000ms);
}

// A loopback address of its own for each of `peers` hosts, from 127.0.0.10 on.
std::string peerAddress(int peer) { return "127.0.0." + std::to_string(10 + peer); }

// Connections that each asked OPTIONS and wait for their next request, as RTSP players
// between requests; when `rtsp` is false they send nothing at all.
std::vector<std::unique_ptr<Client>> idleConnections(int port, int count, const std::string& from, bool rtsp) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<Client>(port, from.c_str()));
        if (rtsp && idle.back()->sendText("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")) {
            EXPECT_EQ(idle.back()->readAtLeast(15, kReadLimit).rfind("RTSP/1.0 200 OK", 0), 0u);
        }
    }
    return idle;
}

TEST_F(HttpServerTest, AFullTableGivesWayToANewcomerLongestIdleFirst) {
    // Four hosts at their share fill the table, with RTSP connections and silent ones.
    constexpr int kPeers = static_cast<int>(kMaxConnections / kMaxConnectionsPerPeer);
    std::vector<std::unique_ptr<Client>> idle;
    for (int p = 0; p < kPeers; ++p)
        for (auto& c : idleConnections(port_, static_cast<int>(kMaxConnectionsPerPeer), peerAddress(p), p % 2 == 0))
            idle.push_back(std::move(c));
    const LONG bound = static_cast<LONG>(kMaxConnections) + 1;  // and the accept thread
    ASSERT_TRUE(eventually([&] { return serverThreads() == bound; })) << serverThreads();

    // A newcomer from elsewhere is served; the connection idle longest made room for it.
    for (const char* request : {"GET /status.json HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
        Client c(port_, "127.0.0.2");
        ASSERT_TRUE(c.sendText(request));
        EXPECT_EQ(c.readAll(kReadLimit).rfind("HTTP/1.0 200 OK", 0), 0u) << request;
    }
    // The second found the first one's place free again.
    bool closed = false;
    idle[0]->readAll(kReadLimit, &closed);
    EXPECT_TRUE(closed);
    // The next one still waits, and is still answered.
    EXPECT_TRUE(idle[1]->sendText("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    EXPECT_EQ(idle[1]->readAtLeast(15, kReadLimit).rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);
    EXPECT_LE(serverThreads(), bound + 2);

    // Switching off does not wait for connections that never sent a request.
    pluginState.settings.httpEnabled = 0;
    switchHttpServer();
    EXPECT_EQ(WaitForSingleObject(pluginState.servers.serverThreadsIdle, 5000), WAIT_OBJECT_0);
    for (auto& c : idle) {
        c->readAll(kReadLimit, &closed);
        EXPECT_TRUE(closed);
    }
}

TEST_F(HttpServerTest, OneHostHoldsAtMostItsShare) {
    // 300 idle RTSP connections of one host: each newcomer of its own pushes out its oldest.
    auto idle = idleConnections(port_, 300, "127.0.0.1", true);
    const LONG share = static_cast<LONG>(kMaxConnectionsPerPeer) + 1;
    EXPECT_TRUE(eventually([&] { return serverThreads() <= share; })) << serverThreads();
    bool closed = false;
    idle.front()->readAll(kReadLimit, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(idle.back()->sendText("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    EXPECT_EQ(idle.back()->readAtLeast(15, kReadLimit).rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);

    // Another host gets its page and its RTSP answer, the same host a page too.
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
        Client c(port_, from);
        ASSERT_TRUE(c.sendText("GET /status.json HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(c.readAll(kReadLimit).rfind("HTTP/1.0 200 OK", 0), 0u) << from;
    }
    Client rtsp(port_, "127.0.0.2");
    ASSERT_TRUE(rtsp.sendText("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
    EXPECT_EQ(rtsp.readAtLeast(15, kReadLimit).rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u);
}

#if !defined(_WIN32)
// The beeps are seen through the stand-in's presenter; on Windows the system plays them.
class BeepRecorder : public Win32Presenter {
public:
    void beep(UINT type) override {
        std::lock_guard<std::mutex> lock(mutex);
        beeps.push_back(type);
        beepers.insert(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::vector<UINT> beeps;
    std::set<std::thread::id> beepers;  // the connections held by their beeps
};

void* refuseLargeBuffers(size_t count, size_t size) {
    // Turns down only requests at or above the list buffer's size and serves smaller ones from
    // calloc, so the server can still get the small buffers it needs to reach the failing step.
    return count * size >= kListBufferBytes ? nullptr : std::calloc(count, size);
}

TEST_F(HttpServerTest, NoBuffersMeanThreeBeepsAndNoReply) {
    BeepRecorder recorder;
    // The recorder lives on this function's stack, so the previous presenter is put back before
    // the function ends.
    Win32Presenter* previous = SetWin32Presenter(&recorder);
    setRequestBufferAllocator(refuseLargeBuffers);
    auto start = Clock::now();
    Client c(port_);
    ASSERT_TRUE(c.sendText("GET / HTTP/1.0\r\n\r\n"));
    bool closed = false;
    // Ten seconds instead of the usual five, because the connection stays open through all three
    // pauses.
    std::string reply = c.readAll(10000ms, &closed);
    SetWin32Presenter(previous);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.empty());
    // Three beeps, each followed by its pause, before the connection closes.
    EXPECT_GE(Clock::now() - start, 5900ms);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.beeps.size(), 3u);
    for (UINT b : recorder.beeps) EXPECT_EQ(b, 0xFFFFFFFFu);
}

// Connections being served never give way: with a host's share or the whole table busy
// (requests held by the beeps of missing buffers), a newcomer is told 503 in its protocol.
TEST_F(HttpServerTest, WithNoneToGiveWayANewcomerGets503) {
    BeepRecorder recorder;
    // The held connections beep until they end, after the test's own end too.
    struct Restore {
        Win32Presenter* previous;
        ~Restore() {
            WaitForSingleObject(pluginState.servers.serverThreadsIdle, 20000);
            SetWin32Presenter(previous);
        }
    } restore{SetWin32Presenter(&recorder)};
    setRequestBufferAllocator(refuseLargeBuffers);
    auto beeps = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.beepers.size();
    };
    auto busy = [&](int peers) {
        std::vector<std::unique_ptr<Client>> held;
        for (int p = 0; p < peers; ++p)
            for (uint32_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
                held.push_back(std::make_unique<Client>(port_, peerAddress(p).c_str()));
                held.back()->sendText("GET / HTTP/1.0\r\n\r\n");
            }
        return held;
    };
    {
        auto held = busy(1);
        ASSERT_TRUE(eventually([&] { return beeps() >= kMaxConnectionsPerPeer; }));
        Client same(port_, peerAddress(0).c_str());
        ASSERT_TRUE(same.sendText("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"));
        EXPECT_EQ(same.readAll(kReadLimit).rfind("RTSP/1.0 503 Service Unavailable\r\nCSeq: 9\r\n", 0), 0u);
        // Another host is served: an RTSP request takes no large buffer.
        Client other(port_, "127.0.0.2");
        ASSERT_TRUE(other.sendText("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"));
        EXPECT_EQ(other.readAtLeast(15, kReadLimit).rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u);
    }
    ASSERT_TRUE(eventually([] { return serverThreads() == 1; }, 15s));
    {
        const int peers = static_cast<int>(kMaxConnections / kMaxConnectionsPerPeer);
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.beepers.clear();
        }
        auto held = busy(peers);
        ASSERT_TRUE(eventually([&] { return beeps() >= kMaxConnections; }));
        Client late(port_, "127.0.0.2");
        ASSERT_TRUE(late.sendText("GET /status.json HTTP/1.0\r\n\r\n"));
        bool closed = false;
        const std::string reply = late.readAll(kReadLimit, &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
        EXPECT_TRUE(closed);
        pluginState.settings.httpEnabled = 0;
        switchHttpServer();
    }
}
#endif

// A port someone else holds: no listener and no accept thread, and the reason kept for the
// status document and the dialog; switched off and on with a free port, it listens.
TEST(HttpServerPort, APortThatCannotBeBoundStartsNothingAndSaysWhy) {
    WSADATA data;
    // Winsock has to be started before the first socket call; 0x0002 asks for version 2.0, with
    // the major number in the low byte.
    WSAStartup(0x0002, &data);
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // Binding to all interfaces occupies the port on every address, so the server can't get it on
    // another one.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int port = testsupport::freeTcpPort();
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    PluginState& s = pluginState;
    s.settings.httpPort = static_cast<uint32_t>(port);
    s.settings.httpEnabled = 1;
    switchHttpServer();
    EXPECT_EQ(s.servers.httpAcceptThread, nullptr);
    EXPECT_EQ(s.servers.httpListenSocket, 0u);
    // The error code outlives the failed attempt, so a readable reason can be made from it later,
    // as listenFailureText does below.
    EXPECT_EQ(s.servers.httpListenError, WSAEADDRINUSE);
    EXPECT_EQ(listenFailureText(s.settings.httpPort, s.servers.httpListenError),
              "port " + std::to_string(port) + " is in use by another program");

    s.settings.httpEnabled = 0;
    switchHttpServer();
    // Switching off clears the old error, so it can't be shown against the next attempt.
    EXPECT_EQ(s.servers.httpListenError, 0);
    s.settings.httpPort = static_cast<uint32_t>(testsupport::freeTcpPort());
    s.settings.httpEnabled = 1;
    switchHttpServer();
    // The first port is still held at this point, so the success comes from the new port alone.
    EXPECT_NE(s.servers.httpAcceptThread, nullptr);
    EXPECT_EQ(s.servers.httpListenError, 0);
    s.settings.httpEnabled = 0;
    switchHttpServer();
    // The accept thread must have ended before the test returns, because the state it works on is
    // shared with the other tests.
    EXPECT_EQ(WaitForSingleObject(s.servers.serverThreadsIdle, 3000), WAIT_OBJECT_0);
    closesocket(holder);
}

}  // namespace

namespace {

void allowClients(const char* list) {
    std::snprintf(pluginState.settings.allowedClients, sizeof pluginState.settings.allowedClients, "%s", list);
}

std::string replyFrom(int port, const char* from, const std::string& request, bool* closed) {
    Client c(port, from);
    if (!c.connected()) return "<no connection>";
    c.sendText(request);
    // RTSP keeps an answered connection open for the next request, until our side ends.
    c.shutdownSend();
    return c.readAll(kReadLimit, closed);
}

// AllowedClients at accept: a peer it does not name gets 403 in its request's protocol
// (RTSP with its CSeq) and the connection closes; one it names is served as ever; a changed
// list holds from the next connection on; a list of nothing valid admits no one.
TEST_F(HttpServerTest, AllowedClientsRefuseOtherPeersInTheirProtocol) {
    PluginState& s = pluginState;
    const uint32_t http = s.servers.httpRefused, rtsp = s.servers.rtspRefused;
    const std::string page = "GET / HTTP/1.0\r\n\r\n";
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    struct Case {
        const char* list;
        const char* from;
        bool admitted;
    } cases[] = {
        {"127.0.0.2, 10.0.0.300", "127.0.0.1", false}, {"127.0.0.2, 10.0.0.300", "127.0.0.2", true},
        {"127.0.0.0/30", "127.0.0.3", true},           {"127.0.0.0/30", "127.0.0.4", false},
        {"", "127.0.0.9", true},                       {"localhost, 127.0.0.1/8", "127.0.0.1", false},
    };
    uint32_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " from " + c.from);
        allowClients(c.list);
        bool closed = false;
        std::string reply = replyFrom(port_, c.from, options, &closed);
        if (c.admitted) {
            EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << reply;
            EXPECT_EQ(replyFrom(port_, c.from, page, &closed).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
            continue;
        }
        ++refusals;
        EXPECT_EQ(reply.rfind("RTSP/1.0 403 Forbidden\r\nCSeq: 7\r\n", 0), 0u) << reply;
        EXPECT_TRUE(closed);
        reply = replyFrom(port_, c.from, page, &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_NE(reply.find("<h1>Forbidden</h1>"), std::string::npos);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(s.servers.httpRefused, http + refusals);
    EXPECT_EQ(s.servers.rtspRefused, rtsp + refusals);
    allowClients("");
}

// Refused peers that send nothing neither hold up the accept loop nor take a place: a
// named peer is served at once beside them, and each of them is answered, the ones beyond
// the few waited for at once.
TEST_F(HttpServerTest, SilentRefusedPeersHoldNobodyUp) {
    allowClients("127.0.0.2");
    std::vector<std::unique_ptr<Client>> silent;
    for (unsigned i = 0; i < kMaxConnectionsPerPeer + 4; ++i) {
        silent.push_back(std::make_unique<Client>(port_, "127.0.0.1"));
        ASSERT_TRUE(silent.back()->connected());
    }
    bool closed = false;
    EXPECT_EQ(replyFrom(port_, "127.0.0.2", "GET / HTTP/1.0\r\n\r\n", &closed).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    for (auto& c : silent) EXPECT_EQ(c->readAll(kReadLimit).rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
    allowClients("");
}

}  // namespace
