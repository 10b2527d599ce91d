// What the HTTP/RTSP and XNS servers share about their sockets.
#pragma once

#include <cstdint>
#include <string>

#include "win32/winsock.h"

// Sets an integer socket option; a refusal changes nothing the caller relies on.
void setOption(SOCKET socket, int level, int name, int32_t value);

// A TCP socket on every interface at the port, held exclusively (SO_EXCLUSIVEADDRUSE: on
// Windows, SO_REUSEADDR would let another program's socket take the port from under it),
// with TCP_NODELAY, listening with the backlog. INVALID_SOCKET when it cannot listen there
// (the port taken, say), with the Windows Sockets error in *error: a server that does not
// listen must be able to say so.
SOCKET openListener(uint32_t port, int backlog, int* error);

// How often a thread that waits on a socket looks whether it is to stop: on Windows, a
// shutdown from another thread ends neither an accept nor a receive that waits.
constexpr DWORD kStopCheckMs = 200;
// How long a newcomer waits for a dropped connection's thread to give its place back: it
// looks at its table at least every kStopCheckMs.
constexpr DWORD kWindDownWaitMs = kStopCheckMs + 100;

// Waits at most ms for the socket to be readable (a connection to accept, bytes, or the
// peer's end or reset): true when it is, false when the time passed first.
bool waitReadable(SOCKET socket, DWORD ms);

// Why a server cannot listen, for the people who asked it to: "port 8000 is in use by
// another program" and the like.
std::string listenFailureText(uint32_t port, int error);

// Tells the debugger, and so a receiver's console, that the server cannot listen: nobody
// may be looking at the status document or the dialog when it starts.
void reportListenFailure(const char* server, uint32_t port, int error);
