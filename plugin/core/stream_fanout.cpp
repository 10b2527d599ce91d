#include "core/stream_fanout.h"

#include <algorithm>
#include <cstring>

#include "core/joining_point.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

using Reader = StreamFanout::Reader;

// Packs closer together than the gap are a burst (a receiver delivering as fast as it is
// taken, or a card's buffer at once); then a waiting reader is woken only once what it has
// not had makes a large send, and waits at most kBurstWaitMs for it. Each wake of a reader
// costs two switches, and each send a wake of its client: woken every few small packs, the
// readers cost several times a plain loop of blocking sends.
constexpr uint64_t kBurstGapMicroseconds = 200;
constexpr uint64_t kBurstWakeBytes = 64 * 1024;
constexpr uint64_t kBurstWakePacks = kRingPacks / 8;
constexpr DWORD kBurstWaitMs = 2;
static_assert(kBurstWakeBytes <= kSlotBytes, "a reader woken in a burst takes it in one run");
static_assert(kBurstWakePacks <= kPauseMarginPacks, "a reader that holds the intake is woken before its pause ends");

uint64_t microseconds() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(count.QuadPart) / (static_cast<uint64_t>(frequency.QuadPart) / 1000000);
}

uint32_t ringIndex(uint64_t sequence) { return static_cast<uint32_t>(sequence % kRingPacks); }

// Under slotLock: where a pack of `length` bytes goes. One that does not fit before the end
// of the ring goes to its start and takes the end as well.
StreamFanout::Held placeFor(const StreamFanout& f, uint32_t length) {
    if (f.ringHead + length <= kRingBytes) return {f.ringHead, length, length};
    return {0, length, kRingBytes - f.ringHead + length};
}

// Under slotLock: the oldest pack still held once `packs` more packs taking `extent` bytes
// in all are in. The packs lie in the ring in their order, so the oldest go first.
uint64_t oldestKept(const StreamFanout& f, uint32_t packs, uint32_t extent) {
    uint64_t oldest = f.oldestSequence;
    uint32_t used = f.ringUsed;
    while (oldest <= f.slotSequence && (f.slotSequence + packs - oldest >= kRingPacks || used + extent > kRingBytes)) {
        used -= f.held[ringIndex(oldest)].extent;
        ++oldest;
    }
    return oldest;
}

// Under slotLock: a reader the intake waits for. One that awaits its joining point has no
// first pack yet to lose.
bool keepsUp(const Reader& r) { return r.attached && !r.behind && !r.awaitsJoin; }

// Under slotLock: the joining point a reader of its form would start at (0: none).
uint64_t joinFor(const StreamFanout& f, const Reader& r) {
    return r.transport ? f.transportJoinSequence : f.joinSequence;
}

// Under slotLock: a held pack's bytes in the reader's form.
const uint8_t* bytesFor(const StreamFanout& f, const StreamFanout::Held& h, const Reader& r) {
    return f.ring + h.offset + (r.transport ? h.length : 0);
}
uint32_t lengthFor(const StreamFanout::Held& h, const Reader& r) { return r.transport ? h.transportLength : h.length; }

// Under slotLock: whether the reader has a pack to take; one that awaits its joining point
// has one once that point has come.
bool hasPack(const StreamFanout& f, const Reader& r) {
    if (r.awaitsJoin) return joinFor(f, r) > r.lastSequence;
    return f.slotSequence != r.lastSequence;
}

// Under slotLock: the first pack the reader would take next.
uint64_t nextFor(const StreamFanout& f, const Reader& r) { return std::max(r.lastSequence + 1, f.oldestSequence); }

// Under slotLock: whether the reader has enough to be worth a wake. Outside a burst one pack
// is; in a burst, a large send's worth, or as many packs as the intake's pause margin.
bool worthWaking(const StreamFanout& f, const Reader& r) {
    if (!hasPack(f, r)) return false;
    if (!f.burst || r.awaitsJoin) return true;
    const uint64_t next = nextFor(f, r);
    const StreamFanout::Held& first = f.held[ringIndex(next)];
    const uint64_t bytes = f.publishedBytes - (first.through - first.length);
    return bytes >= kBurstWakeBytes || f.slotSequence + 1 - next >= kBurstWakePacks;
}

