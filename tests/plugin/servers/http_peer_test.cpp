// The HTTP side of the real plug-in in the real receiver program, checked with programs
// nobody here wrote: ffprobe and ffmpeg for the stream, xmllint for the lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "pack_builder.h"
#include "peer_support.h"

namespace {

using namespace httppeer;

// Checks ffprobe's key=value output for the properties of the test card channel. The line end
// after "mpeg" matters: without it a longer format name such as mpegts would pass as well.
void expectTestCard(const std::string& found) {
    EXPECT_NE(found.find("format_name=mpeg\n"), std::string::npos) << found;
    EXPECT_NE(found.find("codec_name=mpeg2video"), std::string::npos) << found;
    EXPECT_NE(found.find("width=720"), std::string::npos) << found;
    EXPECT_NE(found.find("height=576"), std::string::npos) << found;
    EXPECT_NE(found.find("codec_name=mp2"), std::string::npos) << found;
    EXPECT_NE(found.find("sample_rate=48000"), std::string::npos) << found;
    EXPECT_NE(found.find("channels=2"), std::string::npos) << found;
}

TEST_F(HttpPeerTest, FfprobeAndFfmpegReadTheLiveStream) {
    // The probe comes first, so a wrong format is reported as such before ffmpeg decodes ten
    // seconds of the stream.
    expectTestCard(probe("/vistrel.mpg"));
    std::string out;
    // -f null decodes and throws the result away, and -v error keeps ffmpeg silent unless
    // something goes wrong. Empty output together with exit code 0 therefore means ten seconds
    // without a reported decoding error.
    int rc = testsupport::runCommand("ffmpeg -nostdin -v error -i \"" + url("/vistrel.mpg") + "\" -t 10 -f null -",
                                     &out, kProbeSeconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
}

// The name is read from the running host rather than written into the test, and then has to work
// as a path to the same stream as /vistrel.mpg.
TEST_F(HttpPeerTest, TheCurrentChannelsNameIsAStreamPath) {
    std::string name = shownName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find(' '), std::string::npos) << name;  // spaces became '_' in the host's names
    expectTestCard(probe("/" + name));
}

// A name with a slash and an ampersand: the channel page's name and its link, and the
// channel index's stream link all play the channel; the status gives its own name.
TEST_F(HttpPeerTest, ANameWithASlashPlaysByEveryLinkThePagesGive) {
    host_->stop();
    startHost({"--channel", "104"});
    const std::string page = httpGet(port_, "/set_ch.htm");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(page, shown, std::regex("<a href='(/vistrel\\.mpg)'>([^<]*)</a>"))) << page;
    EXPECT_EQ(shown[2].str(), "News_24_7_*_Sport");
    const std::string index = httpGet(port_, "/channels.htm");
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(
        index, listed, std::regex("chid=104\"[^>]*>News 24/7 &amp; Sport</a><a class=\"stream\" href=\"([^\"]+)\"")))
        << index;
    for (const std::string& path : {shown[1].str(), "/" + shown[2].str(), listed[1].str()}) {
        SCOPED_TRACE(path);
        expectTestCard(probe(path));
    }
    EXPECT_NE(httpGet(port_, "/status.json").find("\"name\":\"News 24/7 & Sport\""), std::string::npos);
    EXPECT_EQ(host_->log().find("channel 101"), std::string::npos) << "nothing switched away";
}

TEST_F(HttpPeerTest, TheChannelPageSwitchesTheHost) {
    auto start = Clock::now();
    std::string page = httpGet(port_, "/set_ch.htm?chid=" + std::to_string(kAudioOnlyChannel), 20s);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 3050ms);
    EXPECT_NE(page.find("<a href='/vistrel.mpa'>Radio_Sine</a>"), std::string::npos) << page;

    std::string found = probe("/vistrel.mpa");
    EXPECT_EQ(found.find("codec_type=video"), std::string::npos) << found;
    EXPECT_NE(found.find("codec_type=audio"), std::string::npos) << found;
    EXPECT_NE(found.find("codec_name=mp2"), std::string::npos) << found;
}

