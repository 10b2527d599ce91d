// The request handler over memory: what it sends for a request, with the channel block
// and the subplugin's lists set by the test.
#include "servers/http_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../plugin_state_fixture.h"
#include "awkward_names.h"
#include "channels/channel_list.h"
#include "channels/channel_switch.h"
#include "core/host_interface.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "driver.h"
#include "memory_sink.h"
#include "pack_builder.h"

namespace {

// Runs one request through handleRequest against a MemorySink and returns the bytes that ended up
// in it. The request goes in as pointer and length, so its size rather than a terminator marks its
// end. The kind is handed back when the caller passes a pointer; with the default null it is
// dropped.
std::string replyTo(const std::string& request, RequestKind* kind = nullptr) {
    MemorySink sink;
    RequestKind k = handleRequest(request.data(), request.size(), sink);
    if (kind) *kind = k;
    return sink.bytes;
}

// Written by twoChannels on each call and not reset between tests, so its value means something
// only after a request that reached that callback.
uint32_t askedFavourite = 0;

// Two channels of every list; the second is the tuned one, whose name holds a space.
uint32_t twoChannels(uint32_t favId, ChannelList* list, uint32_t, uint32_t, uint32_t) {
    askedFavourite = favId;
    list->count = 2;
    list->entries[0].id = 7;
    std::strcpy(list->entries[0].name, "Other");
    list->entries[1].id = 8;
    std::strcpy(list->entries[1].name, "Demo One");
    return 1;
}

// The host tuned to one channel of this name; the plug-in's block holds it as channel
// data leaves it there.
void tuneHostTo(const std::string& name) {
    vistrel::ChannelBlockData host;
    host.count = 1;
    host.current = 0;
    host.records.push_back({});
    host.records[0].name = name;
    vistrel::setChannelBlock(host);
    char* held = reinterpret_cast<char*>(channelRecord(pluginState.channel.channelBlock, 0));
    std::memset(held, 0, kRecordNameChars);
    std::memcpy(held, name.data(), std::min(name.size(), kRecordNameChars));
    cleanChannelName(held, NameMode::spacesToUnderscores);
}

class HttpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        plugintest::prepareState();
        PluginState& s = pluginState;
        setBlockWord(s.channel.channelBlock, kBlockRecordCount, 1);
        uint8_t* record = channelRecord(s.channel.channelBlock, 0);
        tuneHostTo("Demo One");
        setBlockWord(record, kRecordTrack, 1);
        record[kRecordCodings + 4] = 1;           // track 1: MPEG-2 audio
        setBlockWord(record, 136 + 2 * 1, 0x2A);  // and its language
        s.channel.streamMix = orbicast::kMixVideoAndAudio;
    }
    void TearDown() override {
        vistrel::setChannelBlock({});
        pluginState.catalogue.subpluginLoaded = 0;
        pluginState.catalogue.subpluginModule = nullptr;
        pluginState.catalogue.GetChList = nullptr;
        pluginState.catalogue.GetFavList = nullptr;
    }
};

