/*
 * Takes one request from its raw bytes to its reply: the text is parsed into fixed-size fields,
 * routed by method and path, and answered by a page, a list document, the live stream or the RTSP
 * handler. Large buffers are allocated per request and shared by those steps. Channel data in
 * pluginState is used under channelLock and copied out before anything is sent, so a slow client
 * does not hold that lock. The stream differs: it joins as a consumer, then repeatedly waits for a
 * filled slot, sends it under slotLock and signals that it was taken. The parsing, routing and
 * page functions take plain values and use no global state.
 */
#include "servers/http_request.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/channel_list.h"
#include "channels/channel_switch.h"
#include "channels/subplugin.h"
#include "core/host_interface.h"
#include "core/intake.h"
#include "core/plugin_state.h"
#include "servers/rtsp.h"
#include "servers/text_util.h"

namespace {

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
constexpr const char* kNoListPage =
    "\r\n<html><head><title>%s</title></head>\r\n<body ><center><H3>The compatible list of "
    "channels is not found or you have not copied subplugins (ch_*.dll) to <b>%%Vistrel "
    "DIR%%\\Plugins\\Zelvan</b> folder.</H3></center>\r\n</body></html>";
constexpr const char* kNotFoundHead =
    "HTTP/1.0 404 Not Found\r\n\r\n<html>                                <title>Error 404 Not "
    "Found</title>\r\n<H2>Error 404 - URL 'http://";
constexpr const char* kNotFoundTail = "' not found on this server</H2>\r\n</html>";
constexpr const char* kForbidden =
    "HTTP/1.0 403 Forbidden\r\n\r\n<html>                                <title>Error 403 "
    "Forbidden</title>\r\n<H2>Error 403 - Access forbidden. Maximum quantity of users (%u) is "
    "exceeded</H2></html>";
constexpr const char* kStreamPragmas = "Pragma: client-id=%u\r\nPragma: features=\"broadcast\"\r\n\r\n";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";
constexpr const char* kFavListOpen = "<FavListing name=\"FavList\">";
constexpr const char* kFavItem = "<FavId>%u</FavId>\r\n <FavName>%.*s</FavName>\r\n";
constexpr const char* kFavListClose = "</FavListing>";
constexpr const char* kSatListOpen = "<chinfo name=\"SatList\">";
constexpr const char* kSatItem =
    "\r\n <ChInfo>%.*s</ChInfo>\r\n <ProgInfo>%.*s</ProgInfo>\r\n <ChnNo>%u</ChnNo>\r\n "
    "<Desc>%.*s</Desc>\r\n<Sound>%u</Sound>\r\n<Lang>%u</Lang>\r\n";
constexpr const char* kSatListClose = "</chinfo>";

// These paths are compared after the leading slash has been skipped, and as prefixes, so a query
// string may follow.
constexpr const char* kChannelPagePath = "set_ch.htm";
constexpr const char* kListPath = "list.htm";
// A common prefix of the two links the channel page can give, vistrel.mpa and vistrel.mpg, so both
// lead to the stream.
constexpr const char* kStreamPath = "vistrel.mp";
constexpr const char* kFramesetTop = "set_ch.htm";
constexpr const char* kFramesetBottom = "list.htm";
constexpr const char* kRtspVersion = "RTSP/1.0";
// Any of these methods goes to the RTSP handler whatever version the request line names.
constexpr const char* kRtspMethods[] = {"OPTIONS", "PAUSE", "PLAY", "TEARDOWN", "SETUP", "DESCRIBE"};

constexpr uint8_t kAudioOnlyMix = 0x0E;
// The value for which MessageBeep plays a simple beep instead of a configured system sound.
constexpr UINT kSimpleBeep = 0xFFFFFFFF;
// MPEG-2 stream_type of the audio by the host's coding number: 0 MPEG-1, 1 MPEG-2, other.
constexpr uint32_t kCodingMpeg1 = 0, kCodingMpeg2 = 1;
constexpr uint32_t kSoundMpeg1 = 3, kSoundMpeg2 = 4, kSoundOther = 6;
// Index of a 32-bit word in the tuner information, not a byte offset.
constexpr uint32_t kTunerSignalWord = 1;
constexpr size_t kRecordLanguages = 136;  // 16 x 16-bit language numbers

// The list buffer is allocated by this byte count and then used as a ChannelList, so it must never
// be smaller than one.
static_assert(kListBufferBytes >= sizeof(ChannelList));

// Starts as calloc and falls back to it, so the pointer is never null when a request calls it.
BufferAllocator bufferAllocator = std::calloc;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isPrintable(char c) { return c >= 0x20 && c <= 0x7E; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(const char* text, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}
bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Reads the next white-space-delimited word and leaves pos behind it. The out buffer needs
// kRequestWordChars + 1 bytes. At the end of the text the word is empty, so a short request line
// leaves its later fields blank.
void readWord(const char* text, size_t length, size_t& pos, char* out) {
    while (pos < length && isSpace(text[pos])) ++pos;
    size_t n = 0;
    // Characters past the limit are dropped but still passed over; otherwise the rest of a long
    // path would be read as the next word.
    for (; pos < length && !isSpace(text[pos]); ++pos)
        if (n < kRequestWordChars) out[n++] = text[pos];
    out[n] = 0;
}

// An unsigned decimal in the manner of "%u": leading white space and a sign are taken,
// the value wraps at 32 bits; false when there are no digits.
bool scanUnsigned(const char*& p, const char* end, uint32_t& value) {
    // Works on a copy, so p and value stay as they were when no digits are found and the caller
    // keeps its default.
    const char* q = p;
    while (q < end && isSpace(*q)) ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q >= end || !isDigit(*q)) return false;
    uint32_t v = 0;
    for (; q < end && isDigit(*q); ++q) v = v * 10 + static_cast<uint32_t>(*q - '0');
    // The unsigned subtraction gives the two's complement: "-1" becomes 4294967295. Without a
    // sign, "4294967297" wraps to 1.
    value = negative ? 0u - v : v;
    p = q;
    return true;
}

// Moves p past the literal only on a match, which lets calls be chained with && to scan a query
// piece by piece. p must not be beyond end.
bool scanLiteral(const char*& p, const char* end, const char* literal) {
    size_t n = std::strlen(literal);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, literal, n) != 0) return false;
    p += n;
    return true;
}

