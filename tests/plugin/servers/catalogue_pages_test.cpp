/*
 * Builds playlists, the channel index and the status document in memory and compares their text,
 * with no server running. Each test fills a Catalogue or a StatusView and lets a writer put the
 * reply into a buffer of chosen size through build(); body() then cuts off the HTTP header. Two
 * things are tested throughout: names with quotes, markup or line ends must not break the format
 * they are written into, and a reply that runs out of room must still be well formed.
 */
#include "servers/catalogue_pages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "servers/http_pages.h"
#include "servers/reply_writer.h"
#include "servers/status_document.h"

namespace {

// The names hold the characters that HTML and the playlist treat specially. The current channel is
// given by name only, and "Radio Sine" belongs to channel 102.
Catalogue sampleCatalogue() {
    Catalogue c;
    c.groups.push_back({"News & <Sport>", {{101, "Test Card One"}, {104, "A/B & \"C\""}}});
    c.groups.push_back({"Radio", {{102, "Radio Sine"}}});
    c.currentName = "Radio Sine";
    return c;
}

// The header ends at the first empty line. A reply without one gives an empty body, which then
// fails the comparison.
std::string body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

struct Built {
    std::vector<char> buffer;
    std::string text;
};

// The capacity is a hard limit for the writer, so a small one forces a reply to be cut short. The
// text takes just the bytes written, not the zeros that fill the rest of the buffer.
template <typename F>
Built build(size_t capacity, F write) {
    Built b;
    b.buffer.assign(capacity, 0);
    ReplyWriter w(b.buffer.data(), b.buffer.size());
    write(w);
    b.text.assign(w.data(), w.size());
    return b;
}

// Runs python's strict JSON parser on the text; true when it parses.
bool parsesAsJson(const std::string& text) {
    // mkstemp fills in the X characters in place and creates the file, so path holds the real name
    // afterwards.
    char path[] = "/tmp/status-json-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the text to disk before python opens the file, and closes fd with it. A
    // python3 that cannot be run also counts as not parsing.
    std::fclose(f);
    const std::string command = std::string("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' ") + path;
    const int status = std::system(command.c_str());
    std::remove(path);
    return status == 0;
}

TEST(Playlist, OneEntryPerChannelWithItsGroupAndSwitchingUrl) {
    auto b = build(1 << 16, [](ReplyWriter& w) { writePlaylist(w, sampleCatalogue(), "192.168.1.5:8000"); });
    EXPECT_NE(b.text.find("Content-Type: audio/x-mpegurl\r\n"), std::string::npos);
    EXPECT_EQ(body(b.text),
              "#EXTM3U\r\n"
              "#EXTINF:-1 group-title=\"News & <Sport>\",Test Card One\r\n"
              "http://192.168.1.5:8000/vistrel.mpg?chid=101\r\n"
              "#EXTINF:-1 group-title=\"News & <Sport>\",A/B & \"C\"\r\n"
              "http://192.168.1.5:8000/vistrel.mpg?chid=104\r\n"
              "#EXTINF:-1 group-title=\"Radio\",Radio Sine\r\n"
              "http://192.168.1.5:8000/vistrel.mpg?chid=102\r\n");
}

// IPTV players number and name their channels by tvg-chno and tvg-name; a quote in a name
// cannot end its attribute, nor a line end its entry.
TEST(Playlist, TheTransportStreamFormNumbersAndNamesEachEntry) {
    Catalogue c = sampleCatalogue();
    // In the attribute the double quotes turn into single ones, while the display name after the
    // comma keeps them. The carriage return and the line feed each become a space in both places.
    c.groups[1].channels.push_back({9, "Bad\" tvg-id=\"x\r\nhttp://evil/"});
    auto b = build(1 << 16, [&](ReplyWriter& w) { writePlaylist(w, c, "192.168.1.5:8000", true); });
    EXPECT_EQ(body(b.text),
              "#EXTM3U\r\n"
              "#EXTINF:-1 tvg-chno=\"101\" tvg-name=\"Test Card One\" group-title=\"News & <Sport>\",Test Card One\r\n"
              "http://192.168.1.5:8000/vistrel.ts?chid=101\r\n"
              "#EXTINF:-1 tvg-chno=\"104\" tvg-name=\"A/B & 'C'\" group-title=\"News & <Sport>\",A/B & \"C\"\r\n"
              "http://192.168.1.5:8000/vistrel.ts?chid=104\r\n"
              "#EXTINF:-1 tvg-chno=\"102\" tvg-name=\"Radio Sine\" group-title=\"Radio\",Radio Sine\r\n"
              "http://192.168.1.5:8000/vistrel.ts?chid=102\r\n"
              "#EXTINF:-1 tvg-chno=\"9\" tvg-name=\"Bad' tvg-id='x  http://evil/\" group-title=\"Radio\","
              "Bad\" tvg-id=\"x  http://evil/\r\n"
              "http://192.168.1.5:8000/vistrel.ts?chid=9\r\n");
}

TEST(Playlist, NoNameOrHostCanAddALine) {
    Catalogue c;
    c.groups.push_back({"G\"\r\n#EXTINF:-1,evil", {{7, "Name\r\nhttp://evil/\n"}}});
    // An authority with a bad character is dropped whole and not repaired, so the entry's address
    // shrinks to the path "/vistrel.mpg?chid=7".
    auto b = build(1 << 16, [&](ReplyWriter& w) { writePlaylist(w, c, urlAuthority("evil\r\nx")); });
    EXPECT_EQ(body(b.text),
              "#EXTM3U\r\n#EXTINF:-1 group-title=\"G'  #EXTINF:-1,evil\",Name  http://evil/ \r\n"
              "/vistrel.mpg?chid=7\r\n");
    EXPECT_EQ(urlAuthority("host:8000"), "host:8000");
    EXPECT_EQ(urlAuthority("[::1]:8000"), "[::1]:8000");
    for (const char* bad : {"a/b", "a b", "a\"b", "a@b", ""}) EXPECT_EQ(urlAuthority(bad), "") << bad;
}

TEST(ChannelIndex, EscapesNamesLinksEveryChannelAndMarksTheCurrentOne) {
    auto b = build(1 << 16, [](ReplyWriter& w) { writeChannelIndex(w, sampleCatalogue()); });
    const std::string page = body(b.text);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<h2>News &amp; &lt;Sport&gt;</h2>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/channels.htm?chid=104\">A/B &amp; &quot;C&quot;</a>"), std::string::npos);
    EXPECT_NE(page.find("<li class=\"current\"><a href=\"/channels.htm?chid=102\" aria-current=\"true\">Radio Sine"),
              std::string::npos);
    EXPECT_NE(page.find("href=\"/vistrel.mpg?chid=101\""), std::string::npos);
    // Channel 101 is listed but is not the current one, so the mark must not appear on it.
    EXPECT_EQ(page.find("class=\"current\"><a href=\"/channels.htm?chid=101\""), std::string::npos);
    // "</html>" and its line end are 9 characters. The length is tested first because substr
    // throws when its start lies past the end.
    EXPECT_TRUE(page.size() > 20 && page.substr(page.size() - 9) == "</html>\r\n");
}

