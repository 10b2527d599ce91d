#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/plugin_entry.h"
#include "host_runner.h"

namespace {

TEST(Lifecycle, InfoIsExactly26Bytes) {
    uint8_t info[64];
    std::memset(info, 0xCC, sizeof info);
    EXPECT_EQ(DVBPLGGetInfo(reinterpret_cast<PluginInfo*>(info)), 1u);
    const uint8_t expected[26] = {0x01, 0x01, 0,   0,   0x42, 0xC0, 0,   0,   0,   0,   0,   0, 'O',
                                  'r',  'b',  'i', 'c', 'a',  's',  't', ' ', '0', '.', '2', 0, 0};
    EXPECT_EQ(std::memcmp(info, expected, sizeof expected), 0);
    for (size_t i = sizeof expected; i < sizeof info; ++i) EXPECT_EQ(info[i], 0xCC) << i;
}

// The receiver loads the plug-in, shows its name and version data, runs it on the defaults
// (there is no Settings.ini) and closes it; the sanitizer build also checks for leaks.
TEST(Lifecycle, LoadsRunsAndClosesInTheReceiver) {
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    ASSERT_FALSE(std::filesystem::exists(host.dir() + "/Settings.ini"));
    host.start({"--exit-after", "3"});
    EXPECT_TRUE(host.waitForLog("Orbicast 0.2"));
    EXPECT_TRUE(host.waitForLog("Orbicast plugin for Vistrel"));
    EXPECT_EQ(host.stop(std::chrono::seconds(20)), 0) << host.log();
    EXPECT_FALSE(std::filesystem::exists(host.dir() + "/Settings.ini"));
}

}  // namespace
