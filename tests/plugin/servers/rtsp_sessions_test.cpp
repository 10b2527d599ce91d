// The session table against a broadcast switch and a clock of the test's own: which PLAY
// starts the broadcast, which end stops it, and how sessions end.
#include "servers/rtsp_sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A broadcast that an operator may also switch, as the dialog's button does.
class FakeBroadcast final : public RtspSessionHooks {
public:
    // The token is the number of this start. An empty result means that the broadcast was already
    // running, so the caller has nothing of its own to stop later.
    std::optional<uint64_t> startBroadcast() override {
        if (running) return std::nullopt;
        running = true;
        return ++starts;
    }
    // Stops only the run that the token belongs to. If PLAY got token 1 and the operator then
    // switched off and on, starts is 2, and a stop with token 1 leaves the operator's run alone.
    void stopBroadcast(uint64_t token) override {
        if (running && token == starts) running = false;
    }
    // Being a set, listed does not grow when a session already in it is reported as playing again.
    void playing(uint32_t session, const sockaddr_in&) override { listed.insert(session); }
    void ended(uint32_t session) override { listed.erase(session); }
    // Switching on counts as a start, which makes tokens handed out earlier stale.
    void operatorToggle() {
        running = !running;
        if (running) ++starts;
    }

    bool running = false;
    uint64_t starts = 0;
    std::set<uint32_t> listed;
};

enum class Op { play, teardown, closeConnection, touch, touchConnection, expire, operatorToggle };

// One operation and the state expected right after it. Operations that concern no particular
// session, such as expire and operatorToggle, carry 0 as the session.
struct Step {
    Op op;
    uint32_t session;     // or the connection
    uint64_t atSeconds;
    bool running;         // the broadcast afterwards
    size_t playing;       // sessions playing afterwards
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// In seconds, while the table's clock runs in milliseconds. The limit is inclusive: a session last
// heard from at 0 is alive at 59 and ended at 60.
constexpr uint64_t kTimeout = 60;

// Plays one scenario on a broadcast and table of its own, so nothing carries over between
// scenarios. The table works through the hooks it is given, so the broadcast is declared first and
// destroyed last.
void run(const Scenario& scenario) {
    FakeBroadcast broadcast;
    RtspSessionTable table(broadcast);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& s = scenario.steps[i];
        const uint64_t now = s.atSeconds * 1000;
        // Session n plays on connection n % 10, so sessions 11 and 21 share connection 1.
        switch (s.op) {
        case Op::play:
            table.play(s.session, s.session % 10, sockaddr_in{}, now);
            break;
        case Op::teardown:
            table.teardown(s.session);
            break;
        case Op::closeConnection:
            table.connectionClosed(s.session);
            break;
        case Op::touch:
            table.touch(s.session, now);
            break;
        case Op::touchConnection:
            table.touchConnection(s.session, now);
            break;
        case Op::expire:
            table.expire(now);
            break;
        case Op::operatorToggle:
            broadcast.operatorToggle();
            break;
        }
        EXPECT_EQ(broadcast.running, s.running) << scenario.name << ", step " << i;
        EXPECT_EQ(table.playingCount(), s.playing) << scenario.name << ", step " << i;
        // The hooks must hear of each start and end: a session dropped from the table without a
        // call to ended would still be listed here.
        EXPECT_EQ(broadcast.listed.size(), s.playing) << scenario.name << ", step " << i;
    }
}