// The channel id arrives in two segments: the switch goes to the whole id.
TEST_F(HttpPeerTest, AChannelRequestSplitOverSegmentsSwitchesToTheWholeId) {
    Connection c(port_);
    ASSERT_TRUE(c.sendText("GET /set_ch.htm?chid=1"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.sendText("03 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    bool closed = false;
    std::string page = c.readAll(20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(page.find("<a href='/vistrel.mpg'>Bars_AC3</a>"), std::string::npos) << page;
}

TEST_F(HttpPeerTest, WithoutSignalThePageSaysSo) {
    // The running host is stopped before another is started with the flag that takes the signal
    // away.
    host_->stop();
    startHost({"--no-signal"});
    std::string page = httpGet(port_, "/set_ch.htm");
    EXPECT_NE(page.find("<center><H1>NO SIGNAL</H1></center>"), std::string::npos) << page;
}

// Writes the document to a file and has xmllint parse it.
void expectWellFormed(const std::string& document, const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before xmllint opens it.
    std::ofstream(path, std::ios::binary) << document;
    std::string out;
    EXPECT_EQ(testsupport::runCommand("xmllint --noout " + path, &out, 30), 0) << out << document;
}

// A request line without a version, which gets the document alone.
std::string bareGet(int port, const std::string& path) {
    // Yields an empty string when no connection can be made, which then fails the caller's check
    // on the document's beginning.
    Connection c(port);
    if (!c.connected()) return "";
    c.sendText("GET " + path + "\r\n");
    return c.readAll(15s);
}

TEST_F(HttpPeerTest, ListsAreXmlWithTheChannelFilesListsAndChannels) {
    std::string favs = bareGet(port_, "/list.htm");
    EXPECT_EQ(favs.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<FavListing", 0), 0u) << favs;
    expectWellFormed(favs, host_->dir(), "favlist.xml");
    EXPECT_NE(favs.find("<FavId>1</FavId>\r\n <FavName>All Channels</FavName>"), std::string::npos);
    EXPECT_NE(favs.find("<FavId>2</FavId>\r\n <FavName>Video Only</FavName>"), std::string::npos);

    // offset=9 asks for every channel of the list, while offset=0 further down narrows it to the
    // tuned one.
    std::string sat = bareGet(port_, "/list.htm?favid=1&p=0&sort=0&offset=9");
    EXPECT_EQ(sat.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<chinfo", 0), 0u) << sat;
    expectWellFormed(sat, host_->dir(), "satlist.xml");
    // These are the names as they look after cleaning, which is why the fourth has blanks and a *
    // in it.
    const char* channels[][2] = {
        {"Test Card One", "101"}, {"Radio Sine", "102"}, {"Bars AC3", "103"}, {"News 24 7 * Sport", "104"}};
    for (auto& c : channels)
        EXPECT_NE(sat.find(std::string("<ChInfo>") + c[0] + "</ChInfo>"), std::string::npos) << c[0];
    for (auto& c : channels) EXPECT_NE(sat.find(std::string("<ChnNo>") + c[1] + "</ChnNo>"), std::string::npos) << c[1];
    // The tuned channel's first track: MPEG-1 audio, language 1.
    EXPECT_NE(sat.find("<Sound>3</Sound>\r\n<Lang>1</Lang>"), std::string::npos);

    // Without offset 9 only the tuned channel is listed.
    std::string current = bareGet(port_, "/list.htm?favid=1&p=0&sort=0&offset=0");
    expectWellFormed(current, host_->dir(), "current.xml");
    EXPECT_NE(current.find("<ChInfo>Test Card One</ChInfo>"), std::string::npos) << current;
    EXPECT_EQ(current.find("Radio Sine"), std::string::npos);

    // A list the subplugin does not know gets no reply at all.
    bool closed = false;
    Connection none(port_);
    // This request carries an HTTP version, so even the header is withheld: the connection just
    // closes with nothing sent.
    none.sendText("GET /list.htm?favid=99&p=0&sort=0&offset=9 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(none.readAll(10s, &closed), "");
    EXPECT_TRUE(closed);
}

// HTTP clients that refuse a reply without a status line get the lists in full responses.
TEST_F(HttpPeerTest, CurlAndPythonGetTheListsAsXml) {
    std::string out;
    // -D - makes curl print the response headers to standard output ahead of the body, so one
    // string holds the complete reply.
    ASSERT_EQ(testsupport::runCommand("curl -sS -D - \"" + url("/list.htm") + "\"", &out, 30), 0) << out;
    EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                       "<FavListing name=\"FavList\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<FavName>All Channels</FavName>"), std::string::npos) << out;

    // urlopen raises an exception for an error status and parseString does so for malformed XML.
    // Either would end the script with a nonzero exit code, so the printed lines are compared only
    // after a fully valid reply.
    const std::string script =
        "import sys, urllib.request, xml.dom.minidom\n"
        "r = urllib.request.urlopen(sys.argv[1], timeout=20)\n"
        "doc = xml.dom.minidom.parseString(r.read())\n"
        "print(r.headers['Content-Type'])\n"
        "print(','.join(e.firstChild.data for e in doc.getElementsByTagName('ChInfo')))\n";
    std::string path = host_->dir() + "/lists.py";
    std::ofstream(path) << script;
    ASSERT_EQ(testsupport::runCommand("python3 " + path + " \"" + url("/list.htm?favid=2&p=0&sort=0&offset=9") + "\"",
                                      &out, 30),
              0)
        << out;
    // List 2 leaves out the audio-only channel, so Radio Sine has to be missing while the other
    // three keep their order.
    EXPECT_EQ(out, "text/xml\nTest Card One,Bars AC3,News 24 7 * Sport\n");
}

TEST_F(HttpPeerTest, TenStreamClientsAndTheEleventhIsRefused) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Connection>(port_));
        ASSERT_TRUE(clients.back()->sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n"));
    }
    // All ten must have received data before the eleventh asks; otherwise it could take a place
    // that a slower client hasn't claimed yet.
    for (auto& c : clients) EXPECT_GE(c->readAtLeast(65536, 10s).size(), 65536u);
    std::string refused = httpGet(port_, "/vistrel.mpg");
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << refused;
    EXPECT_NE(refused.find("(10)"), std::string::npos);
    // Reading on from the same connections shows that the refusal left the running streams alone.
    for (auto& c : clients) EXPECT_GE(c->readAtLeast(65536, 10s).size(), 65536u);
    clients.clear();
    // Their places are free again once the streams have noticed the closes.
    std::string start;
    // The server notices a closed client with a delay, so the request is repeated for up to five
    // seconds. A refusal has no octet-stream type in it, which is how the loop tells it from a
    // stream.
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
        Connection again(port_);
        again.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n");
        start = again.readAtLeast(4096, 5s);
        if (start.find("application/octet-stream") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(start.find("application/octet-stream"), std::string::npos) << start.substr(0, 200);
}

TEST_F(HttpPeerTest, AClientThatStopsReadingDoesNotHoldUpAnother) {
    Connection stuck(port_, 4096);
    // This client asks for the stream and then reads nothing until the end of the test, so its
    // unsent data piles up.
    ASSERT_TRUE(stuck.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n"));
    Connection reader(port_);
    ASSERT_TRUE(reader.sendText("GET /vistrel.mpg HTTP/1.0\r\n\r\n"));

    std::atomic<bool> stop{false};
    std::atomic<long> longestGapMs{0};
    std::atomic<bool> readerEnded{false};
    std::thread readerThread([&] {
        char buffer[65536];
        auto last = Clock::now();
        while (!stop) {
            int n = reader.receive(buffer, sizeof buffer);
            auto now = Clock::now();
            // The end of the stream and a failure are sorted out first; the remaining negative
            // results mean that nothing has arrived yet.
            if (n == 0 || n == testsupport::LoopbackClient::kFailed) {
                readerEnded = true;
                break;
            }
            if (n < 0) {
                // last stays unchanged here, so a long silence keeps adding up over several empty
                // receives instead of being measured in short pieces.
                long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (gap > longestGapMs) longestGapMs = gap;
                continue;
            }
            long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longestGapMs) longestGapMs = gap;
            last = now;
        }
    });

    // Checks from here to the join are EXPECTs, because an ASSERT would leave the function with
    // the thread still joinable, which ends the program.
    std::this_thread::sleep_for(4s);
    // Dropped by now: what it holds ends with the close, although it never read.
    bool closed = false;
    // Reading now drains what the system had buffered. After that, a dropped connection reports
    // its close, while a live one would keep delivering until the limit.
    std::string held = stuck.readAll(5s, &closed);
    EXPECT_TRUE(closed) << "still streaming to the client that stopped reading";
    EXPECT_FALSE(readerEnded);
    stop = true;
    readerThread.join();
    // Taken after the join, so it covers the reader's whole run, including the moment when the
    // stuck client was dropped.
    EXPECT_LT(longestGapMs.load(), 1000);
}

// The body of a stream, read from the request on for `limit`.
std::string streamBody(int port, const std::string& path, std::chrono::milliseconds limit) {
    Connection c(port);
    c.sendText("GET " + path + " HTTP/1.0\r\n\r\n");
    const std::string all = c.readAll(limit);
    const size_t end = all.find("\r\n\r\n");
    return end == std::string::npos ? "" : all.substr(end + 4);
}

// With the broadcast on, the intake runs while no stream reads, as it does out of the box:
// what the fan-out kept from an earlier stream is old by the time the next one comes.
class HttpJoinPeerTest : public HttpPeerTest {
protected:
    bool startsHostInSetUp() const override { return false; }
    std::string saved(const std::string& body) {
        const std::string file = host_->dir() + "/joined.mpg";
        std::ofstream(file, std::ios::binary) << body;
        return file;
    }
};

TEST_F(HttpJoinPeerTest, AStreamJoiningTheRunningIntakeBeginsWithAWholePictureOfNow) {
    startHost({}, 0, true);
    streamBody(port_, "/vistrel.mpg", 1s);
    std::this_thread::sleep_for(1500ms);
    const std::string body = streamBody(port_, "/vistrel.mpg", 1500ms);
    const std::vector<packs::Pes> pes = packs::mediaPes(body);
    ASSERT_GE(pes.size(), 10u) << body.size();
    EXPECT_EQ(pes[0].id, 0xE0);
    EXPECT_TRUE(pes[0].sequenceHeader);
    // The next picture belongs to the same group: the first is no picture of earlier.
    const auto next =
        std::find_if(pes.begin() + 1, pes.end(), [](const packs::Pes& p) { return p.id == 0xE0 && p.pts; });
    ASSERT_TRUE(pes[0].pts && next != pes.end());
    EXPECT_LT(std::fabs(*next->pts - *pes[0].pts), 0.5) << *pes[0].pts << " then " << *next->pts;
    // A player with the smallest probe finds the video and decodes from the first bytes.
    std::string out;
    EXPECT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -probesize 32k -analyzeduration 0 -i \"" + saved(body) +
                                          "\" -frames:v 1 -f null -",
                                      &out, kProbeSeconds),
              0)
        << out;
}

TEST_F(HttpJoinPeerTest, AStreamRightAfterASwitchToTheRadioChannelHoldsOnlyItsAudio) {
    // The channel before carries AC-3: none of its packs is MPEG audio.
    startHost({"--channel", "103"}, 0, true);
    streamBody(port_, "/vistrel.mpg", 1s);
    const std::string body = streamBody(port_, "/vistrel.mpg?chid=" + std::to_string(kAudioOnlyChannel), 3s + 1500ms);
    const std::vector<packs::Pes> pes = packs::mediaPes(body);
    ASSERT_GE(pes.size(), 5u) << body.size();
    for (size_t i = 0; i < pes.size(); ++i) EXPECT_EQ(pes[i].id, 0xC0) << "PES " << i;
    std::string out;
    ASSERT_EQ(testsupport::runCommand(
                  "ffprobe -v error -show_entries stream=codec_type -of default=nw=1 \"" + saved(body) + "\"", &out,
                  kProbeSeconds),
              0)
        << out;
    EXPECT_EQ(out, "codec_type=audio\n");
}

}  // namespace
