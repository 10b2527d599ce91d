#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/intake.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "driver.h"
#include "intake_fixture.h"
#include "pack_builder.h"
#include "ts_reading.h"
#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using intaketest::Consumer;

size_t registeredPackCallbacks() { return vistrel::packCallbackCount(); }

// A video pack whose payload carries its sequence number.
std::vector<uint8_t> numberedPack(uint32_t n, size_t size = 2048) {
    auto p = packs::header(3600ull * n);
    std::vector<uint8_t> body(size - p.size() - 6, 0);
    body[0] = 0x81;
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    packs::packet(p, 0xE0, body);
    return p;
}

uint32_t numberOf(const std::vector<uint8_t>& pack) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(pack[14 + 6 + 4 + i]) << (8 * i);
    return n;
}

void deliver(const std::vector<uint8_t>& pack) { vistrel::injectPack(pack.data(), pack.size()); }

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        intaketest::prepareState();
        ASSERT_EQ(pluginState.intake.consumerCount, 0u);
    }
    void TearDown() override {
        EXPECT_EQ(pluginState.intake.consumerCount, 0u);
        EXPECT_EQ(registeredPackCallbacks(), 0u);
    }
};

TEST_F(Intake, PacksReachEveryConsumerInOrder) {
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (int i = 0; i < 3; ++i) consumers.push_back(std::make_unique<Consumer>(::Consumer::http));
    consumers.push_back(std::make_unique<Consumer>(::Consumer::xns));
    EXPECT_EQ(registeredPackCallbacks(), 1u);
    constexpr uint32_t kPacks = 40;
    for (uint32_t n = 0; n < kPacks; ++n) deliver(numberedPack(n));
    auto settled = [&] {
        for (auto& c : consumers)
            if (c->count() < kPacks) return false;
        return true;
    };
    for (int spin = 0; spin < 5000 && !settled(); ++spin) std::this_thread::sleep_for(1ms);
    for (auto& c : consumers) {
        c->leave();
        auto got = c->packs();
        ASSERT_EQ(got.size(), kPacks);
        for (uint32_t n = 0; n < kPacks; ++n) {
            EXPECT_EQ(numberOf(got[n]), n);
            EXPECT_EQ(got[n], numberedPack(n));
        }
    }
    EXPECT_EQ(pluginState.intake.muxRateKbps, 25000u * 400 / 1000);
}

// The broadcast's raw datagrams, sent from a socket of the test's own to a receiver on
// loopback; no fixed port is used.
class RawBroadcastTo {
public:
    explicit RawBroadcastTo(int port) {
        PluginState& s = pluginState;
        WSADATA data;
        WSAStartup(0x0002, &data);
        s.broadcast.sendSocket = socket(AF_INET, SOCK_DGRAM, 0);
        s.broadcast.udpDestination.sin_family = AF_INET;
        s.broadcast.udpDestination.sin_port = htons(static_cast<uint16_t>(port));
        s.broadcast.udpDestination.sin_addr.s_addr = inet_addr("127.0.0.1");
        s.broadcast.payloadBuffer = payload_.data();
        s.broadcast.payloadSize = 1400;
        s.settings.streamType = 0;
        s.settings.protocol = 0;
    }
    ~RawBroadcastTo() {
        PluginState& s = pluginState;
        closesocket(s.broadcast.sendSocket);
        s.broadcast.sendSocket = INVALID_SOCKET;
        s.broadcast.payloadBuffer = nullptr;
        s.broadcast.payloadSize = 0;
        WSACleanup();
    }

private:
    std::vector<uint8_t> payload_ = std::vector<uint8_t>(1400);
};