// Under slotLock: the event of one reader that waits and has enough to take, which it is no
// longer counted as waiting for; nullptr when none. Each woken reader wakes the next once it
// has its packs, so the intake pays for one wake, not one a reader, and the readers woken
// late take all that came meanwhile at once.
HANDLE nextWaitingReader(StreamFanout& f) {
    for (int i = 0; i < kFanoutMaximum; ++i) {
        f.nextWake = (f.nextWake + 1) % kFanoutMaximum;
        Reader& r = f.readers[f.nextWake];
        if (!r.attached || !r.waiting || !worthWaking(f, r)) continue;
        r.waiting = false;
        return r.wake;
    }
    return nullptr;
}

// Under slotLock: wakes the intake when it waits for room; it looks again itself.
void signalIntake(StreamFanout& f) {
    if (f.intakeAwaitsReaders) SetEvent(f.readerTook);
}

// Under slotLock, which it lets go while it waits: the intake's pause before a pack taking
// `extent` bytes. A reader holds it when the pack would push out one it has not had, and,
// once it has, until it has taken the margin; all share one end, kIntakePauseMs after the
// pack before, where those still within the margin of the ring's end fall behind.
void awaitRingRoom(StreamFanout& f, uint32_t extent) {
    const uint64_t end = f.lastPublishMicroseconds + uint64_t{kIntakePauseMs} * 1000;
    bool counted = false;
    for (;;) {
        const uint64_t kept = oldestKept(f, 1, extent);
        const uint64_t margin = oldestKept(f, kPauseMarginPacks, kPauseMarginBytes);
        bool held = false;
        for (Reader& r : f.readers) {
            r.pausing = keepsUp(r) && (r.lastSequence + 1 < kept || (r.pausing && r.lastSequence + 1 < margin));
            held = held || r.pausing;
        }
        if (!held) return;
        if (!counted) {
            counted = true;
            ++f.costs.intakePauses;
        }
        const uint64_t now = microseconds();
        if (now >= end) {
            // Readers near the ring's end go with those holding, rather than each hold the
            // intake in a pause of its own right after: one that keeps up has taken all by now.
            ++f.costs.pausesRunOut;
            for (Reader& r : f.readers) {
                r.pausing = false;
                if (!keepsUp(r) || r.lastSequence + 1 >= margin) continue;
                r.behind = true;
                ++f.costs.readersLetGo;
            }
            return;
        }
        // A reader that holds the intake is woken for whatever it has, burst or not.
        HANDLE wakes[kFanoutMaximum];
        int woken = 0;
        for (Reader& r : f.readers) {
            if (!r.pausing || !r.waiting) continue;
            r.waiting = false;
            wakes[woken++] = r.wake;
        }
        f.intakeAwaitsReaders = true;
        LeaveCriticalSection(&f.slotLock);
        for (int i = 0; i < woken; ++i) SetEvent(wakes[i]);
        WaitForSingleObject(f.readerTook, static_cast<DWORD>((end - now + 999) / 1000));
        EnterCriticalSection(&f.slotLock);
        f.intakeAwaitsReaders = false;
    }
}

}  // namespace

void openFanout(StreamFanout& f) { f.readerTook = CreateEventA(nullptr, FALSE, FALSE, nullptr); }

void closeFanout(StreamFanout& f) {
    if (f.readerTook) CloseHandle(f.readerTook);
    f.readerTook = nullptr;
}

void restartJoining(StreamFanout& f, bool intakeStarts) {
    EnterCriticalSection(&f.slotLock);
    f.joinSequence = 0;
    f.joinBytes = 0;
    f.transportJoinSequence = 0;
    f.transportPsiSequence = 0;
    f.runStarts = intakeStarts;
    LeaveCriticalSection(&f.slotLock);
}

