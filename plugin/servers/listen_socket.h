// What the HTTP/RTSP and XNS servers share about their sockets.
#pragma once

#include <cstdint>

#include "win32/winsock.h"

// Sets an integer socket option; a refusal changes nothing the caller relies on.
void setOption(SOCKET socket, int level, int name, int32_t value);

// A TCP socket on every interface at the port, with SO_REUSEADDR and TCP_NODELAY, listening
// with the backlog; INVALID_SOCKET when no socket could be had. A socket that could not be
// bound is never put to listening, where POSIX would quietly give it a port of its own: its
// accepts fail, as on the platform.
SOCKET openListener(uint32_t port, int backlog);
