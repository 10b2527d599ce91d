#include "core/intake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "broadcast/broadcast_control.h"
#include "broadcast/broadcast_lock.h"
#include "broadcast/byte_io.h"
#include "broadcast/mpeg_constants.h"
#include "broadcast/pes_locator.h"
#include "broadcast/rtp_constants.h"
#include "channels/channel_switch.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "dialog/settings_dialog.h"

namespace {

constexpr uint32_t kBitsPerKilobit = 1000;
// Audio codings of the host's track table.
constexpr uint32_t kCodingMpeg1Audio = 0;
constexpr uint32_t kCodingMpeg2Audio = 1;
constexpr uint32_t kCodingMask = 0x0F;
constexpr uint32_t kTrackMask = 0xFF;
// What the broadcast adds to its figure: transport-stream headers (4 bytes a packet, less
// a fixed 4 kbit/s), the RTP header of a transport-stream datagram, and the RTP and
// payload headers of the elementary streams.
constexpr uint32_t kTsFigureAllowanceKbps = 4;
constexpr uint32_t kEsRtpOverheadNumerator = 100;
constexpr uint32_t kEsRtpOverheadDenominator = 581;

// Bit rates in kbit/s by row (MPEG-1 I, II, III, MPEG-2 I, II, III) and index; free format
// and the forbidden index take their neighbours' values.
constexpr uint16_t kBitrates[6][16] = {
    {32, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 448},
    {32, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 384},
    {32, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 320},
    {32, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 256},
    {8, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 160},
    {8, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 160},
};
constexpr uint32_t kMpeg2Rows = 3;

bool startsWithCode(std::span<const uint8_t> p, uint8_t code) {
    return p.size() >= mpeg::kStartCodeBytes && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

uint8_t audioStreamTypeOf(uint32_t coding) {
    return coding == kCodingMpeg1Audio   ? mpeg::kStreamTypeMpeg1Audio
           : coding == kCodingMpeg2Audio ? mpeg::kStreamTypeMpeg2Audio
                                         : mpeg::kStreamTypePrivatePes;
}

uint16_t nextProgramNumber(uint16_t n) {
    ++n;
    return n == 0 ? 1 : n;
}

// Under the broadcast lock.
void advanceProgram(SenderState& sender) {
    sender.rtpMarker = 0;
    sender.psiVersion = static_cast<uint8_t>(sender.psiVersion + 1);
    sender.programNumber = nextProgramNumber(sender.programNumber);
    sender.currentNext = 1;
}

// Under the broadcast lock.
void clearClocks(SenderState& sender) {
    pluginState.meterLastScr = 0;
    sender.lastAudioScr = 0;
    sender.lastVideoScr = 0;
    sender.audioTime = 0;
    sender.videoTime = 0;
    sender.lastPsiScr = 0;
}

struct ChannelStreams {
    bool video = false;
    bool audio = false;
    uint32_t coding = kCodingMpeg1Audio;
};

// Refreshes the channel block, cleans its names and reads the current channel's streams.
ChannelStreams readChannelBlock() {
    PluginState& s = pluginState;
    ChannelStreams streams;
    EnterCriticalSection(&s.channelLock);
    DVBParams(s.channelBlock, kParamsChannelData);
    uint8_t* block = s.channelBlock;
    if (blockWord(block, kBlockCurrentIndex) == kNoCurrentIndex) setBlockWord(block, kBlockCurrentIndex, 0);
    uint32_t count = std::min<uint32_t>(blockWord(block, kBlockRecordCount), kMaxRecords);
    for (uint32_t i = 0; i < count; ++i)
        cleanChannelName(reinterpret_cast<char*>(channelRecord(block, i) + kRecordName), NameMode::spacesToUnderscores);
    if (const uint8_t* rec = currentChannelRecord(block)) {
        streams.video = blockWord(rec, kRecordVideo) != 0;
        streams.audio = blockWord(rec, kRecordAudio) != 0;
        uint32_t track = blockWord(rec, kRecordTrack) & kTrackMask;
        // A track past the record's table has no coding entry; take it as MPEG-1 audio.
        if (track < kRecordTracks) streams.coding = blockLong(rec, kRecordCodings + 4 * track) & kCodingMask;
    }
    LeaveCriticalSection(&s.channelLock);
    return streams;
}

void applyChannelData() {
    PluginState& s = pluginState;
    const ChannelStreams streams = readChannelBlock();
    s.audioStreamType = audioStreamTypeOf(streams.coding);
    BroadcastLockHold held;
    if (streams.video) {
        s.streamMix = streams.audio ? orbicast::kMixVideoAndAudio : orbicast::kMixVideoOnly;
        s.broadcast.sender.pcrPid = s.videoPid;
    } else if (streams.audio) {
        s.streamMix = orbicast::kMixAudioOnly;
        s.broadcast.sender.pcrPid = s.audioPid;
    } else {
        s.streamMix = orbicast::kMixNone;
    }
    advanceProgram(s.broadcast.sender);
    clearClocks(s.broadcast.sender);
}

std::atomic<uint32_t>& counterOf(Consumer kind) {
    PluginState& s = pluginState;
    return kind == Consumer::http ? s.httpClientCount : s.xnsClientCount;
}

using FanoutReader = PluginState::FanoutReader;

int64_t streamConsumers() {
    const PluginState& s = pluginState;
    // Counted signed: the two words are read without the lock and may be caught mid-change.
    return static_cast<int64_t>(s.consumerCount) - s.broadcastActive;
}

// The readers' ring: the newest packs by sequence number, under slotLock. Pages never
// written are never touched, so most of it costs no memory.
constexpr uint32_t kRingPacks = 32;
uint8_t readerRing[kRingPacks][kSlotBytes];
uint32_t readerRingLengths[kRingPacks];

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
uint64_t oldestInRing() {
    const PluginState& s = pluginState;
    return s.slotSequence >= kRingPacks ? s.slotSequence - kRingPacks + 1 : 1;
}

// Under slotLock: whether the next pack may go into the ring without taking from any reader
// a pack it has not had.
bool ringHasRoom() {
    const PluginState& s = pluginState;
    const uint64_t leaving = oldestInRing();
    if (s.slotSequence < kRingPacks) return true;
    for (const FanoutReader& r : s.fanoutReaders)
        if (r.attached && r.lastSequence < leaving) return false;
    return true;
}

// Under slotLock: the event of one reader that waits for a pack it has not had, which it
// is no longer counted as waiting for; nullptr when none waits. Each woken reader wakes the
// next once it has its packs, so the intake pays for one wake a pack, not one a reader, and
// the readers woken late take all that came meanwhile at once. A reader's event outlives its
// place: it is closed only after the reader has left.
HANDLE nextWaitingReader(uint64_t behind) {
    PluginState& s = pluginState;
    for (int i = 0; i < kFanoutMaximum; ++i) {
        s.nextWake = (s.nextWake + 1) % kFanoutMaximum;
        FanoutReader& r = s.fanoutReaders[s.nextWake];
        if (!r.attached || !r.waiting || s.slotSequence - r.lastSequence < behind) continue;
        r.waiting = false;
        return r.wake;
    }
    return nullptr;
}

// Under slotLock: wakes the intake when it waits for the readers and they may have done
// what it waits for; it looks again itself.
void signalIntake() {
    PluginState& s = pluginState;
    if (!s.intakeAwaitsReaders) return;
    if (ReleaseSemaphore(s.takenSemaphore, 1, nullptr)) ++s.readerTakes;
}

// Under slotLock: takes a take signalled by a reader or, failing that, gives true for the
// take of a consumer without a reader.
bool takePlainSignal() {
    PluginState& s = pluginState;
    if (s.readerTakes == 0) return true;
    --s.readerTakes;
    return false;
}

// Under slotLock, which it lets go meanwhile: one wait of the intake's for a take; false
// when it timed out.
bool awaitTake() {
    PluginState& s = pluginState;
    s.intakeAwaitsReaders = true;
    HANDLE taken = s.takenSemaphore;
    LeaveCriticalSection(&s.slotLock);
    const DWORD got = WaitForSingleObject(taken, kTakeWaitMs);
    EnterCriticalSection(&s.slotLock);
    return got == WAIT_OBJECT_0;
}

// Under slotLock: waits, within the intake's wait, until the ring has room for the next
// pack; a reader still without the pack that goes then misses it.
void awaitRingRoom() {
    PluginState& s = pluginState;
    // No consumer without a reader has a pack to take yet: such a take is stale.
    while (!ringHasRoom() && awaitTake()) takePlainSignal();
    s.intakeAwaitsReaders = false;
}

// Puts the pack into the slot and the ring as the next in sequence, wakes each reader that
// waits for it and gives a ready count to each consumer that takes the slot without a
// reader: how many of those the intake waits for.
int64_t publish(const uint8_t* pack, uint32_t length) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.slotLock);
    // Takes signalled after the wait for the last pack ended belong to no pack now.
    while (WaitForSingleObject(s.takenSemaphore, 0) == WAIT_OBJECT_0) {
    }
    s.readerTakes = 0;
    if (s.attachedReaders > 0) awaitRingRoom();
    s.slotLength = std::min(length, kSlotBytes);
    std::memcpy(s.slot, pack, s.slotLength);
    ++s.slotSequence;
    const uint32_t entry = ringIndex(s.slotSequence);
    readerRingLengths[entry] = s.slotLength;
    std::memcpy(readerRing[entry], pack, s.slotLength);
    // Packs that come in a burst wake the readers every few packs; a reader's wait is short
    // meanwhile, so the last packs of a burst are not held long.
    const uint64_t now = microseconds();
    s.burst = now - s.lastPublishMicroseconds < kBurstGapMicroseconds;
    s.lastPublishMicroseconds = now;
    HANDLE wake = nextWaitingReader(s.burst ? kBurstWakeEvery : 1);
    const int64_t plain = std::max<int64_t>(streamConsumers() - s.attachedReaders, 0);
    LeaveCriticalSection(&s.slotLock);
    if (wake) SetEvent(wake);
    const LONG counts = static_cast<LONG>(plain);
    // A release past the maximum adds nothing at all; then as many as still fit go one by one.
    if (counts > 0 && !ReleaseSemaphore(s.readySemaphore, counts, nullptr))
        for (LONG i = 0; i < counts && ReleaseSemaphore(s.readySemaphore, 1, nullptr); ++i) {
        }
    return plain;
}

