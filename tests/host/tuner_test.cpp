/*
 * Runs a vistrel::Tuner on small streams built in memory and checks which packs reach a registered
 * pack callback, when and in what order. The fixture holds the filter registry, the tuner and the
 * vectors its hooks fill; the callback is a plain function and reaches the fixture's recorder
 * through a global pointer. A test starts the tuner, registers the callback, wakes the tuner by
 * hand or through the registry's change listener, then polls or sleeps and compares what was
 * recorded. Callback and hooks write under mutexes, so the tests read under the same ones.
 */
#include "tuner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ps_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the pack callback saw; one recorder at a time (callbacks are plain functions).
struct Recorder {
    // Guards the four vectors below. They grow together under one lock, so an index means the same
    // pack in all of them.
    std::mutex mutex;
    std::vector<uint64_t> scr;
    std::vector<std::vector<fixture::PesStamp>> stamps;
    // Holds the last byte of the pack as delivered. The tests compare it with the pack's position
    // in its file, for example 0 to 19 for a stream of 20 packs.
    std::vector<uint8_t> firstPayloadByte;
    std::vector<Clock::time_point> when;
};
Recorder* recorder = nullptr;

// Takes all it needs from the pack before returning and keeps no pointer into it. The recorder is
// used without a null check, so this may run only between SetUp and the reset in TearDown.
uint32_t record(uintptr_t pack, uint32_t length, uintptr_t) {
    auto* p = reinterpret_cast<const uint8_t*>(pack);
    std::lock_guard lock(recorder->mutex);
    recorder->scr.push_back(fixture::scrOf(p));
    recorder->stamps.push_back(fixture::stampsOf(p, length));
    recorder->firstPayloadByte.push_back(p[length - 1]);
    recorder->when.push_back(Clock::now());
    return 0;
}

// The step is in SCR ticks of 90 kHz, so 900 puts packs 10 ms apart. If the bytes are refused, the
// reason is reported, but the test goes on with a null stream because EXPECT does not return.
std::shared_ptr<const vistrel::ChannelStream> makeStream(std::size_t n, uint64_t step) {
    std::string error;
    auto s = vistrel::ChannelStream::fromBytes(fixture::stream(n, 1000, step), error);
    EXPECT_TRUE(s) << error;
    return s;
}

vistrel::TunerChannel channel(uint32_t id, std::shared_ptr<const vistrel::ChannelStream> s, std::string name = "c") {
    vistrel::TunerChannel c;
    c.channel.id = id;
    c.channel.name = name;
    c.channel.video = true;
    c.stream = std::move(s);
    // Tests the member, not s, which is empty after the move. The path in this text is what the
    // broken channel test looks for in its report.
    if (!c.stream) c.error = "cannot open stream file /x/missing.mpg";
    return c;
}

class TunerTest : public testing::Test {
protected:
    void SetUp() override { recorder = &rec; }
    // The tuner stops before the pointer is cleared; the other way round, a pack still being
    // delivered would make record() go through null.
    void TearDown() override {
        tuner.stop();
        recorder = nullptr;
    }
    std::size_t packs() {
        std::lock_guard lock(rec.mutex);
        return rec.scr.size();
    }
    // Polls every 5 ms until the condition holds or the limit passes. No lock is held around pred,
    // so a condition that reads recorded data has to take the mutex itself, as packs() does.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look, so a condition that came true during the final sleep still counts.
        return pred();
    }

    Recorder rec;
    vistrel::FilterRegistry filters;
    struct Event {
        uint32_t code;
        Clock::time_point when;
    };
    std::mutex eventMutex;
    std::vector<Event> events;
    std::vector<vistrel::ChannelBlockData> blocks;
    std::vector<vistrel::TuneReport> reports;
    // Declared last, so it is built after the registry, mutex and vectors and destroyed before
    // them. The hooks capture this and write to those members, which must outlive the tuner.
    vistrel::Tuner tuner{filters, vistrel::Tuner::Hooks{
                                      [this](uint32_t code) {
                                          std::lock_guard lock(eventMutex);
                                          events.push_back({code, Clock::now()});
                                      },
                                      [this](const vistrel::ChannelBlockData& b) {
                                          std::lock_guard lock(eventMutex);
                                          blocks.push_back(b);
                                      },
                                      [this](const vistrel::TuneReport& r) {
                                          std::lock_guard lock(eventMutex);
                                          reports.push_back(r);
                                      },
                                  }};
};

