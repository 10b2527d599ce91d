// The XNS listener and its connections in process, over loopback, with the plug-in's own
// intake and packs handed to its pack callback by the test.
#include "servers/xns_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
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
#include "pack_builder.h"
#include "host_runner.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 5 ms and checks once more after the limit, so a condition that came true during the
// last sleep still counts.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Replies have a fixed width of 32 bytes, filled up with spaces: "0 OK" is 4 characters and 28
// spaces. Longer text is cut.
std::string record(const std::string& text) { return (text + std::string(32, ' ')).substr(0, 32); }

class Client {
public:
    // From another loopback address than 127.0.0.1 when `from` names one: another host.
    explicit Client(int port, const char* from = nullptr) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (from) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(from);
            if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
        }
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
    // May be called again, as the destructor does after a test closed the client itself.
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    bool sendText(const std::string& text) {
        return send(socket_, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
    }
    // Reads until `count` bytes came, the peer closed or the time is up; `closed` tells
    // whether the peer closed.
    std::string read(size_t count, DWORD timeoutMs = 5000, bool* closed = nullptr) {
        std::string all;
        char buffer[16384];
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool sawClose = false;
        while (all.size() < count && Clock::now() < end) {
            // Each recv waits 100 ms at most, so the overall deadline is looked at again even when
            // nothing arrives. Winsock takes this timeout as a DWORD of milliseconds.
            DWORD slice = 100;
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&slice), sizeof slice);
            int n = recv(socket_, buffer, static_cast<int>(std::min(sizeof buffer, count - all.size())), 0);
            if (n > 0) {
                // Only a timeout lets the loop go on. A reset counts as closed just like an
                // orderly end, since a server may drop a connection with unread bytes in either
                // way.
                all.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || WSAGetLastError() != WSAETIMEDOUT) {
                sawClose = true;
                break;
            }
        }
        if (closed) *closed = sawClose;
        return all;
    }
    // One command and its reply of `count` bytes.
    std::string ask(const std::string& command, size_t count) {
        // A text no server reply equals, so a failed send shows up as such in the comparison.
        if (!sendText(command)) return "<not sent>";
        return read(count);
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
};

// Only the low 8 bits of the number reach the pack, so number 256 fills it like number 0.
std::vector<uint8_t> makePack(uint32_t length, uint32_t number) {
    return packs::filled(length, static_cast<uint8_t>(number));
}

// Hands packs at a steady pace to the pack callbacks the host has registered, as its
// delivery thread does.
class Feeder {
public:
    // The thread starts during construction and runs until the destructor. Tests declare the
    // feeder before their clients, so it is destroyed after them and packs still flow while they
    // disconnect.
    Feeder(uint32_t packBytes, std::chrono::milliseconds interval)
        : thread_([this, packBytes, interval] {
              for (uint32_t n = 0; !stop_; ++n) {
                  auto pack = makePack(packBytes, n);
                  vistrel::injectPack(pack.data(), pack.size());
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    // The flag is read once per round, so the join waits for the current pack and one interval at
    // most.
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    // Must stay declared before thread_: members are initialised in this order, and the thread
    // reads the flag as soon as it runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string kHello = "HELLO XSTREAM 6.0";
const std::string kGranted = record("2147483647 OK");

class XnsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugintest::prepareState(); }

    void SetUp() override {
        plugintest::prepareState();
        PluginState& s = pluginState;
        setBlockWord(s.channel.channelBlock, kBlockRecordCount, 2);
        setBlockWord(s.channel.channelBlock, kBlockCurrentIndex, kNoCurrentIndex);
        std::strcpy(reinterpret_cast<char*>(channelRecord(s.channel.channelBlock, 0)), "Demo_Channel");
        std::strcpy(reinterpret_cast<char*>(channelRecord(s.channel.channelBlock, 1)), "Other");
        // The same channels as the host names them.
        vistrel::ChannelBlockData host;
        host.count = 2;
        host.records.resize(2);
        host.records[0].name = "Demo Channel";
        host.records[1].name = "Other";
        vistrel::setChannelBlock(host);
        port_ = testsupport::freeTcpPort();
        s.settings.xnsPort = static_cast<uint32_t>(port_);
        s.settings.xnsEnabled = 1;
        switchXnsServer();
        ASSERT_NE(s.servers.xnsListenSocket, 0u);
        ASSERT_NE(s.servers.xnsAcceptThread, nullptr);
    }

    void TearDown() override {
        vistrel::setChannelBlock({});
        pluginState.settings.xnsEnabled = 0;
        switchXnsServer();
        EXPECT_EQ(WaitForSingleObject(pluginState.servers.serverThreadsIdle, 5000), WAIT_OBJECT_0)
            << "server threads still running: " << pluginState.servers.serverThreads;
        EXPECT_EQ(pluginState.intake.consumerCount, 0u);
        EXPECT_EQ(pluginState.intake.xnsClientCount, 0u);
        EXPECT_EQ(xnsConnectionCount(), 0);
    }

    // True when no consumer, no XNS client and no pack callback remain. The intake's fields are
    // read together under its lock, so that a half-finished change is not taken for the end state.
    static bool intakeStopped() {
        PluginState& s = pluginState;
        EnterCriticalSection(&s.intake.consumerLock);
        bool stopped = s.intake.consumerCount == 0 && s.intake.xnsClientCount == 0 && !s.intake.packFilterRegistered;
        LeaveCriticalSection(&s.intake.consumerLock);
        return stopped && !vistrel::packCallbackRegistered();
    }

    int port_ = 0;
};

TEST_F(XnsServerTest, HelloGetsElevenBytesAndNothingMore) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.sendText(kHello));
    // Asking for 1000 bytes makes the read last its full 600 ms, so anything sent after the 11
    // bytes would be seen.
    EXPECT_EQ(c.read(1000, 600), "HELLO XBOX!");
    EXPECT_EQ(c.ask("TELLME", 32), record("-1 OK"));
    // A line end the player adds changes nothing.
    EXPECT_EQ(c.ask(kHello + "\r\n", 11), "HELLO XBOX!");
}