// A consumer that takes packs through a PackReader on its own thread and keeps their
// numbers. It may stall once, take with waits too short to catch every hand-over, or leave
// after a number of packs.
class Reader {
public:
    struct Habit {
        uint32_t waitMs = 200;
        uint32_t stallAfter = UINT32_MAX;  // packs taken before one stall
        uint32_t stallMs = 0;
        uint32_t leaveAfter = UINT32_MAX;  // packs taken before it leaves
        uint32_t workUs = 300;             // what it does with a pack, a send for instance
    };
    explicit Reader(Habit habit) : habit_(habit) {
        joined_ = joinConsumer(::Consumer::http);
        if (!joined_) return;
        reader_ = std::make_unique<PackReader>();
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        leave();
    }
    const std::vector<uint32_t>& numbers() const { return numbers_; }
    size_t count() const { return taken_; }

private:
    void run() {
        std::vector<uint8_t> buffer(kSlotBytes);
        while (!stop_ && numbers_.size() < habit_.leaveAfter) {
            if (numbers_.size() == habit_.stallAfter) {
                habit_.stallAfter = UINT32_MAX;
                std::this_thread::sleep_for(std::chrono::milliseconds(habit_.stallMs));
            }
            std::optional<uint32_t> got = reader_->take(buffer.data(), kSlotBytes, habit_.waitMs);
            if (!got) continue;
            numbers_.push_back(numberOf(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got)));
            ++taken_;
            std::this_thread::sleep_for(std::chrono::microseconds(habit_.workUs));
        }
        // Leaving in the middle of the stream: the place goes with whatever count it was owed.
        leave();
    }
    void leave() {
        reader_.reset();
        if (joined_.exchange(false)) leaveConsumer(::Consumer::http);
    }

    Habit habit_;
    std::atomic<bool> joined_{false};
    std::unique_ptr<PackReader> reader_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> taken_{0};
    std::thread thread_;
    std::vector<uint32_t> numbers_;
};

bool strictlyRising(const std::vector<uint32_t>& v) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] <= v[i - 1]) return false;
    return true;
}

TEST_F(Intake, EveryReaderThatStaysGetsEveryPackOnceInOrder) {
    constexpr uint32_t kPacks = 600;
    std::vector<std::unique_ptr<Reader>> steady;
    for (int i = 0; i < 3; ++i) steady.push_back(std::make_unique<Reader>(Reader::Habit{}));
    Reader staller({200, 40, 1200, UINT32_MAX, 300});
    Reader leaver({1, UINT32_MAX, 0, 150, 0});
    std::unique_ptr<Reader> joiner;
    for (uint32_t n = 0; n < kPacks; ++n) {
        if (n == kPacks / 3) joiner = std::make_unique<Reader>(Reader::Habit{});
        deliver(numberedPack(n));
    }
    auto settled = [&] {
        for (auto& r : steady)
            if (r->count() < kPacks) return false;
        return true;
    };
    for (int spin = 0; spin < 5000 && !settled(); ++spin) std::this_thread::sleep_for(1ms);
    for (auto& r : steady) r->finish();
    staller.finish();
    leaver.finish();
    joiner->finish();

    std::vector<uint32_t> all(kPacks);
    for (uint32_t n = 0; n < kPacks; ++n) all[n] = n;
    for (auto& r : steady) EXPECT_EQ(r->numbers(), all);
    // Whoever stalls, leaves or joins never gets a pack twice or out of order, and one that
    // joins and stays misses nothing after its first.
    for (const Reader* r : {&staller, &leaver, joiner.get()}) EXPECT_TRUE(strictlyRising(r->numbers()));
    ASSERT_FALSE(joiner->numbers().empty());
    EXPECT_EQ(joiner->numbers().back(), kPacks - 1);
    EXPECT_EQ(joiner->numbers().size(), kPacks - joiner->numbers().front());
    EXPECT_GE(leaver.numbers().size(), 150u);
    EXPECT_GT(staller.numbers().size(), 40u);
}

// The numbers of whole packs laid end to end in a buffer.
std::vector<uint32_t> numbersIn(const std::vector<uint8_t>& buffer, uint32_t length, size_t packBytes = 2048) {
    std::vector<uint32_t> out;
    for (uint32_t at = 0; at + packBytes <= length; at += static_cast<uint32_t>(packBytes))
        out.push_back(numberOf(std::vector<uint8_t>(buffer.begin() + at, buffer.begin() + at + packBytes)));
    return out;
}

