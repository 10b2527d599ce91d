/*
 * Checks the INI-file calls of the Win32 layer on real files in throwaway folders under /tmp. A
 * table of cases drives one parameterized test, which lays down the starting file, makes one call
 * through a backslashed path and compares the result or the bytes left on disk. The separate tests
 * after it cover what a single row can't show: last-error values, several writes read back in
 * turn, a read-only file and leftover temporaries. Each test makes its own folder, so the tests
 * share no files, and where the last error is judged it is first set to a known value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "win32/windows.h"

namespace {

using namespace std::string_view_literals;

// readString and readList both end in GetPrivateProfileStringA. They are kept apart because a list
// holds NULs between its names and has to be compared by bytes, while a string can be compared up
// to its first NUL.
enum class Op { readInt, readString, readList, write };

// One behaviour of the profile functions: the file before, one call, and what
// it must give (and, for writes, the file after, byte for byte).
struct ProfileCase {
    // Also used as the suffix of the gtest name, so it must be unique in the table and hold only
    // characters gtest accepts there, in practice letters and digits.
    const char* name;
    // An empty string is not the same as nullopt: it would create a file of zero bytes.
    std::optional<std::string> before;  // nullopt: no file
    Op op;
    const char* section;
    const char* key;
    // For a write, nullptr asks for the key to be deleted, and with a null key too, for the whole
    // section. A readList case leaves this unused, because the test passes its own default.
    const char* value = nullptr;  // written value, or the default of a string read
    int intDefault = 0;
    // The size told to the call, not the size of the test's buffer, which is 8 bytes longer. 64 is
    // enough for the uncut results here: the longest, the key list of [Orbicast], takes 33 bytes
    // with its closing NUL.
    DWORD bufferSize = 64;
    UINT expectInt = 0;
    // Must be set in every readString case, since the test takes its strlen.
    const char* expectString = nullptr;
    BOOL expectOk = TRUE;
    std::optional<std::string> after = std::nullopt;  // nullopt: no file
    // A string_view built with the sv suffix keeps the NULs inside the literal; a plain const
    // char* would end at the first one. A trailing '#' in a case is the buffer's filler and shows
    // that the call stopped writing before it.
    std::string_view expectList = {};                 // a list read: every byte written
    DWORD expectCount = 0;                            // and what it returns
};

// Puts in one file a comment, a blank line between sections, a padded key and value, and both
// kinds of quotes. Several write cases spell out the whole resulting file, so a change here has to
// be repeated in their expected bytes.
const std::string kSettings =
    "; host settings\r\n"
    "[Host]\r\n"
    "Window = 10 20\r\n"
    "\r\n"
    "[Orbicast]\r\n"
    "mcTTL=100\r\n"
    "  UDPPort =  65530  \r\n"
    "UDPAddress=\"  spaced  \"\r\n"
    "quoted='single'\r\n"
    "\r\n"
    "[Tail]\r\n"
    "x=1\r\n";

// Two section names whose list, "abcde\0x\0\0", takes 9 bytes.
const std::string kTwoSections = "[abcde]\n[x]\n";

// The body must bring its own line ends, so that a case controls each byte after the section
// header.
std::string section(const std::string& body) { return "[S]\r\n" + body; }

// Rows name only the fields that matter, in the order ProfileCase declares them, as designated
// initializers require; the others keep their defaults. The strings used by the rows must be
// defined above, because globals of one source file are initialized from top to bottom. An example
// of a computed value is IntWrapsAt32Bits: 4294967297 is 2^32 + 1, so 1 is left in 32 bits.
const ProfileCase kCases[] = {
    // Missing file, section or key: the default.
    {.name = "MissingFileInt",
     .before = std::nullopt,
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 5,
     .expectInt = 5},
    {.name = "MissingFileString",
     .before = std::nullopt,
     .op = Op::readString,
     .section = "S",
     .key = "k",
     .value = "dflt",
     .expectString = "dflt"},
    {.name = "QuotedDefaultLosesQuotes",
     .before = std::nullopt,
     .op = Op::readString,
     .section = "S",
     .key = "k",
     .value = "\"dflt\"  ",
     .expectString = "dflt"},
    {.name = "MissingSection",
     .before = kSettings,
     .op = Op::readInt,
     .section = "Nope",
     .key = "mcTTL",
     .intDefault = 1,
     .expectInt = 1},
    {.name = "MissingKey",
     .before = kSettings,
     .op = Op::readString,
     .section = "Orbicast",
     .key = "Nope",
     .value = "d  ",
     .expectString = "d"},
    {.name = "NullDefaultIsEmpty",
     .before = kSettings,
     .op = Op::readString,
     .section = "Orbicast",
     .key = "Nope",
     .expectString = ""},
    // Names compare without case; values lose surrounding blanks and matching quotes.
    {.name = "CaseInsensitiveNames",
     .before = kSettings,
     .op = Op::readInt,
     .section = "ORBICAST",
     .key = "mcttl",
     .expectInt = 100},
    {.name = "BlanksAroundKeyAndValue",
     .before = kSettings,
     .op = Op::readString,
     .section = "Orbicast",
     .key = "udpport",
     .expectString = "65530"},
    {.name = "DoubleQuotesGo",
     .before = kSettings,
     .op = Op::readString,
     .section = "Orbicast",
     .key = "UDPAddress",
     .expectString = "  spaced  "},
    {.name = "SingleQuotesGo",
     .before = kSettings,
     .op = Op::readString,
     .section = "Orbicast",
     .key = "quoted",
     .expectString = "single"},
    {.name = "NoCarriageReturnInValue",
     .before = kSettings,
     .op = Op::readString,
     .section = "Tail",
     .key = "x",
     .expectString = "1"},
    {.name = "KeyBeforeAnySectionIsNotInOne",
     .before = std::string("k=1\r\n[S]\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 9,
     .expectInt = 9},
    // Integers: blanks, a sign and digits up to the first other character.
    {.name = "IntLeadingBlank",
     .before = section("k= 42\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 9,
     .expectInt = 42},
    {.name = "IntNegative",
     .before = section("k=-7\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .expectInt = static_cast<UINT>(-7)},
    {.name = "IntPlus", .before = section("k=+5\r\n"), .op = Op::readInt, .section = "S", .key = "k", .expectInt = 5},
    {.name = "IntStopsAtLetters",
     .before = section("k=12abc\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .expectInt = 12},
    {.name = "IntNoDigits",
     .before = section("k=abc\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 9,
     .expectInt = 0},
    {.name = "IntHex",
     .before = section("k=0x1F\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 9,
     .expectInt = 31},
    {.name = "IntEmptyGivesTheDefault",
     .before = section("k=\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .intDefault = 9,
     .expectInt = 9},
    {.name = "IntWrapsAt32Bits",
     .before = section("k=4294967297\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .expectInt = 1},
    {.name = "IntQuoted",
     .before = section("k=\"70000\"\r\n"),
     .op = Op::readInt,
     .section = "S",
     .key = "k",
     .expectInt = 70000},
    // Strings are cut to the buffer: size-1 characters and a NUL.
    {.name = "StringCutToBuffer",
     .before = section("k=abcdefgh\r\n"),
     .op = Op::readString,
     .section = "S",
     .key = "k",
     .bufferSize = 5,
     .expectString = "abcd"},
    {.name = "DefaultCutToBuffer",
     .before = std::nullopt,
     .op = Op::readString,
     .section = "S",
     .key = "k",
     .value = "defaults",
     .bufferSize = 4,
     .expectString = "def"},
    {.name = "StringBufferOfOne",
     .before = section("k=abc\r\n"),
     .op = Op::readString,
     .section = "S",
     .key = "k",
     .bufferSize = 1,
     .expectString = ""},
    // Lists (a NULL section: the section names; a NULL key: the keys of the section), each
    // name NUL-ended and the list ended by one more NUL. A list that does not fit is cut,
    // its last name ends with two NULs, and the count is size-2.
    {.name = "ListSections",
     .before = kSettings,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .expectList = "Host\0Orbicast\0Tail\0\0"sv,
     .expectCount = 19},
    {.name = "ListSectionsExactFit",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 9,
     .expectList = "abcde\0x\0\0"sv,
     .expectCount = 8},
    {.name = "ListSectionsCutBeforeLastNul",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 8,
     .expectList = "abcde\0\0\0"sv,
     .expectCount = 6},
    {.name = "ListSectionsCutWhereANameWouldBegin",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 7,
     .expectList = "abcde\0\0"sv,
     .expectCount = 5},
    {.name = "ListSectionsCutInsideAName",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 4,
     .expectList = "ab\0\0"sv,
     .expectCount = 2},
    {.name = "ListSectionsBufferOfTwo",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 2,
     .expectList = "\0\0"sv},
    {.name = "ListSectionsBufferOfOne",
     .before = kTwoSections,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .bufferSize = 1,
     .expectList = "\0"sv},
    {.name = "ListSectionsOfMissingFile",
     .before = std::nullopt,
     .op = Op::readList,
     .section = nullptr,
     .key = nullptr,
     .expectList = "\0#"sv},
    {.name = "ListKeys",
     .before = kSettings,
     .op = Op::readList,
     .section = "orbicast",
     .key = nullptr,
     .expectList = "mcTTL\0UDPPort\0UDPAddress\0quoted\0\0"sv,
     .expectCount = 32},
    {.name = "ListKeysCutInsideAName",
     .before = kSettings,
     .op = Op::readList,
     .section = "Orbicast",
     .key = nullptr,
     .bufferSize = 10,
     .expectList = "mcTTL\0UD\0\0"sv,
     .expectCount = 8},
    {.name = "ListKeysCutWhereANameWouldBegin",
     .before = kSettings,
     .op = Op::readList,
     .section = "Orbicast",
     .key = nullptr,
     .bufferSize = 7,
     .expectList = "mcTTL\0\0"sv,
     .expectCount = 5},
    {.name = "ListKeysOfMissingSection",
     .before = kSettings,
     .op = Op::readList,
     .section = "Nope",
     .key = nullptr,
     .expectList = "dflt\0#"sv,
     .expectCount = 4},
    // Writes: replace the key's line, or add after the section's last non-blank line.
    {.name = "WriteReplacesTheLine",
     .before = kSettings,
     .op = Op::write,
     .section = "orbicast",
     .key = "UDPPORT",
     .value = "5000",
     .after = "; host settings\r\n[Host]\r\nWindow = 10 20\r\n\r\n[Orbicast]\r\nmcTTL=100\r\nUDPPort=5000\r\n"
              "UDPAddress=\"  spaced  \"\r\nquoted='single'\r\n\r\n[Tail]\r\nx=1\r\n"},
    {.name = "WriteDropsLeadingBlanks",
     .before = std::nullopt,
     .op = Op::write,
     .section = "S",
     .key = "  k ",
     .value = "  v  ",
     .after = "[S]\r\nk=v  \r\n"},
    {.name = "WriteAddsAfterLastLineOfSection",
     .before = kSettings,
     .op = Op::write,
     .section = "Orbicast",
     .key = "HTTP_PORT",
     .value = "8000",
     .after = "; host settings\r\n[Host]\r\nWindow = 10 20\r\n\r\n[Orbicast]\r\nmcTTL=100\r\n  UDPPort =  65530  \r\n"
              "UDPAddress=\"  spaced  \"\r\nquoted='single'\r\nHTTP_PORT=8000\r\n\r\n[Tail]\r\nx=1\r\n"},
    {.name = "WriteCreatesSectionAtEnd",
     .before = kSettings,
     .op = Op::write,
     .section = "New",
     .key = "k",
     .value = "v",
     .after = kSettings + "[New]\r\nk=v\r\n"},
    {.name = "WriteCreatesFile",
     .before = std::nullopt,
     .op = Op::write,
     .section = "Orbicast",
     .key = "mcProto",
     .value = "1",
     .after = "[Orbicast]\r\nmcProto=1\r\n"},
    {.name = "WriteKeepsLfLineEnds",
     .before = std::string("[S]\nk=1\nj=2\n"),
     .op = Op::write,
     .section = "S",
     .key = "k",
     .value = "9",
     .after = "[S]\nk=9\nj=2\n"},
    {.name = "WriteAfterUnterminatedLastLine",
     .before = std::string("[S]\r\nj=2"),
     .op = Op::write,
     .section = "S",
     .key = "k",
     .value = "3",
     .after = "[S]\r\nj=2\r\nk=3\r\n"},
    {.name = "WriteNewSectionAfterUnterminatedLine",
     .before = std::string("[S]\nj=2"),
     .op = Op::write,
     .section = "T",
     .key = "k",
     .value = "3",
     .after = "[S]\nj=2\r\n[T]\r\nk=3\r\n"},
    {.name = "WriteIntoEmptySection",
     .before = std::string("[S]\r\n\r\n[T]\r\n"),
     .op = Op::write,
     .section = "S",
     .key = "k",
     .value = "",
     .after = "[S]\r\nk=\r\n\r\n[T]\r\n"},
    {.name = "NullValueDeletesKey",
     .before = kSettings,
     .op = Op::write,
     .section = "Orbicast",
     .key = "quoted",
     .value = nullptr,
     .after = "; host settings\r\n[Host]\r\nWindow = 10 20\r\n\r\n[Orbicast]\r\nmcTTL=100\r\n  UDPPort =  65530  \r\n"
              "UDPAddress=\"  spaced  \"\r\n\r\n[Tail]\r\nx=1\r\n"},
    {.name = "NullKeyDeletesSection",
     .before = kSettings,
     .op = Op::write,
     .section = "Orbicast",
     .key = nullptr,
     .value = nullptr,
     .after = "; host settings\r\n[Host]\r\nWindow = 10 20\r\n\r\n[Tail]\r\nx=1\r\n"},
    // Written as they are, as Windows does: the caller must keep line ends out.
    {.name = "LineBreakInValueWritten",
     .before = section("mcTTL=100\r\n"),
     .op = Op::write,
     .section = "S",
     .key = "mcTTL",
     .value = "1\r\n[Evil]",
     .after = "[S]\r\nmcTTL=1\r\n[Evil]\r\n"},
    {.name = "EqualsInKeyWritten",
     .before = std::nullopt,
     .op = Op::write,
     .section = "S",
     .key = "a=b",
     .value = "1",
     .after = "[S]\r\na=b=1\r\n"},
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

// gtest builds a new fixture for each row, so a case never sees the file that an earlier one
// wrote.
class ProfileBehaviour : public ::testing::TestWithParam<ProfileCase> {
protected:
    // Only the path of the INI file is set here and the file itself is not created, because the
    // missing-file cases need it absent. If the assertion fails, gtest skips the test body.
    void SetUp() override {
        // A writable array and not a string literal, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/win32-profile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir + "/Settings.ini";
    }
    // gtest calls this also after a failed assertion in the body, so a failing case leaves no
    // folder behind.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Gives nullopt when the file can't be opened, which makes the result directly comparable with
    // a case's expected file. Binary mode keeps CRLF and LF as they are stored.
    std::optional<std::string> contents() const {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir, file;
};

// Runs one row: the file is made first if the row has one, then the switch makes the call and
// checks it. Only writes look at the file afterwards.
TEST_P(ProfileBehaviour, KeepsWindowsSemantics) {
    const ProfileCase& c = GetParam();
    if (c.before) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the call under test opens the file.
        std::ofstream(file, std::ios::binary) << *c.before;
    }
    // Reads go through the Windows spelling of the path.
    std::string windowsPath = file;
    // Writes use this spelling as well, while contents() opens the path with slashes. A write case
    // therefore passes only if the call turns the backslashes back and reaches the same file.
    for (char& ch : windowsPath) {
        if (ch == '/') ch = '\\';
    }
    switch (c.op) {
    case Op::readInt:
        // The result is unsigned, so a stored -7 comes back as 4294967289, which is what the cast
        // in that row gives.
        EXPECT_EQ(GetPrivateProfileIntA(c.section, c.key, c.intDefault, windowsPath.c_str()), c.expectInt);
        break;
    case Op::readString: {
        // The 8 extra bytes are a guard. With a bufferSize of 5 the string is 13 bytes long, the
        // call may fill bytes 0 to 4, here "abcd" and its NUL, and byte 5 must still be '#'.
        std::string buffer(c.bufferSize + 8, '#');
        DWORD n = GetPrivateProfileStringA(c.section, c.key, c.value, buffer.data(), c.bufferSize, windowsPath.c_str());
        EXPECT_STREQ(buffer.c_str(), c.expectString);
        // The count leaves out the NUL, and for a cut value it is the length of what was stored,
        // not of the full value: "abcdefgh" in a buffer of 5 returns 4.
        EXPECT_EQ(n, std::strlen(c.expectString));
        EXPECT_EQ(buffer[c.bufferSize], '#') << "wrote past the buffer";
        break;
    }
    case Op::readList: {
        std::string buffer(c.bufferSize + 8, '#');
        // The default shows which reads fall back to it. Keys of a missing section give "dflt" as
        // an ordinary string with one NUL and a count of 4; section names of a missing file give
        // just one NUL and a count of 0.
        DWORD n = GetPrivateProfileStringA(c.section, c.key, "dflt", buffer.data(), c.bufferSize, windowsPath.c_str());
        // Compares only as many bytes as the row lists. For "abcde\0x\0\0" in a buffer of 8, the
        // first 6 bytes, "abcde\0", are kept and two NULs follow, so the x is lost.
        EXPECT_EQ(buffer.substr(0, c.expectList.size()), c.expectList);
        // A list that fits counts each name's NUL but not the closing one: 9 bytes in a buffer of
        // 9 return 8. One byte less and the list is cut, which returns 8 - 2 = 6.
        EXPECT_EQ(n, c.expectCount);
        EXPECT_EQ(buffer[c.bufferSize], '#') << "wrote past the buffer";
        break;
    }
    case Op::write:
        EXPECT_EQ(WritePrivateProfileStringA(c.section, c.key, c.value, windowsPath.c_str()), c.expectOk);
        // Compares two optionals: they are equal when both have no file or when both have the same
        // bytes.
        EXPECT_EQ(contents(), c.after);
        // Nothing is left beside the file (the temporary was renamed into place).
        int entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.exists() ? 1 : 0;
        // A temporary left beside the INI file would make the count 2.
        EXPECT_EQ(entries, c.after ? 1 : 0);
        break;
    }
}

// The last argument names each test after its row, for example
// Windows/ProfileBehaviour.KeepsWindowsSemantics/IntHex, instead of a bare index, so one row can
// be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Windows, ProfileBehaviour, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& tc) { return std::string(tc.param.name); });

// The last error tells a missing file from a missing key; a zero-sized buffer is left alone.
TEST(Profile, LastErrorOfReads) {
    char pattern[] = "/tmp/win32-profile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/e.ini";
    std::ofstream(file, std::ios::binary) << "[S]\r\nk=v\r\n";
    char buffer[8];
    // 1234 is a marker that none of the calls is expected to set. It is put back before each read,
    // so the value seen afterwards tells whether that read changed the last error.
    SetLastError(1234);
    GetPrivateProfileStringA("S", "none", "", buffer, sizeof buffer, (std::string(pattern) + "/missing.ini").c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(1234);
    GetPrivateProfileStringA("S", "none", "", buffer, sizeof buffer, file.c_str());
    // The file exists and only the key is missing, so the marker must have been replaced by 0 and
    // not merely left alone.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(1234);
    buffer[0] = '#';
    // The key exists, yet with a size of 0 there is no room even for a NUL: the call returns 0,
    // the buffer keeps its '#' and the last error keeps the marker.
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buffer, 0, file.c_str()), 0u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(GetLastError(), 1234u);
    std::filesystem::remove_all(pattern);
}

TEST(Profile, WritesReadBackAndListNames) {
    char pattern[] = "/tmp/win32-profile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/list.ini";
    ASSERT_TRUE(WritePrivateProfileStringA("A", "one", "1", file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("B", "two", "2", file.c_str()));
    // Section B already follows A in the file, so this key has to be inserted in the middle and
    // not appended.
    ASSERT_TRUE(WritePrivateProfileStringA("A", "three", "3", file.c_str()));
    EXPECT_EQ(GetPrivateProfileIntA("a", "THREE", 0, file.c_str()), 3u);

    char buffer[64];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, file.c_str());
    // The length of 4 is given because the constructor would otherwise stop at the first NUL. The
    // same holds for the comparisons below.
    EXPECT_EQ(std::string(buffer, n), std::string("A\0B\0", 4));
    n = GetPrivateProfileStringA("A", nullptr, "", buffer, sizeof buffer, file.c_str());
    // Keys are listed in file order: "one" and its NUL take 4 bytes, "three" and its NUL 6, which
    // makes 10.
    EXPECT_EQ(std::string(buffer, n), std::string("one\0three\0", 10));
    // Cut: the last name is cut and ends with two NULs; the result is size-2.
    n = GetPrivateProfileStringA("A", nullptr, "", buffer, 7, file.c_str());
    // Of the 7 bytes, 5 are left for names: "one" with its NUL takes 4, so just the t of "three"
    // fits.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buffer, 7), std::string("one\0t\0\0", 7));
    std::filesystem::remove_all(pattern);
}

// A folder of its own per test, removed at the end.
struct TempFolder {
    // Uses EXPECT because gtest's fatal ASSERT macros return from the function and can't be used
    // in a constructor.
    TempFolder() {
        char pattern[] = "/tmp/win32-profile-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        path = pattern;
    }
    // Runs also when an ASSERT leaves the test early, so the folder goes in that case too.
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

// Unlike contents() in the fixture, a missing file gives an empty string here. The tests that use
// it also check entriesOf(), which tells the two apart.
std::string contentsOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives entries in no fixed order; expected lists must therefore
// be in byte order.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The read-only attribute is the owner's write permission: a write is refused whatever
// the caller may do with the file (the tests may run as root), and the file stays.
TEST(Profile, ReadOnlyFileRefusesEveryWrite) {
    TempFolder folder;
    const std::string file = folder.file("Settings.ini");
    const std::string before = "[Orbicast]\r\nmcTTL=5\r\n";
    std::ofstream(file, std::ios::binary) << before;
    // Renaming a temporary over a file needs write permission on the folder, not on the file, so
    // this mode alone would not stop such a write. The refusals below depend on the call looking
    // at the mode itself.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);

    // The four kinds of write in turn: replace a key, add one, delete one and delete the whole
    // section.
    struct {
        const char* key;
        const char* value;
    } const writes[] = {{"mcTTL", "7"}, {"HTTP_PORT", "8000"}, {"mcTTL", nullptr}, {nullptr, nullptr}};
    for (const auto& w : writes) {
        // Cleared on each pass, so that an error left by the previous write can't satisfy the
        // check.
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringA("Orbicast", w.key, w.value, file.c_str())) << (w.key ? w.key : "-");
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(contentsOf(file), before);
    // A refused write must not leave its temporary behind either.
    EXPECT_EQ(entriesOf(folder.path), std::vector<std::string>{"Settings.ini"});
    EXPECT_EQ(GetPrivateProfileIntA("Orbicast", "mcTTL", 0, file.c_str()), 5u);  // still readable

    ASSERT_EQ(chmod(file.c_str(), 0644), 0);  // writable again: writes go through
    EXPECT_TRUE(WritePrivateProfileStringA("Orbicast", "mcTTL", "7", file.c_str()));
    EXPECT_EQ(GetPrivateProfileIntA("Orbicast", "mcTTL", 0, file.c_str()), 7u);
}

// A write killed before its rename leaves its temporary; the next write of the file
// removes those that have been left for a while, and nothing that is not one of its own.
TEST(Profile, NextWriteRemovesStaleTemporariesOfTheFile) {
    TempFolder folder;
    const std::string file = folder.file("Settings.ini");
    // Creates an empty file and, if stale, sets its access and modification times back by 3600
    // seconds, one hour. The ASSERT inside returns only from this lambda, not from the test.
    auto make = [&](const char* name, bool stale) {
        std::ofstream(folder.file(name), std::ios::binary) << "";
        if (stale) {
            const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, folder.file(name).c_str(), old, 0), 0);
        }
    };
    // The stale names that must go end in exactly six characters after "tmp-"; "toolong" has seven
    // and has to stay, although it is just as old.
    make("Settings.ini.tmp-a1B2c3", true);
    make("Settings.ini.tmp-ZZZZZZ", true);
    make("Settings.ini.tmp-q9q9q9", false);  // may be another process's write in progress
    make("Settings.ini.tmp-toolong", true);  // not a name we make
    make("Other.ini.tmp-a1B2c3", true);      // another file's
    make("Settings.ini.bak", true);

    ASSERT_TRUE(WritePrivateProfileStringA("Orbicast", "mcProto", "1", file.c_str()));
    // Six files were made, two are removed and the write adds Settings.ini, which leaves five.
    EXPECT_EQ(entriesOf(folder.path),
              (std::vector<std::string>{"Other.ini.tmp-a1B2c3", "Settings.ini", "Settings.ini.bak",
                                        "Settings.ini.tmp-q9q9q9", "Settings.ini.tmp-toolong"}));
    EXPECT_EQ(contentsOf(file), "[Orbicast]\r\nmcProto=1\r\n");
}

}  // namespace
