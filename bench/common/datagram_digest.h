// A digest of a run of datagrams, their bytes, their boundaries and their order, cheap
// enough for a counter that keeps up with several Gbit/s: the sender's side and the
// receiver's side fold each datagram in the same way and must end equal.
#pragma once

#include <cstdint>
#include <cstring>

namespace benchudp {

class DatagramDigest {
public:
    // extra: what a datagram carries besides its bytes (the RTP marker and payload type).
    void add(const uint8_t* bytes, size_t length, uint32_t extra = 0) {
        fold(static_cast<uint64_t>(length) << 32 | extra);
        size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            fold(word);
        }
        uint64_t tail = 0;
        std::memcpy(&tail, bytes + i, length - i);
        fold(tail);
        ++datagrams_;
    }
    uint64_t value() const { return value_; }
    uint64_t datagrams() const { return datagrams_; }
    bool operator==(const DatagramDigest& o) const { return value_ == o.value_ && datagrams_ == o.datagrams_; }

private:
    void fold(uint64_t word) {
        value_ = (value_ ^ word) * 0x9E3779B97F4A7C15ull;
        value_ ^= value_ >> 29;
    }

    uint64_t value_ = 0xCBF29CE484222325ull;
    uint64_t datagrams_ = 0;
};

}  // namespace benchudp
