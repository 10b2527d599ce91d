#include "servers/text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/windows.h"

namespace {

struct CleanCase {
    const char* input;
    const char* result;  // from the returned position
    const char* stored;  // the whole buffer afterwards, up to its first zero
};

class CleanTextTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTextTest, CleansInPlace) {
    const CleanCase& c = GetParam();
    char buffer[128] = {};
    std::strcpy(buffer, c.input);
    char* start = cleanText(buffer);
    EXPECT_GE(start, buffer);
    EXPECT_LE(start, buffer + std::strlen(c.input));
    EXPECT_STREQ(start, c.result);
    EXPECT_STREQ(buffer, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanTextTest,
                         ::testing::Values(CleanCase{"  a:b/c<d>e&f \r\n", "a b c d e*f", "  a b c d e*f"},
                                           CleanCase{"", "", ""}, CleanCase{" \t\r\n ", "", ""},
                                           CleanCase{"x\"y*z?w\\v|u", "x y z w v u", "x y z w v u"},
                                           CleanCase{"tab\there", "tab here", "tab here"}, CleanCase{"&&", "**", "**"},
                                           CleanCase{"inner  spaces stay", "inner  spaces stay", "inner  spaces stay"},
                                           // Bytes above 0x7F and other controls are not its business.
                                           CleanCase{"caf\xe9\x01", "caf\xe9\x01", "caf\xe9\x01"}));

TEST(CleanText, StaysInsideAFieldWithoutTerminator) {
    // A 64-byte field filled to the end, followed by bytes that must not be touched.
    char record[80];
    std::memset(record, 'n', 64);
    record[62] = ' ';
    record[63] = ':';  // becomes a blank at the very end and is cut
    std::memset(record + 64, '<', 16);
    char* start = cleanText(record, 64);
    EXPECT_EQ(start, record);
    EXPECT_EQ(strnlen(record, 64), 62u);
    for (int i = 64; i < 80; ++i) EXPECT_EQ(record[i], '<') << i;
}

TEST(MicroClock, AdvancesInMicroseconds) {
    uint64_t a = microClock();
    Sleep(20);
    uint64_t b = microClock();
    EXPECT_GE(b - a, 15000u);
    EXPECT_LT(b - a, 2000000u);
}

}  // namespace
