/*
 * Reads the first four bytes of an MPEG audio frame and works out from tables how long the frame
 * is and how much time it covers. Reserved and unusable field values are turned away first, so the
 * table lookups and divisions that follow need no checks of their own.
 */
#include "broadcast/mpeg_audio_frame.h"

namespace {

constexpr uint32_t kHeaderBytes = 4;
// syncword 12 (11 with MPEG-2.5) | ID 1 | layer 2 | protection_bit 1 | bitrate_index 4 |
// sampling_frequency 2 | padding_bit 1 | private_bit 1 | mode ...
constexpr uint8_t kSync0 = 0xFF;
constexpr uint8_t kSync1Mask = 0xE0;
enum Version : uint8_t { mpeg25 = 0, reservedVersion = 1, mpeg2 = 2, mpeg1 = 3 };
enum Layer : uint8_t { reservedLayer = 0, layer3 = 1, layer2 = 2, layer1 = 3 };
constexpr uint8_t kFreeFormat = 0;
constexpr uint8_t kBadBitrate = 15;
constexpr uint8_t kReservedRate = 3;

// kbit/s by bitrate_index 1-14: MPEG-1 layers I, II, III, then MPEG-2 (and 2.5) layer I and
// layers II and III.
constexpr uint16_t kBitrates[5][14] = {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                       {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                       {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                       {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                       {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
// Rows follow the Version values; the zero row is reservedVersion, refused before anything divides
// by a rate.
constexpr uint32_t kSampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

}  // namespace

std::optional<MpegAudioFrame> readMpegAudioFrame(std::span<const uint8_t> b) {
    if (b.size() < kHeaderBytes || b[0] != kSync0 || (b[1] & kSync1Mask) != kSync1Mask) return std::nullopt;
    const auto version = static_cast<Version>((b[1] >> 3) & 0x03);
    const auto layer = static_cast<Layer>((b[1] >> 1) & 0x03);
    const uint8_t bitrateIndex = b[2] >> 4;
    const uint8_t rateIndex = (b[2] >> 2) & 0x03;
    const uint32_t padding = (b[2] >> 1) & 0x01;
    // Past this test bitrateIndex is 1 to 14, so bitrateIndex - 1 stays inside the 14 columns, and
    // rateIndex is 0 to 2.
    if (version == reservedVersion || layer == reservedLayer || bitrateIndex == kFreeFormat ||
        bitrateIndex == kBadBitrate || rateIndex == kReservedRate)
        return std::nullopt;
    const bool one = version == mpeg1;
    const int row = layer == layer1 ? (one ? 0 : 3) : one ? (layer == layer2 ? 1 : 2) : 4;
    const uint32_t bitsPerSecond = uint32_t{kBitrates[row][bitrateIndex - 1]} * 1000;
    MpegAudioFrame frame;
    frame.sampleRate = kSampleRates[version][rateIndex];
    if (layer == layer1) {
        frame.samples = 384;
        // The division drops its fraction before padding is added, so the length stays in whole
        // slots: MPEG-1 at 384 kbit/s and 44100 Hz gives 104 slots, 416 bytes.
        frame.bytes = (12 * bitsPerSecond / frame.sampleRate + padding) * 4;  // slots of 4 bytes
    } else {
        frame.samples = layer == layer3 && !one ? 576 : 1152;
        // MPEG-1 layer III at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 gives 417 bytes, or
        // 418 with padding.
        frame.bytes = frame.samples / 8 * bitsPerSecond / frame.sampleRate + padding;
    }
    return frame;
}
