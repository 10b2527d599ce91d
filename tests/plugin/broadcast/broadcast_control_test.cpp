#include "broadcast/broadcast_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "broadcast/broadcast_lock.h"
#include "broadcast/broadcast_sessions.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/live_sink.h"
#include "broadcast/rtp_session.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "broadcast_fixture.h"
#include "driver.h"
#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using namespace bctest;
using namespace testsupport;

// --- The datagram assembler, into a record ---------------------------------------------

class SendChunk : public BroadcastTest {
protected:
    std::vector<uint8_t> chunk(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }
    void add(const std::vector<uint8_t>& c, bool flush = false, uint32_t step = 0, bool video = false) {
        sink.write(c.data(), static_cast<uint32_t>(c.size()), {step, flush, video});
    }
};

TEST_F(SendChunk, SevenTransportPacketsMakeADatagram) {
    for (int i = 0; i < 7; ++i) add(chunk(188, static_cast<uint8_t>(i)));
    EXPECT_TRUE(sink.datagrams.empty());
    add(chunk(188, 7));
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes.size(), 1316u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sink.datagrams[0].bytes[188 * i], i);
    EXPECT_EQ(sink.fill, 188);
}

TEST_F(SendChunk, TooLongChunkIsDroppedAndWaitingBytesStay) {
    add(chunk(500, 1));
    add(chunk(1401, 2));
    sink.write(nullptr, 5000, {3, false, false});  // never read
    EXPECT_TRUE(sink.datagrams.empty());
    EXPECT_EQ(sink.fill, 500);
    add(chunk(900, 4), true);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes.size(), 1400u);
    EXPECT_EQ(sink.datagrams[0].bytes[0], 1);
    EXPECT_EQ(sink.datagrams[0].bytes[500], 4);
    EXPECT_EQ(sink.fill, 0);
    // The dropped chunks still took their timestamp steps.
    ASSERT_EQ(sink.steps.size(), 4u);
    EXPECT_EQ(sink.steps[2].increment, 3u);
}

TEST_F(SendChunk, FlushSendsWhatIsWaitingOnTheChosenSession) {
    add(chunk(300, 1), false, 10, true);
    add(chunk(200, 2), true, 20, true);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(sink.datagrams[0].bytes.size(), 500u);
    EXPECT_TRUE(sink.datagrams[0].video);
    EXPECT_EQ(sink.videoClock, 30u);
    EXPECT_EQ(sink.audioClock, 0u);
}

TEST_F(SendChunk, StoppedBroadcastSendsAndStepsNothing) {
    sink.active = false;
    add(chunk(1000, 1));
    add(chunk(1000, 2), false, 5);
    add(chunk(100, 3), true);
    EXPECT_TRUE(sink.datagrams.empty());
    EXPECT_TRUE(sink.steps.empty());
    EXPECT_EQ(sink.fill, 0);
}

TEST_F(SendChunk, NoPayloadSizeDropsEverything) {
    sink.payloadSize = 0;
    add(chunk(1, 1), true);
    add(chunk(188, 1), true);
    EXPECT_TRUE(sink.datagrams.empty());
    EXPECT_EQ(sink.fill, 0);
}

// --- The sessions and the switch, on the real ports ------------------------------------

// A pack with one video PES, as the receiver delivers it.
std::vector<uint8_t> videoPack(uint64_t scr, size_t payload = 3000) {
    return packs::pesPack(scr, 0xE0, packs::plainPayload(payload));
}
std::vector<uint8_t> audioPack(uint64_t scr) { return packs::pesPack(scr, 0xC0, packs::plainPayload(576)); }

void deliver(const std::vector<uint8_t>& p) { vistrel::injectPack(p.data(), p.size()); }

constexpr int kOpenAttempts = 3;
constexpr auto kPortWait = std::chrono::seconds(120);

void setPort(int port) { std::snprintf(pluginState.settings.udpPort, sizeof pluginState.settings.udpPort, "%d", port); }

