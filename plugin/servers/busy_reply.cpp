/*
 * Writes the 503 and 403 answers into a buffer of the caller's; sending them is left to the
 * caller. Both writers parse what came of the request, let routeRequest tell RTSP from HTTP, and
 * append the matching templates through a ReplyWriter. The RTSP answers are appended in pieces, so
 * that the CSeq line can go between the status line and the rest.
 */
#include "servers/busy_reply.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/orbicast_constants.h"
#include "servers/reply_writer.h"
#include "servers/request_parser.h"

namespace {

constexpr const char kHttpBusy[] =
    "HTTP/1.0 503 Service Unavailable\r\nServer: %s\r\nRetry-After: %u\r\nContent-Type: text/plain\r\n"
    "Content-Length: %u\r\n\r\n%s";
constexpr const char kHttpBusyText[] = "Too many connections; try again shortly.\r\n";
constexpr const char kRtspBusy[] = "RTSP/1.0 503 Service Unavailable\r\n";
constexpr const char kRtspBusyTail[] = "Server: %s\r\nRetry-After: %u\r\n\r\n";

constexpr const char kHttpForbidden[] =
    "HTTP/1.0 403 Forbidden\r\nServer: %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\n\r\n%s";
constexpr const char kHttpForbiddenPage[] =
    "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1>"
    "<p>This computer is not among the clients this server allows.</p></body></html>\r\n";
constexpr const char kRtspForbidden[] = "RTSP/1.0 403 Forbidden\r\n";
constexpr const char kRtspForbiddenTail[] = "Server: %s\r\n\r\n";

// Looks in the raw text, where the line feed in the pattern makes the header start a line. The
// match is exact in case and in the blank after the colon, and ends at the first zero byte or at
// length.
bool carriesCSeq(const char* request, size_t length) {
    static constexpr std::string_view kLine = "\nCSeq: ";
    return std::string_view(request, strnlen(request, length)).find(kLine) != std::string_view::npos;
}

// Whether the request text is RTSP's; an empty current name makes no path a stream.
bool isRtsp(const char* request, size_t length, RequestFields* fields) {
    // No request text, or no memory for the fields, counts as not RTSP, so the answer falls back
    // to HTTP.
    if (length == 0 || !fields) return false;
    parseRequest(request, length, 0, *fields);
    return routeRequest(*fields, "", 0) == Route::rtsp;
}

}  // namespace

size_t writeBusyReply(const char* request, size_t length, char* out, size_t capacity) {
    ReplyWriter w(out, capacity);
    // Stays null without a request or when memory runs out. The RTSP branch may still read
    // fields->cseq, as isRtsp returns true only with fields present.
    std::unique_ptr<RequestFields> fields(length > 0 ? new (std::nothrow) RequestFields : nullptr);
    if (isRtsp(request, length, fields.get())) {
        w.append(kRtspBusy);
        if (carriesCSeq(request, length)) w.append("CSeq: %u\r\n", fields->cseq);
        w.append(kRtspBusyTail, orbicast::kProductAgent, kBusyRetrySeconds);
    } else {
        // Content-Length is taken from the same text that is appended as the body, so the two
        // agree when the text is changed.
        w.append(kHttpBusy, orbicast::kProductAgent, kBusyRetrySeconds,
                 static_cast<unsigned>(std::strlen(kHttpBusyText)), kHttpBusyText);
    }
    return w.size();
}

size_t writeForbiddenReply(const char* request, size_t length, char* out, size_t capacity, bool* rtsp) {
    ReplyWriter w(out, capacity);
    std::unique_ptr<RequestFields> fields(length > 0 ? new (std::nothrow) RequestFields : nullptr);
    *rtsp = isRtsp(request, length, fields.get());
    // Unlike the busy answer, neither form carries Retry-After: waiting does not change whether
    // the peer is allowed.
    if (*rtsp) {
        w.append(kRtspForbidden);
        if (carriesCSeq(request, length)) w.append("CSeq: %u\r\n", fields->cseq);
        w.append(kRtspForbiddenTail, orbicast::kProductAgent);
    } else {
        w.append(kHttpForbidden, orbicast::kProductAgent, static_cast<unsigned>(std::strlen(kHttpForbiddenPage)),
                 kHttpForbiddenPage);
    }
    return w.size();
}
