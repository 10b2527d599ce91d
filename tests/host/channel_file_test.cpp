/*
 * Parses channel files from text and from disk and checks the channels, favourites and problems
 * that come out. parseChannelFile works on text alone: it is given the folder for relative stream
 * names and a file name to put in its messages, and it returns bad lines as problems beside
 * whatever it could read. loadChannelFile reads the file first and can fail as a whole, with the
 * reason in its error argument.
 */
#include "channel_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ps_fixture.h"

namespace {

// Mixes the forms the parser has to accept: a CRLF line end, blanks around '=' and between tracks,
// keys and section names in other cases, and ';' or '=' inside a value. A ';' starts a comment at
// the head of a line but is plain text in ProgInfo.
const char* kText =
    "; comment\r\n"
    "[Host]\n"
    "StartChannel=7\n"
    "[Channel 7]\n"
    "Name = Seven News \n"
    "Stream=seven.mpg\n"
    "video=1\n"
    "AUDIO=1\n"
    "Tracks=0:1, 2:44 ,1:65535\n"
    "Track=2\n"
    "ProgInfo=Late news; then weather\n"
    "Description=a=b\n"
    "[channel 9]\n"
    "Name=Radio\n"
    "Stream=/abs/radio.ts\n"
    "Program=65535\n"
    "Audio=1\n"
    "[Favourites 3]\n"
    "Name=Mine\n"
    "Channels=9, 7\n";

TEST(ChannelFile, ReadsChannelsTracksAndFavourites) {
    auto file = vistrel::parseChannelFile(kText, "/data/tv", "test.ini");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(file.problems.empty()) << file.problems.front();
    EXPECT_EQ(file.startChannel, 7u);
    ASSERT_EQ(file.channels.size(), 2u);
    const auto& seven = file.channels[0];
    EXPECT_EQ(seven.id, 7u);
    EXPECT_EQ(seven.name, "Seven News");
    // A relative stream name is joined to the folder passed in; the absolute one of channel 9 is
    // kept as written.
    EXPECT_EQ(seven.streamPath, "/data/tv/seven.mpg");
    EXPECT_TRUE(seven.video);
    EXPECT_TRUE(seven.audio);
    ASSERT_EQ(seven.tracks.size(), 3u);
    // A track is written coding:language, so 2:44 gives coding 2 and language 44. 65535 is the
    // largest language that fits sixteen bits.
    EXPECT_EQ(seven.tracks[1].coding, 2u);
    EXPECT_EQ(seven.tracks[1].language, 44);
    EXPECT_EQ(seven.tracks[2].language, 65535);
    EXPECT_EQ(seven.selectedTrack, 2);
    EXPECT_EQ(seven.progInfo, "Late news; then weather");
    EXPECT_EQ(seven.description, "a=b");
    // 0 means that no programme was given. It cannot be mistaken for a real one, because the
    // parser refuses Program=0.
    EXPECT_EQ(seven.program, 0u);
    EXPECT_EQ(file.channels[1].streamPath, "/abs/radio.ts");
    EXPECT_EQ(file.channels[1].program, 65535u);
    EXPECT_FALSE(file.channels[1].video);
    ASSERT_EQ(file.favourites.size(), 1u);
    EXPECT_EQ(file.favourites[0].name, "Mine");
    // The favourite keeps its own order, 9 before 7, although channel 7 comes first in the file.
    EXPECT_EQ(file.favourites[0].channels, (std::vector<uint32_t>{9, 7}));
}

TEST(ChannelFile, ReportsBadLinesWithTheirNumberAndKeepsTheRest) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // Each text holds one mistake. The expected problem is matched as a part of the message, so
    // some rows pin the file name and line number and others just the wording.
    const Case cases[] = {
        {"[Channel 1]\nName=A\n[Channel 1]\nName=B\n", "test.ini:3: channel 1 listed twice"},
        {"[Channel 0]\n", "test.ini:1: unknown section [Channel 0]"},
        {"[Channel x]\n", "unknown section"},
        {"[Channel 1]\nTracks=0:1,zz\n", "test.ini:2: track 'zz'"},
        {"[Channel 1]\nTracks=0:70000\n", "track '0:70000'"},
        {"[Channel 1]\nTrack=16\n", "Track is not 0..15"},
        {"[Channel 1]\nVideo=yes\n", "Video is not 0 or 1"},
        {"[Channel 1]\nProgram=0\n", "test.ini:2: Program is not a programme number 1..65535"},
        {"[Channel 1]\nProgram=65536\n", "Program is not a programme number"},
        {"[Channel 1]\nno equals sign\n", "test.ini:2: line without '='"},
        {"[Channel 1\n", "without ']'"},
        {"[Favourites 2]\nChannels=1,-4\n", "'-4' is not a channel id"},
        {"[Host]\nStartChannel=abc\n", "StartChannel is not a channel id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = vistrel::parseChannelFile(c.text, "", "test.ini");
        // Exactly one problem: a bad line must not set off further reports for the lines around
        // it.
        ASSERT_EQ(file.problems.size(), 1u);
        EXPECT_NE(file.problems[0].find(c.problem), std::string::npos) << file.problems[0];
    }
    // The second section of the same id is dropped together with its keys; otherwise its Name line
    // would rename the first channel to B.
    auto file = vistrel::parseChannelFile("[Channel 1]\nName=A\n[Channel 1]\nName=B\n", "", "x");
    ASSERT_EQ(file.channels.size(), 1u);
    EXPECT_EQ(file.channels[0].name, "A");
}

// Three limits are exceeded at once, by the name, the ProgInfo text and the seventeen tracks, yet
// one problem in all is expected.
TEST(ChannelFile, CutsLongTextsAndLimitsTracks) {
    std::string text = "[Channel 1]\nName=" + std::string(100, 'n') + "\nProgInfo=" + std::string(600, 'p') +
                       "\nTracks=0:1,0:2,0:3,0:4,0:5,0:6,0:7,0:8,0:9,0:10,0:11,0:12,0:13,0:14,0:15,0:16,0:17\n";
    auto file = vistrel::parseChannelFile(text, "", "x");
    ASSERT_EQ(file.channels.size(), 1u);
    EXPECT_EQ(file.channels[0].name.size(), vistrel::kChannelNameBytes);
    EXPECT_EQ(file.channels[0].progInfo.size(), vistrel::kChannelTextBytes);
    EXPECT_EQ(file.channels[0].tracks.size(), vistrel::kMaxAudioTracks);
    EXPECT_EQ(file.problems.size(), 1u);
}

TEST(ChannelFile, MissingFileIsAnErrorNamingIt) {
    std::string error;
    // A file that cannot be read gives no result at all, unlike a bad line, which leaves a usable
    // one.
    EXPECT_FALSE(vistrel::loadChannelFile("/nonexistent/channels.ini", error));
    EXPECT_NE(error.find("/nonexistent/channels.ini"), std::string::npos) << error;
}

TEST(ChannelFile, StreamNamesResolveAgainstTheFoldersOfEitherSeparator) {
    struct Case {
        const char* file;
        const char* stream;
        const char* path;
    };
    // The expected paths fit one rule: join with a backslash if the folder has backslashes and no
    // slash, else with a slash. So C:\TV gives C:\TV\one.mpg, while C:\TV/sub and the bare C: get
    // a slash. A stream name that starts with a drive or with either separator is left alone.
    const Case cases[] = {
        {"/data/tv/channels.ini", "one.mpg", "/data/tv/one.mpg"},
        {"/channels.ini", "one.mpg", "/one.mpg"},
        {"channels.ini", "one.mpg", "./one.mpg"},
        {"C:\\TV\\channels.ini", "one.mpg", "C:\\TV\\one.mpg"},
        {"C:\\TV/sub\\channels.ini", "rec\\one.ts", "C:\\TV/sub/rec\\one.ts"},
        {"C:\\channels.ini", "one.mpg", "C:/one.mpg"},
        {"\\\\server\\share\\channels.ini", "one.mpg", "\\\\server\\share\\one.mpg"},
        {"C:\\TV\\channels.ini", "D:\\rec\\one.ts", "D:\\rec\\one.ts"},
        {"C:\\TV\\channels.ini", "\\rec\\one.ts", "\\rec\\one.ts"},
        {"C:\\TV\\channels.ini", "/abs/one.ts", "/abs/one.ts"},
    };
    for (const Case& c : cases) {
        // The folder is taken from the file's path here, by the caller, and handed to the parser;
        // no file is opened.
        auto file = vistrel::parseChannelFile(std::string("[Channel 1]\nStream=") + c.stream + "\n",
                                              vistrel::folderOf(c.file), c.file);
        ASSERT_EQ(file.channels.size(), 1u) << c.file;
        EXPECT_EQ(file.channels[0].streamPath, c.path) << c.file << " " << c.stream;
    }
}

// Covers the same joining through loadChannelFile, which works out the folder from the path it is
// given. The stream itself does not exist, so loading a list must not need it.
TEST(ChannelFile, StreamsAreFoundBesideTheFile) {
    auto dir = fixture::tempDir("chfile");
    fixture::writeText(dir + "/channels.ini", "[Channel 5]\nStream=sub/five.mpg\n");
    std::string error;
    auto file = vistrel::loadChannelFile(dir + "/channels.ini", error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->channels.at(0).streamPath, dir + "/sub/five.mpg");
    std::filesystem::remove_all(dir);
}

}  // namespace