class Broadcast : public ::testing::Test {
protected:
    // As the plug-in's start-up does: the socket library first, then the sessions.
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(0x0002, &data);
        openOnFreePorts();
    }
    // A receiver of another test run may hold the fixed ports for a while, or take them
    // between the wait and the opening; then the sessions are opened again.
    static void openOnFreePorts() {
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            waitForFreePorts(kAudioPortBase, 4, kPortWait);
            openBroadcastSessions();
            if (pluginState.broadcast.audioSession->isCreated() && pluginState.broadcast.videoSession->isCreated())
                return;
            closeBroadcastSessions();
        }
    }
    static void TearDownTestSuite() {
        closeBroadcastSessions();
        WSACleanup();
    }
    void SetUp() override {
        PluginState& s = pluginState;
        ASSERT_EQ(s.intake.broadcastActive, 0u);
        s.settings.alwaysBroadcast = 0;
        s.settings.protocol = 0;
        s.settings.streamType = 0;
        s.settings.ttl = 1;
        s.channel.streamMix = orbicast::kMixVideoAndAudio;
        s.settings.audioOnly = 0;
        std::strcpy(s.settings.udpAddress, "127.0.0.1");
        std::strcpy(s.settings.bindAddress, "127.0.0.1");
    }
    void TearDown() override {
        pluginState.settings.alwaysBroadcast = 0;
        if (pluginState.intake.broadcastActive) toggleBroadcast();
        EXPECT_EQ(pluginState.intake.consumerCount, 0u);
        EXPECT_FALSE(vistrel::packCallbackRegistered());
    }
};

TEST_F(Broadcast, OpeningSizesTheDatagrams) {
    const PluginState& s = pluginState;
    ASSERT_TRUE(s.broadcast.audioSession && s.broadcast.videoSession);
    EXPECT_TRUE(s.broadcast.audioSession->isCreated());
    EXPECT_TRUE(s.broadcast.videoSession->isCreated());
    EXPECT_EQ(localPortOf(static_cast<int>(s.broadcast.sendSocket)), kAudioPortBase);
    EXPECT_EQ(localPortOf(s.broadcast.videoSession->sendingSocket()), kVideoPortBase);
    EXPECT_EQ(s.broadcast.maxMessageSize, 65507u);
    EXPECT_EQ(s.broadcast.payloadSize, 1400u);
    EXPECT_EQ(s.broadcast.audioSession->maximumPacketSize(), 1400u);
    EXPECT_EQ(s.broadcast.audioSession->clockRate(), 90000u);
    EXPECT_NE(s.broadcast.payloadBuffer, nullptr);
    EXPECT_EQ(s.broadcast.udpDestination.sin_family, AF_INET);
}

TEST_F(Broadcast, RawStartJoinsTheIntakeAndStopLeavesIt) {
    UdpReceiver rx;
    setPort(rx.port());
    toggleBroadcast();
    EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
    EXPECT_EQ(pluginState.intake.consumerCount, 1u);
    EXPECT_TRUE(vistrel::packCallbackRegistered());
    deliver(videoPack(90000));
    auto got = rx.collect(300ms, 3s);
    ASSERT_EQ(got.size(), 3u);  // 1300, 1300 and 400 bytes of video, one unit each
    for (const Received& r : got) {
        EXPECT_EQ(r.fromPort, kAudioPortBase);  // raw datagrams leave from the audio session's socket
        EXPECT_EQ(r.bytes[3], 0xBA);
    }
    toggleBroadcast();
    EXPECT_EQ(pluginState.intake.broadcastActive, 0u);
    EXPECT_FALSE(vistrel::packCallbackRegistered());
    deliver(videoPack(93600));
    EXPECT_TRUE(rx.collect(200ms, 200ms).empty());
}