TEST_F(XnsServerTest, AnOpenFileIsReadThroughTheSlotUntilClosed) {
    Feeder feeder(2048, 5ms);
    Client c(port_);
    ASSERT_EQ(c.ask(kHello, 11), "HELLO XBOX!");
    EXPECT_EQ(c.ask("READ,0,1000", 32), record("-1 FILE NOT OPEN"));
    EXPECT_EQ(c.ask("OPEN,Demo_Channel.(0).mpg", 32), kGranted);
    EXPECT_EQ(pluginState.intake.xnsClientCount, 1u);
    EXPECT_EQ(pluginState.intake.consumerCount, 1u);
    EXPECT_TRUE(vistrel::packCallbackRegistered());

    for (int i = 0; i < 20; ++i) {
        // The offsets rise from 0 to 19000, yet each reply starts with a pack's first bytes. After
        // 1000 of 2048 bytes the remaining 1048 are not served by the next READ.
        std::string reply = c.ask("READ," + std::to_string(i * 1000) + ",1000", 32 + 1000);
        ASSERT_EQ(reply.size(), 1032u);
        EXPECT_EQ(reply.substr(0, 32), record("1000 OK"));
        // The length is given because the text begins with zero bytes, at which a plain literal
        // would end.
        EXPECT_EQ(reply.substr(32, 4), std::string("\0\0\1\xBA", 4));
    }
    // A request beyond the pack gets the pack.
    std::string whole = c.ask("READ,0,65536", 32 + 2048);
    EXPECT_EQ(whole.substr(0, 32), record("2048 OK"));
    EXPECT_EQ(whole.size(), 32u + 2048u);

    EXPECT_EQ(c.ask("CLSE", 32), record("0 OK"));
    EXPECT_EQ(c.ask("CLSE", 32), record("-1 FILE NOT OPEN"));
    // Checked without waiting: the intake has to be stopped by the time the CLSE replies have
    // arrived.
    EXPECT_TRUE(intakeStopped());
}

TEST_F(XnsServerTest, FiveFilesOpenTheSixthIsRefusedAndDroppedClientsGiveTheirCountsBack) {
    Feeder feeder(1024, 5ms);
    std::vector<std::unique_ptr<Client>> clients;
    for (uint32_t i = 0; i < kMaxXnsClients; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_EQ(clients.back()->ask("OPEN,x.(0).mpg", 32), kGranted);
    }
    Client sixth(port_);
    EXPECT_EQ(sixth.ask("OPEN,x.(0).mpg", 32), record("-1 ERROR PERMISSION DENIED"));
    // The refused open must not have raised the count.
    EXPECT_EQ(pluginState.intake.xnsClientCount, kMaxXnsClients);
    // Every open file is fed.
    for (auto& c : clients) EXPECT_EQ(c->ask("READ,0,100", 132).substr(0, 32), record("100 OK"));

    // The clients drop with their files open.
    clients.clear();
    // The server notices the drops in its own threads, hence the wait.
    EXPECT_TRUE(eventually([] { return intakeStopped(); }));
    // The refusal left the sixth connection usable, and the same command succeeds once places are
    // free.
    EXPECT_EQ(sixth.ask("OPEN,x.(0).mpg", 32), kGranted);
    sixth.close();
    EXPECT_TRUE(eventually([] { return intakeStopped(); }));
}