// Packs for the joining tests, told apart by their SCR: on a channel with video the first of
// a group of pictures carries a sequence header; on one without, an audio PES that begins
// with a frame is where a player can start.
std::vector<uint8_t> mediaPack(uint32_t n, bool joins, bool audio = false, size_t bytes = 1000) {
    std::vector<uint8_t> payload = packs::plainPayload(bytes - 28);
    if (audio && joins) payload[0] = 0xFF, payload[1] = 0xFD;
    if (!audio) packs::putStartCode(payload, 0, joins ? 0xB3 : 0x00);
    return packs::pesPack(3600ull * n, audio ? 0xC0 : 0xE0, payload);
}

// The numbers of the packs a reader has now, in the order it took them.
std::vector<uint32_t> drain(PackReader& reader, uint32_t waitMs = 0) {
    std::vector<uint8_t> buffer(kSlotBytes);
    std::vector<uint32_t> numbers;
    while (std::optional<uint32_t> got = reader.takeRun(buffer.data(), kSlotBytes, waitMs, UINT32_MAX)) {
        const std::vector<uint8_t> run(buffer.begin(), buffer.begin() + *got);
        for (auto [at, length] : packs::splitProgramStream(run))
            numbers.push_back(static_cast<uint32_t>(packScr(run.data() + at) / 3600));
        waitMs = 0;
    }
    return numbers;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t n = first; n <= last; ++n) v.push_back(n);
    return v;
}

TEST_F(Intake, AReaderBehindTakesTheNewestPacksInOrderAndTheIntakeWaitsOnlyWhenTheyWouldGo) {
    ASSERT_TRUE(joinConsumer(::Consumer::http));
    {
        PackReader reader;
        ASSERT_TRUE(reader.attached());
        std::vector<uint8_t> buffer(kSlotBytes);
        // Packs kept for a reader that is busy elsewhere cost the intake no wait.
        const FanoutCosts before = fanoutCosts(pluginState.fanout);
        for (uint32_t n = 0; n < 8; ++n) deliver(numberedPack(n));
        EXPECT_EQ(fanoutCosts(pluginState.fanout).intakePauses, before.intakePauses);

        struct Case {
            uint32_t capacity, most;
            std::vector<uint32_t> numbers;
        };
        // Whole packs only, as many as fit and as asked for, in order, never one twice.
        for (const Case& c : {Case{2048 * 2 + 1000, UINT32_MAX, {0, 1}}, Case{kSlotBytes, 3, {2, 3, 4}},
                              Case{kSlotBytes, UINT32_MAX, {5, 6, 7}}}) {
            std::optional<uint32_t> got = reader.takeRun(buffer.data(), c.capacity, 0, c.most);
            ASSERT_TRUE(got);
            EXPECT_EQ(numbersIn(buffer, *got), c.numbers);
        }
        EXPECT_FALSE(reader.take(buffer.data(), kSlotBytes, 0));

        // A reader that takes nothing while the intake's ring runs full holds the intake for
        // the intake's wait, then misses its oldest pack.
        const uint32_t last = 8 + kRingPacks;
        for (uint32_t n = 8; n < last; ++n) deliver(numberedPack(n));
        EXPECT_EQ(fanoutCosts(pluginState.fanout).intakePauses, before.intakePauses);
        deliver(numberedPack(last));
        const FanoutCosts after = fanoutCosts(pluginState.fanout);
        EXPECT_EQ(after.intakePauses - before.intakePauses, 1u);
        EXPECT_EQ(after.pausesRunOut - before.pausesRunOut, 1u);
        std::vector<uint32_t> numbers;
        while (std::optional<uint32_t> got = reader.takeRun(buffer.data(), kSlotBytes, 0, UINT32_MAX))
            for (uint32_t n : numbersIn(buffer, *got)) numbers.push_back(n);
        std::vector<uint32_t> kept;
        for (uint32_t n = 9; n <= last; ++n) kept.push_back(n);
        EXPECT_EQ(numbers, kept);
    }
    leaveConsumer(::Consumer::http);
}

