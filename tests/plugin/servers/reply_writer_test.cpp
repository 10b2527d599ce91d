#include "servers/reply_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Writer, KeepsRoomForTheClosingAndStaysTerminated) {
    char buffer[32];
    ReplyWriter w(buffer, sizeof buffer);
    EXPECT_TRUE(w.append("%s", "0123456789"));
    EXPECT_TRUE(w.appendItem(5, "%s", "abcdefghij"));
    EXPECT_FALSE(w.appendItem(5, "%s", "klmnopq"));  // 7 + 5 kept + the zero: one too many
    EXPECT_TRUE(w.full());
    char other[32];
    ReplyWriter fits(other, sizeof other);
    fits.append("%s", "0123456789abcdefghij");
    EXPECT_TRUE(fits.appendItem(5, "%s", "klmnop"));  // exactly fills what is not kept
    EXPECT_FALSE(w.append("%s", "x"));                // nothing once full
    EXPECT_EQ(std::string(w.data()), "0123456789abcdefghij");
    EXPECT_TRUE(w.appendClosing("</e>"));  // but the closing has its room
    EXPECT_EQ(std::string(w.data()), "0123456789abcdefghij</e>");
    EXPECT_EQ(w.size(), 24u);
}

}  // namespace