TEST_F(XnsServerTest, LineEndsSeparateCommandsAndACatalogueComesInTwoParts) {
    Client c(port_);
    EXPECT_EQ(c.ask("TELL\r\nDBUG\r\nINFO", 96), record("-1 OK") + record("0 OK") + record("-1 OK"));
    EXPECT_EQ(c.ask("INFO", 32), record("-1 OK"));

    const std::string listing =
        "<SHARES>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>Demo Channel.(0).mpg</PATH></ITEM>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>(Other).(0).mpg</PATH></ITEM>\n"
        "</SHARES>";
    EXPECT_EQ(c.ask("*CAT\r\n", 32 + listing.size()), record(std::to_string(listing.size()) + " OK") + listing);
    // The missing current index was set in the block.
    EXPECT_EQ(blockWord(pluginState.channel.channelBlock, kBlockCurrentIndex), 0);
}

TEST_F(XnsServerTest, SwitchedOffAConnectionEndsAfterItsNextCommand) {
    // Switched off the moment a reply has come, when the connection is idle as its peer
    // sees it; several rounds, since that moment is a race with the server's own thread.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Client c(port_);
        ASSERT_EQ(c.ask(kHello, 11), "HELLO XBOX!");
        // Changing the setting alone does nothing to the listener; switchXnsServer() has to be
        // called after it.
        pluginState.settings.xnsEnabled = 0;
        switchXnsServer();
        EXPECT_EQ(pluginState.servers.xnsListenSocket, 0u);
        EXPECT_FALSE(Client(port_).connected());

        // The first round waits longer, which gives a connection that wrongly ends while idle more
        // time to show it.
        std::this_thread::sleep_for(round == 0 ? 200ms : 20ms);
        EXPECT_EQ(xnsConnectionCount(), 1);  // idle, it stays
        bool closed = false;
        EXPECT_EQ(c.ask("TELL", 32), record("-1 OK"));
        // No byte is expected; the read is there to learn that the peer closed after its last
        // reply.
        c.read(1, 2000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(eventually([] { return xnsConnectionCount() == 0; }));

        // On again, on the same port.
        pluginState.settings.xnsEnabled = 1;
        // xnsPort is unchanged, so each round also shows that the port can be bound again right
        // after use.
        switchXnsServer();
        ASSERT_NE(pluginState.servers.xnsListenSocket, 0u);
    }
    Client again(port_);
    EXPECT_EQ(again.ask(kHello, 11), "HELLO XBOX!");
}

std::string peerAddress(int peer) { return "127.0.0." + std::to_string(10 + peer); }

TEST_F(XnsServerTest, AFullTableGivesWayToANewcomerLongestIdleFirst) {
    // Four hosts at their share fill the table; the first of each opened its file.
    constexpr int kPeers = kMaxXnsConnections / kMaxXnsConnectionsPerPeer;
    std::vector<std::unique_ptr<Client>> clients;
    for (int p = 0; p < kPeers; ++p)
        for (int i = 0; i < kMaxXnsConnectionsPerPeer; ++i) {
            clients.push_back(std::make_unique<Client>(port_, peerAddress(p).c_str()));
            if (i == 0) {
                ASSERT_EQ(clients.back()->ask("OPEN", 32), kGranted);
            } else {
                ASSERT_EQ(clients.back()->ask(kHello, 11), "HELLO XBOX!");
            }
        }
    EXPECT_EQ(xnsConnectionCount(), kMaxXnsConnections);

    // Newcomers from elsewhere are served: first the idle ones without a file give way,
    // the longest idle first; a reader with its file open never does.
    Client newcomer(port_, "127.0.0.2");
    const std::string listed = newcomer.ask("*CAT", 32);
    EXPECT_NE(listed.find(" OK"), std::string::npos) << listed;
    EXPECT_NE(listed[0], '-') << listed;
    bool closed = false;
    clients[1]->read(1, 5000, &closed);
    EXPECT_TRUE(closed);
    for (size_t i : {size_t{0}, size_t{2}}) EXPECT_EQ(clients[i]->ask("TELL", 32), record("-1 OK")) << i;
    EXPECT_TRUE(eventually([] { return xnsConnectionCount() == kMaxXnsConnections; }));
}

TEST_F(XnsServerTest, OneHostHoldsAtMostItsShare) {
    std::vector<std::unique_ptr<Client>> clients;
    Client reader(port_);
    ASSERT_EQ(reader.ask("OPEN", 32), kGranted);
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_EQ(clients.back()->ask(kHello, 11), "HELLO XBOX!") << i;
    }
    EXPECT_TRUE(eventually([] { return xnsConnectionCount() <= kMaxXnsConnectionsPerPeer; }));
    bool closed = false;
    clients.front()->read(1, 5000, &closed);
    EXPECT_TRUE(closed);
    // The reader kept its file; another host is served.
    EXPECT_EQ(reader.ask("CLSE", 32), record("0 OK"));
    Client other(port_, "127.0.0.2");
    EXPECT_EQ(other.ask(kHello, 11), "HELLO XBOX!");
}

