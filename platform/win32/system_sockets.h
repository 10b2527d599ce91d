// The system's own socket API, for sockets that a library of the system's kind opened (the
// RTP library's): POSIX sockets here, whose descriptors are ints. Never include it together
// with win32/winsock.h, whose names are Windows' own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
