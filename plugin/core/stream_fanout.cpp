#include "core/stream_fanout.h"

#include <algorithm>
#include <cstring>

#include "core/plugin_state.h"

namespace {

using Reader = StreamFanout::Reader;

// Packs closer together than the gap are a burst (a receiver delivering as fast as it is
// taken, or a card's buffer at once); then a waiting reader is woken once it is some packs
// behind, and waits at most kBurstWaitMs for them.
constexpr uint64_t kBurstGapMicroseconds = 200;
constexpr uint64_t kBurstWakeEvery = 4;
constexpr DWORD kBurstWaitMs = 2;

uint64_t microseconds() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(count.QuadPart) / (static_cast<uint64_t>(frequency.QuadPart) / 1000000);
}

uint32_t ringIndex(uint64_t sequence) { return static_cast<uint32_t>(sequence % kRingPacks); }

// Under slotLock: the oldest pack still in the ring.
uint64_t oldestInRing(const StreamFanout& f) {
    return f.slotSequence >= kRingPacks ? f.slotSequence - kRingPacks + 1 : 1;
}

// Under slotLock: a reader that keeps up and would lose its next pack to the next one in.
bool holdsTheRing(const StreamFanout& f, const Reader& r) {
    return r.attached && !r.behind && f.slotSequence >= kRingPacks && r.lastSequence < oldestInRing(f);
}

bool ringHasRoom(const StreamFanout& f) {
    return std::none_of(std::begin(f.readers), std::end(f.readers), [&](const Reader& r) { return holdsTheRing(f, r); });
}

// Under slotLock: the event of one reader that waits for a pack it has not had, which it
// is no longer counted as waiting for; nullptr when none waits. Each woken reader wakes the
// next once it has its packs, so the intake pays for one wake a pack, not one a reader, and
// the readers woken late take all that came meanwhile at once.
HANDLE nextWaitingReader(StreamFanout& f, uint64_t behind) {
    for (int i = 0; i < kFanoutMaximum; ++i) {
        f.nextWake = (f.nextWake + 1) % kFanoutMaximum;
        Reader& r = f.readers[f.nextWake];
        if (!r.attached || !r.waiting || f.slotSequence - r.lastSequence < behind) continue;
        r.waiting = false;
        return r.wake;
    }
    return nullptr;
}

// Under slotLock: wakes the intake when it waits for room; it looks again itself.
void signalIntake(StreamFanout& f) {
    if (f.intakeAwaitsReaders) SetEvent(f.readerTook);
}

// Under slotLock, which it lets go while it waits: waits within the intake's wait until the
// ring has room for the next pack. A reader still holding it then falls behind.
void awaitRingRoom(StreamFanout& f) {
    const ULONGLONG deadline = GetTickCount64() + kTakeWaitMs;
    while (!ringHasRoom(f)) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            for (Reader& r : f.readers)
                if (holdsTheRing(f, r)) r.behind = true;
            break;
        }
        f.intakeAwaitsReaders = true;
        LeaveCriticalSection(&f.slotLock);
        WaitForSingleObject(f.readerTook, static_cast<DWORD>(deadline - now));
        EnterCriticalSection(&f.slotLock);
        f.intakeAwaitsReaders = false;
    }
}

}  // namespace

void openFanout(StreamFanout& f) {
    InitializeCriticalSection(&f.slotLock);
    f.readerTook = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void closeFanout(StreamFanout& f) {
    if (f.readerTook) CloseHandle(f.readerTook);
    f.readerTook = nullptr;
    DeleteCriticalSection(&f.slotLock);
}

void startFanoutRun(StreamFanout& f) {
    // No reader is attached while the intake is stopped, nor the intake's callback
    // registered: nothing reads these now, and a reader's join orders it after this.
    f.runFirstSequence = f.slotSequence;
}

uint32_t fanoutReaders(StreamFanout& f) {
    EnterCriticalSection(&f.slotLock);
    const uint32_t n = f.attachedReaders;
    LeaveCriticalSection(&f.slotLock);
    return n;
}

void publishPack(StreamFanout& f, const uint8_t* pack, uint32_t length) {
    EnterCriticalSection(&f.slotLock);
    if (f.attachedReaders > 0) awaitRingRoom(f);
    ++f.slotSequence;
    const uint32_t entry = ringIndex(f.slotSequence);
    f.ringLengths[entry] = std::min(length, kSlotBytes);
    std::memcpy(f.ring[entry], pack, f.ringLengths[entry]);
    // Packs that come in a burst wake the readers every few packs; a reader's wait is short
    // meanwhile, so the last packs of a burst are not held long.
    const uint64_t now = microseconds();
    f.burst = now - f.lastPublishMicroseconds < kBurstGapMicroseconds;
    f.lastPublishMicroseconds = now;
    HANDLE wake = nextWaitingReader(f, f.burst ? kBurstWakeEvery : 1);
    LeaveCriticalSection(&f.slotLock);
    if (wake) SetEvent(wake);
}

PackReader::PackReader() : fanout_(pluginState.fanout) {
    StreamFanout& f = fanout_;
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return;
    EnterCriticalSection(&f.slotLock);
    for (int i = 0; i < kFanoutMaximum; ++i) {
        Reader& r = f.readers[i];
        if (r.attached) continue;
        // The newest pack of this run is the joiner's first: the intake's first pack may
        // have come before the joiner, and a new stream must not lose the start of the
        // channel. A pack of an earlier run is not for it.
        const uint64_t before = f.slotSequence > f.runFirstSequence ? f.slotSequence - 1 : f.slotSequence;
        r = {true, false, false, before, wake};
        ++f.attachedReaders;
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
        if (f.slotSequence != r.lastSequence) {
            r.waiting = false;
            // Packs that left the ring before this reader took them are missed, never repeated.
            uint64_t next = std::max(r.lastSequence + 1, oldestInRing(f));
            const uint32_t first = ringIndex(next);
            uint32_t copied = std::min(capacity, f.ringLengths[first]);
            std::memcpy(buffer, f.ring[first], copied);
            uint32_t taken = 1;
            for (++next; next <= f.slotSequence && taken < most; ++next, ++taken) {
                const uint32_t entry = ringIndex(next);
                if (f.ringLengths[entry] > capacity - copied) break;
                std::memcpy(buffer + copied, f.ring[entry], f.ringLengths[entry]);
                copied += f.ringLengths[entry];
            }
            r.lastSequence = next - 1;
            // Caught up, it keeps up again and is waited for as any other.
            if (r.lastSequence == f.slotSequence) r.behind = false;
            signalIntake(f);
            HANDLE passOn = nextWaitingReader(f, 1);
            LeaveCriticalSection(&f.slotLock);
            if (passOn) SetEvent(passOn);
            return copied;
        }
        const ULONGLONG now = GetTickCount64();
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
