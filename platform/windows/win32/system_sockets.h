// The system's own socket API, for sockets that a library of the system's kind opened (the
// RTP library's): Windows Sockets here, whose descriptors are SOCKETs.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
