// The RTSP methods through the request handler, over memory: the play count and the
// broadcast it switches, the session numbers, and the SETUP answers.
#include "servers/rtsp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "memory_sink.h"
#include "servers/http_handler.h"

namespace {

// The extra headers must bring their own CR LF, since the blank line that ends the request follows
// them directly. The fixed CSeq of 3 turns up in the expected replies below.
std::string rtsp(const std::string& method, const std::string& extra = "", const std::string& url = "rtsp://h/") {
    std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: 3\r\n" + extra + "\r\n";
    MemorySink sink;
    handleRequest(request.data(), request.size(), sink);
    return sink.bytes;
}

// The flag is read under the consumer lock because request threads may be switching it. The answer
// can be out of date as soon as the lock is released.
bool broadcasting() {
    EnterCriticalSection(&pluginState.intake.consumerLock);
    bool on = pluginState.intake.broadcastActive == 1;
    LeaveCriticalSection(&pluginState.intake.consumerLock);
    return on;
}

class RtspTest : public ::testing::Test {
protected:
    // pluginState is global and outlives each test, so the play count and the modes are set back
    // here. A broadcast left on by an earlier test stops the next one at once, as its counts would
    // mean nothing.
    void SetUp() override {
        PluginState& s = pluginState;
        s.settings.alwaysBroadcast = 0;
        s.settings.protocol = 0;
        s.settings.streamType = 0;
        s.channel.streamMix = orbicast::kMixVideoAndAudio;
        s.servers.rtspPlayCount = 0;
        ASSERT_FALSE(broadcasting());
    }
    void TearDown() override {
        // One TEARDOWN ends the broadcast only if it brings the count from 1 to 0.
        if (broadcasting()) rtsp("TEARDOWN");
        EXPECT_FALSE(broadcasting());
    }
};

TEST_F(RtspTest, TheFirstPlayAndTheLastTeardownToggle) {
    struct Step {
        const char* method;
        int32_t count;
        bool on;
    };
    // The count runs 1, 2, 1, 0. The broadcast goes on when it reaches 1 and off when it reaches
    // 0; the second PLAY and the first TEARDOWN change the number alone.
    const Step steps[] = {{"PLAY", 1, true}, {"PLAY", 2, true}, {"TEARDOWN", 1, true}, {"TEARDOWN", 0, false}};
    for (const Step& step : steps) {
        std::string reply = rtsp(step.method);
        EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << reply;
        EXPECT_EQ(pluginState.servers.rtspPlayCount, step.count) << step.method;
        EXPECT_EQ(broadcasting(), step.on) << step.method << " to " << step.count;
    }
}

// The count may go below zero. From -1 the PLAY brings it to 0 rather than 1, and the broadcast
// starts only on reaching 1.
TEST_F(RtspTest, ATeardownFirstLeavesTheNextPlayWithoutEffect) {
    rtsp("TEARDOWN");
    EXPECT_EQ(pluginState.servers.rtspPlayCount, -1);
    EXPECT_FALSE(broadcasting());
    rtsp("PLAY");
    EXPECT_EQ(pluginState.servers.rtspPlayCount, 0);
    EXPECT_FALSE(broadcasting());
}

// Eight threads send 50 pairs each, 400 plays and 400 teardowns. Each thread plays before it tears
// down, so the count stays between 0 and 8, and the broadcast may switch many times on the way. If
// count and switch were not changed together, the end could show a count of 0 with the broadcast
// still on.
TEST_F(RtspTest, ConcurrentPlaysAndTeardownsKeepCountAndBroadcastInStep) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                rtsp("PLAY");
                rtsp("TEARDOWN");
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(pluginState.servers.rtspPlayCount, 0);
    EXPECT_FALSE(broadcasting());
    EXPECT_EQ(pluginState.intake.consumerCount, 0u);
}

TEST_F(RtspTest, DescribesWithoutSessionGetSessionsOfTheirOwn) {
    std::string first = rtsp("DESCRIBE"), second = rtsp("DESCRIBE");
    auto session = [](const std::string& reply) {
        // 11 is the length of the CR LF plus "Session: ", so the number starts right behind it.
        size_t at = reply.find("\r\nSession: ") + 11;
        return reply.substr(at, reply.find("\r\n", at) - at);
    };
    auto origin = [](const std::string& reply) {
        size_t at = reply.find("o=- ") + 4;
        return reply.substr(at, reply.find(' ', at) - at);
    };
    EXPECT_NE(session(first), session(second));
    EXPECT_EQ(origin(first), session(first));
    EXPECT_EQ(origin(second), session(second));
    // A session number that the client sends is kept. The 3 behind it is the request's CSeq, used
    // as the SDP version.
    EXPECT_NE(rtsp("DESCRIBE", "Session: 77\r\n").find("\r\n\r\nv=0\r\no=- 77 3 IN IP4 127.0.0.1\r\n"),
              std::string::npos);
}

TEST_F(RtspTest, SetupNamesTheTracksPortOrRefusesTheTransport) {
    EXPECT_NE(rtsp("SETUP", "Transport: RTP/AVP;multicast\r\n", "rtsp://h/trackID=2").find(";port=5002;"),
              std::string::npos);
    EXPECT_NE(rtsp("SETUP", "", "rtsp://h/trackID=1").find(";port=5000;"), std::string::npos);
    EXPECT_EQ(rtsp("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Orbicast/0.2\r\n\r\n");
    // An unknown method still reaches the RTSP side because the request line says RTSP/1.0.
    EXPECT_EQ(rtsp("GET_PARAMETER"),
              "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n");
}

}  // namespace
