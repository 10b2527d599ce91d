#include "core/intake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "broadcast/elementary_sender.h"
#include "broadcast/remux.h"
#include "core/plugin_state.h"
#include "dialog/settings_dialog.h"

namespace {

constexpr uint8_t kPackStart = 0xBA;
constexpr uint8_t kProgramEnd = 0xB9;
constexpr uint32_t kPackHeaderBytes = 14;

bool startsWithCode(const uint8_t* p, uint32_t length, uint8_t code) {
    return length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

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

bool isSkippedStream(uint8_t id) { return id == 0xBB || id == 0xBC || id == 0xBE || id == 0xBF || id >= 0xF0; }

uint16_t nextProgramNumber(uint16_t n) {
    ++n;
    return n == 0 ? 1 : n;
}

void advanceProgram() {
    PluginState& s = pluginState;
    s.rtpMarker = 0;
    s.psiVersion = static_cast<uint8_t>(s.psiVersion + 1);
    s.programNumber = nextProgramNumber(s.programNumber);
    s.currentNext = 1;
}

void clearClocks() {
    PluginState& s = pluginState;
    s.meterLastScr = 0;
    s.lastAudioScr = 0;
    s.lastVideoScr = 0;
    s.lastPsiScr = 0;
}

// Drops control bytes and bytes of 0x80 and above, writes spaces as '_'.
void cleanRecordName(uint8_t* name) {
    size_t kept = 0;
    for (size_t i = 0; i < kRecordNameChars && name[i] != 0; ++i) {
        uint8_t c = name[i];
        if (c < 0x20 || c >= 0x80) continue;
        name[kept++] = c == ' ' ? '_' : c;
    }
    name[kept] = 0;
}

void readChannelData() {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.channelLock);
    DVBParams(s.channelBlock, kParamsChannelData);
    uint8_t* block = s.channelBlock;
    if (blockWord(block, kBlockCurrentIndex) == kNoCurrentIndex) setBlockWord(block, kBlockCurrentIndex, 0);
    uint32_t count = std::min<uint32_t>(blockWord(block, kBlockRecordCount), kMaxRecords);
    for (uint32_t i = 0; i < count; ++i) cleanRecordName(channelRecord(block, i) + kRecordName);

    bool video = false, audio = false;
    uint32_t coding = 0;
    if (const uint8_t* rec = currentChannelRecord(block)) {
        video = blockWord(rec, kRecordVideo) != 0;
        audio = blockWord(rec, kRecordAudio) != 0;
        uint32_t track = blockWord(rec, kRecordTrack) & 0xFF;
        // A track past the record's table has no coding entry; take it as MPEG-1 audio.
        if (track < kRecordTracks) coding = blockLong(rec, kRecordCodings + 4 * track) & 0x0F;
    }
    LeaveCriticalSection(&s.channelLock);

    s.audioStreamType = coding == 0 ? 3 : coding == 1 ? 4 : 6;
    if (video) {
        s.streamMix = audio ? 0x21 : 0x20;
        s.pcrPid = s.videoPid;
    } else if (audio) {
        s.streamMix = 0x0E;
        s.pcrPid = s.audioPid;
    } else {
        s.streamMix = 0;
    }
}

uint32_t& counterOf(Consumer kind) {
    PluginState& s = pluginState;
    return kind == Consumer::http ? s.httpClientCount : s.xnsClientCount;
}

}  // namespace

uint64_t packScr(const uint8_t* p) {
    return static_cast<uint64_t>((p[4] >> 3) & 0x07) << 30 | static_cast<uint64_t>(p[4] & 0x03) << 28 |
           static_cast<uint64_t>(p[5]) << 20 | static_cast<uint64_t>((p[6] >> 3) & 0x1F) << 15 |
           static_cast<uint64_t>(p[6] & 0x03) << 13 | static_cast<uint64_t>(p[7]) << 5 |
           static_cast<uint64_t>(p[8] >> 3);
}