TEST_F(TunerTest, PlaysInRealTimeByTheScr) {
    // 100 packs per second of stream time.
    tuner.start({channel(1, makeStream(50, 900))}, 1, {});
    // The callback is added before the listener is set, so this change does not pass through the
    // listener and the tuner is woken by hand below.
    filters.add(vistrel::kPackFilterKind, &record);
    filters.setChangeListener([this] { tuner.wake(); });
    tuner.wake();
    ASSERT_TRUE(waitFor([&] { return packs() > 0; }));
    // Measuring begins after the first pack, which keeps the start-up delay out of the rate.
    auto start = Clock::now();
    std::size_t first = packs();
    std::this_thread::sleep_for(2s);
    // Divides by the time really spent, since a sleep may last longer than asked. At 100 packs per
    // second, two seconds give about 200 packs, and the bounds accept roughly 140 to 260.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = double(packs() - first) / seconds;
    EXPECT_GT(rate, 70.0);
    EXPECT_LT(rate, 130.0);
    // Stopped first so that neither count can move between the two reads.
    tuner.stop();
    EXPECT_EQ(tuner.packsDelivered(), packs());
}

TEST_F(TunerTest, FastDeliversAsQuicklyAsTheCallbacksReturn) {
    vistrel::TunerOptions options;
    options.fast = true;
    tuner.start({channel(1, makeStream(50, 900))}, 1, options);
    filters.add(vistrel::kPackFilterKind, &record);
    tuner.wake();
    // 0.5 s of wall time is far more than 0.5 s of stream time (50 packs).
    std::this_thread::sleep_for(500ms);
    // 1000 packs are 10 s of stream time, twenty times what real-time delivery would reach in this
    // half second.
    EXPECT_GT(packs(), 1000u);
}

TEST_F(TunerTest, LoopsWithTheClockRunningOn) {
    vistrel::TunerOptions options;
    options.fast = true;
    auto stream = makeStream(20, 900);
    tuner.start({channel(1, stream)}, 1, options);
    filters.add(vistrel::kPackFilterKind, &record);
    tuner.wake();
    // 70 packs of a 20-pack file are three and a half passes, so the loop below crosses the seams
    // at packs 20, 40 and 60.
    ASSERT_TRUE(waitFor([&] { return packs() >= 70; }));
    tuner.stop();
    std::lock_guard lock(rec.mutex);
    for (std::size_t i = 1; i < 70; ++i) {
        // The subtraction is unsigned: a clock that went backwards would wrap to a huge step and
        // fail the upper bound as well.
        uint64_t step = rec.scr[i] - rec.scr[i - 1];
        EXPECT_GT(rec.scr[i], rec.scr[i - 1]) << "pack " << i;
        // Inside a pass the step is 900 ticks. The limit of 5400 ticks, or 60 ms, leaves room for
        // a wider gap at a seam but not for a restarted or leaping clock.
        EXPECT_LE(step, 2u * 900 + 3600) << "a jump at pack " << i;
        EXPECT_EQ(rec.firstPayloadByte[i], i % 20) << "packs in file order";
    }
    // Per stream, PTS and DTS only grow: pass k's stamps follow pass k-1's.
    std::map<uint8_t, uint64_t> lastPts, lastDts;
    for (const auto& stamps : rec.stamps) {
        for (const auto& s : stamps) {
            ASSERT_TRUE(s.pts);
            if (lastPts.count(s.id)) {
                EXPECT_GT(*s.pts, lastPts[s.id]);
            }
            lastPts[s.id] = *s.pts;
            if (s.dts) {
                if (lastDts.count(s.id)) {
                    EXPECT_GT(*s.dts, lastDts[s.id]);
                }
                lastDts[s.id] = *s.dts;
            }
        }
    }
}

