// ch_demo as the plug-in sees it: loaded by file name, called through its exports, told
// its channel file through the process environment.
#include "ch_demo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ps_fixture.h"
#include "win32/windows.h"

namespace {

// Size of one list entry and so the stride between entries. The offsets the tests read at fill it
// exactly: a 64-byte text at 24 ends at 88, and two 512-byte texts from 88 and 600 end at 1112.
constexpr std::size_t kEntry = 1112;
// The most a list call may write: the four-byte count and 1500 entries, 1,668,004 bytes. Buffers
// handed to the list calls need at least this much, since those calls are told no size.
constexpr std::size_t kRoom = 4 + 1500 * kEntry;

// Fn has to match the export's real signature, as nothing checks it here. A null lookup stays null
// through both casts, so callers can test the result.
template <class Fn>
Fn exported(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Owns one load of the library and the function pointers into it. The pointers dangle once the
// destructor has freed the library, and a copy of this object would free it twice.
struct ChDemo {
    HMODULE lib = LoadLibraryA(CH_DEMO_PATH);
    uint32_t (*isConnected)() = nullptr;
    uint32_t (*getFavList)(void*, uint32_t) = nullptr;
    uint32_t (*getChList)(uint32_t, void*, uint32_t, uint32_t, uint32_t) = nullptr;
    uint32_t (*getChInfo)(uint32_t, void*) = nullptr;
    uint32_t (*fillTpInfo)(uint32_t, void*, uint32_t) = nullptr;
    ChDemo() {
        // After a failed load the pointers stay null, so lib has to be tested before any of them
        // is called.
        if (!lib) return;
        isConnected = exported<decltype(isConnected)>(lib, "IsConnected");
        getFavList = exported<decltype(getFavList)>(lib, "GetFavList");
        getChList = exported<decltype(getChList)>(lib, "GetChList");
        getChInfo = exported<decltype(getChInfo)>(lib, "GetChInfo");
        fillTpInfo = exported<decltype(fillTpInfo)>(lib, "FillTpInfo");
    }
    ~ChDemo() {
        if (lib) FreeLibrary(lib);
    }
};

// Copies the count out of the first four bytes in the machine's own byte order; the vector must
// hold at least those four.
int32_t countOf(const std::vector<uint8_t>& list) {
    int32_t n;
    std::memcpy(&n, list.data(), 4);
    return n;
}
// Entry i starts behind the count at 4 + i * 1112, so entry 1 starts at byte 1116. The index is
// not checked against the count.
uint32_t idAt(const std::vector<uint8_t>& list, std::size_t i) {
    uint32_t id;
    std::memcpy(&id, &list[4 + i * kEntry], 4);
    return id;
}
// Reads up to the first NUL, so a field the plug-in left unterminated would show as text that runs
// on into the next field.
std::string textAt(const std::vector<uint8_t>& list, std::size_t i, std::size_t offset) {
    return reinterpret_cast<const char*>(&list[4 + i * kEntry + offset]);
}

// The library is loaded when the fixture is constructed, before SetUp names the channel file, so
// these tests need the plug-in to read the variable after it has been loaded.
class ChDemoTest : public testing::Test {
protected:
    // A failed assertion here makes the test framework skip the test body, which keeps null
    // exports from being called.
    void SetUp() override {
        ASSERT_TRUE(ch.lib) << win32::lastLoaderError();
        dir = fixture::tempDir("chdemo");
        SetEnvironmentVariableA("VISTREL_CHANNELS", (dir + "/channels.ini").c_str());
    }
    // The variable belongs to the whole process, so it is removed here and cannot leak into the
    // next test.
    void TearDown() override {
        SetEnvironmentVariableA("VISTREL_CHANNELS", nullptr);
        std::filesystem::remove_all(dir);
    }
    ChDemo ch;
    std::string dir;
};

TEST_F(ChDemoTest, ServesFavouritesAndChannelsInTheirLayout) {
    fixture::writeText(dir + "/channels.ini",
                       "[Channel 101]\nName=Test Card\nProgInfo=Pattern\nDescription=Video and sound\n"
                       "[Channel 102]\nName=" +
                           std::string(64, 'L') + "\nProgInfo=" + std::string(511, 'p') +
                           "\nDescription=" + std::string(600, 'd') +
                           "\n"
                           "[Favourites 1]\nName=All Channels\nChannels=102,999,101\n"
                           "[Favourites 7]\nName=Empty\n");
    EXPECT_EQ(ch.isConnected(), 1u);
    // Filled with 0xEE so that untouched bytes can be told from written zeros.
    std::vector<uint8_t> list(kRoom + 64, 0xEE);
    ASSERT_EQ(ch.getFavList(list.data(), 0), 1u);
    ASSERT_EQ(countOf(list), 2);
    EXPECT_EQ(idAt(list, 0), 1u);
    EXPECT_EQ(textAt(list, 0, 24), "All Channels");
    EXPECT_EQ(idAt(list, 1), 7u);
    EXPECT_EQ(list[4 + 2 * kEntry], 0xEE) << "no entry past the count";

    // Filled again, or entries left by the favourites call could satisfy the checks below.
    std::fill(list.begin(), list.end(), 0xEE);
    ASSERT_EQ(ch.getChList(1, list.data(), 3, 4, 5), 1u);
    ASSERT_EQ(countOf(list), 2) << "the unknown id 999 is left out";
    // Entries follow the order of the favourite's list, 102 before 101, not the order of the
    // sections in the file.
    EXPECT_EQ(idAt(list, 0), 102u);
    EXPECT_EQ(textAt(list, 0, 24), std::string(63, 'L')) << "cut to leave room for the NUL";
    EXPECT_EQ(textAt(list, 0, 88), std::string(511, 'p'));
    // 600 characters are cut to 511 and a NUL, which ends on the entry's last byte, 1111; one more
    // would land in the next entry.
    EXPECT_EQ(textAt(list, 0, 600), std::string(511, 'd'));
    EXPECT_EQ(idAt(list, 1), 101u);
    EXPECT_EQ(textAt(list, 1, 24), "Test Card");
    EXPECT_EQ(textAt(list, 1, 88), "Pattern");
    EXPECT_EQ(textAt(list, 1, 600), "Video and sound");
    // Bytes 4 to 23 lie between the id and the name. The 0xEE fill makes this fail if the plug-in
    // skips them instead of clearing them.
    for (std::size_t i = 4; i < 24; ++i) EXPECT_EQ(list[4 + kEntry + i], 0) << "unused bytes are zero";

    std::vector<uint8_t> all(kRoom, 0);
    // Favourite list 0 stands for all channels, here in file order, so 101 comes first.
    ASSERT_EQ(ch.getChList(0, all.data(), 0, 0, 0), 1u);
    EXPECT_EQ(countOf(all), 2);
    EXPECT_EQ(idAt(all, 0), 101u);
    std::memset(all.data(), 0, 4);
    EXPECT_EQ(ch.getChList(7, all.data(), 0, 0, 0), 1u);
    EXPECT_EQ(countOf(all), 0);
    EXPECT_EQ(ch.getChList(8, all.data(), 0, 0, 0), 0u) << "no such favourite list";

    // A single entry comes without a count in front, so its name is at 24 and not at 28.
    std::vector<uint8_t> entry(kEntry, 0xEE);
    ASSERT_EQ(ch.getChInfo(101, entry.data()), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&entry[24]), "Test Card");
    EXPECT_EQ(ch.getChInfo(5, entry.data()), 0u);
    // The answer is 0 even for channel 101, which exists.
    EXPECT_EQ(ch.fillTpInfo(101, entry.data(), kEntry), 0u);
    EXPECT_EQ(ch.getChList(1, nullptr, 0, 0, 0), 0u);
}

// Overruns the limit on each path that fills a list: a favourite's 2000 ids, all 2000 channels and
// 1600 favourites.
TEST_F(ChDemoTest, NeverWritesMoreThan1500Entries) {
    std::string text = "[Favourites 1]\nName=Huge\nChannels=";
    for (int i = 1; i <= 2000; ++i) text += std::to_string(i) + (i < 2000 ? "," : "\n");
    for (int i = 1; i <= 2000; ++i)
        text += "[Channel " + std::to_string(i) + "]\nName=Channel " + std::to_string(i) + "\n";
    for (int i = 2; i <= 1600; ++i) text += "[Favourites " + std::to_string(i) + "]\nName=F\n";
    fixture::writeText(dir + "/channels.ini", text);
    // Four entries of 0xEE behind the permitted room catch a write past the limit without leaving
    // the vector.
    std::vector<uint8_t> list(kRoom + 4 * kEntry, 0xEE);
    for (uint32_t fav : {1u, 0u}) {
        std::fill(list.begin(), list.end(), 0xEE);
        ASSERT_EQ(ch.getChList(fav, list.data(), 0, 0, 0), 1u);
        EXPECT_EQ(countOf(list), 1500);
        // Index 1499 is the last that fits; finding id 1500 there shows that the first 1500 are
        // kept in order.
        EXPECT_EQ(idAt(list, 1499), 1500u);
        for (std::size_t i = kRoom; i < list.size(); ++i) ASSERT_EQ(list[i], 0xEE) << "wrote byte " << i;
    }
    std::fill(list.begin(), list.end(), 0xEE);
    ASSERT_EQ(ch.getFavList(list.data(), 0), 1u);
    EXPECT_EQ(countOf(list), 1500);
    for (std::size_t i = kRoom; i < list.size(); ++i) ASSERT_EQ(list[i], 0xEE) << "wrote byte " << i;
}

// The variable names a file in an empty folder, so this covers a path that leads nowhere, not an
// unset variable.
TEST_F(ChDemoTest, WithoutAChannelFileItIsNotConnected) {
    EXPECT_EQ(ch.isConnected(), 0u);
    std::vector<uint8_t> list(kRoom, 0);
    EXPECT_EQ(ch.getFavList(list.data(), 0), 0u);
    EXPECT_EQ(countOf(list), 0);
}

}  // namespace