// A player paused with its file open keeps it, and holds the others up once at most: the
// stream goes on for them at its pace while it reads nothing, and it reads again after.
TEST_F(XnsServerTest, AReaderThatFallsSilentKeepsItsFileAndHoldsNoOneUp) {
    Feeder feeder(1024, 5ms);
    Client paused(port_), playing(port_);
    ASSERT_EQ(paused.ask("OPEN", 32), kGranted);
    ASSERT_EQ(playing.ask("OPEN", 32), kGranted);
    // Three times the ring's size, so the stream passes the silent reader's position several times
    // over.
    constexpr int kReads = 3 * kRingPacks;
    const auto start = Clock::now();
    // The one pause may leave one READ without a pack.
    int empty = 0;
    for (int got = 0; got < kReads && empty <= 1;) {
        // Only the header is asked for first, because "0 OK" has no data behind it and waiting for
        // 1024 bytes more would use up the timeout.
        const std::string reply = playing.ask("READ,0,1024", 32);
        if (reply == record("0 OK")) {
            ++empty;
            continue;
        }
        ASSERT_EQ(reply, record("1024 OK"));
        ASSERT_EQ(playing.read(1024, 2000).size(), 1024u);
        ++got;
    }
    EXPECT_LE(empty, 1);
    // Held at every pack, the reads would take kReads times the intake's wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTakeWaitMs) * kReads / 4);
    EXPECT_EQ(paused.ask("READ,0,1024", 32 + 1024).substr(0, 32), record("1024 OK"));
    EXPECT_EQ(paused.ask("CLSE", 32), record("0 OK"));
    EXPECT_EQ(playing.ask("CLSE", 32), record("0 OK"));
    EXPECT_TRUE(eventually([] { return intakeStopped(); }));
}

TEST_F(XnsServerTest, RandomBytesNeverBreakTheServer) {
    Feeder feeder(3000, 5ms);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(11);
    const std::string starts[] = {"READ,0,", "OPEN,", "*CAT,", "CLSE", ""};
    for (int round = 0; round < 30; ++round) {
        Client c(port_);
        // Some connections hold an open file when the bytes come.
        if (round % 3 == 0) {
            EXPECT_EQ(c.ask("OPEN,x.(0).mpg\n", 32), kGranted);
        }
        // Most beginnings lead the bytes into a real command's parser; the empty one leaves pure
        // noise.
        std::string bytes = starts[random() % 5];
        bytes.resize(bytes.size() + random() % 9000);
        // resize() appended up to 8999 zero bytes, and the first zero marks where the known
        // beginning ends. With nothing appended the search gives npos, which is past the size, and
        // the loop does not run.
        for (size_t i = bytes.find_first_of('\0'); i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
        c.sendText(bytes);
        // Takes in whatever replies come for up to 150 ms, then the client drops, in some rounds
        // with its file open.
        c.read(SIZE_MAX, 150);
    }
    // No round may leave a file open behind it, and the server must still greet a new client.
    EXPECT_TRUE(eventually([] { return intakeStopped(); }));
    Client c(port_);
    EXPECT_EQ(c.ask(kHello, 11), "HELLO XBOX!");
}

}  // namespace

namespace {

// A peer that AllowedClients does not name is closed at accept, unanswered and counted; a
// named one is served; the next connection sees a changed list.
TEST_F(XnsServerTest, AllowedClientsCloseOtherPeersAtAccept) {
    PluginState& s = pluginState;
    const uint32_t refused = s.servers.xnsRefused;
    auto setList = [&](const char* list) {
        std::snprintf(s.settings.allowedClients, sizeof s.settings.allowedClients, "%s", list);
    };
    setList("127.0.0.2");
    {
        Client other(port_);
        ASSERT_TRUE(other.connected());
        bool closed = false;
        EXPECT_EQ(other.ask("HELLO XSTREAM 6.0", 11), "");
        other.read(1, 1000, &closed);
        EXPECT_TRUE(closed);
        Client named(port_, "127.0.0.2");
        EXPECT_EQ(named.ask("HELLO XSTREAM 6.0", 11), "HELLO XBOX!");
    }
    EXPECT_EQ(s.servers.xnsRefused, refused + 1);
    setList("");
    Client anyone(port_);
    EXPECT_EQ(anyone.ask("HELLO XSTREAM 6.0", 11), "HELLO XBOX!");
    EXPECT_EQ(s.servers.xnsRefused, refused + 1);
}

}  // namespace
