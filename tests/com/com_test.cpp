// The COM core: the registry file, object creation, memory streams and text conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "com/objbase.h"
#include "win32/handle.h"

namespace {

// A file that cannot be opened gives an empty string, so a search in the result finds nothing
// instead of stopping the test.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a registry file of its own: the name of the running test goes into the file
// name, and WIN32_REGISTRY_FILE points the registry functions at it. The file stays behind when
// the test ends.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = ::testing::TempDir() + "/registry-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               ".reg";
        // A file left by an earlier run would make keys exist already, and the check for
        // REG_CREATED_NEW_KEY would fail.
        std::remove(file.c_str());
        setenv("WIN32_REGISTRY_FILE", file.c_str(), 1);
    }
    void TearDown() override { unsetenv("WIN32_REGISTRY_FILE"); }
    std::string file;
};

TEST_F(RegistryTest, ValuesRoundTripThroughAFileAPersonCanRead) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{1}\\Server", 0, nullptr, 0, KEY_WRITE, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // In memory this is C:\dir\"quoted", with both characters that the file has to escape: each
    // backslash is doubled and each quote gets a backslash before it.
    const char text[] = "C:\\dir\\\"quoted\"";
    const DWORD number = 0x200000;
    const BYTE blob[] = {1, 0xAB, 0};
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    ASSERT_EQ(RegSetValueExA(key, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), 0);
    ASSERT_EQ(RegSetValueExA(key, "Data", 0, REG_BINARY, blob, sizeof blob), 0);
    RegCloseKey(key);

    const std::string written = fileText(file);
    EXPECT_EQ(written.rfind("REGEDIT4\n", 0), 0u) << written;
    // The unnamed value is written as @, the number 0x200000 as eight hex digits and the blob 1,
    // 0xAB, 0 as 01,ab,00. Merit stands before Data, so the values are expected in the order they
    // were set, not sorted.
    EXPECT_NE(written.find("[HKEY_CLASSES_ROOT\\CLSID\\{1}\\Server]\n@=\"C:\\\\dir\\\\\\\"quoted\\\"\"\n"
                           "\"Merit\"=dword:00200000\n\"Data\"=hex:01,ab,00\n"),
              std::string::npos)
        << written;

    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "clsid\\{1}\\SERVER", 0, KEY_READ, &key), ERROR_SUCCESS)
        << "names compare without case";
    char buffer[64];
    DWORD size = sizeof buffer, type = 0;
    // The value was set with a null name and is read with an empty one: both mean the key's
    // default value.
    ASSERT_EQ(RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(buffer, text);
    DWORD merit = 0;
    // Two bytes are too few for a DWORD. The call must fail and put the needed size, 4, into size,
    // which the next call then uses as its buffer size without setting it again.
    size = 2;
    EXPECT_EQ(RegQueryValueExA(key, "merit", nullptr, &type, reinterpret_cast<BYTE*>(&merit), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExA(key, "merit", nullptr, &type, reinterpret_cast<BYTE*>(&merit), &size), ERROR_SUCCESS);
    EXPECT_EQ(merit, number);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, KeysEnumerateAndDeleteAsOnThePlatform) {
    // {A} is not created by itself, it comes into being as the parent of two longer paths. The
    // enumeration below must still list it, and list it once.
    for (const char* path : {"CLSID\\{A}\\InprocServer32", "CLSID\\{B}", "CLSID\\{A}\\Other"}) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
        RegCloseKey(key);
    }
    HKEY clsid;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[64];
        // The call replaces length with the length of the name it returns, so it has to be set to
        // the full buffer size again on each turn.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(clsid, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{B}"}));
    EXPECT_EQ(RegDeleteKeyA(clsid, "{A}"), static_cast<LONG>(ERROR_ACCESS_DENIED)) << "it still has subkeys";
    EXPECT_EQ(RegDeleteTreeA(clsid, "{A}"), ERROR_SUCCESS);
    // The second call finds nothing, which shows that the first removed {A} itself and not just
    // the keys below it.
    EXPECT_EQ(RegDeleteTreeA(clsid, "{A}"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyA(clsid, "{B}"), ERROR_SUCCESS);
    RegCloseKey(clsid);
    // The deletion must have reached the file as well as the keys held in memory.
    EXPECT_EQ(fileText(file).find("{A}"), std::string::npos);
}

TEST_F(RegistryTest, AHandEditedFileIsRead) {
    // Has what an editor may leave: CR LF line ends, blank lines, a comment, and a hex list
    // carried on to an indented line by a backslash, which must read as the two bytes 01 02. The
    // temporary stream closes at the end of the statement, before the registry reads the file.
    std::ofstream(file) << "REGEDIT4\r\n\r\n; written by hand\r\n[HKEY_CLASSES_ROOT\\Key\\Sub]\r\n"
                           "\"Name\"=\"value\"\r\n\"Long\"=hex:01,\\\r\n  02\r\n";
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Key\\Sub", 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[16];
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    EXPECT_STREQ(value, "value");
    BYTE bytes[4];
    size = sizeof bytes;
    EXPECT_EQ(RegQueryValueExA(key, "Long", nullptr, nullptr, bytes, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Key", 0, KEY_READ, &key), ERROR_SUCCESS) << "parents exist too";
    RegCloseKey(key);
}

// Any change rewrites the whole file: what the file held before must read as it did.
TEST_F(RegistryTest, AHandEditedFileReadsTheSameOnceWrittenBack) {
    {
        std::ofstream out(file, std::ios::binary);
        out << "REGEDIT4\n[HKEY_CLASSES_ROOT]\n@=\"root value\"\n[HKEY_CLASSES_ROOT\\Key]\n\"Cut\"=\"before";
        // The zero byte is put on its own because a literal sent with << would end there. The
        // stored text is "before", a zero byte, then "after".
        out.put('\0');
        out << "after\"\n";
    }
    // Returns the value with all the bytes the call counted, the terminating zero included: "root
    // value" has 10 characters and must come back as 11 bytes, "before" as 7.
    auto read = [](const char* path, const char* name) {
        HKEY key;
        char value[32] = "";
        DWORD size = sizeof value;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string("no key");
        LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::string(value, size) : std::string("no value");
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as written by hand" : "once written back");
        EXPECT_EQ(read("", ""), std::string("root value", 11));
        EXPECT_EQ(read("Key", "Cut"), std::string("before", 7)) << "a string ends at its first zero byte";
        HKEY other;
        // Creating a key is the change that makes the file be written out again, so the second
        // pass checks the same two values after that rewrite.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Other", 0, nullptr, 0, KEY_WRITE, nullptr, &other, nullptr), 0);
        RegCloseKey(other);
    }
}

TEST_F(RegistryTest, CreationFailsClearly) {
    const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    void* out = nullptr;
    HRESULT uninitialised = S_OK;
    // COM is initialised per thread. A new thread has certainly not called CoInitialize, whatever
    // ran earlier on this one, and the join makes its result ready to read.
    std::thread([&] {
        uninitialised = CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out);
    }).join();
    EXPECT_EQ(uninitialised, CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A repeated call answers S_FALSE but still counts, so it needs its own CoUninitialize. COM
    // then stays initialised on this thread until the last line of the test.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    HKEY key;
    // The class is now registered but its server file does not exist, which must be told apart
    // from a class that is not registered at all.
    const std::string server = "CLSID\\" + com::guidText(unknown) + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    const char missing[] = "/nonexistent/Missing.so";
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing);
    RegCloseKey(key);
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), CO_E_DLLNOTFOUND);
    EXPECT_EQ(out, nullptr);
    CoUninitialize();
}

