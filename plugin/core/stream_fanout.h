// The hand-over of packs from the intake to the stream consumers (HTTP streams, XNS
// readers). The intake puts each pack once into a ring of the newest packs; every consumer
// takes from it through its own PackReader, so each gets every pack once and in order,
// whatever the others do (stall, leave, join).
#pragma once

#include <cstdint>
#include <optional>

#include "win32/windows.h"

// One pack as held for the readers; a longer pack reaches them cut to this.
constexpr uint32_t kSlotBytes = 93440;
// Readers at once: one per stream consumer, 10 HTTP and 5 XNS.
constexpr LONG kFanoutMaximum = 15;
// How long the intake waits for a reader that holds the ring full.
constexpr uint32_t kTakeWaitMs = 500;
// Packs kept for readers that wake late; pages never written cost no memory.
constexpr uint32_t kRingPacks = 32;

// The fan-out's record. All but the lock and the wake are under slotLock.
struct StreamFanout {
    struct Reader {
        bool attached = false;
        bool waiting = false;  // in its wait for a pack it has not had
        // Let the intake go once: not waited for again until it has caught up.
        bool behind = false;
        uint64_t lastSequence = 0;
        HANDLE wake = nullptr;  // auto-reset; outlives the place until the reader has gone
    };
    CRITICAL_SECTION slotLock;
    // Told by a reader that took or left while the intake waits for room (auto-reset).
    HANDLE readerTook = nullptr;
    uint8_t ring[kRingPacks][kSlotBytes];
    uint32_t ringLengths[kRingPacks] = {};
    Reader readers[kFanoutMaximum];
    uint64_t slotSequence = 0;
    // slotSequence when the intake last started: packs after it belong to this run.
    uint64_t runFirstSequence = 0;
    bool intakeAwaitsReaders = false;
    int nextWake = 0;  // where the search for a reader to wake goes on
    uint64_t lastPublishMicroseconds = 0;
    bool burst = false;
    uint32_t attachedReaders = 0;
};

// Made once at start-up and gone at close, with no reader attached.
void openFanout(StreamFanout& fanout);
void closeFanout(StreamFanout& fanout);
// From the intake's start on, a reader's first pack is one of the new run.
void startFanoutRun(StreamFanout& fanout);
// The intake's side: copies the pack into the ring as the next in sequence (cut to
// kSlotBytes) and wakes the readers that wait for it. It waits, at most kTakeWaitMs, only
// when a reader that has kept up would lose a pack it has not had; such a reader then falls
// behind alone: it is not waited for again until it has caught up, and misses what leaves
// the ring meanwhile, never getting a pack twice.
void publishPack(StreamFanout& fanout, const uint8_t* pack, uint32_t length);
// Readers attached now.
uint32_t fanoutReaders(StreamFanout& fanout);

// A stream consumer's place in the fan-out, from after its join until before its leave.
class PackReader {
public:
    PackReader();
    ~PackReader();
    PackReader(const PackReader&) = delete;
    PackReader& operator=(const PackReader&) = delete;

    // False when every reader place was taken.
    bool attached() const { return index_ >= 0; }
    // Waits up to waitMs for a pack this reader has not had, copies at most capacity of its
    // bytes into buffer and gives the number copied; nothing when no pack came in time.
    std::optional<uint32_t> take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs);
    // The same, then as many of the packs that follow it as are there, whole, fit the rest of
    // capacity and make at most `most` in all: fewer wakes for a reader that can send them
    // at once.
    std::optional<uint32_t> takeRun(uint8_t* buffer, uint32_t capacity, uint32_t waitMs, uint32_t most);

private:
    StreamFanout& fanout_;
    int index_ = -1;
};
