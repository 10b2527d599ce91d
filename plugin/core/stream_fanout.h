// The hand-over of packs from the intake to the stream consumers (HTTP streams, XNS
// readers). The intake puts each pack once into a ring of the newest packs; every consumer
// takes from it through its own PackReader, so each gets every pack once and in order,
// whatever the others do (stall, leave, join).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/transport_feed.h"
#include "win32/windows.h"

// One pack as held for the readers; a longer pack reaches them cut to this.
constexpr uint32_t kSlotBytes = 93440;
// Readers at once: one per stream consumer, 10 HTTP and 5 XNS.
constexpr LONG kFanoutMaximum = 15;
// The most the intake waits for a take.
constexpr uint32_t kTakeWaitMs = 500;
// The longest that readers who keep up go without a pack because of readers who do not: one
// pause of the intake, counted from the pack before it, whoever holds it and however often
// they take meanwhile. Short of kTakeWaitMs by about a pack's interval, so the gap they see
// stays under it; no more than a stalled stream send costs them.
constexpr uint32_t kIntakePauseMs = 400;
static_assert(kIntakePauseMs < kTakeWaitMs);
// The ring keeps the newest packs, each whole, as many as fit its bytes and its count, for
// readers that wake late and for those that join: a group of pictures in small packs must
// fit in it. About the memory the 32 slots of the largest pack took before.
constexpr uint32_t kRingBytes = 3u << 20;
constexpr uint32_t kRingPacks = 512;
// A reader that joins is handed at once the packs from the newest joining point on (a
// sequence header, or an audio frame on a channel without video), when they are no more
// than this; past it, it starts at the next joining point instead.
constexpr uint32_t kJoinCacheBytes = 1u << 20;
static_assert(kJoinCacheBytes + 2 * kSlotBytes <= kRingBytes, "what a joiner is handed stays in the ring");
// A reader that holds the intake lets it go on only once this much more could come without
// costing it a pack: a reader that takes a pack now and then does not let the intake out one
// pack at a time (its pause a trickle that never ends), one that keeps up clears it at once.
constexpr uint32_t kPauseMarginPacks = kRingPacks / 8;
constexpr uint32_t kPauseMarginBytes = kRingBytes / 8;
static_assert(kPauseMarginBytes >= kSlotBytes + kTransportPackBytes, "the margin holds the largest pack");
static_assert(kTransportPackBytes <= kSlotBytes, "a reader's pack buffer holds a pack's transport stream");

// What a reader is handed of each pack: the pack itself, or its transport-stream packets.
enum class PackForm { program, transport };

// What the readers cost the intake: its pauses, those that lasted to their end, and the
// readers that fell behind at such an end.
struct FanoutCosts {
    uint64_t intakePauses = 0;
    uint64_t pausesRunOut = 0;
    uint64_t readersLetGo = 0;
};