// Hands the pack to the stream consumers: the readers find it in the ring, and the intake
// waits, within its limits, for the takes of the consumers without a reader.
void handOver(const uint8_t* pack, uint32_t length) {
    PluginState& s = pluginState;
    if (streamConsumers() <= 0) return;
    const int64_t plain = publish(pack, length);
    if (plain == 0) return;
    int64_t plainTaken = 0;
    EnterCriticalSection(&s.slotLock);
    // A consumer that attaches a reader meanwhile takes from the ring instead; consumers may
    // have left since the release: never wait for more than remain.
    while (plainTaken < std::min<int64_t>(plain, streamConsumers() - s.attachedReaders) && awaitTake())
        if (takePlainSignal()) ++plainTaken;
    s.intakeAwaitsReaders = false;
    LeaveCriticalSection(&s.slotLock);
}

// Sends the pack out on the broadcast; the figure it is given grows by what the wire mode
// adds to the program stream.
uint32_t broadcast(const uint8_t* pack, uint32_t length, uint64_t scr, uint32_t figure) {
    const PluginState& s = pluginState;
    const int32_t streamType = s.streamType;
    const bool rtpMode = s.protocol == orbicast::kProtocolRtp;
    broadcastPack(pack, length, scr, streamType);
    if (streamType == orbicast::kStreamTransport) {
        figure = figure + figure * mpeg::kTsHeaderBytes / mpeg::kTsPacketBytes - kTsFigureAllowanceKbps;
        if (rtpMode) figure = figure + figure * rtp::kFixedHeaderBytes / mpeg::kTsPacketBytes;
    } else if (streamType == orbicast::kStreamElementary && rtpMode) {
        figure = figure + figure * kEsRtpOverheadNumerator / kEsRtpOverheadDenominator;
    }
    return figure;
}

