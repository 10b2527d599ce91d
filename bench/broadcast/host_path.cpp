/*
 * Runs the receiver program and ffmpeg as child processes and turns what they do into figures. For
 * a broadcast, two counters are opened on neighbouring ports before the receiver starts, so its
 * very first datagram is caught. Two spans are then measured: rates, CPU time and drops over a
 * timed window after a warm-up, but digests, malformed datagrams and run drops over the whole run,
 * because the byte check replays the sender from its start. Failures come back as a note with ok
 * left false, or as 0 seconds from ffmpeg.
 */
#include "host_path.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/orbicast_constants.h"
#include "cores.h"
#include "datagram_counter.h"
#include "host_runner.h"
#include "udp_probe.h"

namespace bcbench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstDatagramWait = 15s;
constexpr auto kWarmUp = 500ms;
// What is still on its way once the receiver ended.
constexpr auto kDrain = 200ms;
constexpr int kPortAttempts = 20;
constexpr int kFfmpegTimeoutSeconds = 300;
constexpr int kFixedPortFirst = 10000;
constexpr int kFixedPortCount = 4;
constexpr auto kPortWait = 60s;
constexpr const char* kNoOffloadVariable = "WIN32_UDP_SEND_OFFLOAD";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A channel file with the sample as its only channel.
void writeChannels(const std::string& dir, const std::string& sample) {
    std::ofstream f(dir + "/Channels/channels.ini", std::ios::trunc);
    f << "[Host]\nStartChannel=1\n\n[Channel 1]\nName=Sample\nStream=" << sample
      << "\nVideo=1\nAudio=1\nTracks=0:1\nTrack=0\n";
}

}  // namespace

HostFigures hostBroadcast(const std::string& sample, int protocol, int streamType, bool offload,
                          const std::vector<int>& hostCores, const std::vector<int>& counterCores, double seconds) {
    HostFigures f;
    // The destination port and the video port above it, both free.
    std::unique_ptr<benchudp::DatagramCounter> first, video;
    const auto digesting =
        protocol == orbicast::kProtocolRtp ? benchudp::Digesting::rtpPayloads : benchudp::Digesting::datagrams;
    // Port 0 lets the system choose the first port, but the second must lie exactly
    // kVideoPortOffset above it and may be taken. Then both are tried afresh with another first
    // port. A non-null video after the loop therefore means that both counters are ok.
    for (int attempt = 0; attempt < kPortAttempts && !video; ++attempt) {
        first = std::make_unique<benchudp::DatagramCounter>(0, counterCores, digesting);
        if (!first->ok()) continue;
        video = std::make_unique<benchudp::DatagramCounter>(first->port() + orbicast::kVideoPortOffset, counterCores,
                                                            digesting);
        if (!video->ok()) video.reset();
    }
    if (!video) {
        f.note = "no pair of receiving ports";
        return f;
    }
    // The broadcast's fixed ports may be held for a while by a receiver of another run.
    if (!testsupport::waitForFreePorts(kFixedPortFirst, kFixedPortCount, kPortWait)) {
        f.note = "ports 10000-10003 stayed taken";
        return f;
    }
    // Read before the receiver starts, so runDrops also covers warm-up and drain; a single drop
    // there would already make the digests incomparable.
    const uint64_t runDropsBefore = benchudp::receiveBufferDrops();
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    writeChannels(host.dir(), sample);
    host.writeSettings({{"UDPAddress", "127.0.0.1"},
                        {"UDPPort", std::to_string(first->port())},
                        {"mcProto", std::to_string(protocol)},
                        {"mcStreamType", std::to_string(streamType)},
                        {"AlwaysBroadcast", "1"},
                        {"EnableHTTP", "0"},
                        {"EnableXNS", "0"},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())}});
    {
        // A child process inherits the CPU affinity of the thread that starts it, so the pinning
        // has to enclose start().
        benchcores::Pinned pinned(hostCores);
        // The receiver inherits it; nothing in this process reads it.
        if (!offload) ::setenv(kNoOffloadVariable, "0", 1);
        // Must stay between setting and unsetting the variable: the child copies the environment
        // when it starts, and a variable left behind would also switch offload off in later runs
        // of this process.
        host.start({"--fast"});
        ::unsetenv(kNoOffloadVariable);
    }
    auto total = [&] { return first->now() + video->now(); };
    const auto waitStart = Clock::now();
    // Ends at the first datagram, at the timeout or when the receiver exits, so the total is
    // tested again below.
    while (total().datagrams == 0 && Clock::now() - waitStart < kFirstDatagramWait && host.running())
        std::this_thread::sleep_for(10ms);
    if (total().datagrams == 0) {
        f.note = "no datagram came";
        host.stop();
        return f;
    }
    std::this_thread::sleep_for(kWarmUp);
    // The counters are not reset, since their digests must reach back to the first datagram; the
    // window is the difference of two totals.
    const benchudp::Count before = total();
    const uint64_t dropsBefore = benchudp::receiveBufferDrops();
    const double cpuBefore = benchcores::processCpuSeconds(host.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const benchudp::Count counted = total() - before;
    // The time really elapsed, as a sleep may overrun: 3.1 s slept for 3.0 asked must divide the
    // bytes by 3.1.
    f.seconds = secondsSince(start);
    // Has to be read before stop(), while the process still exists.
    f.hostCpu = benchcores::processCpuSeconds(host.pid()) - cpuBefore;
    f.drops = benchudp::receiveBufferDrops() - dropsBefore;
    f.datagrams = counted.datagrams;
    f.bytes = counted.bytes;
    f.ok = true;
    // The order matters: end the sender, let datagrams in flight arrive, stop the counters, and
    // only then read digests that no longer change.
    host.stop();
    std::this_thread::sleep_for(kDrain);
    first->stop();
    video->stop();
    f.audioPort = {first->digest(), first->first()};
    f.videoPort = {video->digest(), video->first()};
    f.malformed = first->malformed() + video->malformed();
    f.runDrops = benchudp::receiveBufferDrops() - runDropsBefore;
    return f;
}

double ffmpegRemuxSeconds(const std::string& sample, int loops, const std::vector<int>& cores, std::string* note) {
    std::string out;
    const auto start = Clock::now();
    // The option counts repeats after the first pass, so 20 loops pass 19.
    const int status = testsupport::runCommand(
        "taskset -c " + benchcores::list(cores) + " ffmpeg -v error -nostdin -stream_loop " +
            std::to_string(loops - 1) + " -i " + sample + " -map 0 -c copy -f mpegts -y /dev/null",
        &out, kFfmpegTimeoutSeconds);
    const double elapsed = secondsSince(start);
    if (status != 0) {
        *note = "ffmpeg failed: " + out;
        return 0;
    }
    return elapsed;
}

}  // namespace bcbench