TEST_F(Intake, AStreamWhoseReaderComesAfterTheFirstPackGetsItWithoutHoldingTheIntake) {
    // The consumer has joined (and started the intake) but attaches its reader only later,
    // as an HTTP stream does between its join and its header.
    ASSERT_TRUE(joinConsumer(::Consumer::http));
    std::unique_ptr<PackReader> reader;
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        reader = std::make_unique<PackReader>();
    });
    const auto start = std::chrono::steady_clock::now();
    deliver(numberedPack(7));
    const auto took = std::chrono::steady_clock::now() - start;
    late.join();
    EXPECT_LT(took, 400ms);
    std::vector<uint8_t> buffer(kSlotBytes);
    std::optional<uint32_t> got = reader->take(buffer.data(), kSlotBytes, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(numbersIn(buffer, *got), std::vector<uint32_t>{7});
    reader.reset();
    leaveConsumer(::Consumer::http);
}

TEST_F(Intake, ALargePackReachesConsumersCutAndTheBroadcastWhole) {
    // Padding first, so the pack's one PES lies past what the slot holds.
    auto pack = packs::header(0);
    packs::packet(pack, 0xBE, std::vector<uint8_t>(65000, 0xFF));
    packs::packet(pack, 0xBE, std::vector<uint8_t>(30000, 0xFF));
    std::vector<uint8_t> pes = {0x81, 0x00, 0x00};
    pes.resize(100000 - pack.size() - 6, 0x22);
    packs::packet(pack, 0xE0, pes);
    ASSERT_EQ(pack.size(), 100000u);

    testsupport::UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    RawBroadcastTo out(rx.port());
    Consumer c;
    ASSERT_TRUE(joinConsumer(::Consumer::broadcast));
    deliver(pack);
    leaveConsumer(::Consumer::broadcast);
    c.awaitCount(1);
    c.leave();
    size_t sent = 0;
    for (const auto& d : rx.collect(300ms, 5s)) sent += d.bytes.size();

    auto got = c.packs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), kSlotBytes);
    EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), pack.begin()));
    // The PES past the slot's end went out, with its payload, in datagrams.
    EXPECT_GT(sent, pes.size() - 3);
}

TEST_F(Intake, PacksThatAreNoPackChangeNothing) {
    Consumer c;
    deliver(numberedPack(1));
    ASSERT_EQ(c.awaitCount(1), 1u);
    const uint32_t rate = pluginState.intake.muxRateKbps;
    auto endCode = packs::header(0, 1000);
    endCode[3] = 0xB9;
    auto wrongStart = packs::header(0, 1000);
    wrongStart[2] = 2;
    auto systemHeader = packs::header(0, 1000);
    systemHeader[3] = 0xBB;
    std::vector<uint8_t> shortHeader = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1};
    for (const auto& bad : {endCode, wrongStart, systemHeader, shortHeader}) {
        deliver(bad);
        EXPECT_EQ(pluginState.intake.muxRateKbps, rate);
    }
    c.leave();
    EXPECT_EQ(c.count(), 1u);
}

// The broadcast alone keeps the intake running and the fan-out its packs, so a stream that
// joins later gets the current group of pictures at once.
TEST_F(Intake, WithTheBroadcastAloneTheFanoutKeepsPacksForJoiners) {
    ASSERT_TRUE(joinConsumer(::Consumer::broadcast));
    EXPECT_FALSE(joinConsumer(::Consumer::broadcast));
    EXPECT_EQ(registeredPackCallbacks(), 1u);
    const uint64_t sequence = pluginState.fanout.slotSequence;
    deliver(numberedPack(3));
    EXPECT_EQ(pluginState.fanout.slotSequence, sequence + 1);
    EXPECT_EQ(pluginState.intake.muxRateKbps, 10000u);
    for (uint32_t n = 0; n < 2 * kRingPacks; ++n) deliver(mediaPack(n, n % 12 == 0));
    ASSERT_TRUE(joinConsumer(::Consumer::http));
    {
        PackReader reader;
        const uint32_t group = 2 * kRingPacks - 1 - (2 * kRingPacks - 1) % 12;
        EXPECT_EQ(drain(reader), range(group, 2 * kRingPacks - 1));
    }
    leaveConsumer(::Consumer::http);
    leaveConsumer(::Consumer::broadcast);
}

