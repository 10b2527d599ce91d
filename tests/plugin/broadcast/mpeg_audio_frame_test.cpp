/*
 * Checks readMpegAudioFrame against a table of header bytes: a usable header must yield the
 * frame's length, sample count and sampling rate, and an unusable one an empty optional.
 */
#include "broadcast/mpeg_audio_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct HeaderCase {
    const char* name;
    // A vector, so a row can hold fewer than four bytes, as the one cut short does.
    std::vector<uint8_t> header;
    uint32_t bytes, samples, rate;  // bytes 0: no frame
};

// Frame lengths as ISO/IEC 11172-3 (2.4.3.1) and 13818-3 give them: slots of 4 bytes in
// layer I, of one byte otherwise, a padding slot more where the header says.
TEST(MpegAudioFrame, LengthsFromTheHeader) {
    const HeaderCase cases[] = {
        {"MPEG-1 layer II 192 kbit/s 48 kHz", {0xFF, 0xFD, 0xA4, 0x04}, 576, 1152, 48000},
        {"with its padding slot", {0xFF, 0xFD, 0xA6, 0x04}, 577, 1152, 48000},
        {"MPEG-1 layer II 128 kbit/s 44.1 kHz", {0xFF, 0xFD, 0x80, 0x00}, 417, 1152, 44100},
        {"MPEG-1 layer I 384 kbit/s 32 kHz, padded", {0xFF, 0xFF, 0xCA, 0x00}, 580, 384, 32000},
        {"MPEG-1 layer III 320 kbit/s 48 kHz", {0xFF, 0xFB, 0xE4, 0x00}, 960, 1152, 48000},
        {"MPEG-2 layer III 64 kbit/s 24 kHz", {0xFF, 0xF3, 0x84, 0x00}, 192, 576, 24000},
        {"MPEG-2 layer II 160 kbit/s 16 kHz", {0xFF, 0xF5, 0xE8, 0x00}, 1440, 1152, 16000},
        {"MPEG-2.5 layer III 8 kbit/s 8 kHz", {0xFF, 0xE3, 0x18, 0x00}, 72, 576, 8000},
        {"free format", {0xFF, 0xFD, 0x04, 0x00}, 0, 0, 0},
        {"bit-rate index 15", {0xFF, 0xFD, 0xF4, 0x00}, 0, 0, 0},
        {"reserved sampling frequency", {0xFF, 0xFD, 0xAC, 0x00}, 0, 0, 0},
        {"reserved layer", {0xFF, 0xF9, 0xA4, 0x00}, 0, 0, 0},
        {"reserved version", {0xFF, 0xED, 0xA4, 0x00}, 0, 0, 0},
        {"no sync", {0xFF, 0x7D, 0xA4, 0x00}, 0, 0, 0},
        {"cut short", {0xFF, 0xFD, 0xA4}, 0, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        const std::optional<MpegAudioFrame> frame = readMpegAudioFrame(c.header);
        // A mismatch here ends the whole test, so later rows go unchecked.
        ASSERT_EQ(frame.has_value(), c.bytes != 0) << c.name;
        // Rows without a frame stop here; their zero samples and rate are never compared.
        if (!frame) continue;
        EXPECT_EQ(frame->bytes, c.bytes) << c.name;
        EXPECT_EQ(frame->samples, c.samples) << c.name;
        EXPECT_EQ(frame->sampleRate, c.rate) << c.name;
    }
}

}  // namespace
