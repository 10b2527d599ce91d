#include "broadcast/batch_timer.h"

#include <climits>

#include "broadcast/broadcast_lock.h"
#include "broadcast/datagram_batch.h"
#include "broadcast/live_sink.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pacer.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr uint64_t kMuxRateBytesPerUnit = mpeg::kMuxRateBitsPerUnit / 8;
// What a system timer runs at unless asked for better: too coarse to spread a pack.
constexpr UINT kTimerPeriodMilliseconds = 1;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t counterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency;
}

int64_t millisecondTicks() { return counterFrequency() / kMillisecondsPerSecond; }

int64_t holdTicks() { return kBatchHoldMilliseconds * millisecondTicks(); }

// The held datagrams onto the wire; raw ones leave in runs, each round at once.
class LiveRelease final : public PacedOutput {
public:
    void send(const PacedDatagram& d) override {
        if (d.route == PacedRoute::raw)
            sendRawNow(d.bytes);
        else
            sendRtpNow(d.route == PacedRoute::rtpVideo, d.bytes, d.payloadType, d.marker, d.timestamp);
    }
    void endRound() override {
        BroadcastState& b = pluginState.broadcast;
        if (!b.rawBatch.empty()) b.rawBatch.flush();
    }
};

// Under the broadcast lock: the timer's next deadline, and whether it must be woken for it.
void noteDeadline() {
    BroadcastState& b = pluginState.broadcast;
    BatchTimer& t = b.batchTimer;
    int64_t due = b.rawBatch.empty() ? INT64_MAX : b.rawBatch.since() + holdTicks();
    if (!b.pacer.empty() && b.pacer.nextDue() < due) due = b.pacer.nextDue();
    const int64_t stored = due == INT64_MAX ? 0 : due + 1;
    t.deadline.store(stored);
    if (stored != 0 && stored < t.sleepingUntil.load()) SetEvent(t.wake);
}

// Under the broadcast lock.
void act(int64_t now) {
    BroadcastState& b = pluginState.broadcast;
    LiveRelease release;
    b.rawBatch.stamp(now);
    b.pacer.sendDue(now, release);
    if (!b.rawBatch.empty() && now - b.rawBatch.since() >= holdTicks()) b.rawBatch.flush();
    b.rawBatch.stamp(0);
    noteDeadline();
}

DWORD WINAPI batchTimerMain(LPVOID) {
    BatchTimer& t = pluginState.broadcast.batchTimer;
    while (!t.stopping.load()) {
        t.sleepingUntil.store(0);
        const int64_t deadline = t.deadline.load();
        if (deadline == 0) {
            // Asleep from here: whoever leaves something from now on wakes the timer.
            t.sleepingUntil.store(INT64_MAX);
            if (t.deadline.load() == 0) WaitForSingleObject(t.wake, INFINITE);
            continue;
        }
        // Never early, and late by less than the millisecond of the wait: the datagrams keep
        // their spacing to within it.
        const int64_t left = deadline - 1 - counterNow();
        if (left > 0) {
            t.sleepingUntil.store(deadline);
            if (t.deadline.load() == deadline)
                WaitForSingleObject(t.wake, static_cast<DWORD>((left + millisecondTicks() - 1) / millisecondTicks()));
            continue;
        }
        PackLockHold held;
        act(counterNow());
    }
    return 0;
}

bool pacingWanted() {
    char value[8] = {};
    const DWORD length = GetEnvironmentVariableA(kPacingVariable, value, sizeof value);
    return !(length == 1 && value[0] == '0');
}

}  // namespace

void flushRawBatch() {
    BroadcastState& b = pluginState.broadcast;
    LiveRelease release;
    b.pacer.sendAll(release);
    b.rawBatch.flush();
    noteDeadline();
}

