// The host functions, host events and the driver API, through Vistrel.so.
#include "driver.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ps_fixture.h"
#include "test_plugin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 2 ms on the calling thread, so the predicate must read atomics or take a lock when
// another thread writes what it looks at. It returns as soon as the predicate holds; the 5 s limit
// costs time only when a test is about to fail.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline: the condition may have become true during the final sleep,
    // and a zero limit still gets one evaluation.
    return pred();
}

// Both readers assemble little-endian fields byte by byte, so the offset need not be aligned.
// Bytes 2C 01 give 0x012C = 300.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The top byte is widened before its shift because 0xCA << 24 does not fit a signed int; 01 00 FE
// CA reads as 0xCAFE0001.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// A host folder of its own: channel 1 and 2 play generated streams, channel 3's file is missing.
class HostTest : public testing::Test {
protected:
    // The fill bytes tell the two streams apart. one.mpg numbers its packs, so its fill runs from
    // 0 to 39, while two.mpg uses 0xA2 (162) throughout. A pack ending in 0xA2 therefore came from
    // channel 2.
    void SetUp() override {
        dir = fixture::tempDir("driver");
        fixture::writeFile(dir + "/one.mpg", fixture::stream(40, 0, 900));
        std::vector<uint8_t> two;
        for (int i = 0; i < 40; ++i) {
            // Audio packs 900 ticks apart, 10 ms on the 90 kHz clock, each with a PTS 9000 ticks
            // (100 ms) after its SCR.
            fixture::append(two,
                            fixture::pack({.scr = 900u * i, .streamId = 0xC0, .pts = 900u * i + 9000, .fill = 0xA2}));
        }
        fixture::writeFile(dir + "/two.mpg", two);
        // Each Tracks entry is coding:language. 0:1,2:7 gives track 0 coding 0 and language 1, and
        // track 1 coding 2 and language 7; the channel switch test looks for these numbers in the
        // binary block.
        fixture::writeText(dir + "/channels.ini",
                           "[Channel 1]\nName=First One\nStream=one.mpg\nVideo=1\nAudio=1\nTracks=0:1,2:7\nTrack=1\n"
                           "[Channel 2]\nName=Second\nStream=two.mpg\nAudio=1\nTracks=1:3\n"
                           "[Channel 3]\nName=Gone\nStream=missing.mpg\nVideo=1\n");
    }
    // Runs after the test body's locals, such as a WindowThread, have been destroyed, and also
    // after a failed ASSERT. The listener is dropped first because it may refer to such locals,
    // and the folder goes last because the host plays files from it.
    void TearDown() override {
        vistrel::setTuneListener({});
        vistrel::stopHost();
        std::filesystem::remove_all(dir);
    }
    vistrel::StartResult start(bool fast = true, std::chrono::milliseconds pause = 300ms) {
        vistrel::HostOptions o;
        o.channelFile = dir + "/channels.ini";
        o.fast = fast;
        o.tuningPause = pause;
        return vistrel::startHost(o);
    }
    std::string dir;
};

// The event callback appends on the window thread while the test polls size(), hence the mutex.
// Tests read entries directly once sendEvent has returned or the filter has been deleted.
struct EventLog {
    std::mutex mutex;
    struct Entry {
        uint32_t code;
        std::thread::id thread;
        Clock::time_point when;
        std::vector<uint8_t> block;  // DVBParams at 0x80000101
    };
    std::vector<Entry> entries;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
};
// The callback is a plain function pointer and cannot capture a log, so the test publishes its
// local one here. It must be set before logEvent is registered and cleared only after
// DVBDelFilter, since logEvent uses it without a null check.
EventLog* eventLog = nullptr;

uint32_t logEvent(uintptr_t, uint32_t code, uintptr_t) {
    // Thread and time are taken before the block is fetched and the lock awaited, so neither delay
    // distorts the measured pause between events.
    EventLog::Entry e{code, std::this_thread::get_id(), Clock::now(), {}};
    if (code == 0x80000101) {
        // The block is fetched inside the callback to capture what a plug-in would see at that
        // moment. The 0xEE filling shows afterwards which bytes DVBParams left alone.
        e.block.assign(69208, 0xEE);
        DVBParams(e.block.data(), 0x3B00);
    }
    std::lock_guard lock(eventLog->mutex);
    eventLog->entries.push_back(std::move(e));
    return 0;
}

