#include "core/intake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "broadcast/broadcast_control.h"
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
        s.sender.pcrPid = s.videoPid;
    } else if (streams.audio) {
        s.streamMix = orbicast::kMixAudioOnly;
        s.sender.pcrPid = s.audioPid;
    } else {
        s.streamMix = orbicast::kMixNone;
    }
    advanceProgram(s.sender);
    clearClocks(s.sender);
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

// Under slotLock: the reader waits no more. A count issued for it and not taken stays
// behind, and the first reader to find it with no count owed drops it.
void stopWaiting(FanoutReader& r) {
    PluginState& s = pluginState;
    if (r.waitingFor == 0) return;
    if (r.waitingFor <= s.handOver) {
        if (s.owedCounts > 0) --s.owedCounts;
    } else if (s.waitingReaders > 0) {
        --s.waitingReaders;
    }
    r.waitingFor = 0;
}

// Under slotLock: whether every reader has the newest pack.
bool readersHaveNewest() {
    const PluginState& s = pluginState;
    for (const FanoutReader& r : s.fanoutReaders)
        if (r.attached && r.lastSequence != s.slotSequence) return false;
    return true;
}

// Puts the pack into the slot as the next in sequence. Gives a ready count to each reader
// that waits for it and to each consumer that takes the slot without a reader; the counts
// of the latter are how many takes the intake waits for beside the readers' own.
int64_t publish(const uint8_t* pack, uint32_t length) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.slotLock);
    s.slotLength = std::min(length, kSlotBytes);
    std::memcpy(s.slot, pack, s.slotLength);
    ++s.slotSequence;
    ++s.handOver;
    const uint32_t issued = s.waitingReaders;
    s.owedCounts += issued;
    s.waitingReaders = 0;
    const int64_t plain = std::max<int64_t>(streamConsumers() - s.attachedReaders, 0);
    LeaveCriticalSection(&s.slotLock);
    const LONG counts = static_cast<LONG>(issued + plain);
    // A release past the maximum adds nothing at all; then as many as still fit go one by one.
    if (counts > 0 && !ReleaseSemaphore(s.readySemaphore, counts, nullptr))
        for (LONG i = 0; i < counts && ReleaseSemaphore(s.readySemaphore, 1, nullptr); ++i) {
        }
    return plain;
}

// Hands the pack to the stream consumers and waits, within its limits, until they have
// taken it: every reader has it, and the plain consumers have signalled their takes.
void handOver(const uint8_t* pack, uint32_t length) {
    PluginState& s = pluginState;
    if (streamConsumers() <= 0) return;
    // Takes signalled after the wait for the last pack ended belong to no pack now.
    while (WaitForSingleObject(s.takenSemaphore, 0) == WAIT_OBJECT_0) {
    }
    const int64_t plain = publish(pack, length);
    SwitchToThread();
    int64_t plainTaken = 0;
    for (;;) {
        EnterCriticalSection(&s.slotLock);
        const bool readersDone = readersHaveNewest();
        LeaveCriticalSection(&s.slotLock);
        // Consumers may have left since the release; never wait for more than remain.
        if (readersDone && plainTaken >= std::min(plain, streamConsumers())) break;
        if (WaitForSingleObject(s.takenSemaphore, kTakeWaitMs) != WAIT_OBJECT_0) break;
        SwitchToThread();
        if (!readersDone) continue;
        ++plainTaken;
    }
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
    EnterCriticalSection(&s.slotLock);
    for (int i = 0; i < kFanoutMaximum; ++i) {
        FanoutReader& r = s.fanoutReaders[i];
        if (r.attached) continue;
        // A pack of this run still in the slot is the joiner's first: the intake holds the
        // first pack of a run until its consumers took it, and a new stream must not lose
        // the start of the channel. A pack of an earlier run is not for it.
        const uint64_t before = s.slotSequence > s.runFirstSequence ? s.slotSequence - 1 : s.slotSequence;
        r = {true, before, 0};
        ++s.attachedReaders;
        index_ = i;
        break;
    }
    LeaveCriticalSection(&s.slotLock);
}

PackReader::~PackReader() {
    if (index_ < 0) return;
    PluginState& s = pluginState;
    EnterCriticalSection(&s.slotLock);
    FanoutReader& r = s.fanoutReaders[index_];
    // A reader that leaves without the newest pack (its send stalled, say) may be what the
    // intake waits for: a take tells it to look again instead of waiting its time out.
    const bool awaited = r.lastSequence != s.slotSequence;
    stopWaiting(r);
    r = {};
    --s.attachedReaders;
    LeaveCriticalSection(&s.slotLock);
    if (awaited) ReleaseSemaphore(s.takenSemaphore, 1, nullptr);
}

std::optional<uint32_t> PackReader::take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs) {
    if (index_ < 0) return std::nullopt;
    PluginState& s = pluginState;
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    EnterCriticalSection(&s.slotLock);
    FanoutReader& r = s.fanoutReaders[index_];
    for (;;) {
        if (s.slotSequence != r.lastSequence) {
            stopWaiting(r);
            const uint32_t copied = std::min(capacity, s.slotLength);
            std::memcpy(buffer, s.slot, copied);
            r.lastSequence = s.slotSequence;
            LeaveCriticalSection(&s.slotLock);
            ReleaseSemaphore(s.takenSemaphore, 1, nullptr);
            return copied;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            stopWaiting(r);
            LeaveCriticalSection(&s.slotLock);
            return std::nullopt;
        }
        if (r.waitingFor == 0) {
            r.waitingFor = s.handOver + 1;
            ++s.waitingReaders;
        }
        HANDLE ready = s.readySemaphore;
        LeaveCriticalSection(&s.slotLock);
        const DWORD got = WaitForSingleObject(ready, static_cast<DWORD>(deadline - now));
        EnterCriticalSection(&s.slotLock);
        if (got != WAIT_OBJECT_0) continue;
        if (r.waitingFor != 0 && r.waitingFor <= s.handOver) {
            // A count of a hand-over this reader was counted in: its own, or one it may
            // stand for.
            if (s.owedCounts > 0) --s.owedCounts;
            r.waitingFor = 0;
        } else if (s.owedCounts > 0) {
            // Another waiter's count of the newest hand-over: give it back and let it run.
            LeaveCriticalSection(&s.slotLock);
            ReleaseSemaphore(ready, 1, nullptr);
            SwitchToThread();
            EnterCriticalSection(&s.slotLock);
        }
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
        s.broadcastKbps = figure;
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
        s.sender.rtpMarker = 1;
        s.sender.currentNext = 0;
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
        advanceProgram(s.sender);
        s.payloadFill = 0;
        clearClocks(s.sender);
    }
    // No reader is left from the last run (each went before its leave), and the counts
    // they were owed go with the old semaphores.
    s.waitingReaders = 0;
    s.owedCounts = 0;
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
