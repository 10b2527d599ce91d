/*
 * Finds where a request ends in the received bytes, splits it into fields, picks its route and
 * reads numbers out of its query. The receiver calls requestEnd as bytes arrive; parseRequest then
 * fills a RequestFields, which routeRequest and the query readers work from. The query readers
 * share two scanners that move their cursor only on a match, so a failed try leaves it in place.
 * Nothing is allocated or kept between calls.
 */
#include "servers/request_parser.h"

#include <cstring>

namespace {

constexpr const char* kChannelPagePath = "set_ch.htm";
constexpr const char* kListPath = "list.htm";
constexpr const char* kStreamPath = "vistrel.mp";
constexpr const char* kTransportStreamPath = "vistrel.ts";
// Paths added for players and browsers; each stands alone or before a query.
constexpr const char* kPlaylistPath = "playlist.m3u";
constexpr const char* kChannelIndexPath = "channels.htm";
constexpr const char* kStatusPath = "status.json";
constexpr const char* kRtspVersion = "RTSP/1.0";
constexpr const char* kHttpVersionPrefix = "HTTP/";
constexpr const char* kRtspMethods[] = {"OPTIONS", "PAUSE", "PLAY", "TEARDOWN", "SETUP", "DESCRIBE"};
// A request line with fewer words than method, path and version ends at its line end.
constexpr size_t kRequestLineWords = 3;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isPrintable(char c) { return c >= 0x20 && c <= 0x7E; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares within a given length, for text with no terminator at its end; the overload below
// relies on a terminator.
bool startsWith(const char* text, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}
bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Takes the path whole or up to its query: "status.json?x" matches, "status.jsonx" does not.
bool isPath(const char* text, const char* path) {
    if (!startsWith(text, path)) return false;
    const char next = text[std::strlen(path)];
    return next == '\0' || next == '?';
}

void readWord(const char* text, size_t length, size_t& pos, char* out) {
    while (pos < length && isSpace(text[pos])) ++pos;
    size_t n = 0;
    // An overlong word is cut to what `out` can hold, yet `pos` still passes all of it, so the
    // next word starts where it should. `out` needs kRequestBytes of room.
    for (; pos < length && !isSpace(text[pos]); ++pos)
        if (n < kRequestWordChars) out[n++] = text[pos];
    out[n] = 0;
}

// An unsigned decimal in the manner of "%u": leading white space and a sign are taken,
// the value wraps at 32 bits; false when there are no digits.
bool scanUnsigned(const char*& p, const char* end, uint32_t& value) {
    const char* q = p;
    while (q < end && isSpace(*q)) ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q >= end || !isDigit(*q)) return false;
    uint32_t v = 0;
    for (; q < end && isDigit(*q); ++q) v = v * 10 + static_cast<uint32_t>(*q - '0');
    // Unsigned negation wraps, so "-1" gives 4294967295, which as a favid equals kNoFavourite.
    value = negative ? 0u - v : v;
    p = q;
    return true;
}

bool scanLiteral(const char*& p, const char* end, const char* literal) {
    size_t n = std::strlen(literal);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, literal, n) != 0) return false;
    p += n;
    return true;
}

// Names match exactly, with their case and the one space after the colon. A line without a usable
// value leaves the field as it was, and a repeated line overwrites the earlier one.
void scanHeaderLine(const char* line, size_t n, RequestFields& out) {
    static constexpr const char* kCSeq = "CSeq: ";
    static constexpr const char* kSession = "Session: ";
    static constexpr const char* kHost = "Host: ";
    const char* end = line + n;
    if (startsWith(line, n, kCSeq)) {
        const char* p = line + std::strlen(kCSeq);
        scanUnsigned(p, end, out.cseq);
    } else if (startsWith(line, n, kSession)) {
        const char* p = line + std::strlen(kSession);
        scanUnsigned(p, end, out.sessionNumber);
    } else if (startsWith(line, n, kHost)) {
        const char* p = line + std::strlen(kHost);
        while (p < end && isSpace(*p)) ++p;
        // Stops one short of the field's size, which leaves room for the terminator.
        size_t k = 0;
        while (p + k < end && !isSpace(p[k]) && k < kRequestWordChars) ++k;
        if (k == 0) return;
        std::memcpy(out.host, p, k);
        out.host[k] = 0;
    }
}

size_t wordsIn(const char* text, size_t length) {
    size_t words = 0;
    for (size_t i = 0; i < length;) {
        while (i < length && isSpace(text[i])) ++i;
        if (i == length) break;
        ++words;
        while (i < length && !isSpace(text[i])) ++i;
    }
    return words;
}

}  // namespace

// Returns the length of the first whole request, its blank line included, or 0 while more must be
// received. Bytes beyond that length belong to the next request on the connection.
size_t requestEnd(const char* bytes, size_t length) {
    // A full buffer can take no more and a zero byte ends the text, so either way everything
    // received counts as the request.
    if (length >= kRequestBytes || std::memchr(bytes, 0, length)) return length;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n') continue;
        size_t next = i + 1;
        // The carriage return is optional: both "\n\r\n" and "\n\n" end the headers.
        if (next < length && bytes[next] == '\r') ++next;
        if (next < length && bytes[next] == '\n') return next + 1;
    }
    const char* lineEnd = static_cast<const char*>(std::memchr(bytes, '\n', length));
    // "GET /" and a line end has two words, so no headers are awaited; "GET / HTTP/1.1" has three
    // and waits for its blank line.
    if (lineEnd && wordsIn(bytes, static_cast<size_t>(lineEnd - bytes)) < kRequestLineWords) return length;
    return 0;
}