void updateMeter(uint64_t scr, uint32_t figure) {
    PluginState& s = pluginState;
    if (!s.dialogWindow || !(s.meterLastScr + kMeterIntervalScr < scr || scr == 0)) return;
    const uint32_t active = s.broadcastActive;
    const uint32_t total = active * figure + (s.consumerCount - active) * s.muxRateKbps;
    setMeter(total / kMeterScale + 1, total);
    s.meterLastScr = scr;
}

}  // namespace

PackReader::PackReader() {
    PluginState& s = pluginState;
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return;
    EnterCriticalSection(&s.slotLock);
    for (int i = 0; i < kFanoutMaximum; ++i) {
        FanoutReader& r = s.fanoutReaders[i];
        if (r.attached) continue;
        // The newest pack of this run is the joiner's first: the intake's first pack may
        // have come before the joiner, and a new stream must not lose the start of the
        // channel. A pack of an earlier run is not for it.
        const uint64_t before = s.slotSequence > s.runFirstSequence ? s.slotSequence - 1 : s.slotSequence;
        r = {true, false, before, wake};
        ++s.attachedReaders;
        index_ = i;
        break;
    }
    // The intake may be waiting for the take of the consumer this reader stands for.
    if (index_ >= 0) signalIntake();
    LeaveCriticalSection(&s.slotLock);
    if (index_ < 0) CloseHandle(wake);
}