TEST(MemoryStreamTest, ReadsWhatWasWrittenAndTellsAShortRead) {
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(stream->Write("abcdef", 6, nullptr), S_OK);
    LARGE_INTEGER move{};
    move.QuadPart = 2;
    ULARGE_INTEGER at{};
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 2u);
    char buffer[8] = {};
    ULONG got = 0;
    // Six bytes were written and the position is 2, so a request for 8 gets the 4 that are left
    // and S_FALSE. The zeroed buffer ends the text for the comparison below.
    EXPECT_EQ(stream->Read(buffer, 8, &got), S_FALSE);
    EXPECT_EQ(got, 4u);
    EXPECT_STREQ(buffer, "cdef");
    move.QuadPart = -1;
    EXPECT_NE(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    // A count of zero shows that neither the calls above nor the creation left a second reference
    // behind.
    EXPECT_EQ(stream->Release(), 0u);
}

// Each case passes its length, so no terminator is converted or counted and the result is cut to
// the returned count. In the code page the euro sign is the single byte 0x80, and a character it
// lacks becomes a question mark.
TEST(TextTest, WideToAnsiUsesTheWesternCodePage) {
    struct Case {
        std::u16string wide;
        std::string ansi;
    };
    const Case cases[] = {
        {u"port:5000", "port:5000"},
        {u"caf\u00e9 \u20ac", "caf\xe9 \x80"},
        {u"\u4e2d\u6587", "??"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        char out[32];
        int n = WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), static_cast<int>(c.wide.size()), out, sizeof out,
                                    nullptr, nullptr);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.ansi);
    }
    char tiny[2];
    // Three characters do not fit in two bytes: the call must return 0 and say why, not hand back
    // a shortened text.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, tiny, sizeof tiny, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Unlike CP_ACP above, narrow gives UTF-8: the same letter takes two bytes here and one there.
    EXPECT_EQ(com::narrow(u"\u00e9"), "\xc3\xa9");
    GUID g{};
    EXPECT_TRUE(com::parseGuid("{FB5803B5-135C-49D1-85A0-C801A54BF354}", &g));
    EXPECT_EQ(com::guidText(g), "{FB5803B5-135C-49D1-85A0-C801A54BF354}");
    // The last group has 11 digits instead of 12.
    EXPECT_FALSE(com::parseGuid("{FB5803B5-135C-49D1-85A0-C801A54BF35}", &g));
}

}  // namespace