// Transport-stream datagrams of one size may wait for the next pack's, but never for long,
// and never past anyone else taking the broadcast lock (a channel event, a stop, a start).
TEST_F(Broadcast, RawRunsLeaveWithoutAFurtherPackAndWhenTheLockIsTaken) {
    UdpReceiver rx;
    setPort(rx.port());
    pluginState.settings.streamType = 1;
    toggleBroadcast();
    deliver(videoPack(90000));
    auto got = rx.collect(300ms, 3s);
    ASSERT_EQ(got.size(), 2u);  // the rest waits in the datagram being filled
    for (const Received& r : got) {
        EXPECT_EQ(r.bytes.size(), 1316u);
        EXPECT_EQ(r.bytes[0], 0x47);
    }
    for (uint64_t scr = 93600; scr < 93600 + 4 * 3600; scr += 3600) deliver(videoPack(scr));
    {
        // The timer cannot send meanwhile: whatever is complete is there already.
        BroadcastLockHold held;
        EXPECT_GE(rx.collect(20ms, 1s).size(), 5u);
    }
    EXPECT_TRUE(rx.collect(200ms, 200ms).empty());
    toggleBroadcast();
}

TEST_F(Broadcast, StopDiscardsAPartDatagram) {
    UdpReceiver rx;
    setPort(rx.port());
    toggleBroadcast();
    const std::vector<uint8_t> bytes(500, 7);
    sendChunk(bytes.data(), 500, {});
    EXPECT_EQ(pluginState.broadcast.payloadFill, 500);
    toggleBroadcast();
    EXPECT_EQ(pluginState.broadcast.payloadFill, 0);
    EXPECT_TRUE(rx.collect(200ms, 200ms).empty());
}

TEST_F(Broadcast, AlwaysBroadcastSurvivesEveryToggle) {
    UdpReceiver rx;
    setPort(rx.port());
    pluginState.settings.alwaysBroadcast = 1;
    toggleBroadcast();
    for (int i = 0; i < 3; ++i) {
        toggleBroadcast();
        EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
        EXPECT_EQ(pluginState.intake.consumerCount, 1u);
    }
    deliver(audioPack(90000));
    EXPECT_EQ(rx.collect(300ms, 3s).size(), 1u);
}

TEST_F(Broadcast, RtpStartReplacesTheDestinations) {
    pluginState.settings.protocol = 1;
    ReceiverPair oldPorts(orbicast::kVideoPortOffset), newPorts(orbicast::kVideoPortOffset);
    ASSERT_TRUE(oldPorts.first && newPorts.first);
    setPort(oldPorts.first->port());
    toggleBroadcast();
    toggleBroadcast();
    setPort(newPorts.first->port());
    toggleBroadcast();
    EXPECT_EQ(pluginState.broadcast.audioSession->destinationCount(), 1u);
    EXPECT_EQ(pluginState.broadcast.videoSession->destinationCount(), 1u);
    deliver(audioPack(90000));
    deliver(videoPack(93600));
    auto audio = newPorts.first->collect(300ms, 3s);
    auto video = newPorts.second->collect(300ms, 3s);
    ASSERT_EQ(audio.size(), 4u);  // four quarters of 144 bytes
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(audio[0].bytes[1], 0x80 | 14);
    EXPECT_EQ(video[2].bytes[1], 0x80 | 32);
    EXPECT_EQ(audio[0].fromPort, kAudioPortBase);
    EXPECT_EQ(video[0].fromPort, kVideoPortBase);
    EXPECT_TRUE(oldPorts.first->collect(200ms, 200ms).empty());
    EXPECT_TRUE(oldPorts.second->collect(200ms, 200ms).empty());
}

// Raw datagrams leave the audio session's socket bound to their destination; RTP after them
// on the same socket still goes where its sessions say, from the same port.
TEST_F(Broadcast, RtpAfterRawGoesToItsOwnDestination) {
    UdpReceiver raw;
    setPort(raw.port());
    toggleBroadcast();
    deliver(audioPack(90000));
    const auto rawGot = raw.collect(300ms, 3s);
    ASSERT_FALSE(rawGot.empty());
    EXPECT_EQ(rawGot[0].fromPort, kAudioPortBase);
    toggleBroadcast();
    pluginState.settings.protocol = 1;
    ReceiverPair rtp(orbicast::kVideoPortOffset);
    ASSERT_TRUE(rtp.first);
    setPort(rtp.first->port());
    toggleBroadcast();
    deliver(audioPack(93600));
    const auto audio = rtp.first->collect(300ms, 3s);
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0].fromPort, kAudioPortBase);
    EXPECT_TRUE(raw.collect(200ms, 200ms).empty());
}