void parseRequest(const char* text, size_t length, uint32_t clockSession, RequestFields& out) {
    // Cutting at the first zero byte here keeps every later step from reading past it.
    length = strnlen(text, length);
    out.method[0] = out.path[0] = out.requestVersion[0] = out.host[0] = 0;
    out.cseq = 0;
    // Stands unless a Session line with a number replaces it.
    out.sessionNumber = clockSession;

    size_t pos = 0;
    readWord(text, length, pos, out.method);
    readWord(text, length, pos, out.path);
    readWord(text, length, pos, out.requestVersion);

    // Lines are taken to end in CR LF: each step passes the line and two more bytes.
    for (pos = 0; pos < length;) {
        size_t n = 0;
        while (pos + n < length && isPrintable(text[pos + n])) ++n;
        scanHeaderLine(text + pos, n, out);
        // "CSeq: 2" has 7 characters, so the next line starts 9 bytes on. The last step may pass
        // `length`, which ends the loop.
        pos += n + 2;
    }
}

Route routeRequest(const RequestFields& request, const char* currentName, size_t nameLength) {
    if (std::strcmp(request.method, "GET") == 0) {
        // An empty path or a single character such as "/" asks for the frameset, and `rest` below
        // can then skip the first character.
        if (strnlen(request.path, 2) <= 1) return Route::frameset;
        const char* rest = request.path + 1;
        // The fixed pages are tried before the channel name, so a channel named like one of them
        // cannot hide it.
        if (startsWith(rest, kChannelPagePath)) return Route::channelPage;
        if (startsWith(rest, kListPath)) return Route::lists;
        if (isPath(rest, kPlaylistPath)) return Route::playlist;
        if (isPath(rest, kChannelIndexPath)) return Route::channelIndex;
        if (isPath(rest, kStatusPath)) return Route::status;
        if (isPath(rest, kTransportStreamPath)) return Route::transportStream;
        // Without the length test an empty name would match every path, because comparing zero
        // characters finds them equal. The name need only begin the path.
        if (nameLength > 0 && std::strncmp(rest, currentName, nameLength) == 0) return Route::stream;
        if (startsWith(rest, kStreamPath)) return Route::stream;
        return Route::notFound;
    }
    // These methods mean RTSP whatever the version says; another method needs the exact RTSP
    // version below.
    for (const char* method : kRtspMethods)
        if (std::strcmp(request.method, method) == 0) return Route::rtsp;
    if (std::strcmp(request.requestVersion, kRtspVersion) == 0) return Route::rtsp;
    return Route::methodNotAllowed;
}

bool carriesHttpVersion(const RequestFields& request) { return startsWith(request.requestVersion, kHttpVersionPrefix); }

// "/set_ch.htm?chid=12" gives 12. The parameter must come first, and text after the digits is
// ignored.
uint32_t channelQuery(const char* path) {
    if (!*path) return 0;
    const char* p = path + 1;
    const char* end = p + std::strlen(p);
    uint32_t id = 0;
    if (scanLiteral(p, end, kChannelPagePath) && scanLiteral(p, end, "?chid=") && scanUnsigned(p, end, id)) return id;
    return 0;
}

bool asksTransportStream(const char* path) {
    const char* query = std::strchr(path, '?');
    if (!query) return false;
    for (const char* p = query + 1; *p;) {
        const char* amp = std::strchr(p, '&');
        const size_t n = amp ? static_cast<size_t>(amp - p) : std::strlen(p);
        // The length test demands the whole parameter, so "format=ts2" is passed over.
        if (n == 9 && std::strncmp(p, "format=ts", 9) == 0) return true;
        if (!amp) break;
        p = amp + 1;
    }
    return false;
}

uint32_t chidParameter(const char* path) {
    const char* query = std::strchr(path, '?');
    if (!query) return 0;
    const char* end = query + std::strlen(query);
    for (const char* p = query + 1; p < end;) {
        uint32_t id = 0;
        const char* at = p;
        // The number must fill the whole value: "chid=12x" is skipped and the search goes on,
        // unlike in channelQuery.
        if (scanLiteral(at, end, "chid=") && scanUnsigned(at, end, id) && (at == end || *at == '&')) return id;
        const char* amp = std::strchr(p, '&');
        if (!amp) break;
        p = amp + 1;
    }
    return 0;
}

// Gives the first chid's raw text, so an empty value stays distinct from an absent one. The view
// points into `path`, which must outlive it.
std::optional<std::string_view> chidText(const char* path) {
    const char* query = std::strchr(path, '?');
    if (!query) return std::nullopt;
    for (const char* p = query + 1; *p;) {
        const char* amp = std::strchr(p, '&');
        const char* stop = amp ? amp : p + std::strlen(p);
        if (std::strncmp(p, "chid=", 5) == 0 && p + 5 <= stop) return std::string_view(p + 5, static_cast<size_t>(stop - p - 5));
        if (!amp) break;
        p = amp + 1;
    }
    return std::nullopt;
}

ListQuery listQuery(const char* path) {
    ListQuery q;
    if (!*path) return q;
    const char* p = path + 1;
    const char* end = p + std::strlen(p);
    if (!scanLiteral(p, end, kListPath)) return q;
    // The chain stops at the first mismatch and keeps what it has read: "?favid=2&p=1&x" sets
    // favId 2 and p 1, while sort and offset keep their defaults.
    scanLiteral(p, end, "?favid=") && scanUnsigned(p, end, q.favId) && scanLiteral(p, end, "&p=") &&
        scanUnsigned(p, end, q.p) && scanLiteral(p, end, "&sort=") && scanUnsigned(p, end, q.sort) &&
        scanLiteral(p, end, "&offset=") && scanUnsigned(p, end, q.offset);
    return q;
}