namespace {

TEST(ChDemoFallback, FindsTheChannelFileOfItsHostFolder) {
    // Without the variable, the file is Channels/channels.ini two folders above Zelvan/.
    SetEnvironmentVariableA("VISTREL_CHANNELS", nullptr);
    auto host = fixture::tempDir("chdemo-host");
    std::filesystem::create_directories(host + "/Plugins/Zelvan");
    std::filesystem::create_directories(host + "/Channels");
    // Only the library's own location links it to this temporary folder, so it has to be loaded
    // from a copy: from host/Plugins/Zelvan/ the search arrives at host/Channels/.
    const std::string copy = host + "/Plugins/Zelvan/" + std::filesystem::path(CH_DEMO_PATH).filename().string();
    std::filesystem::copy_file(CH_DEMO_PATH, copy);
    fixture::writeText(host + "/Channels/channels.ini", "[Favourites 4]\nName=Beside the host\n");
    HMODULE lib = LoadLibraryA(copy.c_str());
    ASSERT_TRUE(lib) << win32::lastLoaderError();
    auto getFavList = exported<uint32_t (*)(void*, uint32_t)>(lib, "GetFavList");
    ASSERT_TRUE(getFavList);
    std::vector<uint8_t> list(4 + 1500 * kEntry, 0);
    EXPECT_EQ(getFavList(list.data(), 0), 1u);
    EXPECT_EQ(countOf(list), 1);
    EXPECT_EQ(textAt(list, 0, 24), "Beside the host");
    // Unloaded before its file is deleted; getFavList must not be called after this.
    FreeLibrary(lib);
    std::filesystem::remove_all(host);
}

}  // namespace