// Readers that stop taking (a paused player, a stalled send) or take a pack now and then (a
// player that reads little and seldom) hold the intake once, for one pause, when they would
// lose a pack; then each falls behind alone while those that keep up get every pack at
// once, and one that takes again and catches up is waited for again. The steady readers
// are drained on the delivering thread, so nothing but the others can hold the intake.
TEST_F(Intake, ReadersThatStallOrReadSlowlyCostTheIntakeOnePauseEachAndFallBehindAlone) {
    ASSERT_TRUE(joinConsumer(::Consumer::xns));
    std::vector<std::unique_ptr<PackReader>> steady;
    for (int i = 0; i < 2; ++i) steady.push_back(std::make_unique<PackReader>());
    PackReader paused, slow;
    std::vector<std::vector<uint32_t>> steadyGot(steady.size());
    std::vector<uint32_t> slowGot;
    uint32_t next = 0;
    auto deliverUpTo = [&](uint32_t end, bool drainSlow) {
        for (; next < end; ++next) {
            deliver(numberedPack(next));
            for (size_t i = 0; i < steady.size(); ++i)
                for (uint32_t n : drain(*steady[i])) steadyGot[i].push_back(n);
            if (drainSlow)
                for (uint32_t n : drain(slow)) slowGot.push_back(n);
        }
    };
    const FanoutCosts start = fanoutCosts(pluginState.fanout);
    auto costs = [&] {
        const FanoutCosts now = fanoutCosts(pluginState.fanout);
        return std::vector<uint64_t>{now.intakePauses - start.intakePauses, now.pausesRunOut - start.pausesRunOut,
                                     now.readersLetGo - start.readersLetGo};
    };

    // The paused reader: the pack that would push out its first holds the intake, once.
    deliverUpTo(kRingPacks, true);
    EXPECT_EQ(costs(), (std::vector<uint64_t>{0, 0, 0}));
    deliverUpTo(2 * kRingPacks, true);
    EXPECT_EQ(costs(), (std::vector<uint64_t>{1, 1, 1}));

    // The slow reader takes a pack every 20 ms from now on, through the pause it causes as
    // well: that pause is one, as long as the paused reader's, not one a pack it takes.
    std::atomic<bool> stop{false};
    std::thread slowTaker([&] {
        std::vector<uint8_t> buffer(kSlotBytes);
        while (!stop) {
            if (std::optional<uint32_t> got = slow.take(buffer.data(), kSlotBytes, 0))
                slowGot.push_back(numberOf(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got)));
            std::this_thread::sleep_for(20ms);
        }
    });
    deliverUpTo(4 * kRingPacks, false);
    EXPECT_EQ(costs(), (std::vector<uint64_t>{2, 2, 2}));
    stop = true;
    slowTaker.join();

    // Back, the paused reader gets what the ring still holds, in order; caught up, it is one
    // that keeps up again: a new stall holds the intake once more.
    EXPECT_EQ(drain(paused), range(3 * kRingPacks, 4 * kRingPacks - 1));
    deliverUpTo(5 * kRingPacks + 1, false);
    EXPECT_EQ(costs(), (std::vector<uint64_t>{3, 3, 3}));

    for (const auto& got : steadyGot) EXPECT_EQ(got, range(0, 5 * kRingPacks));
    ASSERT_GT(slowGot.size(), 2 * kRingPacks);
    EXPECT_EQ(std::vector<uint32_t>(slowGot.begin(), slowGot.begin() + 2 * kRingPacks), range(0, 2 * kRingPacks - 1));
    EXPECT_TRUE(strictlyRising(slowGot));
    steady.clear();
    leaveConsumer(::Consumer::xns);
}

TEST_F(Intake, ConsumerLimits) {
    std::vector<std::unique_ptr<Consumer>> http, xns;
    for (uint32_t i = 0; i < kMaxHttpClients; ++i) http.push_back(std::make_unique<Consumer>());
    for (uint32_t i = 0; i < kMaxXnsClients; ++i) xns.push_back(std::make_unique<Consumer>(::Consumer::xns));
    EXPECT_FALSE(Consumer().joined());
    EXPECT_FALSE(Consumer(::Consumer::xns).joined());
    EXPECT_EQ(pluginState.intake.consumerCount, 15u);
    deliver(numberedPack(5));
    http.clear();
    xns.clear();
}