std::atomic<uint64_t> packCount{0};
std::atomic<uint8_t> lastFill{0};
uint32_t countPack(uintptr_t pack, uint32_t length, uintptr_t) {
    ++packCount;
    // The last byte of a generated pack is payload fill as long as no padding packet follows it,
    // so it identifies the stream being played.
    lastFill = reinterpret_cast<const uint8_t*>(pack)[length - 1];
    return 0;
}

TEST_F(HostTest, EventsRunOnTheWindowThread) {
    vistrel::WindowThread window;
    ASSERT_TRUE(window.window());
    EventLog log;
    eventLog = &log;
    uintptr_t h = DVBAddFilter(0x4001, &logEvent, 1, 0, 0, 0);
    ASSERT_NE(h, 0u);
    // The posted event is queued first and the sent one waits for its turn. That both are logged
    // once sendEvent returns shows that the queue keeps its order.
    EXPECT_TRUE(vistrel::postEvent(0x1234));
    EXPECT_TRUE(vistrel::sendEvent(0x80000001));
    ASSERT_EQ(log.size(), 2u) << "sendEvent returns after the event ran";
    for (const auto& e : log.entries) EXPECT_EQ(e.thread, window.id());
    EXPECT_EQ(log.entries[0].code, 0x1234u);
    EXPECT_EQ(DVBDelFilter(h), 1u);
    // A handle is good for one removal; the second attempt reports 0. The two calls below show
    // that an unknown filter number and a null callback give the zero handle.
    EXPECT_EQ(DVBDelFilter(h), 0u);
    EXPECT_EQ(DVBAddFilter(0x4002, &logEvent, 1, 0, 0, 0), 0u);
    EXPECT_EQ(DVBAddFilter(0x4001, nullptr, 1, 0, 0, 0), 0u);
    eventLog = nullptr;
}

