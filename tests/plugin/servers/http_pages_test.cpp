/*
 * Runs the page and list writers directly, without a request or a socket, and compares their text
 * byte for byte. Each test puts a ReplyWriter over a buffer of its own, lets one or more writers
 * append to it and reads the result through data(), either with size() or as a terminated string.
 * Several tests reuse one buffer, since a new ReplyWriter starts again at its beginning. The list
 * tests take their input from makeList and then damage single fields or the count, to pin down how
 * texts are cleaned, how counts are bounded and where a document stops when room runs out.
 */
#include "servers/http_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channels/channel_list.h"
#include "servers/http_handler.h"

namespace {

// Accepts a plain function pointer, so a writer that needs nothing but the ReplyWriter can be
// passed by name, and a lambda works as long as it captures nothing. The text is copied out before
// the buffer goes away.
std::string write(void (*build)(ReplyWriter&)) {
    std::vector<char> buffer(4096);
    ReplyWriter w(buffer.data(), buffer.size());
    build(w);
    return std::string(w.data(), w.size());
}

// Ends after the Content-Type line without the blank line that closes the headers. The page
// writers begin with "\r\n" and supply it, so a header and a page have to be written in that
// order.
const std::string kHeader =
    "HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache,rate=1.0000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n"
    "Content-Type: text/html\r\n";

TEST(Pages, FramesetNamesBothFrames) {
    std::string page = write([](ReplyWriter& w) {
        writeStandardHeader(w, "text/html");
        writeFramesetPage(w);
    });
    EXPECT_EQ(page, kHeader +
                        "\r\n<html>\r\n<head><title>Orbicast/0.2</title></head>\r\n<frameset rows='40,*' "
                        "border=0>\r\n<frame name='top' src='set_ch.htm' scrolling=no "
                        "noresize=noresize>\r\n<frame name='bottom' src='list.htm'>\r\n<noframes>\r\n"
                        "<body>\r\n<center>Sorry, need Browser with frames support.</center>\r\n</body>"
                        "\r\n</noframes>\r\n</frameset>\r\n</html>\r\n");
}

TEST(Pages, ChannelAndNoSignal) {
    std::vector<char> buffer(4096);
    ReplyWriter w(buffer.data(), buffer.size());
    // The name comes with a length of 9, which cuts "Radio OneXX" to "Radio One"; the two extra
    // letters would show up if the writer looked for a terminator instead. The audio-only flag
    // selects the .mpa link.
    writeChannelPage(w, true, true, "Radio OneXX", 9);
    EXPECT_EQ(std::string(w.data()),
              "\r\n<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>Orbicast/0.2"
              "</title></head>\r\n<body TOPMARGIN=0>\r\n<center><H1><a href='/vistrel.mpa'>"
              "Radio One</a></H1></center>\r\n</body>\r\n</html>\r\n");
    ReplyWriter v(buffer.data(), buffer.size());
    // The same page for a channel with video links to .mpg.
    writeChannelPage(v, true, false, "TV", 2);
    EXPECT_NE(std::string(v.data()).find("<a href='/vistrel.mpg'>TV</a>"), std::string::npos);
    ReplyWriter n(buffer.data(), buffer.size());
    // Without a signal the name is ignored and no stream link is offered, although both are
    // passed.
    writeChannelPage(n, false, false, "TV", 2);
    EXPECT_EQ(std::string(n.data()),
              "\r\n<html>\r\n<head>\r\n<META HTTP-EQUIV='pragma' content='no-cache'>\r\n<title>"
              "Orbicast/0.2</title>\r\n</head>\r\n<body TOPMARGIN=0>\r\n<center><H1>NO SIGNAL</H1>"
              "</center>\r\n</body>\r\n</html>\r\n");
}

TEST(Pages, ErrorsAndStreamHeader) {
    EXPECT_EQ(write(writeForbidden),
              "HTTP/1.0 403 Forbidden\r\n\r\n<html>                                <title>Error "
              "403 Forbidden</title>\r\n<H2>Error 403 - Access forbidden. Maximum quantity of users "
              "(10) is exceeded</H2></html>");
    EXPECT_EQ(write(writeNoListPage),
              "\r\n<html><head><title>Orbicast/0.2</title></head>\r\n<body ><center><H3>The "
              "compatible list of channels is not found or you have not copied subplugins "
              "(ch_*.dll) to <b>%Vistrel DIR%\\Plugins\\Zelvan</b> folder.</H3></center>\r\n"
              "</body></html>");
    std::vector<char> buffer(4096);
    ReplyWriter w(buffer.data(), buffer.size());
    // The client id is printed in decimal, and the header closes with its own blank line because
    // stream data follows it directly.
    writeStreamHeader(w, 31337);
    EXPECT_EQ(std::string(w.data()),
              "HTTP/1.0 200 OK\r\nServer: Orbicast/0.2\r\nCache-Control: no-cache\r\nPragma: "
              "no-cache,rate=1.0000000,stream-time=0,stream-offset=0:0,request-context=2,"
              "max-duration=0\r\nContent-Type: application/octet-stream\r\nPragma: "
              "client-id=31337\r\nPragma: features=\"broadcast\"\r\n\r\n");
    EXPECT_STREQ(kMethodNotAllowed, "HTTP/1.0 405 Method Not Allowed\r\n\r\n");
}

TEST(Pages, NotFoundNamesTheUrlWithoutMarkupFromTheRequest) {
    std::vector<char> buffer(4096);
    ReplyWriter w(buffer.data(), buffer.size());
    writeNotFound(w, "host:8000", "/nothing");
    EXPECT_EQ(std::string(w.data()),
              "HTTP/1.0 404 Not Found\r\n\r\n<html>                                <title>Error "
              "404 Not Found</title>\r\n<H2>Error 404 - URL 'http://host:8000/nothing' not found "
              "on this server</H2>\r\n</html>");
    ReplyWriter x(buffer.data(), buffer.size());
    // Both parts come from the client, so both are escaped. The inputs together hold the double
    // quote, both angle brackets, the ampersand and the single quote, each of which must turn into
    // its entity.
    writeNotFound(x, "h\"", "/<script>&'");
    EXPECT_NE(std::string(x.data()).find("'http://h&quot;/&lt;script&gt;&amp;&#39;'"), std::string::npos);
}

// A list of `n` entries with the given name, programme and description texts.
std::unique_ptr<ChannelList> makeList(uint32_t n, const std::string& name, const std::string& prog = "",
                                      const std::string& desc = "") {
    auto list = std::make_unique<ChannelList>();
    // The zero fill keeps unused fields empty and provides the terminator behind every text
    // shorter than its field.
    std::memset(list.get(), 0, sizeof *list);
    list->count = static_cast<int32_t>(n);
    // The count is stored as given, but entries are filled no further than the array goes.
    for (uint32_t i = 0; i < n && i < kMaxListEntries; ++i) {
        ChannelEntry& e = list->entries[i];
        e.id = 100 + i;
        // strncpy pads a short text with zeros and leaves a text that fills the field without a
        // terminator, so the writers have to bound their reads by the field size.
        std::strncpy(e.name, name.c_str(), sizeof e.name);
        std::strncpy(e.progInfo, prog.c_str(), sizeof e.progInfo);
        std::strncpy(e.description, desc.c_str(), sizeof e.description);
    }
    return list;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character past each hit, so overlapping matches would count too; the
    // tags searched for here can't overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Lists, FavListItemsAndFailure) {
    std::vector<char> buffer(4096);
    auto list = makeList(2, "News & <Sport>");
    ReplyWriter w(buffer.data(), buffer.size());
    writeFavList(w, true, *list);
    // List texts are cleaned rather than escaped: & becomes * and each angle bracket becomes a
    // space. "News & <Sport>" therefore gives "News *  Sport", with the blank left by the closing
    // bracket trimmed off the end.
    EXPECT_EQ(std::string(w.data()),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<FavListing name=\"FavList\">"
              "<FavId>100</FavId>\r\n <FavName>News *  Sport</FavName>\r\n"
              "<FavId>101</FavId>\r\n <FavName>News *  Sport</FavName>\r\n</FavListing>");
    ReplyWriter f(buffer.data(), buffer.size());
    // When the list call failed, the writer stops after the opening tag: no items and no closing
    // tag, even though the list passed in holds two entries.
    writeFavList(f, false, *list);
    EXPECT_EQ(std::string(f.data()),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<FavListing name=\"FavList\">");
}

TEST(Lists, SatListItemsCarryTheCurrentChannelsSoundAndLang) {
    std::vector<char> buffer(8192);
    auto list = makeList(3, " Demo One ", "Prog: now", "Desc\r\nmore");
    std::strcpy(list->entries[1].name, "Other");
    ReplyWriter all(buffer.data(), buffer.size());
    // With the flag set every entry is written, whatever the current name is. The 4 and the 7
    // appear as Sound and Lang in the items.
    writeSatList(all, *list, true, "Demo One", 4, 7);
    std::string doc(all.data());
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<chinfo name=\"SatList\">", 0), 0u);
    EXPECT_EQ(countOf(doc, "<ChInfo>"), 3u);
    // Each unwanted character turns into exactly one space, so the colon leaves two blanks in
    // "Prog  now" and the CR LF pair leaves two in "Desc  more".
    EXPECT_NE(doc.find("\r\n <ChInfo>Demo One</ChInfo>\r\n <ProgInfo>Prog  now</ProgInfo>\r\n "
                       "<ChnNo>100</ChnNo>\r\n <Desc>Desc  more</Desc>\r\n<Sound>4</Sound>\r\n"
                       "<Lang>7</Lang>\r\n"),
              std::string::npos);
    // "</chinfo>" is nine characters long.
    EXPECT_EQ(doc.substr(doc.size() - 9), "</chinfo>");

    auto again = makeList(3, "Demo One");
    std::strcpy(again->entries[1].name, "Other");
    ReplyWriter match(buffer.data(), buffer.size());
    // With the flag cleared, an entry is written only when its name equals the current one.
    writeSatList(match, *again, false, "Other", 3, 0);
    doc = match.data();
    EXPECT_EQ(countOf(doc, "<ChInfo>"), 1u);
    EXPECT_NE(doc.find("<ChnNo>101</ChnNo>"), std::string::npos);
    ReplyWriter none(buffer.data(), buffer.size());
    // The comparison is case-sensitive: "demo one" finds nothing although two entries are called
    // "Demo One".
    writeSatList(none, *again, false, "demo one", 3, 0);
    EXPECT_EQ(countOf(none.data(), "<ChInfo>"), 0u);
}