// Picks up the three headers the handlers use; other lines leave the fields alone. Names match
// exactly, including case and the space after the colon. When a header is repeated, the last
// usable value stands.
void scanHeaderLine(const char* line, size_t n, RequestFields& out) {
    static constexpr const char* kCSeq = "CSeq: ";
    static constexpr const char* kSession = "Session: ";
    static constexpr const char* kHost = "Host: ";
    const char* end = line + n;
    if (startsWith(line, n, kCSeq)) {
        const char* p = line + std::strlen(kCSeq);
        // The result can be ignored: without a number, the default set by parseRequest remains.
        scanUnsigned(p, end, out.cseq);
    } else if (startsWith(line, n, kSession)) {
        const char* p = line + std::strlen(kSession);
        scanUnsigned(p, end, out.sessionNumber);
    } else if (startsWith(line, n, kHost)) {
        const char* p = line + std::strlen(kHost);
        while (p < end && isSpace(*p)) ++p;
        size_t k = 0;
        while (p + k < end && !isSpace(p[k]) && k < kRequestWordChars) ++k;
        // An empty value keeps the host found so far, which is the empty string if there was none.
        if (k == 0) return;
        std::memcpy(out.host, p, k);
        out.host[k] = 0;
    }
}

// Replaces control bytes that XML does not allow in a document with spaces.
void blankControls(char* text, size_t n) {
    // Compares as unsigned so that ISO-8859-1 letters, negative in a signed char, are kept. Tabs
    // and line ends become spaces as well.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
}

// Cleans one text field of an entry for a document; the result stays inside the field.
struct FieldText {
    const char* text;
    int length;
};
FieldText cleanField(char* field, size_t capacity) {
    char* start = cleanText(field, capacity);
    // Cleaning can move the start forward, so the length is bounded by what remains of the field
    // after it.
    size_t n = strnlen(start, capacity - static_cast<size_t>(start - field));
    return {start, static_cast<int>(n)};
}