TEST_F(HostTest, ChannelSwitchGivesEventsPauseAndTheNewChannelBlock) {
    vistrel::WindowThread window;
    EventLog log;
    eventLog = &log;
    auto r = start(true, 300ms);
    ASSERT_TRUE(r.ok) << r.error;
    uintptr_t events = DVBAddFilter(0x4001, &logEvent, 1, 0, 0, 0);
    uintptr_t packs = DVBAddFilter(0x4000, &countPack, 1, 0, 0, 0);
    ASSERT_TRUE(waitFor([] { return packCount > 10; }));
    EXPECT_NE(lastFill.load(), 0xA2);

    EXPECT_EQ(DVBSendFltMsg(0, 0x90000003, 99), 0u) << "unknown id";
    EXPECT_EQ(DVBSendFltMsg(0, 0x90000004, 2), 0u) << "unknown message";
    // A refused request must also have no delayed effect, so the test allows 50 ms for stray
    // events before checking that the log is empty and channel 1 is still current.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(vistrel::currentChannel(), 1u);

    auto asked = Clock::now();
    EXPECT_EQ(DVBSendFltMsg(0, 0x90000003, 2), 1u);
    // The tuning pause is 300 ms, so returning within 100 ms proves that the call did not wait for
    // it.
    EXPECT_LT(Clock::now() - asked, 100ms) << "tuning goes on after the call";
    ASSERT_TRUE(waitFor([&] { return log.size() >= 2; }));
    // Two logged events do not yet prove that packs flow again. The fill byte must be seen while
    // the pack filter is still registered.
    ASSERT_TRUE(waitFor([] { return lastFill.load() == 0xA2; })) << "packs of the new channel";
    DVBDelFilter(packs);
    DVBDelFilter(events);
    eventLog = nullptr;

    ASSERT_EQ(log.entries.size(), 2u);
    const auto& begins = log.entries[0];
    const auto& data = log.entries[1];
    EXPECT_EQ(begins.code, 0x80000100u);
    EXPECT_EQ(data.code, 0x80000101u);
    EXPECT_EQ(begins.thread, window.id());
    EXPECT_EQ(data.thread, window.id());
    // The 10 ms below the configured 300 ms allow for timer inaccuracy; the upper bound is loose
    // so that a busy machine does not fail the test.
    EXPECT_GE(data.when - begins.when, 290ms);
    EXPECT_LT(data.when - begins.when, 2000ms);
    const uint8_t* b = data.block.data();
    // Offsets in the block: 72 holds the channel count, 74 the zero-based current index (channel 2
    // is index 1), and 92 starts the records of 538 bytes each. The second record thus begins at
    // 630 and the third at 1168.
    EXPECT_EQ(get16(b + 72), 3);
    EXPECT_EQ(get16(b + 74), 1) << "current index";
    const uint8_t* first = b + 92;
    const uint8_t* second = b + 92 + 538;
    EXPECT_STREQ(reinterpret_cast<const char*>(first), "First One");
    EXPECT_STREQ(reinterpret_cast<const char*>(second), "Second");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 92 + 2 * 538), "Gone");
    // Within a record, 130 is the video flag, 132 the audio flag and 134 the selected track.
    // Languages follow from 136 in steps of 2 and codings from 168 in steps of 4, so track 1 has
    // its language at 138 and its coding at 172.
    EXPECT_EQ(get16(first + 130), 1);
    EXPECT_EQ(get16(first + 132), 1);
    EXPECT_EQ(get16(first + 134), 1);
    EXPECT_EQ(get16(first + 136), 1);
    EXPECT_EQ(get16(first + 138), 7);
    EXPECT_EQ(get32(first + 172), 2u);
    EXPECT_EQ(get16(second + 130), 0);
    EXPECT_EQ(get16(second + 132), 1);
    EXPECT_EQ(get32(second + 168), 1u);
    EXPECT_EQ(get16(second + 136), 3);
    // Three records end at 92 + 3 * 538 = 1706, and that byte must still carry the filling from
    // logEvent.
    EXPECT_EQ(b[92 + 3 * 538], 0xEE) << "nothing past the records";
    EXPECT_EQ(vistrel::currentChannel(), 2u);
}

// Callbacks that must never run after DVBDelFilter returned, nor be running then.
constexpr int kSlots = 8;
// Records one callback's state across threads: inside is above zero while it runs, removed is
// raised after DVBDelFilter returned, and late counts calls that start with removed already
// raised.
struct Slot {
    std::atomic<int> inside{0};
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
};
std::array<Slot, kSlots> slots;

// Each slot needs a function of its own, because the callback signature carries nothing that this
// code could use to find its slot. The template parameter supplies the index.
template <int I>
uint32_t slowPack(uintptr_t, uint32_t, uintptr_t) {
    if (slots[I].removed) ++slots[I].late;
    ++slots[I].inside;
    ++slots[I].calls;
    // Staying inside for 300 µs makes it likely that a removal on another thread meets a running
    // callback.
    std::this_thread::sleep_for(300us);
    --slots[I].inside;
    return 0;
}

// Expands the index sequence into a table of function pointers, so callbacks[i] works on slots[i].
template <int... I>
constexpr std::array<DVBCallback, sizeof...(I)> slowPacks(std::integer_sequence<int, I...>) {
    return {&slowPack<I>...};
}