PackReader::~PackReader() {
    if (index_ < 0) return;
    PluginState& s = pluginState;
    EnterCriticalSection(&s.slotLock);
    FanoutReader& r = s.fanoutReaders[index_];
    HANDLE wake = r.wake;
    r = {};
    --s.attachedReaders;
    // A reader that leaves (its send stalled, say) may be what the intake waits for.
    signalIntake();
    LeaveCriticalSection(&s.slotLock);
    CloseHandle(wake);
}

std::optional<uint32_t> PackReader::take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs) {
    return takeRun(buffer, capacity, waitMs, 1);
}

std::optional<uint32_t> PackReader::takeRun(uint8_t* buffer, uint32_t capacity, uint32_t waitMs, uint32_t most) {
    if (index_ < 0) return std::nullopt;
    PluginState& s = pluginState;
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    EnterCriticalSection(&s.slotLock);
    FanoutReader& r = s.fanoutReaders[index_];
    for (;;) {
        if (s.slotSequence != r.lastSequence) {
            r.waiting = false;
            // Packs that left the ring before this reader took them are missed, never repeated.
            uint64_t next = std::max(r.lastSequence + 1, oldestInRing());
            const uint32_t first = ringIndex(next);
            uint32_t copied = std::min(capacity, readerRingLengths[first]);
            std::memcpy(buffer, readerRing[first], copied);
            uint32_t taken = 1;
            for (++next; next <= s.slotSequence && taken < most; ++next, ++taken) {
                const uint32_t entry = ringIndex(next);
                if (readerRingLengths[entry] > capacity - copied) break;
                std::memcpy(buffer + copied, readerRing[entry], readerRingLengths[entry]);
                copied += readerRingLengths[entry];
            }
            r.lastSequence = next - 1;
            signalIntake();
            HANDLE passOn = nextWaitingReader(1);
            LeaveCriticalSection(&s.slotLock);
            if (passOn) SetEvent(passOn);
            return copied;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            r.waiting = false;
            LeaveCriticalSection(&s.slotLock);
            return std::nullopt;
        }
        // A wake left over from a wait that had already timed out only costs a look.
        r.waiting = true;
        HANDLE wake = r.wake;
        const DWORD wait = static_cast<DWORD>(deadline - now);
        const DWORD bounded = s.burst ? std::min(wait, kBurstWaitMs) : wait;
        LeaveCriticalSection(&s.slotLock);
        WaitForSingleObject(wake, bounded);
        EnterCriticalSection(&s.slotLock);
    }
}

