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
#include "core/stream_fanout.h"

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

// Under the broadcast lock.
void clearClocks(SenderState& sender) {
    // With the meter's clock at zero, a new channel whose clock starts lower than the old one's
    // does not have to catch up before figures appear again.
    pluginState.intake.meterLastScr = 0;
    clearSenderClocks(sender);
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
    // The lock covers the host's refresh and the name cleaning together, so a reader that takes it
    // sees names already cleaned.
    EnterCriticalSection(&s.channel.channelLock);
    DVBParams(s.channel.channelBlock, kParamsChannelData);
    uint8_t* block = s.channel.channelBlock;
    // The missing index is stored as 0 in the block itself, so later readers find a usable index
    // there too.
    if (blockWord(block, kBlockCurrentIndex) == kNoCurrentIndex) setBlockWord(block, kBlockCurrentIndex, 0);
    // The count comes from the host, so it is capped at the 128 records the block has room for;
    // this also keeps channelRecord from returning null in the loop.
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
    LeaveCriticalSection(&s.channel.channelLock);
    return streams;
}

void applyChannelData() {
    PluginState& s = pluginState;
    const ChannelStreams streams = readChannelBlock();
    s.channel.audioStreamType = audioStreamTypeOf(streams.coding);
    // Taken only after readChannelBlock has released channelLock, so the two locks are not nested
    // here.
    BroadcastLockHold held;
    if (streams.video) {
        s.channel.streamMix = streams.audio ? orbicast::kMixVideoAndAudio : orbicast::kMixVideoOnly;
        // The clock reference travels with the video when there is any, otherwise with the audio.
        // A channel with neither leaves the PID as it was.
        s.broadcast.sender.pcrPid = s.settings.videoPid;
    } else if (streams.audio) {
        s.channel.streamMix = orbicast::kMixAudioOnly;
        s.broadcast.sender.pcrPid = s.settings.audioPid;
    } else {
        // This value makes packCallback drop packs until channel data with a stream arrives.
        s.channel.streamMix = orbicast::kMixNone;
    }
    advanceProgram(s.broadcast.sender);
    clearClocks(s.broadcast.sender);
}

// Valid for http and xns only. The broadcast has a flag instead of a counter, and callers handle
// it before coming here.
std::atomic<uint32_t>& counterOf(Consumer kind) {
    PluginState& s = pluginState;
    return kind == Consumer::http ? s.intake.httpClientCount : s.intake.xnsClientCount;
}

// Sends the pack out on the broadcast; the figure it is given grows by what the wire mode
// adds to the program stream.
uint32_t broadcast(const uint8_t* pack, uint32_t length, uint64_t scr, uint32_t figure) {
    const PluginState& s = pluginState;
    const int32_t streamType = s.settings.streamType;
    const bool rtpMode = s.settings.protocol == orbicast::kProtocolRtp;
    broadcastPack(pack, length, scr, streamType);
    if (streamType == orbicast::kStreamTransport) {
        figure = figure + figure * mpeg::kTsHeaderBytes / mpeg::kTsPacketBytes - kTsFigureAllowanceKbps;
        if (rtpMode) figure = figure + figure * rtp::kFixedHeaderBytes / mpeg::kTsPacketBytes;
    } else if (streamType == orbicast::kStreamElementary && rtpMode) {
        // Integer arithmetic: 8000 kbit/s becomes 8000 + 800000 / 581 = 9376.
        figure = figure + figure * kEsRtpOverheadNumerator / kEsRtpOverheadDenominator;
    }
    return figure;
}

void updateMeter(uint64_t scr, uint32_t figure) {
    PluginState& s = pluginState;
    const IntakeListener& listener = s.intake.listener;
    // The comparison is strict: after a report at 90000, a clock of 270000 is still too early and
    // 270001 reports. A clock of 0 reports at once.
    if (!listener.showing || !listener.showing() || !(s.intake.meterLastScr + kMeterIntervalScr < scr || scr == 0)) return;
    const uint32_t active = s.intake.broadcastActive;
    // The broadcast counts with its own figure and each other consumer with the mux rate: a
    // broadcast at 8166 and two clients at 8000 give 24166 kbit/s.
    const uint32_t total = active * figure + (s.intake.consumerCount - active) * s.intake.muxRateKbps;
    if (listener.bandwidth) listener.bandwidth(total);
    s.intake.meterLastScr = scr;
}

void resetMeter() {
    const IntakeListener& listener = pluginState.intake.listener;
    if (listener.reset) listener.reset();
}

}  // namespace

// Joins the seven pieces around the marker bits. The bytes 44 00 16 FC 84 give 65536 + 16384 +
// 8064 + 16 = 90000, one second of the 90 kHz clock.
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
    // One unit is 50 bytes a second, or 400 bits. The bytes 01 89 C3 give 25200 units and so 10080
    // kbit/s; the largest 22-bit value times 400 still fits in 32 bits.
    return units * mpeg::kMuxRateBitsPerUnit / kBitsPerKilobit;
}