uint32_t fanoutReaders(StreamFanout& f) {
    EnterCriticalSection(&f.slotLock);
    const uint32_t n = f.attachedReaders;
    LeaveCriticalSection(&f.slotLock);
    return n;
}

FanoutCosts fanoutCosts(StreamFanout& f) {
    EnterCriticalSection(&f.slotLock);
    const FanoutCosts costs = f.costs;
    LeaveCriticalSection(&f.slotLock);
    return costs;
}

void publishPack(StreamFanout& f, const uint8_t* pack, uint32_t length) {
    const uint32_t stored = std::min(length, kSlotBytes);
    // Read from the host's copy before the lock: only the intake writes the ring.
    const bool joins = isJoiningPoint(std::span<const uint8_t>(pack, stored),
                                      pluginState.channel.streamMix == orbicast::kMixAudioOnly);
    // One remultiplexing for every transport reader, and none while there is no such reader.
    // A reader attached meanwhile waits for a joining point, so this pack is never its first.
    uint32_t transportLength = 0;
    if (f.transportReaders.load(std::memory_order_relaxed) > 0)
        // Only the intake writes the records of held packs, so it reads them without the lock.
        transportLength = remuxForReaders(f.transport, pack, length, joins,
                                          f.held[ringIndex(f.slotSequence)].transportLength > 0,
                                          readerTransportSettings());
    const bool transportJoins = beginsWithPat(f.transport.out, transportLength);
    EnterCriticalSection(&f.slotLock);
    const StreamFanout::Held place = placeFor(f, stored + transportLength);
    if (f.attachedReaders > 0) awaitRingRoom(f, place.extent);
    const uint64_t kept = oldestKept(f, 1, place.extent);
    for (; f.oldestSequence < kept; ++f.oldestSequence) f.ringUsed -= f.held[ringIndex(f.oldestSequence)].extent;
    ++f.slotSequence;
    f.publishedBytes += stored;
    f.held[ringIndex(f.slotSequence)] = {place.offset, stored, place.extent, f.publishedBytes, transportLength};
    f.ringHead = place.offset + place.length;
    f.ringUsed += place.extent;
    std::memcpy(f.ring + place.offset, pack, stored);
    if (transportLength > 0) std::memcpy(f.ring + place.offset + stored, f.transport.out, transportLength);
    if (joins || f.runStarts) {
        f.joinSequence = f.slotSequence;
        f.joinBytes = stored;
        f.runStarts = false;
        f.transportJoinSequence = transportJoins ? f.slotSequence : 0;
    } else if (f.joinSequence != 0) {
        f.joinBytes += stored;
        // A group of pictures too large to hand at once: joiners wait for the next point.
        if (f.joinBytes > kJoinCacheBytes || f.joinSequence < f.oldestSequence) f.joinSequence = 0;
    }
    // A pack without its transport stream breaks the run a transport joiner would be handed.
    if (f.joinSequence == 0 || transportLength == 0 || f.transportJoinSequence < f.oldestSequence)
        f.transportJoinSequence = 0;
    if (transportJoins)
        f.transportPsiSequence = f.slotSequence;
    else if (transportLength == 0 || f.transportPsiSequence < f.oldestSequence)
        f.transportPsiSequence = 0;
    // Packs that come in a burst wake a reader once it has a large send's worth; a reader's
    // wait is short meanwhile, so the last packs of a burst are not held long.
    const uint64_t now = microseconds();
    f.burst = now - f.lastPublishMicroseconds < kBurstGapMicroseconds;
    f.lastPublishMicroseconds = now;
    HANDLE wake = nextWaitingReader(f);
    LeaveCriticalSection(&f.slotLock);
    if (wake) SetEvent(wake);
}

