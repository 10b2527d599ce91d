// The RTSP methods spoken on the HTTP port: the replies go out in one send, PLAY and
// TEARDOWN switch the broadcast through the sessions they belong to, and a session set up
// interleaved gets the broadcast's RTP packets over its connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "servers/request_parser.h"
#include "win32/windows.h"
#include "win32/winsock.h"

class ReplySink;
class RtspSessionTable;

// The RTSP side of one TCP connection: who it is to the sessions that belong to it.
struct RtspConnection {
    uint64_t id = 0;
};
RtspConnection newRtspConnection();
// The connection is gone: the sessions that belong to it end.
void rtspConnectionClosed(const RtspConnection& connection);
// How long the connection may wait for its next request: until the first of its sessions
// times out (the wait then ends it), at most idleMs.
DWORD rtspWaitMs(const RtspConnection& connection, DWORD idleMs);
// Whether a session of the connection plays with its packets over the connection.
bool rtspInterleaving(const RtspConnection& connection);
// Sends the packets and serves the requests that come meanwhile (`buffer` holds `have`
// bytes received so far, of room kRequestBytes) until no session plays over the
// connection; false when the connection is to close.
bool serveInterleaved(SOCKET socket, char* buffer, size_t& have, const RtspConnection& connection, ReplySink& sink);

// The process's sessions.
RtspSessionTable& rtspSessions();

// Answers an RTSP request (one of the RTSP methods, or any method with protocol word
// "RTSP/1.0"); `request` is its text, whose Transport header a SETUP reads. The reply is
// composed in `reply`.
void handleRtspRequest(const RequestFields& fields, const char* request, size_t length, ReplySink& sink, char* reply,
                       size_t replyCapacity);