TEST_F(HostTest, DelFilterNeverReturnsWhileThePackCallbackRuns) {
    auto r = start(true);
    ASSERT_TRUE(r.ok) << r.error;
    static const auto callbacks = slowPacks(std::make_integer_sequence<int, kSlots>());
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 100; ++round) {
                // Each thread owns two slots and alternates between them: thread 1 uses 2 and 3. A
                // slot therefore stays marked as removed for a whole round while its neighbour is
                // registered, which gives a late call time to show up.
                int i = t * 2 + round % 2;
                slots[i].removed = false;
                uintptr_t h = DVBAddFilter(0x4000, callbacks[i], 1, 0, 0, 0);
                // Waits of 0, 200, 400 and 600 µs against a 300 µs callback place the removal at
                // varying points before, during and after a call.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 4)));
                if (DVBDelFilter(h) != 1) ++violations;
                // The order matters: removed may be raised only once DVBDelFilter has returned, as
                // calls before that are legitimate. A nonzero inside afterwards means the removal
                // did not wait for the running callback.
                slots[i].removed = true;
                if (slots[i].inside != 0) ++violations;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    int calls = 0, late = 0;
    for (auto& s : slots) {
        calls += s.calls;
        late += s.late;
    }
    // Without enough deliveries the other checks would pass without testing anything; 400
    // registrations must bring more than 50 calls.
    EXPECT_GT(calls, 50) << "the tuner hardly delivered during the stress";
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(vistrel::packCallbackRegistered());
}

// Set by the test thread once DVBAddFilter returns; calls that come before it are not
// counted, since the callback cannot remove itself without its handle.
std::atomic<uintptr_t> selfHandle{0};
std::atomic<int> selfCalls{0};
uint32_t removesItself(uintptr_t, uint32_t, uintptr_t) {
    const uintptr_t handle = selfHandle.load();
    if (handle == 0) return 0;
    // Removal happens from within the third counted call, where waiting for the running callback
    // to finish would deadlock. The count stays at 3 if no call follows.
    if (++selfCalls == 3) DVBDelFilter(handle);
    return 0;
}

std::atomic<int> queuedCalls{0};
uint32_t countEvent(uintptr_t, uint32_t, uintptr_t) {
    ++queuedCalls;
    return 0;
}

TEST_F(HostTest, DelFilterFromInsideTheCallbackOrWithEventsQueued) {
    vistrel::WindowThread window;
    auto r = start(true);
    ASSERT_TRUE(r.ok) << r.error;
    selfHandle = DVBAddFilter(0x4000, &removesItself, 1, 0, 0, 0);
    ASSERT_TRUE(waitFor([] { return !vistrel::packCallbackRegistered(); }));
    // Gives the tuner time to make a fourth call, should the removal not have taken hold.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(selfCalls.load(), 3);

    // The window thread removes the event callback while its events are still queued.
    uintptr_t h = DVBAddFilter(0x4001, &countEvent, 1, 0, 0, 0);
    std::atomic<bool> done{false};
    // The loop occupies the window thread, so none of the 50 posted events can be dispatched
    // before DVBDelFilter runs. They are still in the queue when the callback goes, and must then
    // be dropped rather than delivered.
    window.run([&] {
        for (int i = 0; i < 50; ++i) vistrel::postEvent(0x7000 + i);
        EXPECT_EQ(DVBDelFilter(h), 1u);
        done = true;
    });
    EXPECT_TRUE(done);
    EXPECT_TRUE(vistrel::sendEvent(0x7100));  // every queued event has been handled now
    EXPECT_EQ(queuedCalls.load(), 0);
}

// A recording whose programme or streams the channel file gets wrong: named at start,
// and the channels that can play still do.
TEST_F(HostTest, RecordingsThatDisagreeWithTheChannelFileAreNamed) {
    const std::string radio = std::string(VISTREL_CHANNEL_DIR) + "/radio-sine.ts";
    if (!std::filesystem::exists(radio)) GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    // Replaces the channel file from SetUp before the host starts. Channel 1 describes the
    // recording correctly and must give no warning; the other three each contradict their stream
    // in a different way.
    fixture::writeText(dir + "/channels.ini",
                       "[Channel 1]\nName=Right\nStream=" + radio +
                           "\nAudio=1\nTracks=0:1\n"
                           "[Channel 2]\nName=Wrong\nStream=" +
                           radio +
                           "\nVideo=1\nAudio=1\nTracks=2:1\n"
                           "[Channel 3]\nName=Elsewhere\nStream=" +
                           radio +
                           "\nProgram=2\nAudio=1\n[Channel 4]\nName=Plain\nStream=one.mpg\nProgram=2\nVideo=1\n");
    auto r = start(true, 20ms);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> expected{
        "channel 2 'Wrong': the channel file says Video=1 but the recording has no video",
        "channel 2 'Wrong': the selected track's coding is not MPEG audio but the recording's audio is MPEG audio",
        "channel 3 'Elsewhere' cannot play: stream file " + radio +
            ": transport stream holds no programme 2 (programmes: 1)",
        "channel 4 'Plain': Program= is for transport streams; " + dir +
            "/one.mpg is a program stream and plays whole"};
    // Comparing the whole list fixes the wording, the order by channel and the absence of further
    // warnings. Channel 2 contributes two.
    EXPECT_EQ(r.warnings, expected);
    auto list = vistrel::channelList();
    ASSERT_EQ(list.size(), 4u);
    // Wrong flags or a needless Program= bring a warning but leave the channel playable; a
    // programme that the recording lacks does not.
    EXPECT_TRUE(list[0].playable && list[1].playable && list[3].playable);
    EXPECT_FALSE(list[2].playable);
}