TEST_F(TunerTest, DeliversOnlyWhileAPackCallbackIsRegisteredAndThereIsSignal) {
    vistrel::TunerOptions options;
    options.fast = true;
    tuner.start({channel(1, makeStream(10, 900))}, 1, options);
    filters.setChangeListener([this] { tuner.wake(); });
    // No callback is registered yet, so 100 ms at full speed must deliver nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tuner.packsDelivered(), 0u);
    uintptr_t h = filters.add(vistrel::kPackFilterKind, &record);
    ASSERT_TRUE(waitFor([&] { return packs() > 10; }));
    tuner.setNoSignal(true);
    // Gives packs already on their way time to land before the quiet count is taken.
    std::this_thread::sleep_for(50ms);
    std::size_t quiet = packs();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packs(), quiet) << "packs without signal";
    tuner.setNoSignal(false);
    ASSERT_TRUE(waitFor([&] { return packs() > quiet + 10; }));
    filters.remove(h);
    // Read as soon as remove() returns, with no grace period: a callback that ran after that would
    // raise the count and fail the check below.
    std::size_t after = packs();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packs(), after) << "packs after the callback was removed";
    // Wanted again: from the top of the file, with the clock moving on.
    h = filters.add(vistrel::kPackFilterKind, &record);
    ASSERT_TRUE(waitFor([&] { return packs() > after; }));
    filters.remove(h);
    {
        std::lock_guard lock(rec.mutex);
        // The index after is the first pack recorded since the callback was added again.
        EXPECT_EQ(rec.firstPayloadByte[after], 0) << "delivery starts again at the first pack";
        EXPECT_GT(rec.scr[after], rec.scr[after - 1]);
    }
    filters.setChangeListener(nullptr);
}

// Held (while the receiver tells its plug-ins the channel), a registered callback gets
// nothing; let go, the first pack it gets is the top of the file, whatever came meanwhile.
TEST_F(TunerTest, HeldDeliversNothingAndLetGoStartsAtTheTopOfTheFile) {
    vistrel::TunerOptions options;
    options.fast = true;
    // Held before start, so no pack can slip out between the two calls.
    tuner.setHeld(true);
    tuner.start({channel(1, makeStream(10, 900))}, 1, options);
    filters.setChangeListener([this] { tuner.wake(); });
    uintptr_t h = filters.add(vistrel::kPackFilterKind, &record);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packs(), 0u) << "packs while held";
    tuner.setHeld(false);
    ASSERT_TRUE(waitFor([&] { return packs() > 3; }));
    filters.remove(h);
    {
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.firstPayloadByte[0], 0) << "the first pack let go is the file's first";
    }
    filters.setChangeListener(nullptr);
}

