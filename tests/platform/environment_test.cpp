/*
 * Sets, reads and deletes one environment variable through the Windows calls, and uses getenv to
 * show that the process's real environment changes with them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win32/windows.h"

namespace {

constexpr const char* kName = "WIN32_STANDIN_TEST_VARIABLE";

TEST(Environment, OneForTheProcessAskedForWithTheSizeRulesOfWindows) {
    ASSERT_TRUE(SetEnvironmentVariableA(kName, "value"));
    EXPECT_STREQ(std::getenv(kName), "value") << "programs started now see it";

    // The 6 bytes needed are five characters and the NUL, so a size of 6 fits and 5 does not.
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, 6), 5u);
    EXPECT_STREQ(buffer, "value");
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, 5), 6u) << "too small: the size needed, NUL included";
    EXPECT_EQ(GetEnvironmentVariableA(kName, nullptr, 0), 6u);

    ASSERT_TRUE(SetEnvironmentVariableA(kName, nullptr));
    EXPECT_EQ(std::getenv(kName), nullptr);
    // Cleared first, so that the code read below can only come from this lookup.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    for (const char* bad : {"", "A=B"}) {
        EXPECT_FALSE(SetEnvironmentVariableA(bad, "v")) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
    }
}

}  // namespace