TEST_F(HostTest, AMissingStreamFileIsNamedAndTheHostRunsOn) {
    vistrel::WindowThread window;
    auto r = start(true, 20ms);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find(dir + "/missing.mpg"), std::string::npos) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find("channel 3 'Gone'"), std::string::npos) << r.warnings[0];
    auto list = vistrel::channelList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].current);
    EXPECT_EQ(list[1].name, "Second");
    EXPECT_FALSE(list[2].playable);
    EXPECT_NE(list[2].error.find("missing.mpg"), std::string::npos) << list[2].error;

    uintptr_t packs = DVBAddFilter(0x4000, &countPack, 1, 0, 0, 0);
    ASSERT_TRUE(waitFor([] { return packCount > 5; }));
    uint8_t tuner[60];
    DVBGetTunerInfo(tuner);
    EXPECT_NE(get32(tuner + 4), 0u) << "signal on a good channel";

    // Switching to a channel that cannot play is still accepted: it becomes current, with zero
    // signal and no packs.
    ASSERT_TRUE(vistrel::switchChannel(3));
    ASSERT_TRUE(waitFor([] { return vistrel::currentChannel() == 3; }));
    // Lets a pack that was already on its way from channel 1 arrive before the count is taken;
    // otherwise it would look like output from channel 3.
    std::this_thread::sleep_for(50ms);
    uint64_t n = packCount;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packCount.load(), n) << "packs from a channel without a stream";
    DVBGetTunerInfo(tuner);
    EXPECT_EQ(get32(tuner + 0), 3u);
    EXPECT_EQ(get32(tuner + 4), 0u) << "no signal on the broken channel";

    ASSERT_TRUE(vistrel::switchChannel(1));
    // Measured from n, so packs counted before the switch cannot satisfy the wait.
    ASSERT_TRUE(waitFor([&] { return packCount > n + 5; }));
    DVBDelFilter(packs);

    vistrel::HostOptions bad;
    bad.channelFile = dir + "/nothing.ini";
    auto failed = vistrel::startHost(bad);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find(dir + "/nothing.ini"), std::string::npos) << failed.error;
}

TEST_F(HostTest, TunerInfoCoreVersionAndNoSignal) {
    vistrel::HostOptions o;
    o.channelFile = dir + "/channels.ini";
    o.coreVersion = 0x04020000;
    o.noSignal = true;
    // Channel 2 has a good stream, so the zero signal below can come only from noSignal, and
    // lifting it on the running host brings the signal back.
    o.startChannel = 2;
    ASSERT_TRUE(vistrel::startHost(o).ok);
    EXPECT_EQ(DVBGetCoreVer(0), 0x04020000u);
    std::array<uint8_t, 64> tuner;
    // Four bytes more than the 60 that are written; the filling at index 60 exposes an overrun.
    tuner.fill(0xEE);
    EXPECT_EQ(DVBGetTunerInfo(tuner.data()), 1u);
    EXPECT_EQ(get32(tuner.data() + 0), 2u);
    EXPECT_EQ(get32(tuner.data() + 4), 0u);
    EXPECT_EQ(tuner[60], 0xEE) << "60 bytes and no more";
    EXPECT_EQ(DVBGetTunerInfo(nullptr), 0u);
    vistrel::setNoSignal(false);
    DVBGetTunerInfo(tuner.data());
    EXPECT_NE(get32(tuner.data() + 4), 0u);
    vistrel::stopHost();
    // The configured version outlives stopHost. The next start, with options that leave it unset,
    // puts the default back.
    EXPECT_EQ(DVBGetCoreVer(0) >> 24, 4u);
    ASSERT_TRUE(start().ok);
    EXPECT_EQ(DVBGetCoreVer(0) >> 24, 5u) << "the default is major version 5";
}