TEST(RtspSessionTable, WhoStartsAndWhoStopsTheBroadcast) {
    // In the timeout scenario, session 1 is touched at 50, which moves its end from 60 to 110. The
    // touch of its connection at 100 moves it again to 160, so it is still playing at 159.
    const Scenario scenarios[] = {
        {"the last of two sessions stops what the first started",
         {{Op::play, 1, 0, true, 1},
          {Op::play, 2, 0, true, 2},
          {Op::play, 2, 1, true, 2},  // a second PLAY of a session is the same play
          {Op::teardown, 1, 2, true, 1},
          {Op::teardown, 1, 2, true, 1},  // a TEARDOWN of an ended session changes nothing
          {Op::teardown, 2, 3, false, 0}}},
        {"a TEARDOWN before any PLAY does not make the next PLAY ineffective",
         {{Op::teardown, 7, 0, false, 0}, {Op::play, 7, 0, true, 1}, {Op::teardown, 7, 1, false, 0}}},
        {"a broadcast started by hand is neither stopped nor restarted by RTSP",
         {{Op::operatorToggle, 0, 0, true, 0},
          {Op::play, 1, 0, true, 1},
          {Op::teardown, 1, 1, true, 0},
          {Op::play, 2, 2, true, 1},
          {Op::closeConnection, 2, 3, true, 0}}},
        {"a broadcast stopped and started by hand meanwhile is the operator's",
         {{Op::play, 1, 0, true, 1},
          {Op::operatorToggle, 0, 1, false, 1},
          {Op::operatorToggle, 0, 2, true, 1},
          {Op::teardown, 1, 3, true, 0}}},
        {"a broadcast stopped by hand stays stopped",
         {{Op::play, 1, 0, true, 1}, {Op::operatorToggle, 0, 1, false, 1}, {Op::teardown, 1, 2, false, 0}}},
        {"closing a connection ends its sessions only",
         {{Op::play, 11, 0, true, 1},
          {Op::play, 21, 0, true, 2},
          {Op::play, 2, 0, true, 3},
          {Op::closeConnection, 1, 1, true, 1},
          {Op::closeConnection, 2, 2, false, 0}}},
        {"an idle session times out; a request in it or on its connection refreshes it",
         {{Op::play, 1, 0, true, 1},
          {Op::play, 2, 0, true, 2},
          {Op::touch, 1, 50, true, 2},
          {Op::expire, 0, kTimeout - 1, true, 2},
          {Op::expire, 0, kTimeout, true, 1},  // session 2 ends, 1 was refreshed at 50
          {Op::touchConnection, 1, 100, true, 1},
          {Op::expire, 0, 100 + kTimeout - 1, true, 1},
          {Op::expire, 0, 100 + kTimeout, false, 0}}},
    };
    for (const Scenario& s : scenarios) run(s);
}

TEST(RtspSessionTable, SetupsAreKeptPerTrackAndBounded) {
    FakeBroadcast broadcast;
    RtspSessionTable table(broadcast);
    ASSERT_TRUE(table.setup(5, 1, 0, 3, 0));
    ASSERT_TRUE(table.setup(5, 2, 2, 3, 0));
    // Neither 9 is a channel that was set up, so a value left unwritten would show in the checks
    // below.
    int32_t audio = 9, video = 9;
    EXPECT_FALSE(table.interleavedChannels(3, audio, video)) << "set up, not yet playing";
    table.play(5, 3, sockaddr_in{}, 0);
    ASSERT_TRUE(table.interleavedChannels(3, audio, video));
    EXPECT_EQ(audio, 0);
    EXPECT_EQ(video, 2);
    EXPECT_FALSE(table.interleavedChannels(4, audio, video));
    // The time is absolute: last activity at 0 plus 60 seconds gives 60000 ms. A connection
    // without sessions has no expiry.
    EXPECT_EQ(table.nextExpiryMs(3), std::optional<uint64_t>(kTimeout * 1000));
    EXPECT_EQ(table.nextExpiryMs(4), std::nullopt);

    // Session 5 already holds one place, so one fewer than the maximum fills the table.
    for (uint32_t id = 100; id < 100 + kMaxRtspSessions - 1; ++id) EXPECT_TRUE(table.setup(id, 1, kNoChannel, 0, 0));
    EXPECT_FALSE(table.setup(999, 1, kNoChannel, 0, 0)) << "the table is full";
    table.play(999, 0, sockaddr_in{}, 0);
    EXPECT_EQ(table.playingCount(), 1u) << "a PLAY past the bound plays nothing";
    // Each session was last active at 0, so all of them expire at once. Session 5 was the only one
    // playing and had started the broadcast, which is why it has stopped at the end.
    table.expire(kTimeout * 1000);
    EXPECT_FALSE(table.known(5));
    EXPECT_TRUE(table.setup(999, 1, kNoChannel, 0, 0)) << "expired sessions free their places";
    EXPECT_FALSE(broadcast.running);
}

}  // namespace
