// The pacing schedule under a clock the test drives: which datagram leaves when.
#include "broadcast/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// 1 tick a microsecond keeps the expected times readable.
constexpr int64_t kHz = 1000000;
constexpr uint64_t kScrPerMs = PaceSchedule::kScrHz / 1000;
// 2,000 bytes in 4 ms: the mux rate of a pack every 4 ms.
constexpr uint32_t kPackBytes = 2000;
constexpr uint64_t kMuxBytes = kPackBytes * 250;
// A round takes along what falls due this soon after it.
constexpr int64_t kGather = Pacer::kGatherMicroseconds;

struct Sent {
    int64_t at;
    uint32_t length;
    uint8_t first;  // the datagram's first byte, to check the order
    PacedRoute route;
    uint32_t timestamp;
};

class Recorder : public PacedOutput {
public:
    void send(const PacedDatagram& d) override {
        sent.push_back({now, static_cast<uint32_t>(d.bytes.size()), d.bytes.empty() ? uint8_t{0} : d.bytes[0], d.route,
                        d.timestamp});
    }
    void endRound() override { ++rounds; }
    int64_t now = 0;
    std::vector<Sent> sent;
    int rounds = 0;
};

class PacerTest : public ::testing::Test {
protected:
    // One pack: its datagrams are pieces written, each datagram completed after the bytes
    // given (as the assembler hands them over); false when the pack went unpaced (then the
    // datagrams are sent at once, as the live sink does).
    bool pack(uint64_t scr, const std::vector<std::pair<uint32_t, uint32_t>>& writtenThenDatagram,
              uint64_t mux = kMuxBytes, uint32_t length = kPackBytes) {
        out.now = now;
        const bool paced = pacer.beginPack(now, scr, length, mux, out);
        for (auto [written, size] : writtenThenDatagram) {
            pacer.wrote(written);
            if (size == 0) continue;  // bytes that complete no datagram yet
            bytes.assign(size, next++);
            if (!paced || !pacer.hold({bytes, PacedRoute::raw, 0, false, next}))
                out.send({bytes, PacedRoute::raw, 0, false, next});
        }
        pacer.endPack(now, out);
        return paced;
    }
    // The clock moves on to t, the timer waking at the first tick on the way at or after
    // the next datagram's time, as the live one does.
    void runUntil(int64_t t, int64_t step = 100) {
        for (; now < t; now += step) {
            out.now = now;
            if (!pacer.empty() && pacer.nextDue() <= now) pacer.sendDue(now, out);
        }
        now = t;
    }

    Pacer pacer{kHz};
    Recorder out;
    int64_t now = 1000000;
    std::vector<uint8_t> bytes;
    uint8_t next = 1;
};

TEST_F(PacerTest, DatagramsLeaveWhereTheirPackWorkCompletedThem) {
    // Pack 1 completes a datagram after 1,000 of its 2,000 bytes; pack 2 one at its start
    // (the rest of pack 1) and one after 1,500 bytes: each at its share of the 16 ms.
    const int64_t t0 = now;
    EXPECT_TRUE(pack(0, {{1000, 1316}, {1000, 0}}, kMuxBytes / 4));
    runUntil(t0 + 16000);
    EXPECT_TRUE(pack(16 * kScrPerMs, {{0, 1316}, {1500, 1316}, {500, 0}}, kMuxBytes / 4));
    runUntil(t0 + 32000);
    ASSERT_EQ(out.sent.size(), 3u);
    const int64_t expected[] = {t0 + 1000 * 16000 / 2000, t0 + 16000, t0 + 16000 + 1500 * 16000 / 2000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.sent[i].first, i + 1) << i;
        // The timer ticks every 100 us; a round takes along what is due within the gathering
        // time after it.
        EXPECT_GE(out.sent[i].at, expected[i] - kGather) << i;
        EXPECT_LT(out.sent[i].at, expected[i] + 100) << i;
    }
}

