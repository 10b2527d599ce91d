// What newer Windows SDKs declare and mingw-w64 10 lacks, with the SDK's documented values.
// Include it after the SDK's headers (win32/windows.h and win32/winsock.h do); a name the
// compiler's own headers come to define is left to them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

// UDP send segmentation (Windows 10 2004 and later): the level-IPPROTO_UDP option takes a
// DWORD, the size each sent message is cut into; 0 for none. Older systems refuse it.
// An SDK that names the option has its two wrappers as well.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2

// ws2tcpip.h's type-safe wrappers of that option: 0, or SOCKET_ERROR with the error in
// WSAGetLastError.
inline INT WSASetUdpSendMessageSize(SOCKET Socket, DWORD MsgSize) {
    return setsockopt(Socket, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<const char*>(&MsgSize),
                      static_cast<int>(sizeof MsgSize));
}
inline INT WSAGetUdpSendMessageSize(SOCKET Socket, DWORD* MsgSize) {
    int length = static_cast<int>(sizeof *MsgSize);
    return getsockopt(Socket, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(MsgSize), &length);
}
#endif