uint32_t audioBitrateKbps(const uint8_t* p, uint32_t length) {
    const uint32_t fallback = pluginState.muxRateKbps;
    if (length < kPackHeaderBytes || !startsWithCode(p, length, kPackStart)) return fallback;
    // 64-bit offsets: a length field can never wrap the position back into the pack.
    uint64_t offset = kPackHeaderBytes + (p[13] & 0x07);
    while (offset + 3 < length && isSkippedStream(p[offset + 3])) {
        if (offset + 5 >= length) return fallback;
        offset += 6 + (static_cast<uint32_t>(p[offset + 4]) << 8 | p[offset + 5]);
    }
    if (offset + 8 >= length) return fallback;
    if (p[offset] != 0 || p[offset + 1] != 0 || p[offset + 2] != 1) return fallback;
    if ((p[offset + 3] & 0xE0) != 0xC0) return fallback;
    uint64_t h = offset + 9 + p[offset + 8];
    if (h + 3 >= length) return fallback;
    uint32_t header = static_cast<uint32_t>(p[h]) << 24 | static_cast<uint32_t>(p[h + 1]) << 16 |
                      static_cast<uint32_t>(p[h + 2]) << 8 | p[h + 3];
    bool mpeg1 = ((header >> 19) & 0x03) == 0x03;
    uint32_t layerBits = (header >> 17) & 0x03;
    uint32_t layer = layerBits == 3 ? 0 : layerBits == 2 ? 1 : 2;
    uint32_t index = (header >> 12) & 0x0F;
    return kBitrates[(mpeg1 ? 0 : 3) + layer][index];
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
    if (s.consumerCount == 0 || s.streamMix == 0 || !pack) return 0;
    if (startsWithCode(pack, length, kProgramEnd)) return 0;
    // A header too short for its clock and rate is no pack either.
    if (length < kPackHeaderBytes || !startsWithCode(pack, length, kPackStart)) return 0;

    uint32_t muxRate = static_cast<uint32_t>(pack[10]) << 14 | static_cast<uint32_t>(pack[11]) << 6 | pack[12] >> 2;
    s.muxRateKbps = muxRate * 400 / 1000;
    uint32_t figure = s.audioOnly == 1 ? audioBitrateKbps(pack, length) : s.muxRateKbps;

    // Counted signed: the two words are read without the lock and may be caught mid-change.
    if (static_cast<int64_t>(s.consumerCount) - s.broadcastActive > 0) {
        EnterCriticalSection(&s.slotLock);
        s.slotLength = std::min(length, kSlotBytes);
        std::memcpy(s.slot, pack, s.slotLength);
        LeaveCriticalSection(&s.slotLock);
        ReleaseSemaphore(s.readySemaphore, static_cast<LONG>(s.consumerCount - s.broadcastActive), nullptr);
        SwitchToThread();
        // Consumers may have left since the release; never wait for more than remain.
        int64_t m = static_cast<int64_t>(s.consumerCount) - s.broadcastActive;
        while (m > 0) {
            if (WaitForSingleObject(s.takenSemaphore, kTakeWaitMs) != WAIT_OBJECT_0) break;
            SwitchToThread();
            --m;
        }
    }

    uint64_t scr = packScr(pack);
    if (s.broadcastActive == 1) {
        if (s.streamType == 1) {
            remuxPack(pack, length, scr);
            figure = figure + figure * 4 / 188 - 4;
            if (s.protocol == 1) figure = figure + figure * 12 / 188;
        } else if (s.streamType == 0) {
            sendElementaryPack(pack, length, scr);
            if (s.protocol == 1) figure = figure + figure * 100 / 581;
        }
    }

    if (s.dialogWindow && (s.meterLastScr + kMeterIntervalScr < scr || scr == 0)) {
        uint32_t total = s.broadcastActive * figure + (s.consumerCount - s.broadcastActive) * s.muxRateKbps;
        setMeter(total / kMeterScale + 1, total);
        s.meterLastScr = scr;
    }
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
    case kEventChannelChange:
        s.rtpMarker = 1;
        s.currentNext = 0;
        break;
    case kEventChannelData:
        readChannelData();
        advanceProgram();
        clearClocks();
        setMeter(0, 0);
        break;
    default:
        break;
    }
    return 0;
}

void startIntake() {
    PluginState& s = pluginState;
    advanceProgram();
    s.payloadFill = 0;
    s.readySemaphore = CreateSemaphoreA(nullptr, 0, kFanoutMaximum, nullptr);
    s.takenSemaphore = CreateSemaphoreA(nullptr, 0, kFanoutMaximum, nullptr);
    clearClocks();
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
    s.consumerCount = s.consumerCount + 1;
    bool started = s.consumerCount == 1;
    if (started) startIntake();
    LeaveCriticalSection(&s.consumerLock);
    if (started && s.dialogWindow) applyDialog(s.dialogWindow);
    return true;
}

void leaveConsumer(Consumer kind) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.consumerLock);
    if (kind == Consumer::broadcast)
        s.broadcastActive = 0;
    else
        --counterOf(kind);
    s.consumerCount = s.consumerCount - 1;
    bool stopped = s.consumerCount == 0;
    if (stopped) stopIntake();
    LeaveCriticalSection(&s.consumerLock);
    if (stopped) setMeter(0, 0);
}