TEST_F(PacerTest, WindowIsTheShorterOfScrStepAndMuxRate) {
    struct Case {
        const char* what;
        uint64_t scrStepMs;  // from the pack before
        uint64_t mux;
        int64_t window;
    };
    const Case cases[] = {
        {"SCR step shorter", 3, kMuxBytes, 3000},
        {"mux rate shorter", 10, kMuxBytes, 4000},
        {"no mux rate", 3, 0, 3000},
        {"SCR jump, mux rate only", 5000, kMuxBytes, 4000},
        {"SCR steps back, mux rate only", 0, kMuxBytes, 4000},
    };
    for (const Case& c : cases) {
        PaceSchedule s(kHz);
        s.pack(0, 10000 * kScrPerMs, kPackBytes, c.mux);
        const PackWindow w = s.pack(100000, 10000 * kScrPerMs + c.scrStepMs * kScrPerMs, kPackBytes, c.mux);
        EXPECT_TRUE(w.paced) << c.what;
        EXPECT_EQ(w.start, 100000) << c.what;
        EXPECT_EQ(w.length, c.window) << c.what;
    }
    // Neither SCR step nor mux rate: nothing to pace by.
    PaceSchedule s(kHz);
    EXPECT_FALSE(s.pack(0, 0, kPackBytes, 0).paced);
}

TEST_F(PacerTest, BurstAfterStallCatchesUpAtBoundedRateAndLosesNothing) {
    // The receiver stalls, then hands over 100 ms of packs at once.
    const int64_t t0 = now;
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(pack(i * 4 * kScrPerMs, {{1000, 1000}, {1000, 1000}}));
    runUntil(t0 + 200000);
    ASSERT_EQ(out.sent.size(), 50u);
    for (size_t i = 0; i < out.sent.size(); ++i) EXPECT_EQ(out.sent[i].first, static_cast<uint8_t>(i + 1));
    // 2 ms between datagrams at the clock's rate; catching up, no less than that over 1.2
    // (less the tick, and the gathering the round ahead of it may have had).
    for (size_t i = 1; i < out.sent.size(); ++i)
        EXPECT_GE(out.sent[i].at - out.sent[i - 1].at, 2000 * 100 / PaceSchedule::kCatchUpPercent - 100 - kGather)
            << i;
    // Never more than the catch-up rate over any 10 ms: 10 ms of stream over 1.2 plus a round.
    for (size_t i = 0; i < out.sent.size(); ++i) {
        size_t within = 0;
        for (size_t j = i; j < out.sent.size() && out.sent[j].at < out.sent[i].at + 10000; ++j) ++within;
        EXPECT_LE(within, 5u * PaceSchedule::kCatchUpPercent / 100 + 1) << i;
    }
    // Caught up within the time the catch-up rate gives: 100 ms of stream in 100 / 1.2 ms.
    EXPECT_LE(out.sent.back().at, t0 + 100000 * 100 / PaceSchedule::kCatchUpPercent + 1000);
    EXPECT_GE(out.sent.back().at, t0 + 96000 * 100 / PaceSchedule::kCatchUpPercent - kGather);
    // Then on time again: the next pack's first datagram goes at once.
    runUntil(t0 + 200000);
    pack(25 * 4 * kScrPerMs, {{0, 500}});
    EXPECT_EQ(out.sent.back().at, now);
}

TEST_F(PacerTest, StalledTimerSpreadsWhatIsOverdueFromWhenItWoke) {
    // Ten datagrams over a 40 ms pack; the timer first wakes 17 ms after the first was due.
    const int64_t t0 = now;
    std::vector<std::pair<uint32_t, uint32_t>> ten(10, {200, 200});
    pack(0, ten, kPackBytes * 25);
    now = t0 + 21000;
    runUntil(t0 + 100000);
    ASSERT_EQ(out.sent.size(), 10u);
    // The first overdue at once, the rest at the catch-up rate reckoned from that wake: the
    // lateness shrinks from datagram to datagram, none adds its own.
    EXPECT_EQ(out.sent[0].at, t0 + 21000);
    for (size_t i = 1; i < 10; ++i) {
        const int64_t due = t0 + 4000 * static_cast<int64_t>(i + 1);
        const int64_t catchUp = t0 + 21000 + (due - t0 - 4000) * 100 / PaceSchedule::kCatchUpPercent;
        EXPECT_GE(out.sent[i].at, catchUp - kGather) << i;
        EXPECT_LT(out.sent[i].at, catchUp + 100) << i;
        EXPECT_LT(out.sent[i].at - due, out.sent[i - 1].at - (due - 4000)) << i;
    }
}

