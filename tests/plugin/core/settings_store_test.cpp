#include "core/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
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

// Binary mode keeps the \r\n pairs, which the tests compare exactly. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name together keep test programs running side by side out
        // of each other's directory.
        dir_ =
            std::filesystem::temp_directory_path() / ("orbicast-settings-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "Settings.ini").string();
        // Kept because pluginState outlives the fixture; TearDown writes it back before the
        // directory goes.
        saved_ = pluginState.settings.settingsPath;
        std::snprintf(pluginState.settings.settingsPath, sizeof pluginState.settings.settingsPath, "%s", path_.c_str());
    }
    void TearDown() override {
        std::snprintf(pluginState.settings.settingsPath, sizeof pluginState.settings.settingsPath, "%s", saved_.c_str());
        std::filesystem::remove_all(dir_);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next loadSettings().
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
    EXPECT_STREQ(s.settings.allowedClients, "");
}

TEST_F(SettingsStore, MissingFileOrSectionGivesEveryDefault) {
    loadSettings();
    expectDefaults();
    // Both keys are known names but stand under another section, so neither 9 nor 1 may reach the
    // settings.
    write("[Host]\r\nmcTTL=9\r\nHTTP_PORT=1\r\n");
    loadSettings();
    expectDefaults();
}

// Numbers keep only their low bits and strings only their first characters. One bit is kept of the
// switches, so 3 and 5 become 1, while 2 becomes 0.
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
    // Six bits are kept: 100 - 64 = 36. The dialog treats the same field differently and limits it
    // to 63.
    EXPECT_EQ(s.settings.ttl, 36);
    // PIDs keep 13 bits, so 8192 wraps to 0, 8193 to 1, and -1 with all its bits set becomes
    // 0x1FFF.
    EXPECT_EQ(s.settings.audioPid, 0u);
    EXPECT_EQ(s.settings.videoPid, 1u);
    EXPECT_EQ(s.settings.pmtPid, 0x1FFFu);
    EXPECT_EQ(s.settings.audioOnly, 1);
    // Cut after 15 characters, the longest dotted IPv4 address; the port below is cut after five.
    EXPECT_STREQ(s.settings.udpAddress, "239.255.255.250");
    EXPECT_STREQ(s.settings.udpPort, "65530");
    EXPECT_STREQ(s.settings.bindAddress, "192.168.100.200");
    EXPECT_EQ(s.settings.xnsEnabled, 1);
    EXPECT_EQ(s.settings.httpEnabled, 0);
    EXPECT_EQ(s.settings.alwaysBroadcast, 0);
    EXPECT_EQ(s.settings.xnsPort, 0u);
    // Ports keep 16 bits: 70000 - 65536 = 4464, and 65536 above becomes 0.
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
        "EnableXNS=0",    "EnableHTTP=1",          "AlwaysBroadcast=1",    "XNS_PORT=1400", "HTTP_PORT=8000",
        "AllowedClients="};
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
    // With a start position of 0, rfind can match only at the very beginning, so this checks that
    // nothing precedes the section.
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
    // The one entry is Settings.ini itself; a second would be a working file left behind by the
    // refused save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary was left";
    loadSettings();
    // The reload replaces the unsaved 9 and 9090 in memory with the file's values.
    EXPECT_EQ(pluginState.settings.ttl, 5);
    EXPECT_EQ(pluginState.settings.httpPort, 8080u);
}