uint64_t packScr(const uint8_t* pack) {
    const uint8_t* p = pack + mpeg::kPackScrOffset;
    // '01' SCR[32..30] '1' SCR[29..28] | SCR[27..20] | SCR[19..15] '1' SCR[14..13] |
    // SCR[12..5] | SCR[4..0] '1' ...
    return static_cast<uint64_t>((p[0] >> 3) & 0x07) << 30 | static_cast<uint64_t>(p[0] & 0x03) << 28 |
           static_cast<uint64_t>(p[1]) << 20 | static_cast<uint64_t>((p[2] >> 3) & 0x1F) << 15 |
           static_cast<uint64_t>(p[2] & 0x03) << 13 | static_cast<uint64_t>(p[3]) << 5 |
           static_cast<uint64_t>(p[4] >> 3);
}

uint32_t muxRateKbpsOf(const uint8_t* pack) {
    const uint8_t* p = pack + mpeg::kPackMuxRateOffset;
    // program_mux_rate 22 | marker 2
    const uint32_t units = static_cast<uint32_t>(p[0]) << 14 | static_cast<uint32_t>(p[1]) << 6 | p[2] >> 2;
    return units * mpeg::kMuxRateBitsPerUnit / kBitsPerKilobit;
}

uint32_t audioBitrateKbps(const uint8_t* pack, uint32_t length) {
    const uint32_t fallback = pluginState.muxRateKbps;
    if (!pack) return fallback;
    const std::span<const uint8_t> bytes(pack, length);
    const std::optional<size_t> pes = firstPesOffset(bytes);
    if (!pes) return fallback;
    const std::optional<PesHeader> header = readPesHeader(bytes, *pes);
    if (!header || (header->streamId & mpeg::kAudioIdMask) != mpeg::kAudioFirstId) return fallback;
    // The frame header starts the payload; its sync word is not checked.
    ByteReader reader(bytes.subspan(*pes));
    reader.skip(mpeg::kPesFixedHeaderBytes + header->headerDataLength);
    const uint32_t high = reader.u16();
    const uint32_t frame = high << 16 | reader.u16();
    if (!reader.ok()) return fallback;
    // syncword 11 | ID 1 (with the bit before it: version) | layer 2 | protection 1 | bitrate_index 4
    const bool mpeg1 = ((frame >> 19) & 0x03) == 0x03;
    const uint32_t layerBits = (frame >> 17) & 0x03;
    const uint32_t layer = layerBits == 3 ? 0 : layerBits == 2 ? 1 : 2;
    const uint32_t index = (frame >> 12) & 0x0F;
    return kBitrates[(mpeg1 ? 0 : kMpeg2Rows) + layer][index];
}

void setMeter(uint32_t position, uint32_t kbps) {
    HWND dialog = pluginState.dialogWindow;
    if (!dialog) return;
    PostMessageA(GetDlgItem(dialog, kMeterBar), PBM_SETPOS, position, 0);
    char text[16];
    std::snprintf(text, sizeof text, "%u", kbps);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, kMeterText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        kMeterTextWaitMs, &ignored);
}