// HTML-escapes text reflected from the request into a page.
void appendEscaped(ReplyWriter& w, const char* text) {
    // Copies up to the next special character in one append, then replaces that character: "x&y"
    // gives "x", "&amp;" and "y". It stops once the writer is full.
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
        default:
            w.append("&#39;");
            break;
        }
    }
}

// A send may take only part of the data, so the loop goes on from where the last one stopped. Zero
// or an error ends it with false, possibly after part of the reply has gone out.
bool sendWhole(SOCKET socket, const char* data, size_t length) {
    while (length > 0) {
        int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
        int sent = send(socket, data, chunk, 0);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

void sendReply(SOCKET socket, const ReplyWriter& w) { sendWhole(socket, w.data(), w.size()); }

// The current channel's name as the block holds it now, copied out under channelLock.
struct CurrentName {
    // One byte longer than the record's field and zeroed, so the copy is terminated even when the
    // name fills the field.
    char text[kRecordNameChars + 1] = {};
    size_t length = 0;
};
CurrentName currentName() {
    PluginState& s = pluginState;
    CurrentName name;
    // The lock covers finding the record as well as copying it, since the pointer leads into the
    // shared block.
    EnterCriticalSection(&s.channelLock);
    if (const uint8_t* record = currentChannelRecord(s.channelBlock)) {
        const char* field = reinterpret_cast<const char*>(record + kRecordName);
        name.length = strnlen(field, kRecordNameChars);
        std::memcpy(name.text, field, name.length);
    }
    LeaveCriticalSection(&s.channelLock);
    return name;
}

// Switches the channel when the path asks for it, then reports the state afterwards: the channel's
// name if the tuner has a signal, otherwise the no-signal page.
void serveChannelPage(const RequestFields& request, ReplyWriter& w, SOCKET socket) {
    PluginState& s = pluginState;
    uint32_t channelId = channelQuery(request.path);
    if (s.subpluginLoaded == 1 && channelId != 0) {
        // Called before channelLock is taken, so this function does not hold the lock during a
        // switch that may wait.
        switchChannel(channelId, kHttpSwitchWaitMs);
        EnterCriticalSection(&s.channelLock);
        DVBParams(s.channelBlock, kParamsChannelData);
        // When the block has no current index after the host call, the first channel is made
        // current; otherwise the current name is cleaned with its underscores kept.
        if (blockWord(s.channelBlock, kBlockCurrentIndex) == kNoCurrentIndex)
            setBlockWord(s.channelBlock, kBlockCurrentIndex, 0);
        else
            cleanCurrentName(NameMode::keepUnderscores);
        LeaveCriticalSection(&s.channelLock);
    }
    // Sized in words from a byte count, and zeroed so that a signal word the host does not fill in
    // reads as no signal.
    uint32_t tuner[kTunerInfoBytes / sizeof(uint32_t)] = {};
    DVBGetTunerInfo(tuner);
    bool signal = tuner[kTunerSignalWord] != 0;

    CurrentName name;
    if (signal) {
        // The name is cleaned in the shared block and copied out under one hold of the lock; the
        // page is then composed and sent without it.
        EnterCriticalSection(&s.channelLock);
        if (uint8_t* record = currentChannelRecord(s.channelBlock)) {
            char* field = reinterpret_cast<char*>(record + kRecordName);
            char* clean = cleanText(field, kRecordNameChars);
            name.length = strnlen(clean, kRecordNameChars - static_cast<size_t>(clean - field));
            std::memcpy(name.text, clean, name.length);
        }
        LeaveCriticalSection(&s.channelLock);
    }
    writeStandardHeader(w, "text/html");
    writeChannelPage(w, signal, s.streamMix == kAudioOnlyMix, name.text, name.length);
    sendReply(socket, w);
}

// Sound and Lang of the SatList items: the current channel's selected audio track.
void currentTrack(const uint8_t* record, uint32_t& sound, uint32_t& lang) {
    uint32_t coding = kCodingMpeg1;
    lang = 0;
    if (record) {
        // Only the low byte is the track number.
        uint32_t track = blockWord(record, kRecordTrack) & 0xFF;
        // A track past the record's tables has neither coding nor language.
        if (track < kRecordTracks) {
            // For track 2 this reads the coding at kRecordCodings + 8 and the language at 136 + 4
            // = 140. Of the coding, the low four bits count.
            coding = blockLong(record, kRecordCodings + 4 * track) & 0x0F;
            lang = blockWord(record, kRecordLanguages + 2 * track);
        }
    }
    sound = coding == kCodingMpeg1 ? kSoundMpeg1 : coding == kCodingMpeg2 ? kSoundMpeg2 : kSoundOther;
}

// Answers with the favourites when the query names none, or with the channels of the one it names.
// The list buffer is filled by the subplugin and then cleaned in place by the document writers.
void serveLists(const RequestFields& request, ReplyWriter& w, ChannelList* list, SOCKET socket) {
    PluginState& s = pluginState;
    if (s.subpluginLoaded != 1) {
        writeStandardHeader(w, "text/html");
        writeNoListPage(w);
        sendReply(socket, w);
        return;
    }
    HANDLE self = GetCurrentThread();
    // Remembered so that the thread gets its own priority back at the end; the list work in
    // between runs below normal.
    int priority = GetThreadPriority(self);
    SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL);
    ListQuery query = listQuery(request.path);
    if (query.favId == kNoFavourite) {
        uint32_t listed = subpluginFavList(list);
        writeFavList(w, listed != 0, *list);
        sendReply(socket, w);
    } else {
        char name[kRecordNameChars + 1] = {};
        uint32_t sound = 0, lang = 0;
        EnterCriticalSection(&s.channelLock);
        // Cleaned before it is copied, because writeSatList compares it byte for byte with entry
        // names that have been cleaned too.
        cleanCurrentName(NameMode::underscoresToSpaces);
        const uint8_t* record = currentChannelRecord(s.channelBlock);
        if (record) {
            const char* field = reinterpret_cast<const char*>(record + kRecordName);
            std::memcpy(name, field, strnlen(field, kRecordNameChars));
        }
        currentTrack(record, sound, lang);
        LeaveCriticalSection(&s.channelLock);
        // Runs after channelLock is released; the name, sound and language needed for the document
        // are already local copies.
        if (subpluginChannelList(query.favId, list, query.p, query.sort, query.offset) != 0) {
            // The all-channels offset lists every entry; any other offset keeps only those with
            // the current channel's name.
            writeSatList(w, *list, query.offset == kAllChannelsOffset, name, sound, lang);
            sendReply(socket, w);
        }
    }
    SetThreadPriority(self, priority);
}

// Occupies a consumer place from joinConsumer to leaveConsumer, so each exit after a successful
// join must pass the end of the function. The loop therefore leaves with break, not return.
void serveStream(const RequestFields& request, ReplyWriter& w, SOCKET socket) {
    PluginState& s = pluginState;
    if (!joinConsumer(Consumer::http)) {
        writeForbidden(w);
        sendReply(socket, w);
        return;
    }
    // A client that stops reading is dropped by a bounded send instead of holding the
    // slot, and with it the host and every other consumer, without limit.
    DWORD timeout = kStreamSendTimeoutMs;
    // Winsock takes this time-out as a DWORD of milliseconds. It applies to the later sends on
    // this socket, the stream header included.
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int sendBuffer = kStreamSendBufferBytes;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);

    writeStreamHeader(w, request.sessionNumber);
    int last = send(socket, w.data(), static_cast<int>(w.size()), 0);
    while (last > 0 && s.httpEnabled == 1) {
        // Ends the stream when no slot is filled within 750 ms, which also keeps a stopped intake
        // from leaving this thread waiting.
        if (WaitForSingleObject(s.readySemaphore, kStreamWaitMs) != WAIT_OBJECT_0) break;
        // Checked again because streaming may have been switched off during the wait.
        if (s.httpEnabled != 1) break;
        // Held through the send because the data goes out straight from the shared slot; a refill
        // meanwhile would mix two packs. The send time-out limits how long that can last.
        EnterCriticalSection(&s.slotLock);
        uint32_t length = s.slotLength;
        last = send(socket, reinterpret_cast<const char*>(s.slot), static_cast<int>(length), 0);
        LeaveCriticalSection(&s.slotLock);
        // Signalled before the send result is looked at, so the intake gets its answer for this
        // slot even when the client has failed.
        ReleaseSemaphore(s.takenSemaphore, 1, nullptr);
        // A pack cut short by the time-out would corrupt the stream: end it.
        if (last != static_cast<int>(length)) break;
    }
    leaveConsumer(Consumer::http);
}