TEST(Lists, FieldsWithoutTerminatorStayInsideTheirEntry) {
    std::vector<char> buffer(1 << 16);
    auto list = makeList(2, "");
    // Fills all three fields to the last byte, so there is no terminator left in them. A read that
    // ran on would pull bytes from beyond the field into the element, and the exact closing tags
    // below would not match.
    std::memset(list->entries[0].name, 'N', kEntryNameChars);
    std::memset(list->entries[0].progInfo, 'P', kEntryTextChars);
    std::memset(list->entries[0].description, 'D', kEntryTextChars);
    ReplyWriter w(buffer.data(), buffer.size());
    writeSatList(w, *list, true, "", 3, 0);
    std::string doc(w.data());
    EXPECT_NE(doc.find("<ChInfo>" + std::string(kEntryNameChars, 'N') + "</ChInfo>"), std::string::npos);
    EXPECT_NE(doc.find("<ProgInfo>" + std::string(kEntryTextChars, 'P') + "</ProgInfo>"), std::string::npos);
    EXPECT_NE(doc.find("<Desc>" + std::string(kEntryTextChars, 'D') + "</Desc>"), std::string::npos);
}

TEST(Lists, CountsBeyondTheRoomAreHeldToIt) {
    auto list = makeList(kMaxListEntries, "x");
    // The count comes from outside and can't be relied on to fit: one that is too high is cut to
    // the array's size, and a negative one counts as empty instead of turning into a huge unsigned
    // number.
    list->count = 100000;
    EXPECT_EQ(listEntryCount(*list), kMaxListEntries);
    list->count = -5;
    EXPECT_EQ(listEntryCount(*list), 0u);
    std::vector<char> buffer(kReplyBufferBytes);
    list->count = 100000;
    ReplyWriter w(buffer.data(), buffer.size());
    writeFavList(w, true, *list);
    EXPECT_EQ(countOf(w.data(), "<FavId>"), kMaxListEntries);
}

