/*
 * Builds the text of the server's replies (HTML pages, XML lists, error answers and the stream's
 * headers) into a ReplyWriter, and leaves sending to the caller. The format strings at the top
 * hold the wording, and the functions below fill them in. A standard header, where a reply has
 * one, must be written before its body. Text from the request is HTML-escaped before it is
 * appended, while the fields of list entries are cleaned in place in the caller's ChannelList,
 * which therefore changes. Nothing here takes a lock, so callers pass in snapshots or hold the
 * lock themselves.
 */
#include "servers/http_pages.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "channels/channel_list.h"
#include "core/host_interface.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "servers/text_util.h"

namespace {

using orbicast::kProductAgent;

// Stops after the Content-Type line, without the blank line that ends HTTP headers. Whatever
// follows must supply it: the HTML pages start with an empty line, writeDocumentHeader appends
// one, and kStreamPragmas ends with one.
constexpr const char* kStandardHeader =
    "HTTP/1.0 200 OK\r\nServer: %s\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache,rate=1.0000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n"
    "Content-Type: %s\r\n";
constexpr const char* kFramesetPage =
    "\r\n<html>\r\n<head><title>%s</title></head>\r\n<frameset rows='40,*' border=0>\r\n"
    "<frame name='top' src='%s' scrolling=no noresize=noresize>\r\n<frame name='bottom' "
    "src='%s'>\r\n<noframes>\r\n<body>\r\n<center>Sorry, need Browser with frames "
    "support.</center>\r\n</body>\r\n</noframes>\r\n</frameset>\r\n</html>\r\n";
constexpr const char* kChannelPage =
    "\r\n<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>%s</title></head>\r\n"
    "<body TOPMARGIN=0>\r\n<center><H1><a href='/vistrel.mp%c'>%.*s</a></H1></center>\r\n"
    "</body>\r\n</html>\r\n";
constexpr const char* kNoSignalPage =
    "\r\n<html>\r\n<head>\r\n<META HTTP-EQUIV='pragma' content='no-cache'>\r\n<title>%s</title>\r\n"
    "</head>\r\n<body TOPMARGIN=0>\r\n<center><H1>NO SIGNAL</H1></center>\r\n</body>\r\n"
    "</html>\r\n";
// This text is itself the format string, so the doubled percent signs come out as single ones.
constexpr const char* kNoListPage =
    "\r\n<html><head><title>%s</title></head>\r\n<body ><center><H3>The compatible list of "
    "channels is not found or you have not copied subplugins (ch_*.dll) to <b>%%Vistrel "
    "DIR%%\\Plugins\\Zelvan</b> folder.</H3></center>\r\n</body></html>";
constexpr const char* kNotFoundHead =
    "HTTP/1.0 404 Not Found\r\n\r\n<html>                                <title>Error 404 Not "
    "Found</title>\r\n<H2>Error 404 - URL 'http://";
constexpr const char* kNotFoundTail = "' not found on this server</H2>\r\n</html>";
constexpr const char* kUnknownChannelHead =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html><title>Error 404 Not Found</title>\r\n"
    "<H2>Error 404 - no channel with id '";
constexpr const char* kUnknownChannelTail = "'</H2>\r\n</html>";
// The most of a refused id that the page repeats.
constexpr size_t kUnknownIdChars = 64;
constexpr const char* kForbidden =
    "HTTP/1.0 403 Forbidden\r\n\r\n<html>                                <title>Error 403 "
    "Forbidden</title>\r\n<H2>Error 403 - Access forbidden. Maximum quantity of users (%u) is "
    "exceeded</H2></html>";
constexpr const char* kStreamPragmas = "Pragma: client-id=%u\r\nPragma: features=\"broadcast\"\r\n\r\n";
// In ISO-8859-1 every byte is one character, so name bytes from 0x80 up can go out unconverted.
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";
constexpr const char* kFavListOpen = "<FavListing name=\"FavList\">";
constexpr const char* kFavItem = "<FavId>%u</FavId>\r\n <FavName>%.*s</FavName>\r\n";
constexpr const char* kFavListClose = "</FavListing>";
constexpr const char* kSatListOpen = "<chinfo name=\"SatList\">";
constexpr const char* kSatItem =
    "\r\n <ChInfo>%.*s</ChInfo>\r\n <ProgInfo>%.*s</ProgInfo>\r\n <ChnNo>%u</ChnNo>\r\n "
    "<Desc>%.*s</Desc>\r\n<Sound>%u</Sound>\r\n<Lang>%u</Lang>\r\n";
constexpr const char* kSatListClose = "</chinfo>";

constexpr const char* kFramesetTop = "set_ch.htm";
constexpr const char* kFramesetBottom = "list.htm";

// MPEG-2 stream_type of the audio by the host's coding number: 0 MPEG-1, 1 MPEG-2, other.
constexpr uint32_t kCodingMpeg1 = 0, kCodingMpeg2 = 1;
constexpr uint32_t kSoundMpeg1 = 3, kSoundMpeg2 = 4, kSoundOther = 6;
constexpr size_t kRecordLanguages = 136;  // 16 x 16-bit language numbers

// Replaces control bytes that XML does not allow in a document with spaces.
void blankControls(char* text, size_t n) {
    // Tab, CR and LF are blanked too, since all lie below 0x20. The cast matters where char is
    // signed: a byte such as 0xE9 would otherwise compare as negative and be wiped. The length
    // stays the same, so lengths measured earlier still hold.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
}

// Cleans one text field of an entry for a document; the result stays inside the field.
struct FieldText {
    const char* text;
    // An int because the precision of %.*s is read as one from the variable arguments.
    int length;
};
// The text returned points into the entry, so it lasts only until the list buffer is refilled. The
// scan is bounded by what remains of the field after the cleaned start: with a capacity of 10 and
// a start 3 bytes in, at most 7 bytes are read.
FieldText cleanField(char* field, size_t capacity) {
    char* start = cleanText(field, capacity);
    size_t n = strnlen(start, capacity - static_cast<size_t>(start - field));
    return {start, static_cast<int>(n)};
}

// HTML-escapes text reflected from the request into a page.
void appendEscaped(ReplyWriter& w, const char* text) {
    // Copies runs of plain characters whole and replaces the five special ones singly: a<b goes
    // out as a, then &lt;, then b. A full writer ends the loop early.
    for (const char* p = text; *p && !w.full();) {
        size_t run = std::strcspn(p, "<>&\"'");
        if (run > 0) {
            w.append("%.*s", static_cast<int>(std::min<size_t>(run, INT_MAX)), p);
            p += run;
            continue;
        }
        switch (*p++) {
        case '<':
            w.append("&lt;");
            break;
        case '>':
            w.append("&gt;");
            break;
        case '&':
            w.append("&amp;");
            break;
        case '"':
            w.append("&quot;");
            break;
        // Only the single quote gets here: an empty run before the end of the text means p stood
        // on one of the five characters strcspn looks for.
        default:
            w.append("&#39;");
            break;
        }
    }
}

}  // namespace