// Blocks its thread for about 6 seconds: three beeps, each followed by a pause of 2000 ms.
void beepForBuffers() {
    for (int i = 0; i < kBufferBeeps; ++i) {
        MessageBeep(kSimpleBeep);
        Sleep(kBufferBeepPauseMs);
    }
}

void dispatch(const char* request, size_t length, SOCKET socket, RequestFields& fields, char* reply,
              ChannelList* list) {
    // The clock's low 32 bits become the session number unless the request has a Session header
    // with a number.
    parseRequest(request, length, static_cast<uint32_t>(microClock()), fields);
    // A snapshot for routing only. The channel may change afterwards, so the page and list
    // handlers read the name again under the lock.
    CurrentName name = currentName();
    ReplyWriter w(reply, kReplyBufferBytes);
    switch (routeRequest(fields, name.text, name.length)) {
    case Route::frameset:
        writeStandardHeader(w, "text/html");
        writeFramesetPage(w);
        sendReply(socket, w);
        break;
    case Route::channelPage:
        serveChannelPage(fields, w, socket);
        break;
    case Route::lists:
        serveLists(fields, w, list, socket);
        break;
    case Route::stream:
        serveStream(fields, w, socket);
        break;
    case Route::notFound:
        writeNotFound(w, fields.host, fields.path);
        sendReply(socket, w);
        break;
    case Route::rtsp:
        // The RTSP handler gets the raw reply buffer, not the writer, which is still empty on this
        // route.
        handleRtspRequest(fields, socket, reply, kReplyBufferBytes);
        break;
    case Route::methodNotAllowed:
        sendWhole(socket, kMethodNotAllowed, std::strlen(kMethodNotAllowed));
        break;
    }
}

}  // namespace

