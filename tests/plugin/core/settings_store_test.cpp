#include "core/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "win32/windows.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("orbicast-settings-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "Settings.ini").string();
        saved_ = pluginState.settings.settingsPath;
        std::snprintf(pluginState.settings.settingsPath, sizeof pluginState.settings.settingsPath, "%s", path_.c_str());
    }
    void TearDown() override {
        std::snprintf(pluginState.settings.settingsPath, sizeof pluginState.settings.settingsPath, "%s", saved_.c_str());
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    std::filesystem::path dir_;
    std::string path_;
    std::string saved_;
};

void expectDefaults() {
    const PluginState& s = pluginState;
    EXPECT_EQ(s.settings.protocol, 0);
    EXPECT_EQ(s.settings.streamType, 0);
    EXPECT_EQ(s.settings.ttl, 1);
    EXPECT_EQ(s.settings.audioPid, orbicast::kDefaultAudioPid);
    EXPECT_EQ(s.settings.videoPid, orbicast::kDefaultVideoPid);
    EXPECT_EQ(s.settings.pmtPid, orbicast::kDefaultPmtPid);
    EXPECT_EQ(s.settings.audioOnly, 0);
    EXPECT_STREQ(s.settings.udpAddress, "127.0.0.1");
    EXPECT_STREQ(s.settings.udpPort, "5000");
    EXPECT_STREQ(s.settings.bindAddress, "127.0.0.1");
    EXPECT_EQ(s.settings.xnsEnabled, 0);
    EXPECT_EQ(s.settings.httpEnabled, 1);
    EXPECT_EQ(s.settings.alwaysBroadcast, 1);
    EXPECT_EQ(s.settings.xnsPort, 1400u);
    EXPECT_EQ(s.settings.httpPort, 8000u);
}

TEST_F(SettingsStore, MissingFileOrSectionGivesEveryDefault) {
    loadSettings();
    expectDefaults();
    write("[Host]\r\nmcTTL=9\r\nHTTP_PORT=1\r\n");
    loadSettings();
    expectDefaults();
}

TEST_F(SettingsStore, ValuesAreMaskedAndCut) {
    write(
        "[Orbicast]\r\n"
        "mcProto=2\r\nmcStreamType=3\r\nmcTTL=100\r\nAUDIO_PID=8192\r\nVIDEO_PID=8193\r\n"
        "PMT_PID=-1\r\nAudioOnlyStream=5\r\nUDPAddress=239.255.255.250.12345\r\n"
        "UDPPort=655301\r\nBindAddress=192.168.100.200.1\r\nEnableXNS=3\r\nEnableHTTP=2\r\n"
        "AlwaysBroadcast=0\r\nXNS_PORT=65536\r\nHTTP_PORT=70000\r\n");
    loadSettings();
    const PluginState& s = pluginState;
    EXPECT_EQ(s.settings.protocol, 0);
    EXPECT_EQ(s.settings.streamType, 1);
    EXPECT_EQ(s.settings.ttl, 36);
    EXPECT_EQ(s.settings.audioPid, 0u);
    EXPECT_EQ(s.settings.videoPid, 1u);
    EXPECT_EQ(s.settings.pmtPid, 0x1FFFu);
    EXPECT_EQ(s.settings.audioOnly, 1);
    EXPECT_STREQ(s.settings.udpAddress, "239.255.255.250");
    EXPECT_STREQ(s.settings.udpPort, "65530");
    EXPECT_STREQ(s.settings.bindAddress, "192.168.100.200");
    EXPECT_EQ(s.settings.xnsEnabled, 1);
    EXPECT_EQ(s.settings.httpEnabled, 0);
    EXPECT_EQ(s.settings.alwaysBroadcast, 0);
    EXPECT_EQ(s.settings.xnsPort, 0u);
    EXPECT_EQ(s.settings.httpPort, 4464u);
}