const char kMethodNotAllowed[] = "HTTP/1.0 405 Method Not Allowed\r\n\r\n";

// Without a record, or with a track number past the tables, the result is sound 3 and lang 0. The
// record lies in the shared channel block, so snapshotChannel calls this while holding
// channelLock.
void trackOf(const uint8_t* record, uint32_t& sound, uint32_t& lang) {
    uint32_t coding = kCodingMpeg1;
    lang = 0;
    if (record) {
        uint32_t track = blockWord(record, kRecordTrack) & 0xFF;
        // A track past the record's tables has neither coding nor language.
        if (track < kRecordTracks) {
            // Codings are 4 bytes apart and languages 2, so track 2 reads its coding at
            // kRecordCodings + 8 and its language at 136 + 4 = 140. Only the low four bits of the
            // coding count: 0 gives sound 3, 1 gives 4, and anything else 6.
            coding = blockLong(record, kRecordCodings + 4 * track) & 0x0F;
            lang = blockWord(record, kRecordLanguages + 2 * track);
        }
    }
    sound = coding == kCodingMpeg1 ? kSoundMpeg1 : coding == kCodingMpeg2 ? kSoundMpeg2 : kSoundOther;
}

void writeStandardHeader(ReplyWriter& w, const char* contentType) {
    w.append(kStandardHeader, kProductAgent, contentType);
}

void writeDocumentHeader(ReplyWriter& w) {
    writeStandardHeader(w, "text/xml");
    w.append("\r\n");
}