const char kMethodNotAllowed[] = "HTTP/1.0 405 Method Not Allowed\r\n\r\n";

// Goes over the text twice: first for the three words of the request line, then from the start
// again for header lines. All fields are reset first, so the buffer needs no clearing by the
// caller.
void parseRequest(const char* text, size_t length, uint32_t clockSession, RequestFields& out) {
    // Cuts the text at the first zero byte, so nothing behind it is parsed.
    length = strnlen(text, length);
    out.method[0] = out.path[0] = out.requestVersion[0] = out.host[0] = 0;
    out.cseq = 0;
    out.sessionNumber = clockSession;

    size_t pos = 0;
    readWord(text, length, pos, out.method);
    readWord(text, length, pos, out.path);
    readWord(text, length, pos, out.requestVersion);

    // Lines are taken to end in CR LF: each step passes the line and two more bytes.
    for (pos = 0; pos < length;) {
        // A line ends at its first unprintable byte. "CSeq: 5" has n = 7 and the next line starts
        // 9 bytes on; an empty line moves on by 2.
        size_t n = 0;
        while (pos + n < length && isPrintable(text[pos + n])) ++n;
        scanHeaderLine(text + pos, n, out);
        pos += n + 2;
    }
}

// Decides from its arguments alone. For GET the fixed pages are tested before the channel name, so
// a channel with the same name cannot hide them. Other methods are RTSP if the method is known or
// the version says so, and are refused otherwise.
Route routeRequest(const RequestFields& request, const char* currentName, size_t nameLength) {
    if (std::strcmp(request.method, "GET") == 0) {
        // True for an empty path as well as for "/", and it ensures that path + 1 below points at
        // a real character.
        if (strnlen(request.path, 2) <= 1) return Route::frameset;
        const char* rest = request.path + 1;
        if (startsWith(rest, kChannelPagePath)) return Route::channelPage;
        if (startsWith(rest, kListPath)) return Route::lists;
        // A path that merely begins with the channel name is enough. An empty name compares no
        // characters, so any path that gets this far then leads to the stream.
        if (std::strncmp(rest, currentName, nameLength) == 0 || startsWith(rest, kStreamPath)) return Route::stream;
        return Route::notFound;
    }
    for (const char* method : kRtspMethods)
        if (std::strcmp(request.method, method) == 0) return Route::rtsp;
    if (std::strcmp(request.requestVersion, kRtspVersion) == 0) return Route::rtsp;
    return Route::methodNotAllowed;
}