// A programme of packs one PES each, handed over at their SCR times, and a timer whose
// waits round up to whole milliseconds and then return up to 1.5 ms late, as a loaded
// system's do. Each pack's last datagram must leave within the longest step between two
// packs (its window) plus that lateness after the pack came, however long the run.
TEST_F(PacerTest, LateWakesNeverAccumulateIntoLag) {
    struct Case {
        const char* what;
        uint32_t datagram;     // bytes a datagram
        uint32_t iPicture;     // bytes of a picture that starts a group, and of the others
        uint32_t picture;
        uint32_t audio;        // bytes of an audio PES every 24 ms
        bool carry;            // datagrams straddle packs (a multiplex) or end with each
        uint64_t muxPercent;   // mux rate, percent of the programme's mean rate; 0: none
    };
    const Case cases[] = {
        {"transport stream, raw", 1316, 60000, 12000, 576, true, 0},
        // A mux rate at which a picture takes less than the step after it, as the SCRs
        // of a multiplex have it.
        {"elementary, RTP, mux rate", 1400, 90000, 20000, 576, false, 2000},
        {"elementary, small datagrams", 500, 40000, 8000, 384, false, 0},
    };
    constexpr int64_t kLateMax = 1500;
    constexpr int64_t kMs = kHz / 1000;
    constexpr int64_t kSeconds = 60;
    for (const Case& c : cases) {
        struct In {
            int64_t at;
            uint32_t bytes;
            bool video;
        };
        std::vector<In> ins;
        for (int64_t t = 0, n = 0; t < kSeconds * kHz; t += 40 * kMs, ++n)
            ins.push_back({t, n % 12 == 0 ? c.iPicture : c.picture, true});
        for (int64_t t = 7 * kMs; t < kSeconds * kHz; t += 24 * kMs) ins.push_back({t, c.audio, false});
        std::stable_sort(ins.begin(), ins.end(), [](const In& a, const In& b) { return a.at < b.at; });
        uint64_t total = 0;
        int64_t maxStep = 0;
        for (size_t i = 0; i < ins.size(); ++i) {
            total += ins[i].bytes;
            if (i > 0) maxStep = std::max(maxStep, ins[i].at - ins[i - 1].at);
        }
        const uint64_t mux = c.muxPercent * total / kSeconds / 100;

        Pacer p(kHz);
        Recorder rec;
        std::mt19937 random(7);
        std::uniform_int_distribution<int64_t> late(0, kLateMax);
        const int64_t t0 = 1000000;
        int64_t wakeAt = INT64_MAX;
        auto arm = [&](int64_t at) {
            if (p.empty()) {
                wakeAt = INT64_MAX;
                return;
            }
            const int64_t left = p.nextDue() - at;
            wakeAt = at + (left > 0 ? (left + kMs - 1) / kMs * kMs : 0) + late(random);
        };
        std::vector<uint8_t> payload;
        std::vector<std::pair<size_t, int64_t>> lastOfPack;  // datagram index, pack's arrival
        size_t held = 0;
        uint32_t carried = 0;
        for (const In& in : ins) {
            const int64_t arrival = t0 + in.at;
            for (; wakeAt <= arrival; arm(wakeAt)) {
                rec.now = wakeAt;
                p.sendDue(wakeAt, rec);
            }
            rec.now = arrival;
            // The first pack has no step before it to be spread by.
            const bool paced =
                p.beginPack(arrival, static_cast<uint64_t>(in.at) * PaceSchedule::kScrHz / kHz, in.bytes, mux, rec);
            ASSERT_TRUE(paced || &in == &ins[0]) << c.what;
            uint32_t left = in.bytes;
            while (left > 0) {
                const uint32_t need = c.datagram - carried;
                if (c.carry && left < need) {
                    p.wrote(left);
                    carried += left;
                    break;
                }
                const uint32_t piece = std::min(left, need);
                p.wrote(piece);
                left -= piece;
                carried = 0;
                payload.assign(c.datagram, static_cast<uint8_t>(held++));
                const PacedDatagram d{payload, in.video ? PacedRoute::rtpVideo : PacedRoute::rtpAudio, 96, false, 0};
                if (!paced)
                    rec.send(d);
                else
                    ASSERT_TRUE(p.hold(d)) << c.what;
            }
            if (paced) lastOfPack.push_back({held - 1, arrival});
            p.endPack(arrival, rec);
            arm(arrival);
        }
        for (; wakeAt != INT64_MAX; arm(wakeAt)) {
            rec.now = wakeAt;
            p.sendDue(wakeAt, rec);
        }
        ASSERT_EQ(rec.sent.size(), held) << c.what;
        for (size_t i = 0; i < held; ++i) ASSERT_EQ(rec.sent[i].first, static_cast<uint8_t>(i)) << c.what << " " << i;
        int64_t worst = 0;
        for (auto [index, arrival] : lastOfPack) worst = std::max(worst, rec.sent[index].at - arrival);
        EXPECT_LE(worst, maxStep + kMs + kLateMax) << c.what;
    }
}

