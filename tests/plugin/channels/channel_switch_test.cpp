/*
 * Checks that channel names are cleaned inside a fixed-width record field, and that a channel
 * switch puts up a notice, tunes the host and returns after its waits. The name tests run first on
 * a loose buffer, then on the channel block in the shared pluginState, where the current index
 * picks the record. The switch test needs its setup in order: the host started, ownModule pointed
 * at this program so the dialog template is found, and the recorder installed before switchChannel
 * runs. What it puts into that shared state it takes out again at the end.
 */
#include "channels/channel_switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/host_interface.h"
#include "core/plugin_state.h"
#include "dialog/templates.h"
#include "driver.h"
#include "host_runner.h"

namespace {

struct NameCase {
    std::string input;
    NameMode mode;
    std::string result;
};

class CleanNameTest : public ::testing::TestWithParam<NameCase> {};

// The record is longer than the name field and filled with '#', so a write past the field shows up
// as a changed tail byte.
TEST_P(CleanNameTest, RewritesTheField) {
    const NameCase& c = GetParam();
    char record[kRecordNameChars + 8];
    std::memset(record, '#', sizeof record);
    // The terminator is copied when there is room for it. A name as long as the field goes in
    // without one, which is why the result is measured with strnlen.
    std::memcpy(record, c.input.data(), std::min(c.input.size() + 1, kRecordNameChars));
    cleanChannelName(record, c.mode);
    EXPECT_EQ(std::string(record, strnlen(record, kRecordNameChars)), c.result);
    for (size_t i = kRecordNameChars; i < sizeof record; ++i) EXPECT_EQ(record[i], '#');
}

// Dropped bytes close the gap instead of leaving a blank: "News 24\xa0 Sport_" loses A0 and
// becomes "News_24_Sport_". Bytes such as 01, 1F, 80 and FF go, while 7F stays. The long rows put
// the dropped byte last in a 64-byte name, where the shortened text must still end correctly.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanNameTest,
    ::testing::Values(NameCase{"Caf\xe9\tTV", NameMode::keepUnderscores, "CafTV"},
                      NameCase{"Demo_One", NameMode::keepUnderscores, "Demo_One"},
                      NameCase{"Demo_One", NameMode::underscoresToSpaces, "Demo One"},
                      NameCase{"\x01\x1f\x7f\x80\xff", NameMode::keepUnderscores, "\x7f"},
                      NameCase{"", NameMode::underscoresToSpaces, ""},
                      NameCase{"News 24\xa0 Sport_", NameMode::spacesToUnderscores, "News_24_Sport_"},
                      NameCase{std::string(63, ' ') + "\x85", NameMode::spacesToUnderscores, std::string(63, '_')},
                      NameCase{std::string(64, 'x'), NameMode::keepUnderscores, std::string(64, 'x')},
                      NameCase{std::string(63, 'x') + "\x80", NameMode::keepUnderscores, std::string(63, 'x')}));

// Records 0 and 2 both hold a byte to drop, so the untouched one proves that cleaning is confined
// to the current record.
TEST(CleanCurrentName, WorksOnTheCurrentRecord) {
    uint8_t* block = pluginState.channel.channelBlock;
    setBlockWord(block, kBlockRecordCount, 3);
    std::strcpy(reinterpret_cast<char*>(channelRecord(block, 0)), "First_\x85");
    std::strcpy(reinterpret_cast<char*>(channelRecord(block, 2)), "Third_one\x85");
    setBlockWord(block, kBlockCurrentIndex, 2);
    cleanCurrentName(NameMode::underscoresToSpaces);
    EXPECT_STREQ(reinterpret_cast<char*>(channelRecord(block, 2)), "Third one");
    EXPECT_STREQ(reinterpret_cast<char*>(channelRecord(block, 0)), "First_\x85");
    // With no current index set, record 0 is cleaned in its place. Its 85 byte is still there from
    // the start of the test.
    setBlockWord(block, kBlockCurrentIndex, kNoCurrentIndex);
    cleanCurrentName(NameMode::keepUnderscores);
    EXPECT_STREQ(reinterpret_cast<char*>(channelRecord(block, 0)), "First_");
    setBlockWord(block, kBlockCurrentIndex, 500);  // outside the block: nothing to clean
    cleanCurrentName(NameMode::keepUnderscores);
    // The block belongs to the whole process, so it is zeroed to keep these names out of later
    // tests.
    std::memset(block, 0, kChannelBlockBytes);
}

}  // namespace

// The switch in process: the notice window from this program's own copy of the template,
// and the host stand-in tuning without playing.
WIN32_RESOURCE_TABLE({RT_DIALOG, kChannelChangeTemplate, &channelChangeTemplate, sizeof channelChangeTemplate});

namespace {

// Both callbacks take the lock, so they may arrive on a thread other than the test's. The caption
// is copied into a std::string and stays readable after the window is gone.
class WindowRecorder : public Win32Presenter {
public:
    void windowShown(HWND window, const char* caption) override {
        std::lock_guard<std::mutex> lock(mutex);
        shown.emplace_back(window, caption);
    }
    void windowDestroyed(HWND window) override {
        std::lock_guard<std::mutex> lock(mutex);
        destroyed.push_back(window);
    }
    std::mutex mutex;
    std::vector<std::pair<HWND, std::string>> shown;
    std::vector<HWND> destroyed;
};

TEST(SwitchChannel, ShowsTheNoticeAsksTheHostAndWaits) {
    vistrel::HostOptions options;
    options.channelFile = testsupport::builtHostDir() + "/Channels/channels.ini";
    options.play = false;
    options.tuningPause = std::chrono::milliseconds(10);
    ASSERT_TRUE(vistrel::startHost(options).ok);
    pluginState.host.ownModule = GetModuleHandleA(nullptr);
    WindowRecorder recorder;
    Win32Presenter* previous = SetWin32Presenter(&recorder);

    constexpr uint32_t kWaitMs = 300;
    auto start = std::chrono::steady_clock::now();
    switchChannel(102, kWaitMs);
    auto took = std::chrono::steady_clock::now() - start;
    // The recorder lives on this stack frame, so the earlier presenter goes back before any later
    // assertion can leave the test.
    SetWin32Presenter(previous);

    // The notice time and the requested wait add up rather than overlap. The upper bound leaves
    // one second for tuning and scheduling.
    EXPECT_GE(took, std::chrono::milliseconds(kSwitchNoticeMs + kWaitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kSwitchNoticeMs + kWaitMs + 1000));
    EXPECT_EQ(vistrel::currentChannel(), 102u);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.shown.size(), 1u);
    EXPECT_EQ(recorder.shown[0].second, "Orbicast");
    // The notice must be gone by the time switchChannel returns, and the handle destroyed must be
    // the one that was shown.
    EXPECT_FALSE(IsWindow(recorder.shown[0].first));
    ASSERT_EQ(recorder.destroyed.size(), 1u);
    EXPECT_EQ(recorder.destroyed[0], recorder.shown[0].first);
    vistrel::stopHost();
    pluginState.host.ownModule = nullptr;
}

}  // namespace
