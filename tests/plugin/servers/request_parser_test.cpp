/*
 * Runs literal request texts through the parser, the search for a request's end, the routing and
 * the query readers, and compares what comes out. The parse helper fills a RequestFields from a
 * text, and the routing cases go through it too, so a change to the parser can show up as a wrong
 * route. requestEnd works on the raw bytes instead: it tells how many of them the first request
 * takes, or 0 to wait for more. The query functions need just a path string. The tests share no
 * changing state, so their order does not matter.
 */
#include "servers/request_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Stands in for the time passed to parseRequest, which becomes the session number when the request
// brings none. It differs from the session numbers in the texts, so the source of a result can be
// told.
constexpr uint32_t kClock = 4242;

std::unique_ptr<RequestFields> parse(const std::string& text, uint32_t clock = kClock) {
    auto fields = std::make_unique<RequestFields>();
    // The byte pattern is neither zero nor a terminator, so a field that parseRequest fails to set
    // shows up as a wrong number or a string of 'Z' instead of passing for an empty default.
    std::memset(fields.get(), 0x5A, sizeof *fields);  // nothing may be left from before
    parseRequest(text.data(), text.size(), clock, *fields);
    return fields;
}

TEST(ParseRequest, ReadsWordsAndHeaders) {
    auto r = parse("DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 7\r\nSession: 99\r\nHost: a.b:8000\r\n\r\n");
    EXPECT_STREQ(r->method, "DESCRIBE");
    EXPECT_STREQ(r->path, "rtsp://h/x");
    EXPECT_STREQ(r->requestVersion, "RTSP/1.0");
    EXPECT_STREQ(r->host, "a.b:8000");
    EXPECT_EQ(r->cseq, 7u);
    EXPECT_EQ(r->sessionNumber, 99u);
}

// A lone method is still a valid input: the missing words become empty strings, CSeq becomes 0 and
// the session number is taken from the clock.
TEST(ParseRequest, DefaultsWithoutHeaders) {
    auto r = parse("GET");
    EXPECT_STREQ(r->method, "GET");
    EXPECT_STREQ(r->path, "");
    EXPECT_STREQ(r->requestVersion, "");
    EXPECT_STREQ(r->host, "");
    EXPECT_EQ(r->cseq, 0u);
    EXPECT_EQ(r->sessionNumber, kClock);
}

TEST(ParseRequest, WordsRunAcrossLineEnds) {
    // CR, LF and tab separate words just as a space does, so the path and the version are found on
    // the second and third lines.
    auto r = parse("GET\r\n/list.htm\r\n\tHTTP/1.0\r\n\r\n");
    EXPECT_STREQ(r->method, "GET");
    EXPECT_STREQ(r->path, "/list.htm");
    EXPECT_STREQ(r->requestVersion, "HTTP/1.0");
}

TEST(ParseRequest, LaterLinesOverrideAndNamesMatchExactly) {
    auto r = parse(
        "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\ncseq: 5\r\nCSeq:9\r\nCSeq: 3\r\n"
        "Host: one\r\nHost: two three\r\n\r\n");
    // The last CSeq line replaces the 1 of the first. The second Host line likewise replaces
    // "one", and its value ends at the space, which leaves "two".
    EXPECT_EQ(r->cseq, 3u);
    EXPECT_STREQ(r->host, "two");
}

