/*
 * Runs the subplugin loader against real shared libraries copied into a temporary folder, then
 * calls the list functions through whichever library was accepted. The loader leaves the module
 * handle and its exports in pluginState.catalogue, which the list calls use and the tests inspect.
 * A test builds its folder before loading, and the folder's destructor unloads the library, so one
 * test's subplugin doesn't reach the next.
 */
#include "channels/subplugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channels/channel_list.h"
#include "core/plugin_state.h"

namespace fs = std::filesystem;

namespace {

typedef uint32_t (*TagFn)();

// A folder holding a plug-in path and, beside it, Zelvan/ with the chosen test subplugins.
class SubpluginFolder {
public:
    // mkdtemp writes the unique name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    explicit SubpluginFolder(const std::vector<std::string>& variants) {
        char pattern[] = "/tmp/orbicast-subplugin-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::create_directories(dir_ / "Zelvan");
        for (const std::string& v : variants)
            fs::copy_file(fs::path(TEST_SUBPLUGIN_DIR) / ("ch_" + v + ".so"), dir_ / "Zelvan" / ("ch_" + v + ".so"));
    }
    // Unloading comes before the files are deleted. The error_code overload keeps a failed removal
    // from throwing out of a destructor.
    ~SubpluginFolder() {
        unloadSubplugin();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // No file is created under this name; the loader gets the path just to find the folder beside
    // it.
    std::string pluginPath() const { return (dir_ / "Orbicast.so").string(); }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// Gives 0 when no module is accepted or it has no SubpluginTag, so a real tag has to be nonzero.
// The cast passes through void (*)(), the generic function type that compilers accept without a
// mismatch warning.
uint32_t acceptedTag() {
    if (!pluginState.catalogue.subpluginModule) return 0;
    auto tag = reinterpret_cast<TagFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(pluginState.catalogue.subpluginModule, "SubpluginTag")));
    return tag ? tag() : 0;
}

// Covers an empty Zelvan folder first and then a missing one. fs::remove can delete the folder
// because nothing was copied into it.
TEST(LoadSubplugin, NothingToFind) {
    SubpluginFolder folder({});
    EXPECT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 0);
    fs::remove(folder.dir() / "Zelvan");
    EXPECT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 0);
    EXPECT_EQ(pluginState.catalogue.subpluginModule, nullptr);
}

TEST(LoadSubplugin, TakesTheConnectedOneAndFreesTheOthers) {
    SubpluginFolder folder({"off", "noconn", "on"});
    ASSERT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 1);
    // Tag 3 belongs to the "on" variant, so this tells which of the three libraries was kept.
    EXPECT_EQ(acceptedTag(), 3u);
    EXPECT_NE(pluginState.catalogue.GetFavList, nullptr);
    EXPECT_NE(pluginState.catalogue.GetChList, nullptr);
    // It lacks GetChInfo and FillTpInfo and is accepted all the same.
    EXPECT_EQ(pluginState.catalogue.GetChInfo, nullptr);
    EXPECT_EQ(pluginState.catalogue.FillTpInfo, nullptr);
    EXPECT_EQ(GetModuleHandleA("ch_off.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("ch_noconn.dll"), nullptr);
}

TEST(LoadSubplugin, NoneConnected) {
    SubpluginFolder folder({"off", "noconn"});
    EXPECT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 0);
    EXPECT_EQ(pluginState.catalogue.subpluginModule, nullptr);
    EXPECT_EQ(GetModuleHandleA("ch_off.dll"), nullptr);
}

TEST(LoadSubplugin, FilesThatDoNotLoadAreSkipped) {
    SubpluginFolder folder({"on"});
    FILE* junk = std::fopen((folder.dir() / "Zelvan" / "ch_junk.so").c_str(), "w");
    std::fputs("not a library", junk);
    std::fclose(junk);
    EXPECT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 1);
    EXPECT_EQ(acceptedTag(), 3u);
}

// The test subplugin fills kMaxListEntries entries but reports 5000. The count must come back cut
// to the room, with the last entry intact: list 3 numbers its entries from 3 * 10000, so that one
// has id 30000 + kMaxListEntries - 1.
TEST(SubpluginCalls, CountsAreHeldToTheRoom) {
    SubpluginFolder folder({"on"});
    ASSERT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 1);
    auto list = std::make_unique<ChannelList>();
    list->count = 77;
    EXPECT_EQ(subpluginChannelList(3, list.get(), 0, 0, 9), 1u);
    EXPECT_EQ(list->count, static_cast<int32_t>(kMaxListEntries));
    EXPECT_EQ(list->entries[kMaxListEntries - 1].id, 30000u + kMaxListEntries - 1);
    // The subplugin refuses favourite list 0, and its failure is passed on as 0.
    EXPECT_EQ(subpluginChannelList(0, list.get(), 0, 0, 9), 0u);
    EXPECT_EQ(subpluginFavList(list.get()), 1u);
    EXPECT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[1].name, "Favourites 2");
}

// A loaded subplugin without the list exports counts as success with nothing in the list, unlike
// the case with no subplugin, where the call returns 0. The count starts at 12 so that a stale
// value would be noticed.
TEST(SubpluginCalls, MissingListExportsGiveEmptyLists) {
    SubpluginFolder folder({"bare"});
    ASSERT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 1);
    EXPECT_EQ(pluginState.catalogue.GetFavList, nullptr);
    auto list = std::make_unique<ChannelList>();
    list->count = 12;
    EXPECT_EQ(subpluginFavList(list.get()), 1u);
    EXPECT_EQ(list->count, 0);
    list->count = 12;
    EXPECT_EQ(subpluginChannelList(1, list.get(), 0, 0, 9), 1u);
    EXPECT_EQ(list->count, 0);
}

TEST(SubpluginCalls, NothingAfterUnload) {
    SubpluginFolder folder({"on"});
    ASSERT_EQ(loadSubpluginBeside(folder.pluginPath().c_str()), 1);
    // Set by hand so that the reset in unloadSubplugin is visible whatever the loader left here.
    pluginState.catalogue.subpluginLoaded = 1;
    unloadSubplugin();
    EXPECT_EQ(pluginState.catalogue.subpluginLoaded, 0);
    EXPECT_EQ(GetModuleHandleA("ch_on.dll"), nullptr);
    auto list = std::make_unique<ChannelList>();
    list->count = 12;
    // The call fails but still empties the list, so a caller that ignores the result doesn't walk
    // old entries.
    EXPECT_EQ(subpluginFavList(list.get()), 0u);
    EXPECT_EQ(list->count, 0);
    unloadSubplugin();  // a second unload changes nothing
}

}  // namespace