void beginPackPacing(const uint8_t* pack, uint32_t length, uint64_t scr) {
    BroadcastState& b = pluginState.broadcast;
    uint64_t muxBytes = 0;
    if (length >= mpeg::kPackMuxRateOffset + 3) {
        // program_mux_rate 22 | marker 2, in units of 50 bytes a second
        const uint8_t* p = pack + mpeg::kPackMuxRateOffset;
        muxBytes =
            (static_cast<uint64_t>(p[0]) << 14 | static_cast<uint64_t>(p[1]) << 6 | p[2] >> 2) * kMuxRateBytesPerUnit;
    }
    LiveRelease release;
    // One reading for the pack: a run begun in it counts from here, which is never later
    // than its first datagram.
    const int64_t now = counterNow();
    b.batchTimer.packNow = now;
    b.rawBatch.stamp(now);
    // Elementary streams over RTP go unpaced: the RTP library's sender reports pair the last
    // timestamp sent with the moment it went, so spreading a pack's packets made the reports'
    // clock jitter by up to a pack interval, and players' audio times stepped back.
    const bool rtpElementary =
        b.liveProtocol == orbicast::kProtocolRtp && b.liveStreamType == orbicast::kStreamElementary;
    b.pacedPack = b.batchTimer.running && b.batchTimer.pacing && !rtpElementary &&
                  b.pacer.beginPack(now, scr, length, muxBytes, release);
    if (!b.pacedPack) b.pacer.sendAll(release);
}

void endPackPacing() {
    BroadcastState& b = pluginState.broadcast;
    if (!b.pacedPack) return;
    b.pacedPack = false;
    LiveRelease release;
    b.pacer.endPack(counterNow(), release);
}

bool holdPaced(const PacedDatagram& datagram) {
    BroadcastState& b = pluginState.broadcast;
    if (!b.pacedPack) return false;
    if (b.pacer.hold(datagram)) return true;
    // No room: what is held goes now, ahead of this one.
    LiveRelease release;
    b.pacer.sendAll(release);
    return false;
}

void pacedPieceWritten(uint32_t bytes) {
    BroadcastState& b = pluginState.broadcast;
    if (b.pacedPack) b.pacer.wrote(bytes);
}

void holdOrFlushRun() {
    BroadcastState& b = pluginState.broadcast;
    BatchTimer& t = b.batchTimer;
    const int64_t packNow = t.packNow;
    t.packNow = 0;
    b.rawBatch.stamp(0);
    if (!b.rawBatch.empty() &&
        (!t.running || (packNow != 0 ? packNow : counterNow()) - b.rawBatch.since() >= holdTicks()))
        b.rawBatch.flush();
    if (!b.batchTimer.running && !b.pacer.empty()) {
        LiveRelease release;
        b.pacer.sendAll(release);
    }
    noteDeadline();
}

void startBatchTimer() {
    BroadcastState& b = pluginState.broadcast;
    BatchTimer& t = b.batchTimer;
    if (t.thread) return;
    t.stopping = false;
    t.deadline = 0;
    t.sleepingUntil = 0;
    // The waits of the timer in single milliseconds.
    t.periodSet = timeBeginPeriod(kTimerPeriodMilliseconds) == TIMERR_NOERROR;
    t.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (t.wake) t.thread = CreateThread(nullptr, 0, batchTimerMain, nullptr, 0, nullptr);
    // It works for moments only, and a late wake is a burst on the wire.
    if (t.thread) SetThreadPriority(t.thread, THREAD_PRIORITY_HIGHEST);
    PackLockHold held;
    b.pacer.setClockRate(counterFrequency());
    t.running = t.thread != nullptr;
    t.pacing = pacingWanted();
}

void stopBatchTimer() {
    BatchTimer& t = pluginState.broadcast.batchTimer;
    {
        PackLockHold held;
        t.running = false;
        flushRawBatch();
    }
    if (t.thread) {
        t.stopping = true;
        SetEvent(t.wake);
        WaitForSingleObject(t.thread, INFINITE);
        CloseHandle(t.thread);
        t.thread = nullptr;
    }
    if (t.wake) CloseHandle(t.wake);
    t.wake = nullptr;
    if (t.periodSet) timeEndPeriod(kTimerPeriodMilliseconds);
    t.periodSet = false;
}
