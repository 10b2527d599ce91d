// The request handler: turns one request into its reply, holding the locks it needs,
// calling the subplugin and serving the live stream. Everything it sends goes through a
// reply sink, so it runs over a socket or over memory alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/winsock.h"

struct RtspConnection;

constexpr size_t kReplyBufferBytes = 1672096;
constexpr size_t kListBufferBytes = 1672096;
// An RTSP reply: a description and a few header lines.
constexpr size_t kRtspReplyBytes = 16 * 1024;
constexpr uint32_t kStreamWaitMs = 750;
// A stream send that takes longer than this drops its client. It is the most a client
// that stalls costs the intake, and with it every other consumer, once: below the
// intake's 500 ms wait for a take.
constexpr DWORD kStreamSendTimeoutMs = 400;
// Caps what a client that stops reading can hold back in our send queue.
constexpr int kStreamSendBufferBytes = 128 * 1024;
constexpr int kBufferBeeps = 3;
constexpr DWORD kBufferBeepPauseMs = 2000;

// Where a reply goes.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Sends all of it, in as many sends as it takes; false once a send failed.
    virtual bool sendAll(const char* data, size_t length) = 0;
    // One send: the bytes it took, or 0 or less when it failed.
    virtual int sendOnce(const char* data, size_t length) = 0;
    // Bounds every later send, so a client that stops reading a stream is dropped
    // instead of holding the stream's slot without limit.
    virtual void boundSends() {}
    // The client's address, for the list of who is connected; zero when there is none.
    virtual sockaddr_in peer() const { return {}; }
    // The connection RTSP sessions belong to; none when the sink is not a connection.
    virtual const RtspConnection* rtspConnection() const { return nullptr; }
};

// A sink over a connected socket, which it leaves open.
class SocketSink : public ReplySink {
public:
    explicit SocketSink(SOCKET socket, const RtspConnection* rtsp = nullptr) : socket_(socket), rtsp_(rtsp) {}
    bool sendAll(const char* data, size_t length) override;
    int sendOnce(const char* data, size_t length) override;
    void boundSends() override;
    sockaddr_in peer() const override;
    const RtspConnection* rtspConnection() const override { return rtsp_; }

private:
    SOCKET socket_;
    const RtspConnection* rtsp_;
};

enum class RequestKind { http, rtsp };

// Sends the reply to the request text (the `length` bytes received, up to the first zero
// byte) and says whether it was an RTSP request. A request for which the buffers cannot
// be had gets no reply.
RequestKind handleRequest(const char* request, size_t length, ReplySink& sink);

// The allocator of the handler's large buffers; what it gives is released with free.
// nullptr restores calloc.
using BufferAllocator = void* (*)(size_t count, size_t size);
void setRequestBufferAllocator(BufferAllocator allocator);