TEST_F(TunerTest, ChannelSwitchGivesEventsPauseBlockAndTheNewStream) {
    vistrel::TunerOptions options;
    options.fast = true;
    // Long enough to tell the pause from scheduling noise when the event times are compared below.
    options.tuningPause = 300ms;
    // Stream 2 is told apart by its payload bytes (i + 100 per pack i).
    std::vector<uint8_t> second;
    for (int i = 0; i < 10; ++i)
        fixture::append(second, fixture::pack({.scr = 90000u + i * 900u, .fill = uint8_t(100 + i)}));
    std::string error;
    auto stream2 = vistrel::ChannelStream::fromBytes(second, error);
    ASSERT_TRUE(stream2);
    tuner.start({channel(1, makeStream(10, 900), "One"), channel(2, stream2, "Two")}, 1, options);
    filters.add(vistrel::kPackFilterKind, &record);
    tuner.wake();
    ASSERT_TRUE(waitFor([&] { return packs() > 5; }));
    {
        std::lock_guard lock(eventMutex);
        ASSERT_EQ(blocks.size(), 1u) << "the start channel's data, without events";
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(blocks[0].current, 0);
    }
    // The refused id must also raise no event, which the count of exactly two events below
    // confirms.
    EXPECT_FALSE(tuner.tune(3)) << "unknown id";
    auto asked = Clock::now();
    ASSERT_TRUE(tuner.tune(2));
    // Waits for a pack of the new stream, since tune() returning true does not mean that the
    // switch is over. Bytes 0 to 9 belong to channel 1 and 100 to 109 to channel 2.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(rec.mutex);
        return !rec.firstPayloadByte.empty() && rec.firstPayloadByte.back() >= 100;
    }));
    std::lock_guard lock(eventMutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, vistrel::kEventChannelChangeBegins);
    EXPECT_EQ(events[1].code, vistrel::kEventChannelData);
    EXPECT_LT(events[0].when - asked, 200ms);
    // The lower bound lies 10 ms under the 300 ms pause to absorb timing error.
    EXPECT_GE(events[1].when - events[0].when, 290ms);
    EXPECT_LT(events[1].when - events[0].when, 1000ms);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].count, 2);
    // current is an index into the records, not an id: channel 2 is at index 1.
    EXPECT_EQ(blocks[1].current, 1);
    EXPECT_EQ(blocks[1].records[1].name, "Two");
    EXPECT_EQ(tuner.currentId(), 2u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].name, "Two");
    // No pack of channel 1 after the first of channel 2, and none during the pause.
    std::lock_guard packsLock(rec.mutex);
    auto firstNew =
        std::find_if(rec.firstPayloadByte.begin(), rec.firstPayloadByte.end(), [](uint8_t b) { return b >= 100; });
    ASSERT_NE(firstNew, rec.firstPayloadByte.end());
    EXPECT_TRUE(std::all_of(firstNew, rec.firstPayloadByte.end(), [](uint8_t b) { return b >= 100; }));
    std::size_t k = firstNew - rec.firstPayloadByte.begin();
    EXPECT_EQ(*firstNew, 100) << "the new channel starts at its first pack";
    EXPECT_GE(rec.when[k], events[1].when);
    // A pack already in delivery may be stamped just after the first event, hence the 5 ms. Index
    // k - 1 exists because more than five packs came before the switch.
    EXPECT_LE(rec.when[k - 1], events[0].when + 5ms);
}

TEST_F(TunerTest, ABrokenChannelTunesButPlaysNothing) {
    vistrel::TunerOptions options;
    options.fast = true;
    options.tuningPause = 10ms;
    tuner.start({channel(1, makeStream(10, 900)), channel(2, nullptr, "Broken")}, 1, options);
    filters.add(vistrel::kPackFilterKind, &record);
    tuner.wake();
    ASSERT_TRUE(waitFor([&] { return packs() > 5; }));
    ASSERT_TRUE(tuner.tune(2));
    // The broken channel still becomes the current one; what it lacks is packs, a playable state
    // and an empty error.
    ASSERT_TRUE(waitFor([&] { return tuner.currentId() == 2u; }));
    std::this_thread::sleep_for(50ms);
    std::size_t n = packs();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packs(), n);
    EXPECT_FALSE(tuner.currentPlayable());
    {
        std::lock_guard lock(eventMutex);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_FALSE(reports[1].playable);
        EXPECT_NE(reports[1].error.find("/x/missing.mpg"), std::string::npos);
    }
    ASSERT_TRUE(tuner.tune(1));
    ASSERT_TRUE(waitFor([&] { return packs() > n + 5; })) << "back on a good channel";
}

}  // namespace
