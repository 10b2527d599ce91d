// MPEG audio frame headers (ISO/IEC 11172-3, 2.4.2.3; ISO/IEC 13818-3, 2.4.2.3 and the
// MPEG-2.5 extension): what the RTP audio cutter needs to keep whole frames together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct MpegAudioFrame {
    uint32_t bytes = 0;       // the whole frame, header and padding slot included
    uint32_t samples = 0;     // per channel
    uint32_t sampleRate = 0;  // Hz
};

// The frame whose header starts the bytes; nothing for bytes that do not start with a
// header whose length can be known (free format, reserved fields, no sync).
std::optional<MpegAudioFrame> readMpegAudioFrame(std::span<const uint8_t> bytes);