void writeFramesetPage(ReplyWriter& w) { w.append(kFramesetPage, kProductAgent, kFramesetTop, kFramesetBottom); }

// The letter completes the link as .mpa or .mpg. The name is bounded by its length and needs no
// terminating zero; without a signal it is ignored.
void writeChannelPage(ReplyWriter& w, bool signal, bool audioOnly, const char* name, size_t nameLength) {
    if (signal)
        w.append(kChannelPage, kProductAgent, audioOnly ? 'a' : 'g',
                 static_cast<int>(std::min<size_t>(nameLength, INT_MAX)), name);
    else
        w.append(kNoSignalPage, kProductAgent);
}

void writeNoListPage(ReplyWriter& w) { w.append(kNoListPage, kProductAgent); }

void writeNotFound(ReplyWriter& w, const char* host, const char* path) {
    w.append("%s", kNotFoundHead);
    appendEscaped(w, host);
    appendEscaped(w, path);
    w.append("%s", kNotFoundTail);
}

void writeUnknownChannel(ReplyWriter& w, std::string_view id) {
    w.append("%s", kUnknownChannelHead);
    // The copy supplies the terminating zero that appendEscaped relies on and a string_view does
    // not promise. The cut comes before escaping, so 64 quotes can still grow to 384 characters.
    const std::string text(id.substr(0, kUnknownIdChars));
    appendEscaped(w, text.c_str());
    w.append("%s", kUnknownChannelTail);
}

void writeForbidden(ReplyWriter& w) { w.append(kForbidden, kMaxHttpClients); }

void writeStreamHeader(ReplyWriter& w, uint32_t sessionNumber, bool transportStream) {
    writeStandardHeader(w, transportStream ? "video/mp2t" : "application/octet-stream");
    w.append(kStreamPragmas, sessionNumber);
}

void writeFavList(ReplyWriter& w, bool listed, ChannelList& list) {
    w.append("%s%s", kXmlDeclaration, kFavListOpen);
    if (!listed) return;
    const size_t closing = std::strlen(kFavListClose);
    uint32_t count = listEntryCount(list);
    for (uint32_t i = 0; i < count; ++i) {
        ChannelEntry& e = list.entries[i];
        // Names go into markup: the same cleaning as the channel list's keeps it well-formed.
        FieldText name = cleanField(e.name, kEntryNameChars);
        blankControls(const_cast<char*>(name.text), static_cast<size_t>(name.length));
        // A refused item ends the list, but the closing element is still appended after the loop;
        // its length goes along with every item.
        if (!w.appendItem(closing, kFavItem, e.id, name.length, name.text)) break;
    }
    w.appendClosing(kFavListClose);
}

void writeSatList(ReplyWriter& w, ChannelList& list, bool all, const char* currentName, uint32_t sound, uint32_t lang) {
    w.append("%s%s", kXmlDeclaration, kSatListOpen);
    const size_t closing = std::strlen(kSatListClose);
    // Both sides cleaned alike, so a name that cleaning changes still finds its channel.
    const std::string current = cleanedText(currentName);
    uint32_t count = listEntryCount(list);
    for (uint32_t i = 0; i < count; ++i) {
        ChannelEntry& e = list.entries[i];
        FieldText name = cleanField(e.name, kEntryNameChars);
        blankControls(const_cast<char*>(name.text), static_cast<size_t>(name.length));
        bool match = current == std::string_view(name.text, static_cast<size_t>(name.length));
        // The name has to be cleaned before this test, the other two fields only for entries that
        // will be written. The loop goes on after a match, so several entries sharing the current
        // name are all listed.
        if (!all && !match) continue;
        FieldText prog = cleanField(e.progInfo, kEntryTextChars);
        FieldText desc = cleanField(e.description, kEntryTextChars);
        blankControls(const_cast<char*>(prog.text), static_cast<size_t>(prog.length));
        blankControls(const_cast<char*>(desc.text), static_cast<size_t>(desc.length));
        // The arguments must keep the order of kSatItem, each length just before its text. Sound
        // and lang are the caller's single pair, repeated for every item.
        if (!w.appendItem(closing, kSatItem, name.length, name.text, prog.length, prog.text, e.id, desc.length,
                          desc.text, sound, lang))
            break;
    }
    w.appendClosing(kSatListClose);
}