TEST_F(Broadcast, TtlAndInterfaceGoOnTheSendingSockets) {
    const PluginState& s = pluginState;
    UdpReceiver rx;
    setPort(rx.port());
    pluginState.settings.ttl = 9;
    toggleBroadcast();
    const int audio = s.broadcast.audioSession->sendingSocket(), video = s.broadcast.videoSession->sendingSocket();
    EXPECT_EQ(static_cast<int>(s.broadcast.sendSocket), audio);
    for (int fd : {audio, video}) {
        EXPECT_EQ(ipTtlOf(fd), 9);
        EXPECT_EQ(multicastInterfaceOf(fd), loopbackAddress());
    }
    EXPECT_EQ(multicastTtlOf(audio), 9);  // raw mode: on the sending socket only
    toggleBroadcast();
    pluginState.settings.protocol = 1;
    pluginState.settings.ttl = 17;
    toggleBroadcast();
    for (int fd : {audio, video}) {
        EXPECT_EQ(ipTtlOf(fd), 17);
        EXPECT_EQ(multicastTtlOf(fd), 17);
    }
}

// With local port 10000 taken the audio session cannot open: the broadcast still counts as
// a consumer and runs the intake, but every chunk is too long for a payload size of 0.
TEST_F(Broadcast, AudioPortTakenGivesASilentBroadcast) {
    closeBroadcastSessions();
    {
        PortHolder taken(kAudioPortBase);
        ASSERT_TRUE(taken.ok());
        openBroadcastSessions();
        EXPECT_FALSE(pluginState.broadcast.audioSession->isCreated());
        EXPECT_TRUE(pluginState.broadcast.videoSession->isCreated());
        EXPECT_EQ(pluginState.broadcast.sendSocket, INVALID_SOCKET);
        EXPECT_EQ(pluginState.broadcast.maxMessageSize, 0u);
        EXPECT_EQ(pluginState.broadcast.payloadSize, 0u);
        for (int protocol : {0, 1}) {
            pluginState.settings.protocol = protocol;
            ReceiverPair rx(orbicast::kVideoPortOffset);
            ASSERT_TRUE(rx.first);
            setPort(rx.first->port());
            toggleBroadcast();
            EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
            EXPECT_TRUE(vistrel::packCallbackRegistered());
            deliver(audioPack(90000));
            deliver(videoPack(93600));
            EXPECT_TRUE(rx.first->collect(200ms, 200ms).empty());
            EXPECT_TRUE(rx.second->collect(200ms, 200ms).empty());
            toggleBroadcast();
        }
        closeBroadcastSessions();
    }
    openOnFreePorts();
    EXPECT_TRUE(pluginState.broadcast.audioSession->isCreated());
    EXPECT_EQ(pluginState.broadcast.payloadSize, 1400u);
}

}  // namespace

namespace {

// One of the four wire modes, and how its datagrams look at the destination port and the
// port above it.
struct WireMode {
    const char* name;
    int32_t protocol, streamType;
};
constexpr WireMode kModes[] = {{"RawEs", 0, 0}, {"RawTs", 0, 1}, {"RtpEs", 1, 0}, {"RtpTs", 1, 1}};

// Empty when the datagrams received are of the mode's form, else what is wrong. A transport
// stream that was just switched to starts with its PAT.
std::string formOf(const WireMode& mode, const std::vector<Received>& base, const std::vector<Received>& above,
                   bool startsWhole) {
    if (base.empty()) return "nothing at the destination port";
    const bool rtp = mode.protocol == 1;
    const size_t header = rtp ? 12 : 0;
    for (const Received& d : base) {
        const std::vector<uint8_t>& b = d.bytes;
        if (b.size() <= header) return "a datagram too short";
        if (rtp && (b[0] & 0xC0) != 0x80) return "no RTP header";
        const uint8_t type = b[1] & 0x7F;
        if (mode.streamType == 1) {
            if (rtp && type != 33) return "payload type " + std::to_string(type) + " for TS";
            if ((b.size() - header) % 188 != 0 || b[header] != 0x47) return "not transport-stream packets";
        } else if (rtp) {
            if (type != 14) return "payload type " + std::to_string(type) + " for audio";
        } else if (b.size() < 4 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xBA) {
            return "not a pack";
        }
    }
    if (startsWhole && mode.streamType == 1) {
        const std::vector<uint8_t>& first = base.front().bytes;
        const uint16_t pid = static_cast<uint16_t>((first[header + 1] & 0x1F) << 8 | first[header + 2]);
        if (pid != 0) return "the new transport stream starts with PID " + std::to_string(pid) + ", not its PAT";
    }
    const bool videoAbove = rtp && mode.streamType == 0;
    if (videoAbove && above.empty()) return "no video at the port above";
    if (!videoAbove && !above.empty()) return "datagrams at the port above";
    for (const Received& d : above)
        if (d.bytes.size() < 12 || (d.bytes[1] & 0x7F) != 32) return "video without payload type 32";
    return "";
}

}  // namespace