TEST_F(SettingsStore, SaveWritesEveryKeyInOrderAndKeepsTheRest) {
    write("; receiver settings\r\n[Host]\r\nLanguage = 7\r\n  Odd=  spaced  \r\n\r\n[Orbicast]\r\nmcTTL=5\r\n\r\n"
          "[Tuner]\nLNB=9750\n");
    loadSettings();
    std::snprintf(pluginState.settings.udpAddress, sizeof pluginState.settings.udpAddress, "%s", "239.1.2.3");
    std::snprintf(pluginState.settings.udpPort, sizeof pluginState.settings.udpPort, "%s", "6000");
    pluginState.settings.ttl = 7;
    pluginState.settings.protocol = 1;
    EXPECT_EQ(saveSettings(), 0u);

    // The receiver's own sections keep what they hold. How their lines are spaced is the
    // system's affair: Windows' profile functions may write them anew (Wine does).
    std::string text = readFile(path_);
    EXPECT_EQ(text.rfind("; receiver settings", 0), 0u) << text;
    auto value = [&](const char* section, const char* key) {
        char buffer[64] = {};
        GetPrivateProfileStringA(section, key, "(none)", buffer, sizeof buffer, path_.c_str());
        return std::string(buffer);
    };
    EXPECT_EQ(value("Host", "Language"), "7");
    EXPECT_EQ(value("Host", "Odd"), "spaced");
    EXPECT_EQ(value("Tuner", "LNB"), "9750");
    EXPECT_LT(text.find("[Host]"), text.find("[Orbicast]"));
    std::vector<std::string> order = {
        "mcTTL=7",        "BindAddress=127.0.0.1", "UDPAddress=239.1.2.3", "UDPPort=6000",  "mcProto=1",
        "mcStreamType=0", "AUDIO_PID=33",          "VIDEO_PID=34",         "PMT_PID=32",    "AudioOnlyStream=0",
        "EnableXNS=0",    "EnableHTTP=1",          "AlwaysBroadcast=1",    "XNS_PORT=1400", "HTTP_PORT=8000"};
    size_t at = text.find("[Orbicast]");
    ASSERT_NE(at, std::string::npos);
    for (const auto& line : order) {
        size_t next = text.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " missing or out of order in\n" << text;
        at = next;
    }
    EXPECT_LT(at, text.find("[Tuner]"));

    loadSettings();
    EXPECT_STREQ(pluginState.settings.udpAddress, "239.1.2.3");
    EXPECT_EQ(pluginState.settings.ttl, 7);
    EXPECT_EQ(pluginState.settings.protocol, 1);
}

TEST_F(SettingsStore, SaveCreatesTheFile) {
    loadSettings();
    EXPECT_EQ(saveSettings(), 0u);
    std::string text = readFile(path_);
    EXPECT_EQ(text.rfind("[Orbicast]", 0), 0u) << text;
    size_t bind = text.find("BindAddress="), http = text.find("HTTP_PORT=8000");
    EXPECT_NE(bind, std::string::npos);
    EXPECT_NE(http, std::string::npos);
    EXPECT_LT(bind, http);
    loadSettings();
    expectDefaults();
}

// A Settings.ini marked read-only is not rewritten, as Windows would refuse it: the save
// changes no byte, and the settings read back as they were. (Wine run as root writes it
// all the same, so the Windows build runs this natively only.)
TEST_F(SettingsStore, SaveLeavesAReadOnlyFileAsItIs) {
    const std::string before = "[Host]\r\nLanguage=7\r\n[Orbicast]\r\nmcTTL=5\r\nHTTP_PORT=8080\r\n";
    write(before);
    ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
    loadSettings();
    pluginState.settings.ttl = 9;
    pluginState.settings.httpPort = 9090;
    EXPECT_EQ(saveSettings(), ERROR_ACCESS_DENIED) << "a refused write is no success";
    EXPECT_EQ(readFile(path_), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary was left";
    loadSettings();
    EXPECT_EQ(pluginState.settings.ttl, 5);
    EXPECT_EQ(pluginState.settings.httpPort, 8080u);
}

}  // namespace
