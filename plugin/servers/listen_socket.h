// What the HTTP/RTSP and XNS servers share about their sockets.
#pragma once

#include <cstdint>
#include <string>

#include "win32/winsock.h"

// Sets an integer socket option; a refusal changes nothing the caller relies on.
void setOption(SOCKET socket, int level, int name, int32_t value);

// A TCP socket on every interface at the port, with SO_REUSEADDR and TCP_NODELAY, listening
// with the backlog. INVALID_SOCKET when it cannot listen there (the port taken, say), with
// the Windows Sockets error in *error: a server that does not listen must be able to say so.
SOCKET openListener(uint32_t port, int backlog, int* error);

// Why a server cannot listen, for the people who asked it to: "port 8000 is in use by
// another program" and the like.
std::string listenFailureText(uint32_t port, int error);