// The fan-out's record. All but the lock and the wake are under slotLock.
struct StreamFanout {
    struct Reader {
        bool attached = false;
        bool waiting = false;  // in its wait for a pack it has not had
        // Let the intake go once: not waited for again until it has caught up.
        bool behind = false;
        // Holds the intake in its current pause, until it has taken the margin or falls behind.
        bool pausing = false;
        // Joined with no joining point held: it starts at the next one, or, when none has
        // come by the end of its wait, with the packs that came after its join.
        bool awaitsJoin = false;
        bool transport = false;  // takes the packs' transport stream
        uint64_t lastSequence = 0;
        HANDLE wake = nullptr;  // auto-reset; outlives the place until the reader has gone
    };
    // Where a held pack lies in the ring; extent adds the end of the ring it left unused.
    // Its transport stream, made while a transport reader was attached, follows its bytes.
    struct Held {
        uint32_t offset = 0;
        uint32_t length = 0;
        uint32_t extent = 0;
        uint64_t through = 0;  // the bytes of every pack so far, this one's included
        uint32_t transportLength = 0;
    };
    CRITICAL_SECTION slotLock;
    // Told by a reader that took or left while the intake waits for room (auto-reset).
    HANDLE readerTook = nullptr;
    uint8_t ring[kRingBytes];
    Held held[kRingPacks] = {};
    uint32_t ringHead = 0;        // where the next pack's bytes go
    uint32_t ringUsed = 0;        // the held packs' extents
    uint64_t oldestSequence = 1;  // the packs held are oldestSequence..slotSequence
    Reader readers[kFanoutMaximum];
    uint64_t slotSequence = 0;
    uint64_t publishedBytes = 0;  // the held bytes of every pack so far
    // The newest joining point held (0: none) and the bytes from it to the newest pack.
    uint64_t joinSequence = 0;
    uint64_t joinBytes = 0;
    // The newest joining point whose transport stream begins with a PAT and PMT and runs
    // unbroken to the newest pack (0: none): where a transport reader starts.
    uint64_t transportJoinSequence = 0;
    // The newest pack whose transport stream begins with a PAT (PSI goes every 100 ms),
    // unbroken since: where a transport reader starts that found no joining point in its wait.
    uint64_t transportPsiSequence = 0;
    // Transport readers attached: the intake remultiplexes only while there are any. Changed
    // under slotLock, read by the intake before it.
    std::atomic<uint32_t> transportReaders{0};
    TransportFeed transport;
    // The intake has started and no pack has come yet: its first pack is a joining point.
    bool runStarts = false;
    bool intakeAwaitsReaders = false;
    int nextWake = 0;  // where the search for a reader to wake goes on
    uint64_t lastPublishMicroseconds = 0;
    bool burst = false;
    uint32_t attachedReaders = 0;
    FanoutCosts costs;
};

// The wake of the intake, made once at start-up and gone at close, with no reader attached.
// slotLock lives from library load, as the plug-in's other locks do.
void openFanout(StreamFanout& fanout);
void closeFanout(StreamFanout& fanout);
// What a joining reader starts with, from now on, is a pack that comes after this: the next
// pack when the intake starts (the host starts its delivery), otherwise (a channel change)
// the next joining point.
void restartJoining(StreamFanout& fanout, bool intakeStarts);
// The intake's side: copies the pack into the ring as the next in sequence (cut to
// kSlotBytes), notes whether a joining reader may start with it, and wakes the readers that
// wait for it. It pauses only when a reader that has kept up would lose a pack it has not
// had, and then until every such reader has taken the margin, at most until kIntakePauseMs
// after the pack before. Every reader still within the margin of the ring's end then falls
// behind alone: it is not waited for again until it has caught up, and misses what leaves
// the ring meanwhile, never getting a pack twice.
void publishPack(StreamFanout& fanout, const uint8_t* pack, uint32_t length);
// Readers attached now.
uint32_t fanoutReaders(StreamFanout& fanout);
FanoutCosts fanoutCosts(StreamFanout& fanout);

// A stream consumer's place in the fan-out, from after its join until before its leave. Its
// first pack is the newest joining point the ring holds, with every pack after it, so a
// player has a whole picture at once; or, with none held, the next one to come. A transport
// reader takes each pack's transport-stream packets instead, from a joining point whose
// packets begin with a PAT and PMT; the first transport reader waits for the next one, as
// nothing was remultiplexed before it came.
class PackReader {
public:
    explicit PackReader(PackForm form = PackForm::program);
    ~PackReader();
    PackReader(const PackReader&) = delete;
    PackReader& operator=(const PackReader&) = delete;

    // False when every reader place was taken.
    bool attached() const { return index_ >= 0; }
    // Waits up to waitMs for a pack this reader has not had, copies at most capacity of its
    // bytes into buffer and gives the number copied; nothing when no pack came in time. A
    // transport reader may get 0 bytes, for a pack that had no transport stream.
    std::optional<uint32_t> take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs);
    // The same, then as many of the packs that follow it as are there, whole, fit the rest of
    // capacity and make at most `most` in all: fewer wakes for a reader that can send them
    // at once.
    std::optional<uint32_t> takeRun(uint8_t* buffer, uint32_t capacity, uint32_t waitMs, uint32_t most);

private:
    StreamFanout& fanout_;
    int index_ = -1;
};
