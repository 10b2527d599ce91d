#include "servers/rtsp.h"

#include "servers/http_request.h"
#include "servers/reply_writer.h"

namespace {

constexpr const char* kRtspNotAllowed = "RTSP/1.0 405 Method Not Allowed\r\nAllow: %s\r\n\r\n";

}  // namespace

// Until the methods themselves are served, every RTSP request is refused with the
// methods it may use.
void handleRtspRequest(const RequestFields&, ReplySink& sink, char* reply, size_t replyCapacity) {
    ReplyWriter w(reply, replyCapacity);
    w.append(kRtspNotAllowed, kRtspMethodList);
    sink.sendOnce(w.data(), w.size());
}
