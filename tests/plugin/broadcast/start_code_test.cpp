#include "broadcast/start_code.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

size_t plainSearch(const std::vector<uint8_t>& bytes, size_t from, size_t end) {
    for (size_t at = from; at < end && at + 2 < bytes.size(); ++at)
        if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) return at;
    return end;
}

// Every window of short buffers and random windows of long ones, over bytes that are mostly
// 00 and 01 so that prefixes, near misses and runs of zeros fall on every lane and edge.
TEST(StartCode, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        const size_t size = round < 2000 ? round % 40 : 40 + random() % 3000;
        std::vector<uint8_t> bytes(size);
        const unsigned spread = 2 + round % 5;  // how often a byte is neither 00 nor 01
        for (uint8_t& b : bytes) {
            const unsigned r = random() % (spread + 2);
            b = r == 0 ? 1 : r <= spread / 2 + 1 ? 0 : static_cast<uint8_t>(2 + random() % 254);
        }
        if (size < 40) {
            for (size_t from = 0; from <= size + 1; ++from)
                for (size_t end = 0; end <= size + 3; ++end)
                    ASSERT_EQ(nextStartCode(bytes, from, end), plainSearch(bytes, from, end))
                        << "size " << size << " from " << from << " end " << end;
        } else {
            for (int window = 0; window < 20; ++window) {
                const size_t from = random() % size, end = from + random() % (size - from + 4);
                ASSERT_EQ(nextStartCode(bytes, from, end), plainSearch(bytes, from, end))
                    << "size " << size << " from " << from << " end " << end;
            }
        }
    }
}

TEST(StartCode, AllZerosAndNoBytesHoldNone) {
    const std::vector<uint8_t> zeros(100, 0);
    EXPECT_EQ(nextStartCode(zeros, 0, 100), 100u);
    EXPECT_EQ(nextStartCode({}, 0, 5), 5u);
    const std::vector<uint8_t> last = {7, 7, 0, 0, 1};
    EXPECT_EQ(nextStartCode(last, 0, 5), 2u);
    EXPECT_EQ(nextStartCode(last, 0, 2), 2u);  // begins at end: none before it
    EXPECT_EQ(nextStartCode(last, 3, 5), 5u);
}

}  // namespace