TEST(ParseRequest, LineEndsOfLfAloneLoseTheNextLinesFirstCharacter) {
    // After a line end the parser steps over two characters. With LF alone the second is the C of
    // "CSeq: 4", so the name read is "Seq" and the default 0 stays; Session and Host are lost the
    // same way.
    auto r = parse("GET / HTTP/1.0\nCSeq: 4\nSession: 8\nHost: h\n\n");
    EXPECT_EQ(r->cseq, 0u);
    EXPECT_EQ(r->sessionNumber, kClock);
    EXPECT_STREQ(r->host, "");
    // The same lines with CR LF are all found.
    auto ok = parse("GET / HTTP/1.0\r\nCSeq: 4\r\nSession: 8\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ok->cseq, 4u);
    EXPECT_EQ(ok->sessionNumber, 8u);
    EXPECT_STREQ(ok->host, "h");
}

TEST(ParseRequest, StopsAtZeroByteAndLength) {
    // The text has 26 characters; the 27th is the literal's own terminating zero. Index 6,
    // overwritten below, is the space behind "/a", so the version and the CSeq line lie beyond the
    // new end.
    std::string text("GET /a HTTP/1.0\r\nCSeq: 5\r\n", 27);
    text[6] = 0;  // "GET /a" then nothing
    auto r = parse(text);
    EXPECT_STREQ(r->path, "/a");
    EXPECT_STREQ(r->requestVersion, "");
    EXPECT_EQ(r->cseq, 0u);

    // Only `length` bytes are looked at, terminated or not.
    const char bytes[] = {'G', 'E', 'T', ' ', '/', 'x', 'y'};
    RequestFields f;
    // Five of the seven bytes are passed, "GET /", so the path must end before the x although the
    // array goes on and holds no zero.
    parseRequest(bytes, 5, kClock, f);
    EXPECT_STREQ(f.path, "/");
}

TEST(ParseRequest, LongWordsAreCutToTheirLimit) {
    std::string text(kRequestBytes, 'A');
    auto r = parse(text);
    EXPECT_EQ(std::strlen(r->method), kRequestWordChars);
    // What is cut from an overlong word is dropped. If the parser resumed where the method was
    // cut, the remaining A's would turn up here as the path.
    EXPECT_STREQ(r->path, "");
    std::string path = "GET /" + std::string(kRequestBytes, 'p');
    r = parse(path);
    EXPECT_EQ(std::strlen(r->path), kRequestWordChars);
}

TEST(ParseRequest, SurvivesRandomBytes) {
    // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
    std::mt19937 random(12345);
    std::vector<char> bytes(kRequestBytes);
    auto fields = std::make_unique<RequestFields>();
    for (int round = 0; round < 300; ++round) {
        // The remainder runs from 0 to kRequestBytes inclusive, so both an empty and a completely
        // full request can occur.
        size_t length = random() % (kRequestBytes + 1);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(random());
        // Byte-exact length, no terminator after it: the sanitizer build checks the reads.
        std::unique_ptr<char[]> exact(new char[length ? length : 1]);
        std::memcpy(exact.get(), bytes.data(), length);
        parseRequest(exact.get(), length, kClock, *fields);
        // strlen checks two things here: that the word stayed within its limit and that it was
        // terminated at all, whatever bytes went in.
        EXPECT_LE(std::strlen(fields->method), kRequestWordChars);
        EXPECT_LE(std::strlen(fields->host), kRequestWordChars);
        // The route is not compared, since random bytes have no expected one; the call is there to
        // run the router over odd field contents.
        routeRequest(*fields, "Name", 4);
    }
}

struct EndCase {
    const char* name;
    std::string bytes;
    size_t end;  // 0: still incomplete
};

TEST(RequestEnd, WaitsForTheWholeRequest) {
    const std::string two = "GET / HTTP/1.0\r\n\r\nPOST / HTTP/1.0\r\n\r\n";
    // The ends count from the first byte and include the closing line ends: 14 + 2 + 7 + 2 + 2 =
    // 27 for the whole request, and 14 + 2 + 2 = 18 for the first of two, which leaves the second
    // in the buffer. A line with a path but no version ends the request by itself, at 6 + 2 = 8. A
    // zero byte makes all 19 bytes count, and a full buffer is complete even without a line end,
    // because waiting could bring nothing more.
    const EndCase cases[] = {
        {"nothing yet", "", 0},
        {"request line cut in its path", "GET /set_ch.htm?chid=1", 0},
        {"headers without their blank line", "GET / HTTP/1.0\r\nHost: x\r\n", 0},
        {"the word alone", "GET", 0},
        {"whole", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", 27},
        {"lines ending in LF", "GET / HTTP/1.0\nHost: h\n\n", 24},
        {"second request after the first", two, 18},
        {"line without a version", "GET /x\r\n", 8},
        {"method alone, path on the next line", "GET\r\n/list.htm\r\n\r\n", 18},
        {"zero byte ends the text", std::string("GET /a HTTP/1.0\0xx", 19), 19},
        {"full buffer", std::string(kRequestBytes, 'A'), kRequestBytes},
    };
    for (const EndCase& c : cases) EXPECT_EQ(requestEnd(c.bytes.data(), c.bytes.size()), c.end) << c.name;
}

// The request text, the name that routeRequest compares the path with, and the route expected from
// the two.
struct RouteCase {
    const char* request;
    const char* name;
    Route route;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Dispatches) {
    const RouteCase& c = GetParam();
    auto r = parse(c.request);
    EXPECT_EQ(routeRequest(*r, c.name, std::strlen(c.name)), c.route) << c.request;
}

// Fixed pages are tried before the name: "/vistrel.ts" stays the transport stream even when the
// name is "vistrel". "set_ch.htm" is found with other characters around it, but ".ts" must end the
// path or be followed by '?', so ".tsx" is not found. Names compare by case, and an empty one
// matches nothing. The version matters for POST, which is RTSP with RTSP/1.0 and refused with
// HTTP/1.0, but not for GET or the RTSP methods. An empty path or one of a single character gives
// the frameset.
INSTANTIATE_TEST_SUITE_P(Cases, RouteTest,
                         ::testing::Values(RouteCase{"GET / HTTP/1.0\r\n\r\n", "Demo", Route::frameset},
                                           RouteCase{"GET x HTTP/1.0\r\n\r\n", "Demo", Route::frameset},
                                           RouteCase{"GET", "Demo", Route::frameset},
                                           RouteCase{"GET / RTSP/1.0\r\n\r\n", "Demo", Route::frameset},
                                           RouteCase{"GET /set_ch.htm?chid=3 HTTP/1.0", "Demo", Route::channelPage},
                                           RouteCase{"GET xset_ch.htmz HTTP/1.0", "Demo", Route::channelPage},
                                           RouteCase{"GET /list.htm HTTP/1.0", "Demo", Route::lists},
                                           RouteCase{"GET /vistrel.mpg HTTP/1.0", "Demo", Route::stream},
                                           RouteCase{"GET /vistrel.mpa HTTP/1.0", "Demo", Route::stream},
                                           RouteCase{"GET /vistrel.mpeg HTTP/1.0", "Demo", Route::stream},
                                           RouteCase{"GET /vistrel.ts HTTP/1.0", "Demo", Route::transportStream},
                                           RouteCase{"GET /vistrel.ts?chid=3 HTTP/1.0", "", Route::transportStream},
                                           RouteCase{"GET /vistrel.tsx HTTP/1.0", "Demo", Route::notFound},
                                           RouteCase{"GET /vistrel.ts HTTP/1.0", "vistrel", Route::transportStream},
                                           RouteCase{"GET /Demo HTTP/1.0", "Demo", Route::stream},
                                           RouteCase{"GET /Demo_One.ts HTTP/1.0", "Demo_One", Route::stream},
                                           RouteCase{"GET /Dem HTTP/1.0", "Demo", Route::notFound},
                                           RouteCase{"GET /demo HTTP/1.0", "Demo", Route::notFound},
                                           RouteCase{"GET /anything HTTP/1.0", "", Route::notFound},
                                           RouteCase{"GET /vistrel.m HTTP/1.0", "Demo", Route::notFound},
                                           RouteCase{"get / HTTP/1.0", "Demo", Route::methodNotAllowed},
                                           RouteCase{"POST / HTTP/1.0", "Demo", Route::methodNotAllowed},
                                           RouteCase{"POST / RTSP/1.0", "Demo", Route::rtsp},
                                           RouteCase{"OPTIONS * HTTP/1.0", "Demo", Route::rtsp},
                                           RouteCase{"DESCRIBE rtsp://x/ RTSP/1.0", "Demo", Route::rtsp},
                                           RouteCase{"SETUP", "Demo", Route::rtsp},
                                           RouteCase{"PLAY x", "Demo", Route::rtsp},
                                           RouteCase{"PAUSE x y", "Demo", Route::rtsp},
                                           RouteCase{"TEARDOWN", "Demo", Route::rtsp},
                                           RouteCase{"", "Demo", Route::methodNotAllowed}));

TEST(Queries, TransportStreamFormat) {
    for (const char* yes : {"/playlist.m3u?format=ts", "/playlist.m3u?x=1&format=ts", "/playlist.m3u?format=ts&y"})
        EXPECT_TRUE(asksTransportStream(yes)) << yes;
    // The parameter must match as a whole: it starts after '?' or '&' and ends at '&' or the end
    // of the text. That rules out "tsx", "xformat" and a path that merely contains the words.
    for (const char* no : {"/playlist.m3u", "/playlist.m3u?format=tsx", "/playlist.m3u?xformat=ts",
                           "/playlist.m3u?format=", "/format=ts", ""})
        EXPECT_FALSE(asksTransportStream(no)) << no;
}

// Zero is the answer for a missing, empty or non-numeric id alike, so callers cannot tell these
// cases apart. Digits are read up to the first other character, which gives 12 from "12&x=1".
TEST(Queries, ChannelId) {
    EXPECT_EQ(channelQuery("/set_ch.htm?chid=12"), 12u);
    EXPECT_EQ(channelQuery("/set_ch.htm?chid=12&x=1"), 12u);
    EXPECT_EQ(channelQuery("/set_ch.htm"), 0u);
    EXPECT_EQ(channelQuery("/set_ch.htm?chid="), 0u);
    EXPECT_EQ(channelQuery("/set_ch.htm?chid=x"), 0u);
    EXPECT_EQ(channelQuery("/set_ch.htm?id=4"), 0u);
    EXPECT_EQ(channelQuery(""), 0u);
}

TEST(Queries, ListValuesTakenInOrderUntilTheTextStopsMatching) {
    ListQuery q = listQuery("/list.htm?favid=3&p=1&sort=2&offset=9&name=x");
    EXPECT_EQ(q.favId, 3u);
    EXPECT_EQ(q.p, 1u);
    EXPECT_EQ(q.sort, 2u);
    EXPECT_EQ(q.offset, 9u);

    // The values are expected in the fixed order favid, p, sort, offset. Here "sort" stands where
    // "p" should, so reading stops after favid = 3 and the later values keep their default 0,
    // although the text contains them.
    q = listQuery("/list.htm?favid=3&sort=2&offset=9");
    EXPECT_EQ(q.favId, 3u);
    EXPECT_EQ(q.sort, 0u);
    EXPECT_EQ(q.offset, 0u);

    q = listQuery("/list.htm");
    // Without a readable number favId is kNoFavourite, not the 0 that the other values default to;
    // an empty "favid=" counts as no number.
    EXPECT_EQ(q.favId, kNoFavourite);
    q = listQuery("/list.htm?favid=");
    EXPECT_EQ(q.favId, kNoFavourite);
}

}  // namespace