uint32_t packCallback(uintptr_t packAddress, uint32_t length, uintptr_t) {
    PluginState& s = pluginState;
    const uint8_t* pack = reinterpret_cast<const uint8_t*>(packAddress);
    if (s.consumerCount == 0 || s.streamMix == orbicast::kMixNone || !pack) return 0;
    const std::span<const uint8_t> bytes(pack, length);
    if (startsWithCode(bytes, mpeg::kProgramEndCode)) return 0;
    // A header too short for its clock and rate is no pack either.
    if (length < mpeg::kPackHeaderBytes || !startsWithCode(bytes, mpeg::kPackStartCode)) return 0;

    s.muxRateKbps = muxRateKbpsOf(pack);
    uint32_t figure = s.audioOnly == 1 ? audioBitrateKbps(pack, length) : s.muxRateKbps.load();
    handOver(pack, length);
    const uint64_t scr = packScr(pack);
    if (s.broadcastActive == 1) {
        figure = broadcast(pack, length, scr, figure);
        s.broadcast.broadcastKbps = figure;
    }
    updateMeter(scr, figure);
    return 0;
}

uint32_t eventCallback(uintptr_t, uint32_t code, uintptr_t) {
    PluginState& s = pluginState;
    switch (code) {
    case kEventCloseWindows:
        if (HWND dialog = s.dialogWindow) {
            DestroyWindow(dialog);
            s.dialogWindow = nullptr;
        }
        break;
    case kEventChannelChange: {
        BroadcastLockHold held;
        s.broadcast.sender.rtpMarker = 1;
        s.broadcast.sender.currentNext = 0;
        break;
    }
    case kEventChannelData:
        applyChannelData();
        setMeter(0, 0);
        break;
    default:
        break;
    }
    return 0;
}

void startIntake() {
    PluginState& s = pluginState;
    {
        // Only the resets: the lock is never held while the pack callback is registered.
        BroadcastLockHold held;
        advanceProgram(s.broadcast.sender);
        s.broadcast.payloadFill = 0;
        clearClocks(s.broadcast.sender);
    }
    // No reader is left from the last run (each went before its leave), and its takes go
    // with the old semaphores.
    s.readerTakes = 0;
    s.intakeAwaitsReaders = false;
    // No reader is attached while the intake is stopped, and the pack callback is not yet
    // registered: nothing reads this now.
    s.runFirstSequence = s.slotSequence;
    s.readySemaphore = CreateSemaphoreA(nullptr, 0, kFanoutMaximum, nullptr);
    s.takenSemaphore = CreateSemaphoreA(nullptr, 0, kFanoutMaximum, nullptr);
    s.packFilter = DVBAddFilter(kFilterPacks, packCallback, 1, 0, 0, 0);
    // A refused registration leaves nothing to remove later.
    s.packFilterRegistered = s.packFilter != 0;
}

void stopIntake() {
    PluginState& s = pluginState;
    if (s.packFilterRegistered) {
        DVBDelFilter(s.packFilter);
        s.packFilterRegistered = false;
    }
    if (s.readySemaphore) CloseHandle(s.readySemaphore);
    if (s.takenSemaphore) CloseHandle(s.takenSemaphore);
    s.readySemaphore = nullptr;
    s.takenSemaphore = nullptr;
}

bool joinConsumer(Consumer kind) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.consumerLock);
    if (kind == Consumer::broadcast) {
        if (s.broadcastActive) {
            LeaveCriticalSection(&s.consumerLock);
            return false;
        }
        s.broadcastActive = 1;
    } else {
        uint32_t limit = kind == Consumer::http ? kMaxHttpClients : kMaxXnsClients;
        if (counterOf(kind) >= limit) {
            LeaveCriticalSection(&s.consumerLock);
            return false;
        }
        ++counterOf(kind);
    }
    bool started = ++s.consumerCount == 1;
    if (started) startIntake();
    LeaveCriticalSection(&s.consumerLock);
    if (started)
        if (HWND dialog = s.dialogWindow) applyDialog(dialog);
    return true;
}

void leaveConsumer(Consumer kind) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.consumerLock);
    if (kind == Consumer::broadcast)
        s.broadcastActive = 0;
    else
        --counterOf(kind);
    bool stopped = --s.consumerCount == 0;
    if (stopped) stopIntake();
    LeaveCriticalSection(&s.consumerLock);
    if (stopped) setMeter(0, 0);
}