// Every change of mode while the broadcast runs is on the wire from the next pack, at the
// destination's ports, in the new mode's form.
TEST_F(Broadcast, EveryModeSwitchedWhileRunningGoesOutAtOnce) {
    uint64_t scr = 90000;
    auto deliverSome = [&] {
        for (int i = 0; i < 6; ++i) {
            deliver(audioPack(scr));
            deliver(videoPack(scr + 1800));
            scr += 3600;
        }
    };
    for (const WireMode& from : kModes) {
        for (const WireMode& to : kModes) {
            if (&from == &to) continue;
            SCOPED_TRACE(std::string(from.name) + " to " + to.name);
            PluginState& s = pluginState;
            s.settings.protocol = from.protocol;
            s.settings.streamType = from.streamType;
            ReceiverPair rx(orbicast::kVideoPortOffset);
            ASSERT_TRUE(rx.first && rx.second);
            setPort(rx.first->port());
            toggleBroadcast();
            deliverSome();
            EXPECT_EQ(formOf(from, rx.first->collect(300ms, 3s), rx.second->collect(100ms, 1s), false), "");

            s.settings.protocol = to.protocol;
            s.settings.streamType = to.streamType;
            applyBroadcastSettings();
            deliverSome();
            EXPECT_EQ(formOf(to, rx.first->collect(300ms, 3s), rx.second->collect(100ms, 1s), true), "");
            toggleBroadcast();
        }
    }
}

// A new address or port while the broadcast runs, unicast or multicast, is where the next
// datagram goes; nothing more reaches the old one.
TEST_F(Broadcast, ANewDestinationWhileRunningTakesTheNextDatagram) {
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol);
        PluginState& s = pluginState;
        s.settings.protocol = protocol;
        ReceiverPair before(orbicast::kVideoPortOffset), after(orbicast::kVideoPortOffset);
        ASSERT_TRUE(before.first && after.first);
        setPort(before.first->port());
        toggleBroadcast();
        deliver(audioPack(90000));
        EXPECT_FALSE(before.first->collect(300ms, 3s).empty());

        setPort(after.first->port());
        applyBroadcastSettings();
        deliver(audioPack(93600));
        EXPECT_FALSE(after.first->collect(300ms, 3s).empty());
        EXPECT_TRUE(before.first->collect(200ms, 200ms).empty());

        // To a multicast group and back: the destination follows (whether the group is
        // reachable from here or not), and unicast resumes at once.
        std::strcpy(s.settings.udpAddress, "239.255.42.42");
        applyBroadcastSettings();
        if (protocol == 0) {
            EXPECT_EQ(s.broadcast.udpDestination.sin_addr.s_addr, inet_addr("239.255.42.42"));
        }
        deliver(audioPack(97200));
        EXPECT_TRUE(after.first->collect(200ms, 200ms).empty());
        std::strcpy(s.settings.udpAddress, "127.0.0.1");
        applyBroadcastSettings();
        deliver(audioPack(100800));
        EXPECT_FALSE(after.first->collect(300ms, 3s).empty());
        toggleBroadcast();
    }
}