TEST_F(HttpHandlerTest, SatListMatchesTheTunedChannelByItsNameWithSpaces) {
    PluginState& s = pluginState;
    s.catalogue.subpluginLoaded = 1;
    s.catalogue.subpluginModule = reinterpret_cast<HMODULE>(1);  // a subplugin that has only GetChList
    s.catalogue.GetChList = twoChannels;
    std::string reply = replyTo("GET /list.htm?favid=3&p=0&sort=0&offset=0 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(askedFavourite, 3u);
    EXPECT_NE(reply.find("<ChInfo>Demo One</ChInfo>"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Other"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<ChnNo>8</ChnNo>\r\n <Desc></Desc>\r\n<Sound>4</Sound>\r\n<Lang>42</Lang>\r\n"),
              std::string::npos)
        << reply;
    // The block keeps the name as channel data left it: it is the stream path.
    EXPECT_STREQ(reinterpret_cast<char*>(channelRecord(s.channel.channelBlock, 0)), "Demo_One");
}

uint32_t oneList(ChannelList* list, uint32_t) {
    list->count = 1;
    list->entries[0].id = 5;
    std::strcpy(list->entries[0].name, "Films");
    return 1;
}

TEST_F(HttpHandlerTest, ListsGetAFullResponseWhenTheRequestLineHasAVersion) {
    PluginState& s = pluginState;
    s.catalogue.subpluginLoaded = 1;
    s.catalogue.subpluginModule = reinterpret_cast<HMODULE>(1);
    s.catalogue.GetFavList = oneList;
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<FavListing name=\"FavList\"><FavId>5</FavId>\r\n "
        "<FavName>Films</FavName>\r\n</FavListing>";
    // An HTTP version on the request line brings the status line and headers, then a blank line,
    // then the document.
    EXPECT_EQ(replyTo("GET /list.htm HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\nCache-Control: no-cache\r\nPragma: "
              "no-cache,rate=1.0000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n"
              "Content-Type: text/xml\r\n\r\n" +
                  document);
    // Without a version the client gets the bare XML. An RTSP version doesn't count as an HTTP one
    // here, so the next request also gets no header.
    EXPECT_EQ(replyTo("GET /list.htm\r\n"), document);
    EXPECT_EQ(replyTo("GET /list.htm RTSP/1.0\r\n\r\n"), document);
    s.catalogue.GetFavList = nullptr;
}

TEST_F(HttpHandlerTest, ChannelPageShowsTheNameCleanedAndLeavesTheBlockAsItWas) {
    std::strcpy(reinterpret_cast<char*>(channelRecord(pluginState.channel.channelBlock, 0)), " News: <24> ");
    std::string reply = replyTo("GET /set_ch.htm HTTP/1.0\r\n\r\n");
    EXPECT_NE(reply.find("<a href='/vistrel.mpg'>_News___24__</a>"), std::string::npos) << reply;
    EXPECT_STREQ(reinterpret_cast<char*>(channelRecord(pluginState.channel.channelBlock, 0)), " News: <24> ");
}

TEST_F(HttpHandlerTest, RtspRequestsAreToldApart) {
    RequestKind kind = RequestKind::http;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The kind was preset to http, so reading rtsp afterwards shows that the handler's
    // answer was passed on.
    EXPECT_EQ(replyTo("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", &kind).rfind("RTSP/1.0 ", 0), 0u);
    EXPECT_EQ(kind, RequestKind::rtsp);
    EXPECT_EQ(replyTo("POST / HTTP/1.0\r\n\r\n", &kind), "HTTP/1.0 405 Method Not Allowed\r\n\r\n");
    EXPECT_EQ(kind, RequestKind::http);
}

}  // namespace

namespace {

// An id the subplugin's lists do not hold, or a chid that is no number, gets 404 with a page
// that names it (escaped), at once and switching nothing; a listed id is served.
TEST_F(HttpHandlerTest, AnUnknownChannelIdIsRefusedWithAPageThatNamesIt) {
    PluginState& s = pluginState;
    s.catalogue.subpluginLoaded = 1;
    s.catalogue.subpluginModule = reinterpret_cast<HMODULE>(1);
    s.catalogue.GetFavList = oneList;
    s.catalogue.GetChList = twoChannels;
    struct Case {
        const char* path;
        const char* named;
    };
    // The cases cover a number that isn't listed, text that is no number, zero, and a chid that
    // comes second in the query. In the last one %3C stays as it was sent, without decoding, while
    // the raw < and > come back as entities.
    for (const Case& c : {Case{"/set_ch.htm?chid=999", "'999'"}, Case{"/set_ch.htm?chid=abc", "'abc'"},
                          Case{"/channels.htm?chid=999", "'999'"}, Case{"/vistrel.mpg?chid=0", "'0'"},
                          Case{"/vistrel.mpg?x=1&chid=%3Cb%3E<i>", "'%3Cb%3E&lt;i&gt;'"}}) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = replyTo(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
        // Refusing must happen before any channel switch, whose wait would take the reply past
        // this one-second bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "no switch was waited for";
        EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find(std::string("no channel with id ") + c.named), std::string::npos) << reply;
        EXPECT_EQ(reply.find("<i>"), std::string::npos) << reply;
    }
    // Id 8 is the second entry of twoChannels, so the same lookup that refused the ids above has
    // to let this one through.
    const std::string listed = replyTo("GET /channels.htm?chid=8 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(listed.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << listed;
    s.catalogue.GetFavList = nullptr;
}

}  // namespace

namespace {

// A sink that takes the reply's header and then fails, so a stream ends at once.
class ClosingSink : public MemorySink {
public:
    int sendOnce(const char* data, size_t length) override {
        MemorySink::sendOnce(data, length);
        return 0;
    }
};

ChannelEntry namedEntry(uint32_t id, const char* name) {
    ChannelEntry e{};
    e.id = id;
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name));
    return e;
}
const char* gAwkward = "";
uint32_t awkwardFavourites(ChannelList* list, uint32_t) {
    list->count = 1;
    list->entries[0] = namedEntry(1, "Favourites");
    return 1;
}
uint32_t awkwardChannels(uint32_t, ChannelList* list, uint32_t, uint32_t, uint32_t) {
    list->count = 1;
    list->entries[0] = namedEntry(kAwkwardId, gAwkward);
    return 1;
}

