// orvel-play's cut of a stream joined and left in its middle: where its files begin and end.
#include "stream_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::string;

// Feeds the stream in pieces of `size` bytes; what was handed on to the file.
Bytes cut(StreamBounds& bounds, const Bytes& stream, size_t size) {
    Bytes file;
    for (size_t at = 0; at < stream.size(); at += size) {
        const Bytes piece = stream.substr(at, size);
        EXPECT_TRUE(bounds.take({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()},
                                [&](std::span<const uint8_t> b) {
                                    file.append(reinterpret_cast<const char*>(b.data()), b.size());
                                    return true;
                                }));
    }
    return file;
}

const size_t kPieceSizes[] = {1, 2, 3, 5, 188, 1400, 100000};

TEST(StreamBounds, VideoRunsFromTheFirstSequenceHeaderToTheLastWholePicture) {
    const Bytes code = Bytes("\0\0\1", 3);
    const Bytes before = "tail of a picture" + code + Bytes(1, '\x01') + "a slice" + code + Bytes(1, '\0') + "pic";
    const Bytes whole = code + "\xB3" + "720x576" + code + "\xB5" + "ext" + code + "\xB8" + "gop" + code +
                        Bytes(1, '\0') + "I picture" + code + "\x01" + "slice" + code + Bytes(1, '\0') + "P picture";
    const Bytes unfinished = code + Bytes(1, '\0') + "B pict";
    for (size_t size : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        StreamBounds bounds(StreamBounds::Kind::video);
        EXPECT_EQ(cut(bounds, before + whole + unfinished, size), whole);
        EXPECT_EQ(bounds.skipped(), before.size());
        EXPECT_EQ(bounds.held(), unfinished.size());
    }
    StreamBounds none(StreamBounds::Kind::video);
    EXPECT_EQ(cut(none, before, 4), "");
    EXPECT_FALSE(none.started());
}

Bytes frame(const Bytes& header, size_t length) { return header + Bytes(length - header.size(), 'U'); }

TEST(StreamBounds, AudioStartsAtAFrameWhoseNextFrameFollowsInStep) {
    const Bytes layer2 = "\xFF\xFD\xA4\x04";  // MPEG-1 layer II, 192 kbit/s, 48 kHz: 576 bytes
    // A frame's tail holding bytes that read as a header, whose next frame is not in step.
    const Bytes fragment = "tail" + layer2 + Bytes(300, 'U');
    const Bytes frames = frame(layer2, 576) + frame(layer2, 576) + frame(layer2, 576);
    for (size_t size : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        StreamBounds joined(StreamBounds::Kind::audio);
        EXPECT_EQ(cut(joined, fragment + frames, size), frames);
        EXPECT_EQ(joined.skipped(), fragment.size());
        StreamBounds whole(StreamBounds::Kind::audio);
        EXPECT_EQ(cut(whole, frames, size), frames);
        EXPECT_EQ(whole.skipped(), 0u);
    }
    // Free format: the next frame is the next header alike.
    const Bytes free = "\xFF\xFD\x04\x04";
    StreamBounds freeFormat(StreamBounds::Kind::audio);
    EXPECT_EQ(cut(freeFormat, "xx" + frame(free, 500) + frame(free, 500), 64), frame(free, 500) + frame(free, 500));
}

TEST(StreamBounds, AudioFrameLengthsFromTheirHeaders) {
    const std::pair<Bytes, int> cases[] = {
        {"\xFF\xFD\xA4\x04", 576},  // MPEG-1 layer II 192 kbit/s 48 kHz
        {"\xFF\xFB\x90\x64", 417},  // MPEG-1 layer III 128 kbit/s 44.1 kHz
        {"\xFF\xFB\x92\x64", 418},  // padded
        {"\xFF\xFF\x10\x00", 32},   // MPEG-1 layer I 32 kbit/s 44.1 kHz
        {"\xFF\xF3\x84\x00", 192},  // MPEG-2 layer III 64 kbit/s 24 kHz
        {"\xFF\xE3\x88\x00", 576},  // MPEG-2.5 layer III 64 kbit/s 8 kHz
        {"\xFF\xFD\x04\x04", 0},    // free format
        {"\xFF\xEB\xA4\x04", -1},   // reserved version
        {"\xFF\xF9\xA4\x04", -1},   // reserved layer
        {"\xFF\xFD\xF4\x04", -1},   // bad bit rate
        {"\xFF\xFD\xAC\x04", -1},   // reserved sampling frequency
        {"\xFF\x7D\xA4\x04", -1},   // no sync word
    };
    for (const auto& [header, bytes] : cases)
        EXPECT_EQ(mpegAudioFrameBytes(reinterpret_cast<const uint8_t*>(header.data())), bytes) << bytes;
}

}  // namespace
