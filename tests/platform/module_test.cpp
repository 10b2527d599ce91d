/*
 * Loads test libraries by their Windows names and checks handles, exports, file names, resources
 * and version data against the Windows rules. The fixture takes one load of ResModule before each
 * test and gives it back afterwards, so the counts in the tests start at one. Tests that need the
 * library gone free that load themselves and clear the member. The last test does without the
 * fixture and looks up the resource table that this program registers for itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "win32/windows.h"

// The test program's own resources (a table at namespace scope, outside any
// unnamed namespace, so that its symbol is exported).
const char kProgramData[] = "program resource";
// sizeof counts the closing NUL, so the resource can be read back as a C string.
WIN32_RESOURCE_TABLE({RT_RCDATA, "ProgramData", kProgramData, sizeof kProgramData});

namespace {

// The folder of the test libraries comes from the build as a macro.
const std::string kModuleDir = PLATFORM_TEST_MODULE_DIR;

// Windows spelling of the test library's path.
std::string windowsName(const std::string& base) {
    std::string path = kModuleDir + "/" + base;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Holds one load of ResModule for the length of a test. A test that frees it must set module to
// nullptr, or TearDown frees it a second time.
class Module : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA(windowsName("ResModule.dll").c_str());
        // A fatal failure here makes gtest skip the test body, so the tests can use module without
        // checking it.
        ASSERT_NE(module, nullptr) << win32::lastLoaderError();
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

TEST_F(Module, DllNamesMapToSharedObjects) {
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "ResModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A plain dlsym on the handle would also search the libraries it depends on and find malloc in
    // the C library.
    EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr) << "only the module's own exports";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    EXPECT_EQ(GetModuleHandleA("resmodule.DLL"), module);
    EXPECT_EQ(GetModuleHandleA("C:\\Elsewhere\\ResModule.dll"), module) << "compared on the base name";
    EXPECT_EQ(GetModuleHandleA("ResModule"), module) << "no extension means .dll";
    EXPECT_EQ(GetModuleHandleA("NotLoaded.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // A null name asks for the program itself, which is always loaded.
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);

    EXPECT_EQ(LoadLibraryA(windowsName("Missing.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Module, HandleGoesWithTheLastFree) {
    // The native path must lead to the same module as the Windows spelling used in SetUp. The
    // library now has two loads, so the first free below leaves it in place and the second unloads
    // it.
    HMODULE again = LoadLibraryA((kModuleDir + "/ResModule.so").c_str());
    EXPECT_EQ(again, module);
    FreeLibrary(again);
    EXPECT_EQ(GetModuleHandleA("ResModule.dll"), module);
    FreeLibrary(module);
    module = nullptr;
    EXPECT_EQ(GetModuleHandleA("ResModule.dll"), nullptr);
    // again still holds the old handle value, which must be looked up as a value and not followed.
    EXPECT_EQ(GetProcAddress(again, "ResModuleAnswer"), nullptr) << "an unloaded handle is refused";
}

TEST_F(Module, FileNamesAreFullPathsCutLikeWindows) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    std::string expected = kModuleDir + "/ResModule.so";
    char resolved[PATH_MAX];
    // This only proves that the file exists. The expected name is the path as loaded, with forward
    // slashes and the .so ending, not the resolved one.
    ASSERT_NE(realpath(expected.c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(path, n), expected);

    char small[5];
    std::memset(small, 'x', sizeof small);
    // When the name is cut, the result is the buffer size and not the length: 5 for four
    // characters and a NUL. The x filling would show a missing NUL.
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), expected.substr(0, 4));

    char self[PATH_MAX] = {};
    // readlink writes no NUL, so the array starts zeroed and its last byte is kept out of the
    // call.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    n = GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_EQ(std::string(path, n), self);
}

TEST_F(Module, HandleOfTheModuleThatHoldsAnAddressWithOrWithoutALoad) {
    constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    constexpr DWORD kNoLoad = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // With the FROM_ADDRESS flag the name parameter carries an address instead of text, hence the
    // cast of a function pointer to LPCSTR.
    auto inModule = reinterpret_cast<LPCSTR>(GetProcAddress(module, "ResModuleAnswer"));
    ASSERT_NE(inModule, nullptr);
    std::vector<char> mapped(1 << 20);  // big enough to be mapped apart from every module
    struct Lookup {
        DWORD flags;
        LPCSTR name;
        HMODULE expected;
        DWORD error;
    };
    // Each row has the no-load flag, so the handles found here must not be freed. The last row
    // asks to pin the module and to leave its count alone, which contradict each other and are
    // refused even though the module is loaded.
    const Lookup lookups[] = {
        {kFromAddress | kNoLoad, inModule, module, 0},
        {kFromAddress | kNoLoad, kProgramData, GetModuleHandleA(nullptr), 0},
        {kNoLoad, "resmodule.dll", module, 0},
        {kFromAddress | kNoLoad, mapped.data(), nullptr, ERROR_MOD_NOT_FOUND},
        {kNoLoad, "NotLoaded.dll", nullptr, ERROR_MOD_NOT_FOUND},
        {GET_MODULE_HANDLE_EX_FLAG_PIN | kNoLoad, "ResModule.dll", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Lookup& lookup : lookups) {
        // A null start value could not show that a failed call clears the handle.
        HMODULE found = reinterpret_cast<HMODULE>(&found);  // anything but what is expected
        EXPECT_EQ(GetModuleHandleExA(lookup.flags, lookup.name, &found), lookup.expected != nullptr);
        EXPECT_EQ(found, lookup.expected) << "on failure the handle is NULL";
        if (lookup.error != 0) {
            EXPECT_EQ(GetLastError(), lookup.error);
        }
    }

    // Without UNCHANGED_REFCOUNT each handle holds a load of its own.
    HMODULE byAddress = nullptr, byName = nullptr;
    // These two calls bring the loads to three with the one from SetUp. Freeing module and byName
    // leaves one, and freeing byAddress unloads the library.
    ASSERT_TRUE(GetModuleHandleExA(kFromAddress, inModule, &byAddress));
    ASSERT_TRUE(GetModuleHandleExA(0, "ResModule.dll", &byName));
    EXPECT_EQ(byAddress, module);
    EXPECT_EQ(byName, module);
    FreeLibrary(module);
    module = nullptr;
    FreeLibrary(byName);
    EXPECT_EQ(GetModuleHandleA("ResModule.dll"), byAddress) << "one load is left";
    FreeLibrary(byAddress);
    EXPECT_EQ(GetModuleHandleA("ResModule.dll"), nullptr);
}

TEST_F(Module, ResourcesByIdOrNameOfTheModuleOnly) {
    struct Lookup {
        LPCSTR name;
        LPCSTR type;
        bool found;
    };
    // An id can be given as a number or as the text "#7", and names match in any case. The type
    // must match too: mcSetup is found as a dialog but not as raw data.
    const Lookup lookups[] = {
        {MAKEINTRESOURCEA(7), RT_RCDATA, true}, {"#7", RT_RCDATA, true},       {"MCSETUP", RT_DIALOG, true},
        {"mcSetup", RT_DIALOG, true},           {"mcSetup", RT_RCDATA, false}, {MAKEINTRESOURCEA(8), RT_RCDATA, false},
        {"chchange", RT_DIALOG, true},
    };
    for (const Lookup& lookup : lookups) {
        HRSRC resource = FindResourceA(module, lookup.name, lookup.type);
        // A numeric id is no pointer to text, so the failure message prints it as a number instead
        // of following it.
        EXPECT_EQ(resource != nullptr, lookup.found)
            << (IS_INTRESOURCE(lookup.name) ? std::to_string(reinterpret_cast<uintptr_t>(lookup.name)) : lookup.name);
    }
    HRSRC data = FindResourceA(module, MAKEINTRESOURCEA(7), RT_RCDATA);
    ASSERT_NE(data, nullptr);
    // The size includes the closing NUL: 14 characters make 15 bytes.
    EXPECT_EQ(SizeofResource(module, data), sizeof "resource bytes");
    EXPECT_STREQ(static_cast<const char*>(LockResource(LoadResource(module, data))), "resource bytes");

    // A library without a table gets none, though its dependency has one.
    HMODULE plain = LoadLibraryA(windowsName("PlainModule.dll").c_str());
    ASSERT_NE(plain, nullptr) << win32::lastLoaderError();
    // Both this lookup and the export lookup below must stop at the library itself and not go on
    // into ResModule.
    EXPECT_EQ(FindResourceA(plain, MAKEINTRESOURCEA(7), RT_RCDATA), nullptr);
    EXPECT_EQ(GetProcAddress(plain, "ResModuleAnswer"), nullptr);
    EXPECT_NE(GetProcAddress(plain, "PlainModuleAnswer"), nullptr);
    FreeLibrary(plain);
}

TEST_F(Module, VersionInfoIsASelfContainedCopy) {
    const std::string file = windowsName("ResModule.dll");
    // Starts at a value other than zero to show that the call writes it.
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    // Unloading comes before the first query, so any pointer from the block into the library's
    // memory would now be stale.
    FreeLibrary(module);
    module = nullptr;
    ASSERT_EQ(GetModuleHandleA("ResModule.dll"), nullptr) << "the library is gone; the block must not need it";

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00070008u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
    // Four bytes are one pair of WORDs, language and code page. Written in hex one after the other
    // they give 040904E4, the name of the string table in the queries below.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);

    struct Query {
        const char* path;
        const char* value;  // nullptr: not found
    };
    // Table and string names match in any case. Another language, an absent string and a table
    // name of only four digits are not found.
    const Query queries[] = {
        {"\\StringFileInfo\\040904E4\\FileDescription", "Resource test module"},
        {"\\StringFileInfo\\040904e4\\fileversion", "1.2"},
        {"\\StringFileInfo\\040904E4\\OriginalFilename", "ResModule.dll"},
        {"\\StringFileInfo\\040704E4\\FileDescription", nullptr},
        {"\\StringFileInfo\\040904E4\\ProductName", nullptr},
        {"\\StringFileInfo\\0409\\FileDescription", nullptr},
    };
    for (const Query& query : queries) {
        char* text = nullptr;
        BOOL found = VerQueryValueA(block.data(), query.path, reinterpret_cast<LPVOID*>(&text), &length);
        if (query.value == nullptr) {
            EXPECT_FALSE(found) << query.path;
        } else {
            ASSERT_TRUE(found) << query.path;
            EXPECT_STREQ(text, query.value);
            // The length of a string counts its NUL: "1.2" gives 4.
            EXPECT_EQ(length, std::strlen(query.value) + 1);
        }
    }

    // A cut copy answers only what it holds.
    std::vector<char> cut(size);
    // Asking for fewer bytes than the block has still succeeds. The missing tail must make the
    // lookup fail instead of giving a partial string.
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size - 10, cut.data()));
    char* text = nullptr;
    EXPECT_FALSE(VerQueryValueA(cut.data(), "\\StringFileInfo\\040904E4\\OriginalFilename",
                                reinterpret_cast<LPVOID*>(&text), &length));
    EXPECT_EQ(GetFileVersionInfoSizeA(windowsName("PlainModule.dll").c_str(), &handle), 0u);
}

TEST(ProgramModule, NullModuleIsTheProgramWithItsOwnTable) {
    HRSRC resource = FindResourceA(nullptr, "programdata", RT_RCDATA);
    ASSERT_NE(resource, nullptr);
    EXPECT_STREQ(static_cast<const char*>(LockResource(LoadResource(nullptr, resource))), kProgramData);
    // The null module and the program's explicit handle must lead to the same entry, whatever the
    // case of the name.
    EXPECT_EQ(FindResourceA(GetModuleHandleA(nullptr), "ProgramData", RT_RCDATA), resource);
}

}  // namespace