// Each page, list and document names the tuned channel in its own form of the one name,
// and the name the channel page shows is a stream path.
TEST_F(HttpHandlerTest, EveryWriterNamesTheChannelInItsFormOfItsOwnName) {
    PluginState& s = pluginState;
    s.catalogue.subpluginLoaded = 1;
    s.catalogue.subpluginModule = reinterpret_cast<HMODULE>(1);
    s.catalogue.GetFavList = awkwardFavourites;
    s.catalogue.GetChList = awkwardChannels;
    for (const AwkwardName& n : kAwkwardNames) {
        SCOPED_TRACE(std::string("name '") + n.own + "'");
        gAwkward = n.own;
        tuneHostTo(n.own);
        EXPECT_NE(replyTo("GET /status.json HTTP/1.0\r\n\r\n").find(std::string("\"name\":\"") + n.json + "\""),
                  std::string::npos);
        EXPECT_NE(replyTo("GET /set_ch.htm HTTP/1.0\r\n\r\n").find(std::string("'/vistrel.mpg'>") + n.path + "</a>"),
                  std::string::npos);
        const std::string tuned = replyTo("GET /list.htm?favid=1&p=0&sort=0&offset=0 HTTP/1.0\r\n\r\n");
        EXPECT_NE(tuned.find(std::string("<ChInfo>") + n.listed + "</ChInfo>"), std::string::npos) << tuned;
        const std::string index = replyTo("GET /channels.htm HTTP/1.0\r\n\r\n");
        const std::string link = std::string("<a href=\"/channels.htm?chid=5\"") +
                                 (*n.own ? " aria-current=\"true\">" : ">") + n.html + "</a>";
        EXPECT_NE(index.find(link), std::string::npos) << index;
        EXPECT_NE(replyTo("GET /playlist.m3u HTTP/1.0\r\n\r\n")
                      .find(std::string("\",") + n.own + "\r\n/vistrel.mpg?chid=5\r\n"),
                  std::string::npos);
        if (*n.path) {
            ClosingSink sink;
            const std::string request = std::string("GET /") + n.path + " HTTP/1.0\r\n\r\n";
            handleRequest(request.data(), request.size(), sink);
            EXPECT_NE(sink.bytes.find("application/octet-stream"), std::string::npos) << sink.bytes;
        }
    }
    s.catalogue.GetFavList = nullptr;
}