// Windows writes a value's line end as given, and a later read would find the text after it
// as a key of its own: a text is saved up to its first line end, with nothing refused.
TEST_F(SettingsStore, SaveCutsATextAtItsLineEndSoNoKeyIsInjected) {
    struct Case {
        const char* name;
        char* field;
        size_t size;
        const char* value;
        const char* key;  // saved as read back
        const char* kept;
    };
    Settings& s = pluginState.settings;
    const Case cases[] = {
        {"address, CR LF", s.udpAddress, sizeof s.udpAddress, "1.2\r\nEnableXNS=1", "UDPAddress", "1.2"},
        {"bind address, LF", s.bindAddress, sizeof s.bindAddress, "1.2\nEnableXNS=1", "BindAddress", "1.2"},
        {"port, CR", s.udpPort, sizeof s.udpPort, "5\rA=1", "UDPPort", "5"},
        {"nothing before the line end", s.udpAddress, sizeof s.udpAddress, "\nEnableXNS=1", "UDPAddress", ""},
        {"allowed clients, LF", s.allowedClients, sizeof s.allowedClients, "10.0.0.1\nEnableXNS=1", "AllowedClients",
         "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("[Orbicast]\r\n");
        loadSettings();
        std::snprintf(c.field, c.size, "%s", c.value);
        EXPECT_EQ(saveSettings(), 0u) << "a save that a line end stopped would be lost";
        const std::string text = readFile(path_);
        EXPECT_EQ(text.find("A=1"), std::string::npos) << text;
        EXPECT_EQ(text.find("EnableXNS=1"), std::string::npos) << text;
        char value[32] = {};
        GetPrivateProfileStringA(kSettingsSection, c.key, "(none)", value, sizeof value, path_.c_str());
        EXPECT_STREQ(value, c.kept);
        loadSettings();
        EXPECT_EQ(s.xnsEnabled, 0);
    }
}

// A list is saved and read back whole up to the field's size; a longer one written by hand
// keeps only its whole entries, so a cut never makes 192.168.1.10 into 192.168.1.1.
TEST_F(SettingsStore, AllowedClientsKeepWholeEntriesOnly) {
    Settings& s = pluginState.settings;
    auto repeated = [](const std::string& entry, size_t chars) {
        std::string text;
        while (text.size() + entry.size() <= chars) text += entry;
        return text;
    };
    // Exactly as long as the field holds, saved and read back unchanged.
    std::string full = repeated("10.0.0.1, ", kAllowedClientsBytes - 1 - 9) + "10.0.0.1";
    full += std::string(kAllowedClientsBytes - 1 - full.size(), ' ');
    ASSERT_EQ(full.size(), kAllowedClientsBytes - 1);
    write("[Orbicast]\r\n");
    loadSettings();
    std::snprintf(s.allowedClients, sizeof s.allowedClients, "%s", full.c_str());
    EXPECT_EQ(saveSettings(), 0u);
    std::snprintf(s.allowedClients, sizeof s.allowedClients, "%s", "");
    loadSettings();
    // The profile reader drops the trailing blanks.
    EXPECT_EQ(std::string(s.allowedClients), full.substr(0, full.find_last_not_of(' ') + 1));

    struct Case {
        std::string written, kept;
    } cases[] = {
        // The field's last character falls inside an entry: that entry goes.
        {repeated("192.168.1.10, ", 1100), repeated("192.168.1.10, ", kAllowedClientsBytes - 1)},
        // It ends an entry whose separator comes next: the entry stays.
        {std::string(kAllowedClientsBytes - 2 - 8, ',') + ",10.0.0.1,10.0.0.2",
         std::string(kAllowedClientsBytes - 2 - 8, ',') + ",10.0.0.1"},
        // One entry longer than the field: nothing is left of it.
        {std::string(kAllowedClientsBytes + 50, '1'), ""},
    };
    for (const Case& c : cases) {
        write("[Orbicast]\r\nAllowedClients=" + c.written + "\r\n");
        loadSettings();
        EXPECT_EQ(std::string(s.allowedClients), c.kept);
    }
    s.allowedClients[0] = '\0';
}

// What saves killed mid-way left goes at start-up: only Settings.ini.tmp- and six letters or
// digits, only beside the settings file, only when no save can still be writing it.
TEST_F(SettingsStore, StartUpRemovesOnlyTheStaleTemporariesOfSaves) {
    namespace fs = std::filesystem;
    write("[Orbicast]\r\nmcTTL=5\r\n");
    const fs::path other = dir_ / "elsewhere";
    fs::create_directories(other);
    fs::create_directories(dir_ / "Settings.ini.tmp-folder");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto make = [&](const fs::path& p, bool stale) {
        if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << "[Orbicast]\r\nmcT";
        // Wine cannot date a folder back; that one stays whatever its age.
        std::error_code ignored;
        if (stale) fs::last_write_time(p, old, ignored);
    };
    const std::vector<fs::path> goes = {dir_ / "Settings.ini.tmp-a1B2c3", dir_ / "Settings.ini.tmp-zzzzzz"};
    const std::vector<fs::path> stays = {dir_ / "Settings.ini.tmp-abc",     dir_ / "Settings.ini.tmp-abcdefg",
                                         dir_ / "Settings.ini.tmp-ab.def",  dir_ / "Other.ini.tmp-abcdef",
                                         dir_ / "Settings.ini.bak",         other / "Settings.ini.tmp-qwerty",
                                         dir_ / "Settings.ini.tmp-folder"};
    for (const fs::path& p : goes) make(p, true);
    for (const fs::path& p : stays) make(p, true);
    std::ofstream(goes[1], std::ios::trunc).close();  // empty, as a kill before the first write leaves it
    fs::last_write_time(goes[1], old);
    const fs::path young = dir_ / "Settings.ini.tmp-young1";
    make(young, false);

    loadSettings();
    for (const fs::path& p : goes) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : stays) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(young)) << "may be a save in progress";
    EXPECT_EQ(pluginState.settings.ttl, 5);
}

}  // namespace
