// The one request of a connection: parsing, dispatch, the pages, the channel-list
// documents and the live stream. The parser and the builders are pure, so they can be
// tested and fuzzed without sockets.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "win32/winsock.h"

struct ChannelList;

constexpr size_t kRequestBytes = 8192;
constexpr size_t kRequestWordChars = kRequestBytes - 1;
constexpr size_t kReplyBufferBytes = 1672096;
constexpr size_t kListBufferBytes = 1672096;
constexpr uint32_t kStreamWaitMs = 750;
// A stream send that takes longer than this drops its client, well before the other
// clients' wait for a pack runs out.
constexpr DWORD kStreamSendTimeoutMs = 500;
// Caps what a client that stops reading can hold back in our send queue.
constexpr int kStreamSendBufferBytes = 128 * 1024;
constexpr int kBufferBeeps = 3;
constexpr DWORD kBufferBeepPauseMs = 2000;
constexpr uint32_t kNoFavourite = 0xFFFFFFFF;
constexpr uint32_t kAllChannelsOffset = 9;
constexpr const char* kServerName = "Orbicast/0.2";

struct RequestFields {
    char method[kRequestBytes];
    char path[kRequestBytes];
    char requestVersion[kRequestBytes];
    char host[kRequestBytes];
    uint32_t cseq;
    uint32_t sessionNumber;
};

// Reads the first three words and the CSeq, Session and Host lines of the request
// text; `clockSession` is the session number when the request names none. Reads no byte
// at or beyond `length`, nor beyond a zero byte.
void parseRequest(const char* text, size_t length, uint32_t clockSession, RequestFields& out);

enum class Route { frameset, channelPage, lists, stream, notFound, rtsp, methodNotAllowed };

// Where a parsed request goes; `currentName` (of `nameLength` characters, no terminator
// needed) is the current channel's name as the channel block holds it now.
Route routeRequest(const RequestFields& request, const char* currentName, size_t nameLength);

// The channel id of "?chid=N" right after "set_ch.htm" in the path, 0 when absent.
uint32_t channelQuery(const char* path);

struct ListQuery {
    uint32_t favId = kNoFavourite;
    uint32_t p = 0;
    uint32_t sort = 0;
    uint32_t offset = 0;
};
// "?favid=%u&p=%u&sort=%u&offset=%u&name=%s" right after "list.htm", taken in order
// until the text stops matching.
ListQuery listQuery(const char* path);

// Composes a reply in a fixed buffer, always zero-terminated. Once something did not
// fit, the writer is full and adds nothing more.
class ReplyWriter {
public:
    ReplyWriter(char* buffer, size_t capacity);
    // Appends the whole formatted text, or nothing when it does not fit.
    bool append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same, but keeps `reserve` bytes free for what must close the document.
    bool appendItem(size_t reserve, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Appends the text that closes the document into the room items kept, full or not.
    bool appendClosing(const char* text);
    const char* data() const { return buffer_; }
    size_t size() const { return length_; }
    bool full() const { return full_; }

private:
    bool appendV(size_t reserve, const char* format, va_list args);
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool full_ = false;
};

void writeStandardHeader(ReplyWriter& w, const char* contentType);
void writeFramesetPage(ReplyWriter& w);
// The channel page; `name` of `nameLength` characters.
void writeChannelPage(ReplyWriter& w, bool signal, bool audioOnly, const char* name, size_t nameLength);
void writeNoListPage(ReplyWriter& w);
void writeNotFound(ReplyWriter& w, const char* host, const char* path);
void writeForbidden(ReplyWriter& w);
void writeStreamHeader(ReplyWriter& w, uint32_t sessionNumber);
extern const char kMethodNotAllowed[];

// FavList of the lists a successful GetFavList gave; `listed` false when it failed.
void writeFavList(ReplyWriter& w, bool listed, ChannelList& list);
// SatList items: every entry when `all`, else those whose cleaned name equals the
// current name. Cleans the entries' texts in place. Sound and Lang are the current
// channel's.
void writeSatList(ReplyWriter& w, ChannelList& list, bool all, const char* currentName, uint32_t sound, uint32_t lang);

// Turns the request text (received bytes up to the first zero) into its reply on the
// socket, which it leaves open.
void handleRequest(const char* request, SOCKET socket);
// handleRequest for the `length` received bytes.
void handleRequestBytes(const char* request, size_t length, SOCKET socket);

// Where the request handler gets its two large buffers; tests replace it to see what
// happens when they cannot be had. What it gives is released with free; nullptr
// restores calloc.
using BufferAllocator = void* (*)(size_t count, size_t size);
void setRequestBufferAllocator(BufferAllocator allocator);