// "/set_ch.htm?chid=12" gives 12. A missing, malformed or zero id gives 0, which the channel page
// takes as no switch.
uint32_t channelQuery(const char* path) {
    if (!*path) return 0;
    const char* p = path + 1;
    const char* end = p + std::strlen(p);
    uint32_t id = 0;
    if (scanLiteral(p, end, kChannelPagePath) && scanLiteral(p, end, "?chid=") && scanUnsigned(p, end, id)) return id;
    return 0;
}

ListQuery listQuery(const char* path) {
    ListQuery q;
    if (!*path) return q;
    const char* p = path + 1;
    const char* end = p + std::strlen(p);
    if (!scanLiteral(p, end, kListPath)) return q;
    // The parameters must come in this order. The chain stops at the first mismatch and keeps what
    // was read before it: "/list.htm?favid=3&sort=1" sets favId to 3 and leaves the rest at their
    // defaults.
    scanLiteral(p, end, "?favid=") && scanUnsigned(p, end, q.favId) && scanLiteral(p, end, "&p=") &&
        scanUnsigned(p, end, q.p) && scanLiteral(p, end, "&sort=") && scanUnsigned(p, end, q.sort) &&
        scanLiteral(p, end, "&offset=") && scanUnsigned(p, end, q.offset);
    return q;
}

ReplyWriter::ReplyWriter(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    // Makes the buffer an empty string from the start, even if nothing is ever appended.
    if (capacity_ > 0) buffer_[0] = 0;
}

bool ReplyWriter::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool done = appendV(0, format, args);
    va_end(args);
    return done;
}

// Like append, but refuses text that would leave less than reserve characters free behind it. List
// writers pass the length of their closing tag.
bool ReplyWriter::appendItem(size_t reserve, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool done = appendV(reserve, format, args);
    va_end(args);
    return done;
}

// Ignores the full flag on purpose, because a refused item has set it by the time a list is
// closed. It checks the room itself and copies the terminating zero along with the text.
bool ReplyWriter::appendClosing(const char* text) {
    size_t n = std::strlen(text);
    if (capacity_ == 0 || n >= capacity_ - length_) return false;
    std::memcpy(buffer_ + length_, text, n + 1);
    length_ += n;
    return true;
}

// Adds the whole text or none of it. The first refusal sets full_, which makes later appends fail
// too, so a shorter piece cannot slip in after a gap.
bool ReplyWriter::appendV(size_t reserve, const char* format, va_list args) {
    if (full_ || capacity_ == 0) {
        full_ = true;
        return false;
    }
    size_t room = capacity_ - length_;  // includes the terminating zero
    int n = std::vsnprintf(buffer_ + length_, room, format, args);
    // vsnprintf returns the full length even when it had to cut. With room 20 and a reserve of 13,
    // 6 characters fit (19 < 20) and leave 14 bytes, just enough for a 13-character tag and its
    // zero; 7 are refused.
    if (n < 0 || static_cast<size_t>(n) + reserve >= room) {
        // Removes the partly written text, so the buffer again ends at the last complete piece.
        buffer_[length_] = 0;
        full_ = true;
        return false;
    }
    length_ += static_cast<size_t>(n);
    return true;
}

void writeStandardHeader(ReplyWriter& w, const char* contentType) {
    w.append(kStandardHeader, kServerName, contentType);
}

