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

bool carriesCSeq(const char* request, size_t length) {
    static constexpr std::string_view kLine = "\nCSeq: ";
    return std::string_view(request, strnlen(request, length)).find(kLine) != std::string_view::npos;
}

}  // namespace

size_t writeBusyReply(const char* request, size_t length, char* out, size_t capacity) {
    ReplyWriter w(out, capacity);
    std::unique_ptr<RequestFields> fields(length > 0 ? new (std::nothrow) RequestFields : nullptr);
    if (fields) parseRequest(request, length, 0, *fields);
    // With an empty current name no path is a stream, so only the protocol decides.
    if (fields && routeRequest(*fields, "", 0) == Route::rtsp) {
        w.append(kRtspBusy);
        if (carriesCSeq(request, length)) w.append("CSeq: %u\r\n", fields->cseq);
        w.append(kRtspBusyTail, orbicast::kProductAgent, kBusyRetrySeconds);
    } else {
        w.append(kHttpBusy, orbicast::kProductAgent, kBusyRetrySeconds,
                 static_cast<unsigned>(std::strlen(kHttpBusyText)), kHttpBusyText);
    }
    return w.size();
}
