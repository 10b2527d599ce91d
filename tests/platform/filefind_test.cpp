/*
 * Runs the Windows file search over a temporary folder with known names and compares what comes
 * back. The fixture fills the folder before each test and removes it afterwards. Its find() takes
 * one search from the first match to the closed handle and returns the names, or the error when
 * nothing matched. The last test calls the search directly because it needs the attributes and the
 * size.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "win32/windows.h"

namespace {

class FindFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the folder's real name over the X's.
        char pattern[] = "/tmp/win32-find-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* name :
             {"ch_demo.so", "ch_other.so", "CH_UPPER.SO", "ch_notes.txt", "other.so", "ch_a.so.bak"}) {
            std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("x", f);
            std::fclose(f);
        }
        ASSERT_EQ(mkdir((dir + "/ch_folder.so").c_str(), 0755), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Names found for the pattern (given relative to dir, Windows style).
    std::set<std::string> find(const std::string& pattern, DWORD* error = nullptr) {
        // A set, because the order in which a folder gives its names is not checked.
        std::set<std::string> names;
        std::string full = dir + "\\" + pattern;
        WIN32_FIND_DATAA data;
        HANDLE handle = FindFirstFileA(full.c_str(), &data);
        if (handle == INVALID_HANDLE_VALUE) {
            if (error != nullptr) *error = GetLastError();
            return names;
        }
        do {
            names.insert(data.cFileName);
        } while (FindNextFileA(handle, &data));
        // FindNextFileA returns FALSE at the end and on a failure alike; only the error tells them
        // apart. It is read before FindClose can change it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(handle));
        return names;
    }

    std::string dir;
};

TEST_F(FindFiles, WildcardsInTheLastComponent) {
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"ch_*.dll", {"ch_demo.so", "ch_other.so", "CH_UPPER.SO", "ch_folder.so"}},
        {"ch_?????.so", {"ch_other.so", "CH_UPPER.SO"}},
        {"CH_DEMO.DLL", {"ch_demo.so"}},
        {"*.txt", {"ch_notes.txt"}},
        {"*.so.*", {"ch_a.so.bak"}},
        {"*.*",
         {".", "..", "ch_demo.so", "ch_other.so", "CH_UPPER.SO", "ch_notes.txt", "other.so", "ch_a.so.bak",
          "ch_folder.so"}},
    };
    for (const Case& c : cases) EXPECT_EQ(find(c.pattern), c.names) << c.pattern;
}

TEST_F(FindFiles, ReportsWhatIsMissing) {
    DWORD error = 0;
    EXPECT_TRUE(find("nothing_*.dll", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(find("no_folder\\*.dll", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // Wildcards may stand only in the last component, so this is a bad name and not a missing
    // path.
    EXPECT_TRUE(find("c*\\*.dll", &error).empty());
    EXPECT_EQ(error, ERROR_INVALID_NAME);
}

TEST_F(FindFiles, FillsAttributesAndSize) {
    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA((dir + "/ch_folder.*").c_str(), &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(handle);
    handle = FindFirstFileA((dir + "/other.dll").c_str(), &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(handle);
    EXPECT_FALSE(FindClose(handle));
}

}  // namespace
