// Where an elementary stream joined and left in its middle can begin and end for a
// decoder. MPEG video begins at a sequence header and ends with its last whole picture;
// MPEG audio begins at a frame header. What lies outside is a fragment of a picture or
// frame that no decoder can use, so the files leave it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class StreamBounds {
public:
    enum class Kind { video, audio };
    // Takes bytes that belong in the file, in order; false when they could not be kept.
    using Write = std::function<bool(std::span<const uint8_t>)>;

    explicit StreamBounds(Kind kind) : kind_(kind) {}

    // Hands `write` what of this piece and the ones before it is now known to belong to
    // the stream; false when `write` failed.
    bool take(std::span<const uint8_t> piece, const Write& write);
    bool started() const { return started_; }
    // Bytes left out before the start.
    uint64_t skipped() const { return skipped_; }
    // Bytes taken but not yet handed on: after the last piece, the unfinished picture
    // that the end leaves out.
    uint64_t held() const { return held_.size(); }

private:
    // Where in held_ the stream starts, or npos; `keepFrom` says what must be kept for
    // the next piece to decide.
    size_t findStart(size_t& keepFrom) const;
    // Video after its start: hands on everything before the last picture boundary.
    bool handOnWholePictures(const Write& write);

    const Kind kind_;
    bool started_ = false;
    uint64_t skipped_ = 0;
    std::vector<uint8_t> held_;
    size_t scanned_ = 0;  // held_ bytes already searched for a boundary
};

// The length in bytes of the MPEG audio frame whose header is at `header` (4 bytes), 0
// for a free-format frame, -1 when the bytes are no frame header.
int mpegAudioFrameBytes(const uint8_t* header);
