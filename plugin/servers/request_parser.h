// The request of a connection as bytes: where it ends, its words and header lines, the
// route it takes and the queries of its path. Pure: no socket, lock or global state; it
// works on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

constexpr size_t kRequestBytes = 8192;
constexpr size_t kRequestWordChars = kRequestBytes - 1;
constexpr uint32_t kNoFavourite = 0xFFFFFFFF;
constexpr uint32_t kAllChannelsOffset = 9;

struct RequestFields {
    char method[kRequestBytes];
    char path[kRequestBytes];
    char requestVersion[kRequestBytes];
    char host[kRequestBytes];
    uint32_t cseq;
    uint32_t sessionNumber;
};

// How many of the `length` received bytes make up a whole request, or 0 while it is still
// incomplete: up to its blank line; for a request line without a version, everything
// received once its first line has ended; everything received once a zero byte came (the
// request text ends there). A request that fills the buffer is whole as it is.
size_t requestEnd(const char* bytes, size_t length);

// Reads the first three words and the CSeq, Session and Host lines of the request
// text; `clockSession` is the session number when the request names none. Reads no byte
// at or beyond `length`, nor beyond a zero byte.
void parseRequest(const char* text, size_t length, uint32_t clockSession, RequestFields& out);

enum class Route {
    frameset,
    channelPage,
    lists,
    playlist,
    channelIndex,
    status,
    stream,
    transportStream,
    notFound,
    rtsp,
    methodNotAllowed
};

// Where a parsed request goes; `currentName` (of `nameLength` characters, no terminator
// needed) is the current channel's name as the channel block holds it now. An empty name
// names no path.
Route routeRequest(const RequestFields& request, const char* currentName, size_t nameLength);

// Whether the request line carried a version word (an HTTP/1.0 request rather than a
// bare HTTP/0.9 one).
bool carriesHttpVersion(const RequestFields& request);

// Whether the path's query asks for the transport-stream form (format=ts), as the playlist
// takes it.
bool asksTransportStream(const char* path);

// The channel id of "?chid=N" right after "set_ch.htm" in the path, 0 when absent.
uint32_t channelQuery(const char* path);
// The channel id of a "chid=N" parameter anywhere in the path's query, 0 when absent.
uint32_t chidParameter(const char* path);
// The text of the query's chid= parameter, up to the next '&' or the end, when the query
// has one: what a reply that refuses the id names.
std::optional<std::string_view> chidText(const char* path);

struct ListQuery {
    uint32_t favId = kNoFavourite;
    uint32_t p = 0;
    uint32_t sort = 0;
    uint32_t offset = 0;
};
// "?favid=%u&p=%u&sort=%u&offset=%u&name=%s" right after "list.htm", taken in order
// until the text stops matching.
ListQuery listQuery(const char* path);