// Plain variables suffice because the tuner is off in this test and injectPack has run the
// callback by the time it returns. The pointer is kept for comparison; the bytes are copied during
// the call.
const uint8_t* seenPack = nullptr;
std::vector<uint8_t> seenBytes;
uint32_t keepPack(uintptr_t pack, uint32_t length, uintptr_t) {
    seenPack = reinterpret_cast<const uint8_t*>(pack);
    seenBytes.assign(seenPack, seenPack + length);
    return 0;
}

TEST_F(HostTest, InjectedPacksAndAChannelBlockSetByHand) {
    vistrel::HostOptions o;
    o.channelFile = dir + "/channels.ini";
    o.play = false;
    ASSERT_TRUE(vistrel::startHost(o).ok);
    // A pack of nearly 100000 bytes, far larger than the generated stream packs, must arrive
    // complete.
    auto pack = fixture::pack({.scr = 42, .payload = 100000 - 40});
    EXPECT_EQ(vistrel::injectPack(pack.data(), pack.size()), 0u) << "nobody registered";
    uintptr_t h = DVBAddFilter(0x4000, &keepPack, 1, 0, 0, 0);
    EXPECT_TRUE(vistrel::packCallbackRegistered());
    EXPECT_EQ(vistrel::packCallbackCount(), 1u);
    EXPECT_EQ(vistrel::injectPack(pack.data(), pack.size()), 1u);
    EXPECT_EQ(seenBytes, pack);
    EXPECT_NE(seenPack, pack.data()) << "the callback gets the host's copy";
    std::this_thread::sleep_for(50ms);
    // Injected packs are not part of this count: one has been handed over by now and it still
    // reads 0.
    EXPECT_EQ(vistrel::packsDelivered(), 0u) << "the tuner plays nothing";
    DVBDelFilter(h);

    vistrel::ChannelBlockData data;
    // More channels than the block has room for: it takes 128 records, yet the count field still
    // reports 300 and the current index 0xFFFF passes through unchanged.
    data.count = 300;
    data.current = 0xFFFF;
    for (int i = 0; i < 300; ++i) {
        vistrel::ChannelRecord rec;
        rec.name = "Channel " + std::to_string(i);
        rec.audio = 1;
        rec.codings[0] = 2;
        data.records.push_back(rec);
    }
    data.records[1].name = std::string(70, 'N');  // fills the field: 64 bytes, no NUL
    data.records[1].languages[15] = 0xBEEF;
    data.records[1].codings[15] = 0xCAFE0001;
    vistrel::setChannelBlock(data);
    // Room for the header and 128 records, 68956 bytes, plus 1000 guard bytes that the final loop
    // checks one by one.
    std::vector<uint8_t> block(92 + 128 * 538 + 1000, 0xEE);
    EXPECT_EQ(DVBParams(block.data(), 0x3B00), 1u);
    EXPECT_EQ(DVBParams(block.data(), 0x3B01), 0u);
    EXPECT_EQ(get16(&block[72]), 300);
    EXPECT_EQ(get16(&block[74]), 0xFFFF);
    EXPECT_STREQ(reinterpret_cast<const char*>(&block[92 + 127 * 538]), "Channel 127");
    const uint8_t* full = &block[92 + 538];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(full), 64), std::string(64, 'N'));
    // The name was 70 characters long, so a zero here shows that the last six were cut and did not
    // run into the following field.
    EXPECT_EQ(full[64], 0);
    // Index 15 is the last entry of both arrays: the languages end at 168, exactly where the
    // codings begin, and the last coding sits at 228.
    EXPECT_EQ(get16(full + 136 + 2 * 15), 0xBEEF);
    EXPECT_EQ(get32(full + 168 + 4 * 15), 0xCAFE0001u);
    EXPECT_EQ(get32(&block[92 + 127 * 538 + 168]), 2u);
    for (std::size_t i = 92 + 128 * 538; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE) << i;
}

