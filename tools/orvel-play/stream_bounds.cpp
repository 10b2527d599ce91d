#include "stream_bounds.h"

namespace {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t kStartCodeBytes = 4;  // 00 00 01 and the code
constexpr size_t kHeaderBytes = 4;     // of an audio frame
// ISO/IEC 13818-2 start codes that a picture's data ends at.
constexpr uint8_t kPictureStart = 0x00;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kSequenceEnd = 0xB7;
constexpr uint8_t kGroupStart = 0xB8;
// The longest free-format frame looked for: 640 kbit/s of layer III at 32 kHz.
constexpr size_t kMaxFreeFrameBytes = 2880;

bool startCodeAt(const uint8_t* p) { return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01; }
bool pictureBoundary(uint8_t code) {
    return code == kPictureStart || code == kSequenceHeader || code == kGroupStart || code == kSequenceEnd;
}

// ISO/IEC 11172-3 and 13818-3 header fields: syncword 11 | version 2 | layer 2 |
// protection 1 | bitrate_index 4 | sampling_frequency 2 | padding 1 | ...
enum Version { kMpeg25 = 0, kVersionReserved = 1, kMpeg2 = 2, kMpeg1 = 3 };
enum Layer { kLayerReserved = 0, kLayer3 = 1, kLayer2 = 2, kLayer1 = 3 };
constexpr int kFreeFormat = 0, kBadBitrate = 15, kBadRate = 3;

// kbit/s by bitrate_index: MPEG-1 layers I, II, III, then MPEG-2/2.5 layer I, layers II and III.
constexpr int kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};

struct AudioHeader {
    int version, layer, rate;
};

bool audioHeader(const uint8_t* h, AudioHeader& out) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    out.version = (h[1] >> 3) & 3;
    out.layer = (h[1] >> 1) & 3;
    out.rate = (h[2] >> 2) & 3;
    const int bitrate = h[2] >> 4;
    return out.version != kVersionReserved && out.layer != kLayerReserved && bitrate != kBadBitrate &&
           out.rate != kBadRate;
}

}  // namespace

int mpegAudioFrameBytes(const uint8_t* h) {
    AudioHeader a;
    if (!audioHeader(h, a)) return -1;
    const int index = h[2] >> 4;
    if (index == kFreeFormat) return 0;
    const bool mpeg1 = a.version == kMpeg1;
    const int row = mpeg1 ? kLayer1 - a.layer : (a.layer == kLayer1 ? 3 : 4);
    const int bitsPerSecond = kBitrates[row][index] * 1000;
    // MPEG-2 halves the rate, MPEG-2.5 quarters it.
    const int rate = kMpeg1Rates[a.rate] >> (mpeg1 ? 0 : a.version == kMpeg2 ? 1 : 2);
    const int padding = (h[2] >> 1) & 1;
    if (a.layer == kLayer1) return (12 * bitsPerSecond / rate + padding) * 4;
    // Layer III of MPEG-2 and 2.5 has half the samples a frame.
    const int slots = a.layer == kLayer3 && !mpeg1 ? 72 : 144;
    return slots * bitsPerSecond / rate + padding;
}

size_t StreamBounds::findStart(size_t& keepFrom) const {
    const size_t n = held_.size();
    keepFrom = n >= kHeaderBytes - 1 ? n - (kHeaderBytes - 1) : 0;
    for (size_t i = 0; i + kHeaderBytes <= n; ++i) {
        const uint8_t* p = held_.data() + i;
        if (kind_ == Kind::video) {
            if (startCodeAt(p) && p[3] == kSequenceHeader) return i;
            continue;
        }
        int length = mpegAudioFrameBytes(p);
        if (length < 0) continue;
        if (length == 0) {
            // Free format gives no length: the next frame is the next header alike.
            size_t next = i + kHeaderBytes;
            while (next + kHeaderBytes <= n && next - i <= kMaxFreeFrameBytes &&
                   !(held_[next] == 0xFF && held_[next + 1] == p[1] && (held_[next + 2] & 0xFC) == (p[2] & 0xFC)))
                ++next;
            if (next - i > kMaxFreeFrameBytes) continue;
            length = static_cast<int>(next - i);
        }
        // A frame header is taken only when the next frame's follows where this one ends:
        // a fragment's bytes can look like one header, seldom like two in step.
        if (i + static_cast<size_t>(length) + kHeaderBytes > n) {
            keepFrom = i;
            return npos;
        }
        AudioHeader here, next;
        audioHeader(p, here);
        if (audioHeader(p + length, next) && next.version == here.version && next.layer == here.layer &&
            next.rate == here.rate)
            return i;
    }
    return npos;
}

bool StreamBounds::handOnWholePictures(const Write& write) {
    // The picture (or headers) at the front is whole once another boundary follows it.
    size_t boundary = 0;
    for (size_t i = scanned_ > 0 ? scanned_ : 1; i + kStartCodeBytes <= held_.size(); ++i)
        if (startCodeAt(held_.data() + i) && pictureBoundary(held_[i + 3])) boundary = i;
    scanned_ = held_.size() >= kStartCodeBytes ? held_.size() - (kStartCodeBytes - 1) : 0;
    if (boundary == 0) return true;
    const bool written = write({held_.data(), boundary});
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(boundary));
    scanned_ -= boundary;
    return written;
}

bool StreamBounds::take(std::span<const uint8_t> piece, const Write& write) {
    if (started_ && kind_ == Kind::audio) return piece.empty() || write(piece);
    held_.insert(held_.end(), piece.begin(), piece.end());
    if (!started_) {
        size_t keepFrom = 0;
        const size_t start = findStart(keepFrom);
        const size_t drop = start == npos ? keepFrom : start;
        skipped_ += drop;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
        if (start == npos) return true;
        started_ = true;
        scanned_ = 0;
        if (kind_ == Kind::audio) {
            const bool written = write(held_);
            held_.clear();
            held_.shrink_to_fit();
            return written;
        }
    }
    return handOnWholePictures(write);
}
