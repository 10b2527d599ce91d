// Wire constants of RTP (RFC 3550), its audio/video profile (RFC 3551) and the MPEG
// payload format (RFC 2250) that the broadcast uses.
#pragma once

#include <cstdint>

namespace rtp {

inline constexpr uint32_t kFixedHeaderBytes = 12;  // V P X CC | M PT | seq | ts | SSRC

// Static payload types of RFC 3551, and the dynamic one used for private-stream-1 audio.
inline constexpr uint8_t kPayloadMpegAudio = 14;      // MPA
inline constexpr uint8_t kPayloadMpegVideo = 32;      // MPV
inline constexpr uint8_t kPayloadMpegTransport = 33;  // MP2T
inline constexpr uint8_t kPayloadPrivateAudio = 96;   // first dynamic type

inline constexpr uint32_t kClockRate = 90000;  // every MPEG payload runs on 90 kHz

// RFC 2250 MPEG audio-specific header: MBZ 16 | Frag_offset 16.
inline constexpr uint32_t kMpegAudioHeaderBytes = 4;
// RFC 2250 MPEG video-specific header: MBZ 5 | T 1 | TR 10 | AN 1 | N 1 | S 1 | B 1 |
// E 1 | P 3 | FBV 1 | BFC 3 | FFV 1 | FFC 3.
inline constexpr uint32_t kMpegVideoHeaderBytes = 4;
inline constexpr uint8_t kVideoAn = 0x80;
inline constexpr uint8_t kVideoN = 0x40;
inline constexpr uint8_t kVideoS = 0x20;
inline constexpr uint8_t kVideoB = 0x10;
inline constexpr uint8_t kVideoE = 0x08;
inline constexpr uint8_t kVideoPMask = 0x07;
inline constexpr uint8_t kVideoTrHighMask = 0x03;
// Header in front of every private-stream-1 payload.
inline constexpr uint8_t kPrivateAudioHeader[2] = {0x01, 0x36};

// RTCP source description (RFC 3550, 6.5).
inline constexpr uint8_t kSdesEnd = 0;
inline constexpr uint8_t kSdesCname = 1;
inline constexpr uint8_t kSdesTool = 6;
inline constexpr uint32_t kSdesItemHeaderBytes = 2;  // type 8 | length 8
inline constexpr uint32_t kSdesItemMaxBytes = 255;

}  // namespace rtp