// 500 channels cannot fit into 4096 bytes, so the writer has to stop listing early and keep room
// for the closing tags.
TEST(ChannelIndex, APageCutShortStillClosesEveryElement) {
    Catalogue c;
    CatalogueGroup g{"All", {}};
    for (uint32_t i = 0; i < 500; ++i) g.channels.push_back({i, "Channel " + std::to_string(i)});
    c.groups.push_back(g);
    auto b = build(4096, [&](ReplyWriter& w) { writeChannelIndex(w, c); });
    const std::string page = body(b.text);
    EXPECT_LT(b.text.size(), 4096u);
    // The four closing lines are 7, 12, 9 and 9 characters long, 37 together. They must be whole
    // and in this order at the very end.
    EXPECT_EQ(page.substr(page.size() - 37), "</ul>\r\n</section>\r\n</body>\r\n</html>\r\n");
    EXPECT_EQ(page.find("Channel 499"), std::string::npos);
}

TEST(StatusDocument, ParsesWithClientsByKindAndEscapedNames) {
    StatusView v;
    v.channelName = "Quote\" back\\slash \x01 \xe9";
    v.signal = true;
    // Times go in as milliseconds and come out as seconds. The HTTP client connected at 40000, so
    // it shows (100000 - 40000) / 1000 = 60, and the uptime of 65000 shows as 65.
    v.nowMs = 100000;
    v.uptimeMs = 65000;
    v.broadcastRunning = true;
    v.protocol = 1;
    v.destination = "239.1.1.1:5000";
    v.broadcastKbps = 4500;
    ClientRecord http{ClientKind::httpStream, "127.0.0.1:40000", 40000};
    ClientRecord xns{ClientKind::xnsFile, "127.0.0.1:40001", 99000};
    v.clients = {http, xns};
    // The third field is the error text. Left empty, the server is reported as listening; filled,
    // it is reported as not listening and the text is added.
    v.http = {true, 8000, ""};
    v.xns = {true, 1400, "port 1400 is in use by another program"};
    v.access.setting = "127.0.0.1, \"x\\y\x01, 10.0.0.0/8";
    v.access.everyone = false;
    v.access.entries = {"127.0.0.1", "10.0.0.0/8"};
    v.access.malformed = {"\"x\\y\x01"};
    // The RTSP count is left unset and must still appear in the document, as 0.
    v.access.refusedHttp = 3;
    v.access.refusedXns = 1;
    auto b = build(1 << 16, [&](ReplyWriter& w) { writeStatus(w, v); });
    const std::string doc = body(b.text);
    EXPECT_NE(b.text.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(doc.find("\"name\":\"Quote\\\" back\\\\slash \\u0001 \\u00e9\""), std::string::npos);
    EXPECT_NE(doc.find("\"http\":[\r\n {\"address\":\"127.0.0.1:40000\",\"seconds\":60}]"), std::string::npos);
    EXPECT_NE(doc.find("\"rtsp\":[]"), std::string::npos);
    EXPECT_NE(doc.find("\"protocol\":\"rtp\""), std::string::npos);
    EXPECT_NE(doc.find("\"uptimeSeconds\":65"), std::string::npos);
    // A server that is on but cannot listen says so, and why.
    EXPECT_NE(doc.find("\"servers\":{\"http\":{\"enabled\":true,\"port\":8000,\"listening\":true},"
                       "\"xns\":{\"enabled\":true,\"port\":1400,\"listening\":false,"
                       "\"error\":\"port 1400 is in use by another program\"}}"),
              std::string::npos)
        << doc;
    // The setting as written, escaped; what is in force; what is ignored; the refusals.
    EXPECT_NE(doc.find("\"allowedClients\":{\"refused\":{\"http\":3,\"rtsp\":0,\"xns\":1},\"everyone\":false,"
                       "\"setting\":\"127.0.0.1, \\\"x\\\\y\\u0001, 10.0.0.0/8\","
                       "\"entries\":[\"127.0.0.1\",\"10.0.0.0/8\"],\"malformed\":[\"\\\"x\\\\y\\u0001\"]}}\r\n"),
              std::string::npos)
        << doc;
    EXPECT_TRUE(parsesAsJson(doc)) << doc;
}

TEST(StatusDocument, StaysValidJsonWhenCutShortAnywhere) {
    StatusView v;
    for (int i = 0; i < 40; ++i) v.clients.push_back({ClientKind::xnsFile, "10.0.0.1:1", 0});
    // Each quote takes two characters once escaped, so this setting fills about 600 bytes and many
    // of the cuts can fall inside it, even between a backslash and its quote.
    v.access.setting = std::string(300, '"');
    for (int i = 0; i < 30; ++i) v.access.entries.push_back("10.0.0." + std::to_string(i));
    for (int i = 0; i < 30; ++i) v.access.malformed.push_back("\\x" + std::to_string(i));
    auto whole = build(1 << 16, [&](ReplyWriter& w) { writeStatus(w, v); });
    // The first capacity leaves 400 bytes after the header. The step of 61 then moves the cut
    // through the client list, the setting and both entry lists until the whole document nearly
    // fits.
    const size_t header = whole.text.find("\r\n\r\n") + 4;
    for (size_t capacity = header + 400; capacity < whole.text.size(); capacity += 61) {
        auto b = build(capacity, [&](ReplyWriter& w) { writeStatus(w, v); });
        EXPECT_TRUE(parsesAsJson(body(b.text))) << capacity << ": " << body(b.text);
    }
}

}  // namespace
