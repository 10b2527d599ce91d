// The TCP listener that HTTP and RTSP share, one thread per connection.
#pragma once

#include <cstdint>

#include "win32/windows.h"

constexpr int kListenBacklog = 10;
// An accept that fails at once is retried after a pause that grows to the maximum, so
// a socket that never reached the listening state costs almost nothing.
constexpr DWORD kAcceptRetryFirstMs = 10;
constexpr DWORD kAcceptRetryMaxMs = 1000;
// How long a connection may take to deliver its whole request; what browsers and players
// tolerate.
constexpr DWORD kRequestTimeoutMs = 10000;
// How long an RTSP connection may wait for its next request: well above the 30 s between
// the keep-alives of players and the 60 s session time-out of RTSP.
constexpr DWORD kRtspIdleMs = 120000;
// Connection threads alive at once: ten streams, the page requests of several busy
// browsers and RTSP sessions fit well below it.
constexpr uint32_t kMaxConnections = 64;
// What one peer address may hold of them: a fair share, so that idle connections of one
// host never lock out the others.
constexpr uint32_t kMaxConnectionsPerPeer = kMaxConnections / 4;
// Room for connections that were dropped and whose threads are still winding down.
constexpr uint32_t kDroppedConnectionRoom = 16;
// Connections refused for want of room that wait for their request to be answered busy in
// its protocol; beyond them a refused connection is answered at once.
constexpr uint32_t kRefusedConnectionRoom = 8;

// Makes the server match httpEnabled: listening on httpPort with its accept thread, or
// with the listening socket closed.
void switchHttpServer();
// The accept thread; its parameter is the listening socket it serves.
DWORD WINAPI httpAcceptLoop(LPVOID listenSocket);
// A connection thread; its parameter is the connected socket.
DWORD WINAPI httpConnection(LPVOID connectedSocket);
// The thread of a connection refused for want of room, which answers it busy.
DWORD WINAPI httpRefusal(LPVOID connectedSocket);
// The thread of a connection whose peer AllowedClients does not name, which answers it
// "403 Forbidden".
DWORD WINAPI httpForbidden(LPVOID connectedSocket);