// Texts of any length come back whole through the caller's buffers.
TEST_F(HostTest, TheChannelFilePathComesBackWholeOrCut) {
    std::string deep = dir;
    while (deep.size() < 2 * MAX_PATH) deep += "/a-folder-deep-down";
    // The path is now at least twice MAX_PATH long, so a fixed buffer of that size anywhere on the
    // way would cut it.
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(dir + "/channels.ini", deep + "/channels.ini");
    vistrel::HostOptions o;
    o.channelFile = deep + "/channels.ini";
    o.play = false;
    ASSERT_TRUE(vistrel::startHost(o).ok);
    EXPECT_EQ(vistrel::hostChannelFile(), o.channelFile);

    char small[8];
    // Filling with 'x' ensures that a NUL found later was written by the call.
    std::memset(small, 'x', sizeof small);
    // The return value is the full length without the NUL, even when the text is cut to 7
    // characters plus NUL. A caller can therefore ask with a null buffer and size 0, then allocate
    // one byte more.
    EXPECT_EQ(VistrelHostChannelFile(small, sizeof small), o.channelFile.size());
    EXPECT_EQ(std::string(small), o.channelFile.substr(0, 7)) << "cut, with its NUL";
    EXPECT_EQ(VistrelHostChannelFile(nullptr, 0), o.channelFile.size());
}

// Reports reach the listener of the moment, with the channel's name and why it cannot play.
TEST_F(HostTest, TheTuneListenerHearsEverySwitchUntilReplaced) {
    // Reports may arrive on another thread while the test polls, so both methods lock.
    struct Heard {
        std::mutex mutex;
        std::vector<vistrel::TuneReport> reports;
        void add(const vistrel::TuneReport& r) {
            std::lock_guard lock(mutex);
            reports.push_back(r);
        }
        std::size_t size() {
            std::lock_guard lock(mutex);
            return reports.size();
        }
    } first, second;
    ASSERT_TRUE(start(true, 20ms).ok);
    vistrel::setTuneListener([&](const vistrel::TuneReport& r) { first.add(r); });
    ASSERT_TRUE(vistrel::switchChannel(2));
    // Each report is awaited before the next switch, so that two requests cannot overlap and the
    // listener is replaced only when the first has heard both of its switches.
    ASSERT_TRUE(waitFor([&] { return first.size() == 1; }));
    ASSERT_TRUE(vistrel::switchChannel(3));
    ASSERT_TRUE(waitFor([&] { return first.size() == 2; }));
    vistrel::setTuneListener([&](const vistrel::TuneReport& r) { second.add(r); });
    ASSERT_TRUE(vistrel::switchChannel(1));
    ASSERT_TRUE(waitFor([&] { return second.size() == 1; }));

    ASSERT_EQ(first.size(), 2u) << "the replaced listener is not called again";
    EXPECT_EQ(first.reports[0].id, 2u);
    EXPECT_EQ(first.reports[0].name, "Second");
    EXPECT_TRUE(first.reports[0].playable);
    EXPECT_EQ(first.reports[1].id, 3u);
    EXPECT_FALSE(first.reports[1].playable);
    EXPECT_NE(first.reports[1].error.find("missing.mpg"), std::string::npos) << first.reports[1].error;
    EXPECT_EQ(second.reports[0].name, "First One");
}