// A full list of long texts does not fit the reply buffer: the document ends with the
// last whole item and still closes.
TEST(Lists, DocumentsThatDoNotFitEndAtTheLastWholeItem) {
    // Each item carries 63 + 511 + 511 = 1085 bytes of text before its tags, which is what makes a
    // full list outgrow the reply buffer.
    auto list = makeList(kMaxListEntries, std::string(63, 'n'), std::string(511, 'p'), std::string(511, 'd'));
    std::vector<char> buffer(kReplyBufferBytes);
    ReplyWriter w(buffer.data(), buffer.size());
    writeSatList(w, *list, true, "", 3, 0);
    std::string doc(w.data(), w.size());
    EXPECT_TRUE(w.full());
    EXPECT_LT(doc.size(), kReplyBufferBytes);
    size_t items = countOf(doc, "<ChInfo>");
    EXPECT_GT(items, 1000u);
    EXPECT_LT(items, kMaxListEntries);
    // Lang is the last element of an item, so equal counts mean that no item was broken off
    // halfway. The closing tag must still fit behind the last whole item, which means the writer
    // has to keep room for it.
    EXPECT_EQ(countOf(doc, "<Lang>0</Lang>\r\n"), items);
    EXPECT_EQ(doc.substr(doc.size() - 9), "</chinfo>");

    // The same bound for the FavList, in a buffer made small for it.
    auto favs = makeList(50, "List");
    // The opening takes 72 bytes, each item 46 and the closing tag 13. Fifty items would need 2300
    // bytes, so 300 bytes have room for just a few.
    std::vector<char> small(300);
    ReplyWriter f(small.data(), small.size());
    writeFavList(f, true, *favs);
    std::string fav(f.data(), f.size());
    EXPECT_EQ(countOf(fav, "<FavId>"), countOf(fav, "</FavName>\r\n"));
    EXPECT_GT(countOf(fav, "<FavId>"), 0u);
    EXPECT_EQ(fav.substr(fav.size() - 13), "</FavListing>");
}

}  // namespace