PackReader::PackReader(PackForm form) : fanout_(pluginState.fanout) {
    StreamFanout& f = fanout_;
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return;
    EnterCriticalSection(&f.slotLock);
    for (int i = 0; i < kFanoutMaximum; ++i) {
        Reader& r = f.readers[i];
        if (r.attached) continue;
        // Before the intake's first pack, that pack is the joiner's first. Packs before the
        // newest joining point, of an earlier channel or from before the intake went on
        // without readers, are never a joiner's. A transport reader always starts at a
        // joining point: the first pack of a run is one only once it has its transport stream.
        r = {};
        r.transport = form == PackForm::transport;
        const bool held = !f.runStarts && joinFor(f, r) != 0;
        const bool awaits = r.transport ? !held : !f.runStarts && !held;
        r.attached = true;
        r.awaitsJoin = awaits;
        r.lastSequence = held ? joinFor(f, r) - 1 : f.slotSequence;
        r.wake = wake;
        ++f.attachedReaders;
        if (r.transport) f.transportReaders.fetch_add(1, std::memory_order_relaxed);
        index_ = i;
        break;
    }
    LeaveCriticalSection(&f.slotLock);
    if (index_ < 0) CloseHandle(wake);
}

PackReader::~PackReader() {
    if (index_ < 0) return;
    StreamFanout& f = fanout_;
    EnterCriticalSection(&f.slotLock);
    Reader& r = f.readers[index_];
    HANDLE wake = r.wake;
    if (r.transport) f.transportReaders.fetch_sub(1, std::memory_order_relaxed);
    r = {};
    --f.attachedReaders;
    // A reader that leaves (its send stalled, say) may be what the intake waits for.
    signalIntake(f);
    LeaveCriticalSection(&f.slotLock);
    CloseHandle(wake);
}

std::optional<uint32_t> PackReader::take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs) {
    return takeRun(buffer, capacity, waitMs, 1);
}

std::optional<uint32_t> PackReader::takeRun(uint8_t* buffer, uint32_t capacity, uint32_t waitMs, uint32_t most) {
    if (index_ < 0) return std::nullopt;
    StreamFanout& f = fanout_;
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    EnterCriticalSection(&f.slotLock);
    Reader& r = f.readers[index_];
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (r.awaitsJoin && hasPack(f, r)) {
            r.awaitsJoin = false;
            r.lastSequence = joinFor(f, r) - 1;
        } else if (r.awaitsJoin && now >= deadline && f.slotSequence != r.lastSequence) {
            // No joining point in its wait: the packs since its join, rather than none; a
            // transport reader's from the newest tables on.
            r.awaitsJoin = false;
            if (r.transport && f.transportPsiSequence > r.lastSequence) r.lastSequence = f.transportPsiSequence - 1;
        }
        if (hasPack(f, r)) {
            r.waiting = false;
            // Packs that left the ring before this reader took them are missed, never repeated.
            uint64_t next = nextFor(f, r);
            const StreamFanout::Held& first = f.held[ringIndex(next)];
            uint32_t copied = std::min(capacity, lengthFor(first, r));
            std::memcpy(buffer, bytesFor(f, first, r), copied);
            uint32_t taken = 1;
            for (++next; next <= f.slotSequence && taken < most; ++next, ++taken) {
                const StreamFanout::Held& entry = f.held[ringIndex(next)];
                const uint32_t length = lengthFor(entry, r);
                if (length > capacity - copied) break;
                std::memcpy(buffer + copied, bytesFor(f, entry, r), length);
                copied += length;
            }
            r.lastSequence = next - 1;
            // Caught up, it keeps up again and is waited for as any other.
            if (r.lastSequence == f.slotSequence) r.behind = false;
            signalIntake(f);
            HANDLE passOn = nextWaitingReader(f);
            LeaveCriticalSection(&f.slotLock);
            if (passOn) SetEvent(passOn);
            return copied;
        }
        if (now >= deadline) {
            r.waiting = false;
            LeaveCriticalSection(&f.slotLock);
            return std::nullopt;
        }
        // A wake left over from a wait that had already timed out only costs a look.
        r.waiting = true;
        HANDLE wake = r.wake;
        const DWORD wait = static_cast<DWORD>(deadline - now);
        const DWORD bounded = f.burst ? std::min(wait, kBurstWaitMs) : wait;
        LeaveCriticalSection(&f.slotLock);
        WaitForSingleObject(wake, bounded);
        EnterCriticalSection(&f.slotLock);
    }
}