TEST_F(PacerTest, DatagramsDueCloseTogetherLeaveInOneRoundAndFarApartInTheirOwn) {
    // Ten datagrams over a 4 ms pack: 0.4 ms apart, so a round takes those of the gathering
    // time after it; then a pack of two, 4 ms apart, which the gathering keeps apart.
    const int64_t t0 = now;
    std::vector<std::pair<uint32_t, uint32_t>> ten(10, {200, 200});
    pack(0, ten);
    runUntil(t0 + 4000);
    const int tenRounds = out.rounds;
    pack(8 * kScrPerMs, {{1000, 1000}, {1000, 1000}}, kMuxBytes / 2);
    runUntil(t0 + 13000);
    ASSERT_EQ(out.sent.size(), 12u);
    // A round a gathering time and a bit: never one a datagram, never all in one.
    EXPECT_GE(tenRounds, 2);
    EXPECT_LE(tenRounds, 4000 / kGather + 1);
    EXPECT_EQ(out.rounds - tenRounds, 2);
    // Every datagram within the gathering time before its share of the pack, none after it.
    for (size_t i = 0; i < 10; ++i) {
        const int64_t due = t0 + static_cast<int64_t>(i + 1) * 200 * 4000 / 2000;
        EXPECT_GT(out.sent[i].at, due - kGather - 100) << i;
        EXPECT_LE(out.sent[i].at, due) << i;
    }
    EXPECT_GE(out.sent[11].at - out.sent[10].at, 4000 - 100);
}

TEST_F(PacerTest, PacksFasterThanTheirClockGoUnpacedAndKeepOrder) {
    // As fast as they come: no clock time passes between packs.
    int paced = 0, unpaced = 0;
    for (int i = 0; i < 1000; ++i) (pack(i * 4 * kScrPerMs, {{1000, 1000}, {1000, 1000}}) ? paced : unpaced)++;
    // At most the lag bound's worth of packs (at the catch-up rate) was held before.
    EXPECT_LE(paced, PaceSchedule::kUnpacedLagMilliseconds / 4 * PaceSchedule::kCatchUpPercent / 100 + 2);
    EXPECT_GT(unpaced, 600);
    EXPECT_TRUE(pacer.empty());
    ASSERT_EQ(out.sent.size(), 2000u);
    for (size_t i = 0; i < out.sent.size(); ++i) EXPECT_EQ(out.sent[i].first, static_cast<uint8_t>(i + 1)) << i;
    // Packs on their clock again: paced once the lag has gone.
    bool pacedAgain = false;
    for (int i = 1000; i < 3000 && !pacedAgain; ++i) {
        runUntil(now + 4000);
        pacedAgain = pack(i * 4 * kScrPerMs, {{1000, 1000}});
    }
    EXPECT_TRUE(pacedAgain);
}

TEST_F(PacerTest, FullRingLetsAllGoInOrderWithRoutesAndTimestamps) {
    // Datagrams of a third of the ring each, in packs of four: a pack fills the ring, what is
    // held goes ahead of the one that found no room, and the ring wraps from pack to pack.
    std::vector<uint8_t> big(Pacer::kRingBytes / 3 - 1);
    uint32_t n = 0;
    for (int p = 0; p < 3; ++p) {
        pacer.beginPack(now, p * 4 * kScrPerMs, kPackBytes, kMuxBytes, out);
        for (int i = 0; i < 4; ++i, ++n) {
            pacer.wrote(500);
            big[0] = static_cast<uint8_t>(n);
            const PacedDatagram d{big, n % 2 ? PacedRoute::rtpVideo : PacedRoute::rtpAudio, 33, true, 1000 + n};
            if (!pacer.hold(d)) {
                pacer.sendAll(out);
                out.send(d);
            }
        }
        pacer.endPack(now, out);
        runUntil(now + 4000);
    }
    ASSERT_EQ(out.sent.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out.sent[i].first, i) << i;
        EXPECT_EQ(out.sent[i].timestamp, 1000 + i) << i;
        EXPECT_EQ(out.sent[i].route, i % 2 ? PacedRoute::rtpVideo : PacedRoute::rtpAudio) << i;
        EXPECT_EQ(out.sent[i].length, big.size()) << i;
    }
}

}  // namespace