// Looks up the rate in the first audio frame header of the pack. A pack without a PES packet, with
// one that is not MPEG audio, or one too short for the header yields the last mux rate, which the
// caller must therefore have stored first.
uint32_t audioBitrateKbps(const uint8_t* pack, uint32_t length) {
    const uint32_t fallback = pluginState.intake.muxRateKbps;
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
    // The layer is coded backwards: 3 is layer I, 2 is layer II, and the rest, reserved 0
    // included, use the layer III row.
    const uint32_t layerBits = (frame >> 17) & 0x03;
    const uint32_t layer = layerBits == 3 ? 0 : layerBits == 2 ? 1 : 2;
    const uint32_t index = (frame >> 12) & 0x0F;
    // Header FFFDA404 is MPEG-1 layer II with index 10, so row 1 gives 192 kbit/s. FFF5A404 is
    // MPEG-2, and row 3 + 1 = 4 gives 96.
    return kBitrates[(mpeg1 ? 0 : kMpeg2Rows) + layer][index];
}

uint32_t DVBAPI packCallback(uintptr_t packAddress, uint32_t length, uintptr_t) {
    PluginState& s = pluginState;
    const uint8_t* pack = reinterpret_cast<const uint8_t*>(packAddress);
    if (s.intake.consumerCount == 0 || s.channel.streamMix == orbicast::kMixNone || !pack) return 0;
    const std::span<const uint8_t> bytes(pack, length);
    if (startsWithCode(bytes, mpeg::kProgramEndCode)) return 0;
    // A header too short for its clock and rate is no pack either.
    if (length < mpeg::kPackHeaderBytes || !startsWithCode(bytes, mpeg::kPackStartCode)) return 0;

    s.intake.muxRateKbps = muxRateKbpsOf(pack);
    uint32_t figure = s.settings.audioOnly == 1 ? audioBitrateKbps(pack, length) : s.intake.muxRateKbps.load();
    // With the broadcast alone as well: a stream that joins then gets the current group of
    // pictures at once. No reader, no wait.
    publishPack(s.fanout, pack, length);
    const uint64_t scr = packScr(pack);
    if (s.intake.broadcastActive == 1) {
        figure = broadcast(pack, length, scr, figure);
        s.broadcast.broadcastKbps = figure;
    }
    updateMeter(scr, figure);
    return 0;
}

uint32_t DVBAPI eventCallback(uintptr_t, uint32_t code, uintptr_t) {
    PluginState& s = pluginState;
    switch (code) {
    case kEventCloseWindows:
        if (s.intake.listener.windowsClosing) s.intake.listener.windowsClosing();
        break;
    case kEventChannelChange: {
        // A stream that joins from now on starts with the new channel.
        restartJoining(s.fanout, false);
        BroadcastLockHold held;
        s.broadcast.sender.rtpMarker = 1;
        s.broadcast.sender.currentNext = 0;
        break;
    }
    case kEventChannelData:
        restartJoining(s.fanout, false);
        newTransportProgram(s.fanout.transport, true);
        applyChannelData();
        resetMeter();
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
    restartJoining(s.fanout, true);
    newTransportProgram(s.fanout.transport, false);
    s.intake.packFilter = DVBAddFilter(kFilterPacks, packCallback, 1, 0, 0, 0);
    // A refused registration leaves nothing to remove later.
    s.intake.packFilterRegistered = s.intake.packFilter != 0;
}

void stopIntake() {
    PluginState& s = pluginState;
    if (s.intake.packFilterRegistered) {
        DVBDelFilter(s.intake.packFilter);
        s.intake.packFilterRegistered = false;
    }
}

// The limit test and the increment happen under one hold of the lock, so two joins cannot both
// take the last place. A refusal returns before the total is touched.
bool joinConsumer(Consumer kind) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.intake.consumerLock);
    if (kind == Consumer::broadcast) {
        if (s.intake.broadcastActive) {
            LeaveCriticalSection(&s.intake.consumerLock);
            return false;
        }
        s.intake.broadcastActive = 1;
    } else {
        uint32_t limit = kind == Consumer::http ? kMaxHttpClients : kMaxXnsClients;
        if (counterOf(kind) >= limit) {
            LeaveCriticalSection(&s.intake.consumerLock);
            return false;
        }
        ++counterOf(kind);
    }
    // Only the step from 0 to 1 starts the intake; later consumers share the running one.
    bool started = ++s.intake.consumerCount == 1;
    if (started) startIntake();
    LeaveCriticalSection(&s.intake.consumerLock);
    // Called after the lock is released, so dialog work cannot hold up or deadlock with another
    // join or leave.
    if (started && s.intake.listener.settingsWanted) s.intake.listener.settingsWanted();
    return true;
}

// Needs a successful join of the same kind before it: the counters are unsigned, and an extra
// leave would wrap them round from 0.
void leaveConsumer(Consumer kind) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.intake.consumerLock);
    if (kind == Consumer::broadcast)
        s.intake.broadcastActive = 0;
    else
        --counterOf(kind);
    bool stopped = --s.intake.consumerCount == 0;
    if (stopped) stopIntake();
    LeaveCriticalSection(&s.intake.consumerLock);
    // The reset reaches the dialog's listener only after the lock is released, as with the start.
    if (stopped) resetMeter();
}