// After a switch through the channel page the block holds the names with spaces; the
// stream path stays the one the page shows, and the one channel data gives.
TEST_F(HttpHandlerTest, TheStreamPathOutlivesTheBlockTakingTheHostsNames) {
    tuneHostTo("News 24/7 & Sport");
    std::strcpy(reinterpret_cast<char*>(channelRecord(pluginState.channel.channelBlock, 0)), "News 24/7 & Sport");
    EXPECT_NE(replyTo("GET /set_ch.htm HTTP/1.0\r\n\r\n").find("'/vistrel.mpg'>News_24_7_*_Sport</a>"),
              std::string::npos);
    for (const char* path : {"/News_24_7_*_Sport", "/News_24/7_&_Sport"}) {
        ClosingSink sink;
        const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
        handleRequest(request.data(), request.size(), sink);
        EXPECT_NE(sink.bytes.find("application/octet-stream"), std::string::npos) << path << ": " << sink.bytes;
    }
    EXPECT_EQ(replyTo("GET /News HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
}

}  // namespace

namespace {

constexpr size_t kPack = 2048;

// A video pack whose payload carries its number.
std::vector<uint8_t> numberedPack(uint32_t n) {
    auto p = packs::header(3600ull * n);
    std::vector<uint8_t> body(kPack - p.size() - 6, 0);
    body[0] = 0x81;
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    packs::packet(p, 0xE0, body);
    return p;
}

uint32_t numberAt(const std::string& bytes, size_t at) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 14 + 6 + 4 + i])) << (8 * i);
    return n;
}

// A client that falls behind: its header's send does not return until the test opens the
// gate, and it closes once it has had `packs` packs.
class GatedSink : public MemorySink {
public:
    explicit GatedSink(size_t packs) : packs_(packs) {}
    int sendOnce(const char* data, size_t length) override {
        MemorySink::sendOnce(data, length);
        sends.push_back(length);
        if (sends.size() == 1) {
            headerSent.set_value();
            gate.get_future().wait();
        }
        return bytes.size() - sends[0] >= packs_ * kPack ? 0 : static_cast<int>(length);
    }
    std::vector<size_t> sends;
    std::promise<void> headerSent, gate;

private:
    size_t packs_;
};

// A stream whose client fell behind gets the packs that came meanwhile in as few sends as its
// buffer allows, whole, in order and none twice; one that fell a ring behind costs the intake
// one pause however many packs come after, and goes on from the oldest pack still held.
TEST_F(HttpHandlerTest, AStreamBehindGetsThePacksThatCameInFewSendsOnceInOrder) {
    constexpr uint32_t kFit = kSlotBytes / kPack;  // packs one send takes
    struct Case {
        uint32_t delivered;  // while the client is held
        uint32_t first;      // the first pack the client gets
        uint64_t pauses;     // of the intake
    };
    for (const Case& c : {Case{1, 0, 0}, Case{kFit - 5, 0, 0}, Case{2 * kFit + 10, 0, 0},
                          Case{kRingPacks + 50, 50, 1}}) {
        SCOPED_TRACE(c.delivered);
        const uint32_t expected = c.delivered - c.first;
        GatedSink sink(expected);
        const FanoutCosts before = fanoutCosts(pluginState.fanout);
        std::thread stream([&] {
            const std::string request = "GET /vistrel.mpg HTTP/1.0\r\n\r\n";
            handleRequest(request.data(), request.size(), sink);
        });
        sink.headerSent.get_future().wait();
        for (uint32_t n = 0; n < c.delivered; ++n) {
            const std::vector<uint8_t> pack = numberedPack(n);
            vistrel::injectPack(pack.data(), pack.size());
        }
        sink.gate.set_value();
        stream.join();
        EXPECT_EQ(fanoutCosts(pluginState.fanout).intakePauses - before.intakePauses, c.pauses);

        ASSERT_EQ(sink.bytes.size() - sink.sends[0], size_t{expected} * kPack);
        for (uint32_t i = 0; i < expected; ++i) {
            const size_t at = sink.sends[0] + size_t{i} * kPack;
            ASSERT_EQ(numberAt(sink.bytes, at), c.first + i) << "pack " << i;
            const std::vector<uint8_t> pack = numberedPack(c.first + i);
            ASSERT_EQ(sink.bytes.compare(at, kPack, reinterpret_cast<const char*>(pack.data()), kPack), 0);
        }
        std::vector<size_t> sends(sink.sends.begin() + 1, sink.sends.end());
        std::vector<size_t> fewest;
        for (uint32_t left = expected; left > 0; left -= std::min(left, kFit)) fewest.push_back(std::min(left, kFit) * kPack);
        EXPECT_EQ(sends, fewest);
    }
}

}  // namespace