TEST_F(Intake, CallbackIsRegisteredExactlyWhileConsumersCount) {
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::thread checker([&] {
        while (!stop) {
            EnterCriticalSection(&pluginState.intake.consumerLock);
            bool counting = pluginState.intake.consumerCount > 0;
            if (counting != (registeredPackCallbacks() == 1) || counting != pluginState.intake.packFilterRegistered)
                ++violations;
            LeaveCriticalSection(&pluginState.intake.consumerLock);
        }
    });
    std::thread feeder([&] {
        uint32_t n = 0;
        while (!stop) deliver(numberedPack(n++));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([t] {
            std::mt19937 rng(t);
            const ::Consumer kinds[] = {::Consumer::http, ::Consumer::xns, ::Consumer::broadcast};
            for (int i = 0; i < 300; ++i) {
                ::Consumer kind = kinds[rng() % 3];
                if (joinConsumer(kind)) {
                    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
                    leaveConsumer(kind);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    stop = true;
    feeder.join();
    checker.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(pluginState.intake.httpClientCount, 0u);
    EXPECT_EQ(pluginState.intake.xnsClientCount, 0u);
    EXPECT_EQ(pluginState.intake.broadcastActive, 0u);
    EXPECT_EQ(fanoutReaders(pluginState.fanout), 0u);
}

TEST_F(Intake, StartingAdvancesTheProgramAndClearsTheClocks) {
    SenderState& sender = pluginState.broadcast.sender;
    sender.programNumber = 65535;
    sender.psiVersion = 255;
    sender.currentNext = 0;
    sender.rtpMarker = 1;
    sender.lastAudioScr = sender.lastVideoScr = sender.lastPsiScr = 99;
    pluginState.intake.meterLastScr = 99;
    pluginState.broadcast.payloadFill = 17;
    ASSERT_TRUE(joinConsumer(::Consumer::broadcast));
    EXPECT_EQ(sender.programNumber, 1);
    EXPECT_EQ(sender.psiVersion, 0);
    EXPECT_EQ(sender.currentNext, 1);
    EXPECT_EQ(sender.rtpMarker, 0);
    EXPECT_EQ(sender.lastAudioScr + sender.lastVideoScr + sender.lastPsiScr + pluginState.intake.meterLastScr, 0u);
    EXPECT_EQ(pluginState.broadcast.payloadFill, 0);
    leaveConsumer(::Consumer::broadcast);
}

// Malformed packs never make the intake read outside them; the sanitizer build holds it to
// that, with every pack in a buffer of exactly its own size.
TEST_F(Intake, MalformedPacksStayInsideThePack) {
    Consumer c(::Consumer::http, true);
    ASSERT_TRUE(joinConsumer(::Consumer::broadcast));
    std::mt19937 rng(42);
    auto sendExact = [](const std::vector<uint8_t>& bytes) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        packCallback(reinterpret_cast<uintptr_t>(exact.get()), static_cast<uint32_t>(bytes.size()), 0);
    };
    auto audio = packs::header(0, 25000, 2);
    packs::packet(audio, 0xBB, std::vector<uint8_t>(6, 0));
    packs::packet(audio, 0xC0, packs::audioPes(packs::frameHeader(3, 2, 9)));
    for (int audioOnly = 0; audioOnly < 2; ++audioOnly) {
        pluginState.settings.audioOnly = audioOnly;
        for (size_t cut = 0; cut <= audio.size(); ++cut)
            sendExact(std::vector<uint8_t>(audio.begin(), audio.begin() + static_cast<long>(cut)));
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> bytes = audio;
            bytes.resize(rng() % (audio.size() + 1));
            for (int k = 0; k < 6 && !bytes.empty(); ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
            sendExact(bytes);
            std::vector<uint8_t> noise(rng() % 64);
            for (auto& b : noise) b = static_cast<uint8_t>(rng());
            if (noise.size() >= 4 && rng() % 2) noise[0] = 0, noise[1] = 0, noise[2] = 1, noise[3] = 0xBA;
            sendExact(noise);
        }
    }
    pluginState.settings.audioOnly = 0;
    leaveConsumer(::Consumer::broadcast);
}

TEST_F(Intake, AJoinerStartsAtTheNewestJoiningPointWithThePacksSinceThenOnceInOrder) {
    struct Channel {
        const char* what;
        uint8_t mix;
        bool audio;
    };
    for (const Channel& channel :
         {Channel{"video", orbicast::kMixVideoAndAudio, false}, Channel{"radio", orbicast::kMixAudioOnly, true}}) {
        SCOPED_TRACE(channel.what);
        pluginState.channel.streamMix = channel.mix;
        ASSERT_TRUE(joinConsumer(::Consumer::http));
        // Joining points at 1 and 5; the intake's first pack (0) is one until 1 comes.
        std::vector<std::pair<std::unique_ptr<PackReader>, uint32_t>> joiners;
        for (uint32_t n = 0; n <= 9; ++n) {
            deliver(mediaPack(n, n == 1 || n == 5, channel.audio));
            if (n == 0 || n == 3 || n == 5 || n == 8)
                joiners.emplace_back(std::make_unique<PackReader>(), n >= 5 ? 5 : n == 3 ? 1 : 0);
        }
        deliver(mediaPack(10, false, channel.audio));
        for (auto& [reader, first] : joiners) EXPECT_EQ(drain(*reader), range(first, 10)) << "joined at " << first;
        deliver(mediaPack(11, false, channel.audio));
        for (auto& [reader, first] : joiners) EXPECT_EQ(drain(*reader), range(11, 11));
        joiners.clear();
        leaveConsumer(::Consumer::http);
    }
}

TEST_F(Intake, AChannelSwitchEmptiesWhatJoinersAreHanded) {
    vistrel::ChannelBlockData block;
    vistrel::ChannelRecord record;
    record.name = "next";
    record.video = record.audio = 1;
    block.records = {record};
    block.count = 1;
    block.current = 0;
    vistrel::setChannelBlock(block);
    for (uint32_t event : {kEventChannelChange, kEventChannelData}) {
        SCOPED_TRACE(event);
        ASSERT_TRUE(joinConsumer(::Consumer::http));
        for (uint32_t n = 0; n <= 2; ++n) deliver(mediaPack(n, n == 0));
        eventCallback(0, event, 0);
        // One joins right after the switch and waits: the new channel's packs until its
        // first joining point do not wake it, that point is its first.
        auto early = std::make_unique<PackReader>();
        std::vector<uint32_t> waited;
        std::thread waiter([&] { waited = drain(*early, 10000); });
        deliver(mediaPack(10, false));
        deliver(mediaPack(11, true));
        waiter.join();
        deliver(mediaPack(12, false));
        PackReader late;
        for (uint32_t n : drain(*early)) waited.push_back(n);
        EXPECT_EQ(waited, range(11, 12));
        EXPECT_EQ(drain(late), range(11, 12));
        early.reset();
        leaveConsumer(::Consumer::http);
    }
}

TEST_F(Intake, AGroupOfPicturesPastTheBoundIsNotHandedToJoiners) {
    constexpr size_t kPackBytes = 50000;
    constexpr uint32_t kFitting = kJoinCacheBytes / kPackBytes;
    struct Case {
        uint32_t packs;  // of the group so far, its sequence header's pack first
        std::vector<uint32_t> handed;
    };
    for (const Case& c : {Case{kFitting, range(0, kFitting)}, Case{kFitting + 1, range(kFitting + 1, kFitting + 1)}}) {
        SCOPED_TRACE(c.packs);
        ASSERT_TRUE(joinConsumer(::Consumer::http));
        for (uint32_t n = 0; n < c.packs; ++n) deliver(mediaPack(n, n == 0, false, kPackBytes));
        PackReader reader;
        deliver(mediaPack(c.packs, false, false, kPackBytes));
        EXPECT_EQ(drain(reader), c.handed);
        leaveConsumer(::Consumer::http);
    }
}

// What a transport reader has now, and the numbers of the packs whose PCR it holds.
struct TransportTaken {
    std::string bytes;
    std::vector<uint32_t> numbers;
};
TransportTaken drainTransport(PackReader& reader) {
    std::vector<uint8_t> buffer(kSlotBytes);
    TransportTaken taken;
    while (std::optional<uint32_t> got = reader.takeRun(buffer.data(), kSlotBytes, 0, UINT32_MAX))
        taken.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    for (const tsread::Packet& k : tsread::packets(taken.bytes))
        if (k.hasPcr) taken.numbers.push_back(static_cast<uint32_t>(k.pcrBase / 3600));
    return taken;
}

// One remultiplexing for every transport reader, and none without one: the first starts at
// the next joining point, a later one at the newest held, each on a PAT and PMT; the program
// stream's readers get their packs as before.
TEST_F(Intake, TransportReadersShareOneRemultiplexingAndStartOnTheTablesAtAJoiningPoint) {
    ASSERT_TRUE(joinConsumer(::Consumer::http));
    const SenderState& feed = pluginState.fanout.transport.state;
    PackReader program;
    for (uint32_t n = 0; n <= 3; ++n) deliver(mediaPack(n, n == 0));
    EXPECT_EQ(feed.videoContinuity, 0) << "nothing remultiplexed without a transport reader";
    auto first = std::make_unique<PackReader>(PackForm::transport);
    for (uint32_t n = 4; n <= 7; ++n) deliver(mediaPack(n, n == 5));
    auto second = std::make_unique<PackReader>(PackForm::transport);
    deliver(mediaPack(8, false));

    EXPECT_EQ(drain(program), range(0, 8));
    const TransportTaken a = drainTransport(*first), b = drainTransport(*second);
    EXPECT_EQ(a.numbers, range(5, 8));
    EXPECT_EQ(a.bytes, b.bytes);
    const auto packets = tsread::packets(a.bytes);
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].pid, 0);
    EXPECT_EQ(packets[1].pid, orbicast::kDefaultPmtPid);
    EXPECT_EQ(packets[2].pid, orbicast::kDefaultVideoPid);
    EXPECT_EQ(tsread::continuityErrors(packets), 0u);

    first.reset();
    second.reset();
    const uint8_t counter = feed.videoContinuity;
    deliver(mediaPack(9, true));
    EXPECT_EQ(feed.videoContinuity, counter) << "the remultiplexing stops with its last reader";
    EXPECT_EQ(drain(program), range(9, 9));
    leaveConsumer(::Consumer::http);
}

// Across a switch the transport stream goes on unbroken: the tables at once under a new
// version, and the new channel's first PCR marked as a new time base.
TEST_F(Intake, AChannelSwitchGivesTransportReadersNewTablesAndMarksTheNewTimeBase) {
    vistrel::ChannelBlockData block;
    vistrel::ChannelRecord record;
    record.name = "next";
    record.video = record.audio = 1;
    block.records = {record};
    block.count = 1;
    block.current = 0;
    vistrel::setChannelBlock(block);
    ASSERT_TRUE(joinConsumer(::Consumer::http));
    PackReader reader(PackForm::transport);
    for (uint32_t n = 0; n <= 2; ++n) deliver(mediaPack(n, n == 0));
    TransportTaken taken = drainTransport(reader);
    eventCallback(0, kEventChannelChange, 0);
    eventCallback(0, kEventChannelData, 0);
    deliver(mediaPack(10, false));
    deliver(mediaPack(11, true));
    const TransportTaken after = drainTransport(reader);
    taken.bytes += after.bytes;
    taken.numbers.insert(taken.numbers.end(), after.numbers.begin(), after.numbers.end());
    EXPECT_EQ(taken.numbers, (std::vector<uint32_t>{0, 1, 2, 10, 11}));
    const auto packets = tsread::packets(taken.bytes);
    EXPECT_EQ(tsread::continuityErrors(packets), 0u);
    std::vector<uint8_t> versions;
    for (const tsread::Section& t : tsread::sections(packets, orbicast::kDefaultPmtPid))
        if (t.tableId == 2) versions.push_back(t.version);
    EXPECT_EQ(versions.size(), 3u) << "at the start, at the switch, at the joining point";
    if (versions.size() == 3) {
        EXPECT_EQ(versions[1], (versions[0] + 1) % 32);
        EXPECT_EQ(versions[2], versions[1]);
    }
    std::vector<uint32_t> marked;
    for (const tsread::Packet& k : packets)
        if (k.hasPcr && k.discontinuity) marked.push_back(static_cast<uint32_t>(k.pcrBase / 3600));
    EXPECT_EQ(marked, std::vector<uint32_t>{10});
    leaveConsumer(::Consumer::http);
}

}  // namespace