void writeFramesetPage(ReplyWriter& w) { w.append(kFramesetPage, kServerName, kFramesetTop, kFramesetBottom); }

void writeChannelPage(ReplyWriter& w, bool signal, bool audioOnly, const char* name, size_t nameLength) {
    if (signal)
        w.append(kChannelPage, kServerName, audioOnly ? 'a' : 'g',
                 static_cast<int>(std::min<size_t>(nameLength, INT_MAX)), name);
    else
        w.append(kNoSignalPage, kServerName);
}

void writeNoListPage(ReplyWriter& w) { w.append(kNoListPage, kServerName); }

// Host and path are escaped because the page repeats them as the client sent them.
void writeNotFound(ReplyWriter& w, const char* host, const char* path) {
    w.append("%s", kNotFoundHead);
    appendEscaped(w, host);
    appendEscaped(w, path);
    w.append("%s", kNotFoundTail);
}

void writeForbidden(ReplyWriter& w) { w.append(kForbidden, kMaxHttpClients); }

void writeStreamHeader(ReplyWriter& w, uint32_t sessionNumber) {
    writeStandardHeader(w, "application/octet-stream");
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
        // Stops at the first item that does not fit, leaving the reserved room for the closing tag
        // below.
        if (!w.appendItem(closing, kFavItem, e.id, name.length, name.text)) break;
    }
    w.appendClosing(kFavListClose);
}

void writeSatList(ReplyWriter& w, ChannelList& list, bool all, const char* currentName, uint32_t sound, uint32_t lang) {
    w.append("%s%s", kXmlDeclaration, kSatListOpen);
    const size_t closing = std::strlen(kSatListClose);
    const size_t currentLength = std::strlen(currentName);
    uint32_t count = listEntryCount(list);
    for (uint32_t i = 0; i < count; ++i) {
        ChannelEntry& e = list.entries[i];
        FieldText name = cleanField(e.name, kEntryNameChars);
        // Must come before blankControls, which could change the bytes being compared. Equal
        // lengths are required, so a name that only starts like the current one is skipped.
        bool match = static_cast<size_t>(name.length) == currentLength &&
                     std::memcmp(name.text, currentName, currentLength) == 0;
        if (!all && !match) continue;
        FieldText prog = cleanField(e.progInfo, kEntryTextChars);
        FieldText desc = cleanField(e.description, kEntryTextChars);
        blankControls(const_cast<char*>(name.text), static_cast<size_t>(name.length));
        blankControls(const_cast<char*>(prog.text), static_cast<size_t>(prog.length));
        blankControls(const_cast<char*>(desc.text), static_cast<size_t>(desc.length));
        // Lengths and texts alternate as kSatItem expects, with the entry's id between the
        // programme text and the description.
        if (!w.appendItem(closing, kSatItem, name.length, name.text, prog.length, prog.text, e.id, desc.length,
                          desc.text, sound, lang))
            break;
    }
    w.appendClosing(kSatListClose);
}

void setRequestBufferAllocator(BufferAllocator allocator) { bufferAllocator = allocator ? allocator : std::calloc; }

// Needs all three buffers or sends nothing at all. It owns them for the whole request, a stream
// included, and frees them on both outcomes; free accepts the null of a failed allocation.
void handleRequestBytes(const char* request, size_t length, SOCKET socket) {
    char* reply = static_cast<char*>(bufferAllocator(kReplyBufferBytes, 1));
    auto* list = static_cast<ChannelList*>(bufferAllocator(kListBufferBytes, 1));
    auto* fields = static_cast<RequestFields*>(bufferAllocator(1, sizeof(RequestFields)));
    if (reply && list && fields) dispatch(request, length, socket, *fields, reply, list);
    std::free(reply);
    std::free(list);
    std::free(fields);
    // Comes after the frees, so the buffers that were obtained are not held during the seconds of
    // beeping.
    if (!(reply && list && fields)) beepForBuffers();
}

// For text that ends in a zero byte; request must not be null.
void handleRequest(const char* request, SOCKET socket) { handleRequestBytes(request, std::strlen(request), socket); }