TEST_F(HostTest, PluginsAreIdentifiedAndCalledOnTheWindowThread) {
    vistrel::WindowThread window;
    ASSERT_TRUE(start().ok);
    auto folder = fixture::tempDir("plugins");
    // The folder mixes what a scan can meet: a real plug-in, a library without the exports, a
    // plug-in one level down, a directory named like a library, and a text file. Only the first
    // loads and only the second is reported, so subfolders are not searched.
    std::filesystem::copy_file(TEST_PLUGIN_PATH, folder + "/TestPlugin" MODULE_SUFFIX);
    std::filesystem::copy_file(CH_DEMO_PATH, folder + "/NotAPlugin" MODULE_SUFFIX);  // lacks the exports
    std::filesystem::create_directories(folder + "/Zelvan");
    std::filesystem::copy_file(TEST_PLUGIN_PATH, folder + "/Zelvan/Nested" MODULE_SUFFIX);
    std::filesystem::create_directories(folder + "/Folder" MODULE_SUFFIX);
    fixture::writeText(folder + "/readme.txt", "not a library");
    {
        vistrel::PluginSet plugins;
        std::vector<std::string> problems;
        EXPECT_EQ(plugins.loadFolder(folder, problems), 1u);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("NotAPlugin" MODULE_SUFFIX " is not a plug-in"), std::string::npos) << problems[0];
        ASSERT_EQ(plugins.size(), 1u);
        const auto& p = plugins.plugins()[0];
        EXPECT_EQ(p.name, "Test Plug-in 1.0");
        EXPECT_EQ(p.infoWords[0], 0x101u);
        EXPECT_EQ(p.fileDescription, "Recording plug-in for host tests");
        EXPECT_EQ(p.fileVersion, "1.2");

        // A folder without libraries is no problem; one that is not there is named.
        vistrel::PluginSet others;
        std::vector<std::string> otherProblems;
        EXPECT_EQ(others.loadFolder(folder + "/Folder" MODULE_SUFFIX, otherProblems), 0u);
        EXPECT_TRUE(otherProblems.empty());
        EXPECT_EQ(others.loadFolder(folder + "/Gone", otherProblems), 0u);
        ASSERT_EQ(otherProblems.size(), 1u);
        EXPECT_NE(otherProblems[0].find(folder + "/Gone"), std::string::npos) << otherProblems[0];

        // A load of our own keeps the report readable after the set unloads the plug-in.
        HMODULE module = LoadLibraryA((folder + "/TestPlugin" MODULE_SUFFIX).c_str());
        ASSERT_TRUE(module);
        // The detour through void (*)() is the customary way to convert a GetProcAddress result to
        // another function type without a mismatch warning.
        auto getReport = reinterpret_cast<TestPluginGetReportFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "TestPluginGetReport")));
        ASSERT_TRUE(getReport);
        TestPluginReport* report = getReport();
        plugins.initAll(vistrel::hostWindow());
        EXPECT_EQ(report->initCalls.load(), 1);
        EXPECT_EQ(report->hostWindow.load(), reinterpret_cast<uintptr_t>(vistrel::hostWindow()));
        EXPECT_EQ(vistrel::eventCallbackCount(), 1u);
        ASSERT_TRUE(waitFor([&] { return report->packs > 20; }));
        // sendEvent waits for the plug-in's callback, so the report can be read right after it.
        // Index 0 is channel 1.
        EXPECT_TRUE(vistrel::sendEvent(0x80000101));
        EXPECT_EQ(report->lastCurrentIndex.load(), 0);
        EXPECT_STREQ(report->lastChannelName, "First One");
        plugins.callAll();  // from this thread: runs on the window thread all the same
        EXPECT_EQ(report->callCalls.load(), 1);
        // Closing must also take back the callbacks that the plug-in registered, as they point
        // into code that is about to be unloaded.
        plugins.closeAll();
        EXPECT_EQ(plugins.size(), 0u);
        EXPECT_EQ(vistrel::eventCallbackCount(), 0u);
        EXPECT_FALSE(vistrel::packCallbackRegistered());
        EXPECT_EQ(report->offWindowThread.load(), 0);
        EXPECT_EQ(report->scrBackSteps.load(), 0u);
        EXPECT_EQ(report->closeCalls.load(), 1);
        // Must follow the last use of report, which lies in the module's memory.
        FreeLibrary(module);
    }
    // Placed after the inner block so that both plug-in sets are destroyed before their files are
    // deleted.
    std::filesystem::remove_all(folder);
}

}  // namespace
