// The broadcast's pacing: each pack's datagrams are held and let go spread over the time to
// the next pack, as the stream's clock gives it, instead of all at once on the pack's arrival.
// Times are counter ticks handed in by the caller, so the schedule runs the same under a
// test's clock; the caller serialises every call (the broadcast lock).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// How a held datagram is to go.
enum class PacedRoute : uint8_t { raw, rtpAudio, rtpVideo };

struct PacedDatagram {
    std::span<const uint8_t> bytes;
    PacedRoute route = PacedRoute::raw;
    uint8_t payloadType = 0;
    bool marker = false;
    uint32_t timestamp = 0;  // the RTP timestamp it was made with
};

class PacedOutput {
public:
    virtual ~PacedOutput() = default;
    virtual void send(const PacedDatagram& datagram) = 0;
    // After each group of datagrams let go together.
    virtual void endRound() {}
};

// When a pack's datagrams are to leave: from start over length ticks, or at once.
struct PackWindow {
    int64_t start = 0;
    int64_t length = 0;
    bool paced = false;
};

// The time each pack takes, and the lag behind the clock that follows from it.
class PaceSchedule {
public:
    static constexpr uint64_t kScrHz = 90000;
    static constexpr uint64_t kScrModulus = uint64_t{1} << 33;
    // An SCR step larger than this is a jump, not the time between two packs.
    static constexpr uint64_t kMaxScrStep = kScrHz;
    // Behind the clock, datagrams leave at up to this many percent of the clock's rate.
    static constexpr int64_t kCatchUpPercent = 120;
    // Held longer than this behind the clock, the packs come faster than their clock (a
    // receiver delivering as fast as it can): they go unpaced until the lag is gone.
    static constexpr int64_t kUnpacedLagMilliseconds = 1000;

    explicit PaceSchedule(int64_t ticksPerSecond = 0) : ticksPerSecond_(ticksPerSecond) {}

    // A pack of length bytes arrives at now, with its SCR and its mux rate in bytes per
    // second (0: none given).
    PackWindow pack(int64_t now, uint64_t scr, uint32_t length, uint64_t muxBytesPerSecond);
    // The next pack's SCR is no continuation of the last one.
    void forgetClock() { haveScr_ = false; }
    bool unpaced() const { return unpaced_; }

private:
    int64_t ticksPerSecond_;
    bool haveScr_ = false;
    uint64_t lastScr_ = 0;
    int64_t end_ = 0;  // when the last window ends
    bool unpaced_ = false;
};

// The datagrams held, in order, with the times they are due.
class Pacer {
public:
    static constexpr uint32_t kRingBytes = 4u << 20;
    static constexpr uint32_t kMaxHeld = 4096;

    // Lateness of the timer that goes at once: a wait in whole milliseconds, and a loaded
    // system's wake, bring this much anyway. Later than that, the timer stalled, and what is
    // overdue follows at the catch-up rate.
    static constexpr int64_t kStallMicroseconds = 5000;
    // What falls due this soon after a round goes with it: one wake of the timer, and one
    // batch on the wire. Two milliseconds take a third off the timer's CPU against one, and
    // leave a 10 ms window nearly as smooth.
    static constexpr int64_t kGatherMicroseconds = 2000;

    explicit Pacer(int64_t ticksPerSecond = 0) { setClockRate(ticksPerSecond); }
    // Before the first pack, or with nothing held.
    void setClockRate(int64_t ticksPerSecond);

    // Whether the pack's datagrams are held; when not, what is held has gone first.
    bool beginPack(int64_t now, uint64_t scr, uint32_t length, uint64_t muxBytesPerSecond, PacedOutput& out);
    // Holds one datagram of the pack begun; false, with nothing held, when there is no room
    // (the caller then lets everything go and sends this one itself).
    bool hold(const PacedDatagram& datagram);
    // The pack's work has written so many more bytes towards its datagrams: a datagram held
    // next is due where its pack's window stands after them, so that datagrams that straddle
    // packs leave evenly.
    void wrote(uint32_t bytes) { packWritten_ += bytes; }
    // Spreads the pack's datagrams over its window and lets go those due by now.
    void endPack(int64_t now, PacedOutput& out);
    // Lets go every datagram due by now, and those due within the gathering time after, in
    // order, in one round.
    void sendDue(int64_t now, PacedOutput& out);
    // Lets go everything held.
    void sendAll(PacedOutput& out);

    bool empty() const { return count_ == 0; }
    // When the first datagram held is to go (meaningless when empty): when it is due, or
    // later while catching up after a stall.
    int64_t nextDue() const;
    PaceSchedule& schedule() { return schedule_; }

private:
    struct Entry {
        uint32_t offset;
        uint32_t length;
        int64_t due;  // while its pack is worked on: the bytes written before it
        PacedRoute route;
        uint8_t payloadType;
        bool marker;
        uint32_t timestamp;
    };
    void sendFront(PacedOutput& out);

    PaceSchedule schedule_;
    std::vector<uint8_t> ring_;
    std::vector<Entry> entries_;
    uint32_t head_ = 0;   // first entry held
    uint32_t count_ = 0;  // entries held
    uint32_t packCount_ = 0;  // the last entries held, of the pack begun
    uint64_t packWritten_ = 0;
    int64_t stallTicks_ = 0;
    int64_t gatherTicks_ = 0;
    // Catching up after a stall of the timer: from when it woke and what was due first then.
    // The times follow from these, never from when a datagram actually went, so that late
    // wakes do not add up.
    bool catching_ = false;
    int64_t anchorAt_ = 0;
    int64_t anchorDue_ = 0;
    PackWindow window_;
    uint32_t writeAt_ = 0;  // ring offset of the next datagram
};
