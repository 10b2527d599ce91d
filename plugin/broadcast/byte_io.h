// Big-endian reading from and writing into byte spans that never pass their ends. A reader
// or writer that has once refused stays failed, so a run of calls can be checked once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    size_t position() const { return position_; }
    size_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }

    uint8_t u8() {
        if (!need(1)) return 0;
        return bytes_[position_++];
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
        position_ += 2;
        return v;
    }
    // Moves forward; refusing (and failing) when fewer bytes remain.
    bool skip(size_t count) {
        if (!need(count)) return false;
        position_ += count;
        return true;
    }
    // The next count bytes without moving; empty (and failed) when fewer remain.
    std::span<const uint8_t> peek(size_t count) {
        if (!need(count)) return {};
        return bytes_.subspan(position_, count);
    }

private:
    bool need(size_t count) {
        if (!ok_ || count > bytes_.size() - position_) ok_ = false;
        return ok_;
    }

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

    bool ok() const { return ok_; }
    size_t size() const { return position_; }

    void u8(uint8_t v) {
        if (need(1)) buffer_[position_++] = v;
    }
    void u16(uint16_t v) {
        if (!need(2)) return;
        buffer_[position_] = static_cast<uint8_t>(v >> 8);
        buffer_[position_ + 1] = static_cast<uint8_t>(v);
        position_ += 2;
    }
    void u32(uint32_t v) {
        if (!need(4)) return;
        for (int i = 0; i < 4; ++i) buffer_[position_ + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        position_ += 4;
    }
    void bytes(std::span<const uint8_t> data) {
        if (!need(data.size())) return;
        if (!data.empty()) std::memcpy(buffer_.data() + position_, data.data(), data.size());
        position_ += data.size();
    }
    void fill(uint8_t v, size_t count) {
        if (!need(count)) return;
        std::memset(buffer_.data() + position_, v, count);
        position_ += count;
    }
    // Rewrites a 16-bit field already written, for lengths known only afterwards.
    void patchU16(size_t at, uint16_t v) {
        if (!ok_ || at > position_ || position_ - at < 2) {
            ok_ = false;
            return;
        }
        buffer_[at] = static_cast<uint8_t>(v >> 8);
        buffer_[at + 1] = static_cast<uint8_t>(v);
    }

private:
    bool need(size_t count) {
        if (!ok_ || count > buffer_.size() - position_) ok_ = false;
        return ok_;
    }

    std::span<uint8_t> buffer_;
    size_t position_ = 0;
    bool ok_ = true;
};
