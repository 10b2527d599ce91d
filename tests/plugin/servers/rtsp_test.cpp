// The RTSP methods through the request handler, over memory: the sessions and the broadcast
// they switch, the list of who is connected, the session numbers, and the SETUP answers.
#include "servers/rtsp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/broadcast_control.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "memory_sink.h"
#include "servers/client_registry.h"
#include "servers/http_handler.h"
#include "servers/rtsp_sessions.h"

namespace {

// A client on 127.0.0.1, on a connection of its own when it has one.
class ClientSink : public MemorySink {
public:
    // The sink only borrows the connection, which must outlive it. Null stands for a request that
    // came without one, which interleaved transport cannot use.
    explicit ClientSink(const RtspConnection* connection = nullptr) : connection_(connection) {}
    // The SETUP answers depend on this address: the fixture sets udpAddress to the same one, which
    // makes the client the configured destination.
    sockaddr_in peer() const override {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    const RtspConnection* rtspConnection() const override { return connection_; }

private:
    const RtspConnection* connection_;
};

// Sends one request through the handler and returns all that was written in reply. Each header
// line in extra must bring its own CRLF, because the blank line that ends the request is added
// right after it. CSeq is fixed at 3, the number the replies are checked for.
std::string rtsp(const std::string& method, const std::string& extra = "", const std::string& url = "rtsp://h/",
                 const RtspConnection* connection = nullptr) {
    std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: 3\r\n" + extra + "\r\n";
    ClientSink sink(connection);
    handleRequest(request.data(), request.size(), sink);
    return sink.bytes;
}

std::string inSession(uint32_t session) { return "Session: " + std::to_string(session) + "\r\n"; }

// Copies the flag under consumerLock and releases the lock before the caller asserts on it.
bool broadcasting() {
    EnterCriticalSection(&pluginState.intake.consumerLock);
    bool on = pluginState.intake.broadcastActive == 1;
    LeaveCriticalSection(&pluginState.intake.consumerLock);
    return on;
}

// Counts only the records of kind rtspPlay, so clients of other kinds in the same registry do not
// disturb the result.
size_t listedPlayers() {
    ClientRecord records[kMaxListedClients];
    size_t n = listClients(records, kMaxListedClients), players = 0;
    for (size_t i = 0; i < n; ++i) players += records[i].kind == ClientKind::rtspPlay;
    return players;
}

class RtspTest : public ::testing::Test {
protected:
    // The plugin state is global and outlives a test, so the settings these tests depend on are
    // written anew each time. The two assertions stop a test from starting on what an earlier one
    // left behind.
    void SetUp() override {
        PluginState& s = pluginState;
        s.settings.alwaysBroadcast = 0;
        s.settings.protocol = orbicast::kProtocolRtp;
        s.settings.streamType = orbicast::kStreamElementary;
        std::strcpy(s.settings.udpAddress, "127.0.0.1");
        s.channel.streamMix = orbicast::kMixVideoAndAudio;
        ASSERT_FALSE(broadcasting());
        ASSERT_EQ(rtspSessions().playingCount(), 0u);
    }
    // A test that failed halfway may leave the broadcast on. It is toggled only when it is
    // running, since a toggle on a stopped one would start it.
    void TearDown() override {
        EXPECT_EQ(rtspSessions().playingCount(), 0u);
        if (broadcasting()) toggleBroadcast();
        EXPECT_EQ(listedPlayers(), 0u);
    }
};

TEST_F(RtspTest, TheFirstSessionsPlayStartsAndTheLastSessionsEndStops) {
    struct Step {
        const char* method;
        uint32_t session;
        bool on;
        size_t listed;
    };
    // Session 8 comes first with a TEARDOWN before any PLAY, and last with a real play. In
    // between, session 1 plays twice but counts once, so its first TEARDOWN leaves only session 2
    // and the second takes nothing from it.
    const Step steps[] = {{"TEARDOWN", 8, false, 0}, {"PLAY", 1, true, 1},     {"PLAY", 2, true, 2},
                          {"PLAY", 1, true, 2},      {"TEARDOWN", 1, true, 1}, {"TEARDOWN", 1, true, 1},
                          {"TEARDOWN", 2, false, 0}, {"PLAY", 8, true, 1},     {"TEARDOWN", 8, false, 0}};
    for (const Step& step : steps) {
        std::string reply = rtsp(step.method, inSession(step.session));
        // rfind with position 0 only matches at the start, so this checks that the reply begins
        // with the text.
        EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << reply;
        EXPECT_EQ(broadcasting(), step.on) << step.method << " " << step.session;
        EXPECT_EQ(listedPlayers(), step.listed) << step.method << " " << step.session;
    }
}

// No TEARDOWN of a session that never played counts against the PLAYs: after any number
// of them, the next real PLAY starts the broadcast and its TEARDOWN stops it.
TEST_F(RtspTest, StrayTeardownsChangeNothing) {
    const RtspConnection connection = newRtspConnection();
    // SETUP makes session 9 known without playing it, so one of the strays below meets a real
    // session.
    ASSERT_EQ(rtsp("SETUP", inSession(9), "rtsp://h/trackID=1", &connection).rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_TRUE(rtspSessions().known(9));
    // The strays cover no Session header, an unknown number, a session set up but not played, the
    // same one once it has ended, and zero.
    const std::string strays[] = {"", inSession(77), inSession(9), inSession(9), inSession(0)};
    for (int round = 0; round < 3; ++round)
        for (const std::string& stray : strays) {
            EXPECT_EQ(rtsp("TEARDOWN", stray).rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << stray;
            EXPECT_FALSE(broadcasting()) << stray;
        }
    EXPECT_FALSE(rtspSessions().known(9));
    EXPECT_EQ(rtspSessions().playingCount(), 0u);
    rtsp("PLAY", inSession(10));
    EXPECT_TRUE(broadcasting());
    EXPECT_EQ(listedPlayers(), 1u);
    rtsp("TEARDOWN", inSession(10));
    EXPECT_FALSE(broadcasting());
    rtspConnectionClosed(connection);
}

TEST_F(RtspTest, ABroadcastStartedByHandIsLeftAsItIs) {
    toggleBroadcast();
    ASSERT_TRUE(broadcasting());
    rtsp("PLAY", inSession(4));
    EXPECT_TRUE(broadcasting()) << "a PLAY never stops a running broadcast";
    rtsp("TEARDOWN", inSession(4));
    EXPECT_TRUE(broadcasting()) << "nor does the end of a session that did not start it";
    // Ends the run this test started by hand; no session holds its token, so no TEARDOWN would.
    toggleBroadcast();
}

TEST_F(RtspTest, ClosingTheConnectionEndsItsSessions) {
    const RtspConnection first = newRtspConnection();
    const RtspConnection second = newRtspConnection();
    // The PLAY alone ties the session to the connection it arrives on; no SETUP came before it.
    rtsp("PLAY", inSession(5), "rtsp://h/", &first);
    rtsp("PLAY", inSession(6), "rtsp://h/", &second);
    ASSERT_TRUE(broadcasting());
    rtspConnectionClosed(first);
    EXPECT_TRUE(broadcasting());
    // Session 5 started the broadcast, but session 6 still plays, so the end of the starter must
    // not stop it.
    EXPECT_EQ(listedPlayers(), 1u);
    rtspConnectionClosed(second);
    EXPECT_FALSE(broadcasting());
    EXPECT_EQ(listedPlayers(), 0u);
}

TEST_F(RtspTest, ConcurrentSessionsKeepTheBroadcastInStep) {
    std::vector<std::thread> clients;
    for (uint32_t c = 0; c < 8; ++c)
        clients.emplace_back([c] {
            for (uint32_t i = 0; i < 50; ++i) {
                // Each thread has a range of 100 numbers and uses 50 of them: thread 0 takes 1000
                // to 1049, thread 7 takes 1700 to 1749. No two threads share a session, so any
                // interference comes from the broadcast they switch in common.
                const std::string session = inSession(1000 + c * 100 + i);
                rtsp("PLAY", session);
                rtsp("GET_PARAMETER", session);
                rtsp("TEARDOWN", session);
            }
        });
    for (auto& t : clients) t.join();
    // Checked after the joins, when each PLAY has had its TEARDOWN. A start or stop lost between
    // threads would leave the broadcast running or a consumer counted.
    EXPECT_FALSE(broadcasting());
    EXPECT_EQ(pluginState.intake.consumerCount, 0u);
}

TEST_F(RtspTest, DescribesWithoutSessionGetSessionsOfTheirOwn) {
    std::string first = rtsp("DESCRIBE"), second = rtsp("DESCRIBE");
    // The 11 skips the line break and "Session: "; the number ends at the semicolon before the
    // timeout.
    auto session = [](const std::string& reply) {
        size_t at = reply.find("\r\nSession: ") + 11;
        return reply.substr(at, reply.find(';', at) - at);
    };
    auto origin = [](const std::string& reply) {
        size_t at = reply.find("o=- ") + 4;
        return reply.substr(at, reply.find(' ', at) - at);
    };
    EXPECT_NE(session(first), session(second));
    // The SDP origin line must carry the same number as the Session header, for a number given out
    // here as well as for the one the client names below.
    EXPECT_EQ(origin(first), session(first));
    EXPECT_EQ(origin(second), session(second));
    EXPECT_NE(rtsp("DESCRIBE", inSession(77)).find("\r\n\r\nv=0\r\no=- 77 3 IN IP4 127.0.0.1\r\n"), std::string::npos);
}

// Players started together ask in the same microsecond: the clock alone would give them
// one session, and the TEARDOWN of one would end the other's play.
TEST_F(RtspTest, RequestsWithoutSessionNeverShareOne) {
    // The fields are filled in by hand instead of going through rtsp(), because only then can both
    // requests be given the same sessionNumber.
    RequestFields fields{};
    std::strcpy(fields.method, "OPTIONS");
    std::strcpy(fields.requestVersion, "RTSP/1.0");
    fields.sessionNumber = 4711;  // the same clock reading for both
    const std::string request = "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string sessions[2];
    for (std::string& session : sessions) {
        ClientSink sink;
        char reply[1024];
        handleRtspRequest(fields, request.data(), request.size(), sink, reply, sizeof reply);
        const size_t at = sink.bytes.find("Session: ");
        ASSERT_NE(at, std::string::npos) << sink.bytes;
        session = sink.bytes.substr(at, sink.bytes.find(';', at) - at);
    }
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_NE(rtsp("OPTIONS", inSession(4711)).find("Session: 4711;"), std::string::npos) << "a named one is kept";
}

TEST_F(RtspTest, SetupAnswersByDestinationAndRequester) {
    const RtspConnection connection = newRtspConnection();
    // With a multicast group as the destination, the answer names that group and a port pair for
    // the track.
    std::strcpy(pluginState.settings.udpAddress, "239.255.0.7");
    EXPECT_NE(rtsp("SETUP", "Transport: RTP/AVP;multicast\r\n", "rtsp://h/trackID=2")
                  .find("Transport: RTP/AVP;multicast;destination=239.255.0.7;port=5002-5003;ttl="),
              std::string::npos);
    // A unicast port holds one player: to the requester's own address, RTP goes over the
    // connection instead.
    std::strcpy(pluginState.settings.udpAddress, "127.0.0.1");
    // The destination is now a unicast address, the client's own, so a request for multicast
    // cannot be met.
    EXPECT_EQ(rtsp("SETUP", "Transport: RTP/AVP;multicast\r\n").find("RTSP/1.0 461 "), 0u);
    // The client ports have to be the pair the stream is sent to: 5000-5001 is accepted, while
    // 40000-40001 below gets a 461.
    EXPECT_NE(rtsp("SETUP", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n" + inSession(11))
                  .find("Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=10000-10001\r\nSession: 11;"),
              std::string::npos);
    EXPECT_EQ(rtsp("SETUP", "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n"),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Orbicast/0.2\r\n\r\n");
    // Interleaving needs a connection to carry the packets.
    EXPECT_EQ(rtsp("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("RTSP/1.0 461 "), 0u);
    // The same request as the one just refused; only the connection behind the sink makes the
    // difference.
    EXPECT_NE(rtsp("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + inSession(12), "rtsp://h/",
                   &connection)
                  .find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
              std::string::npos);
    // Interleaving lasts only while a session plays: SETUP alone does not begin it, PLAY does, and
    // TEARDOWN ends it.
    EXPECT_FALSE(rtspInterleaving(connection)) << "set up, not playing";
    rtsp("PLAY", inSession(12), "rtsp://h/", &connection);
    EXPECT_TRUE(rtspInterleaving(connection));
    rtsp("TEARDOWN", inSession(12), "rtsp://h/", &connection);
    EXPECT_FALSE(rtspInterleaving(connection));

    // The stream now goes to a unicast address that is not the requester's. The multicast request
    // that got 461 above gets 403 here, so the destination decides the kind of refusal.
    std::strcpy(pluginState.settings.udpAddress, "192.0.2.1");
    EXPECT_EQ(rtsp("SETUP", "Transport: RTP/AVP;multicast\r\n").find("RTSP/1.0 403 "), 0u);
    // Session 11 is still known from its SETUP, although it never played.
    EXPECT_EQ(rtsp("GET_PARAMETER", inSession(11)),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 11;timeout=60\r\nServer: Orbicast/0.2\r\n\r\n");
    EXPECT_EQ(rtsp("SET_PARAMETER"), "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, "
                                     "PLAY, PAUSE, GET_PARAMETER\r\n\r\n");
    rtspConnectionClosed(connection);
    // Session 11 was set up without a connection, so closing the one above does not end it.
    rtsp("TEARDOWN", inSession(11));
}

}  // namespace
