// The Windows Sockets extension that hands a run of datagrams to the system in one call.
// Its function is reached only through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER) with
// WSAID_TRANSMITPACKETS, as on Windows.
#pragma once

#include "com/guid.h"
#include "win32/types.h"
#include "win32/winsock.h"

// Element flags: where the data is, and where a message ends.
#define TP_ELEMENT_MEMORY 1
#define TP_ELEMENT_FILE 2
#define TP_ELEMENT_EOP 4

// Call flags.
#define TF_DISCONNECT 0x01
#define TF_REUSE_SOCKET 0x02
#define TF_USE_DEFAULT_WORKER 0x00
#define TF_USE_SYSTEM_THREAD 0x10
#define TF_USE_KERNEL_APC 0x20

typedef struct _TRANSMIT_PACKETS_ELEMENT {
    ULONG dwElFlags;
    ULONG cLength;
    union {
        struct {
            LARGE_INTEGER nFileOffset;
            HANDLE hFile;
        };
        PVOID pBuffer;
    };
} TRANSMIT_PACKETS_ELEMENT, *PTRANSMIT_PACKETS_ELEMENT, *LPTRANSMIT_PACKETS_ELEMENT;

// Sends the elements over a connected datagram socket: elements run together into one
// datagram up to one marked TP_ELEMENT_EOP, and the last element ends a datagram whatever
// it says. Here only in-memory elements and the caller's own message boundaries are offered:
// nSendSize must be 0xFFFFFFFF (else WSAEOPNOTSUPP), a file element (or one that does not say
// TP_ELEMENT_MEMORY, file being the default) is WSAEOPNOTSUPP, and a stream socket is
// WSAEOPNOTSUPP. The call always completes before it returns: lpOverlapped must be null
// (else WSAEINVAL), and dwFlags may hold only the TF_USE_* worker choices (else WSAEINVAL).
// Other refusals: no default destination, WSAENOTCONN; a null array or buffer with bytes to
// send, WSAEFAULT; a datagram over 65507 bytes or of more than 1024 elements, WSAEMSGSIZE;
// flags that say both memory and file, or name no known bit, WSAEINVAL. Every check is made
// before anything is sent, so a refused call sends nothing. TRUE when every datagram has
// gone; FALSE with the error (as send gives it) when one could not go: the datagrams before
// it have left, those after it have not.
typedef BOOL(WINAPI* LPFN_TRANSMITPACKETS)(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
                                           DWORD nElementCount, DWORD nSendSize, LPOVERLAPPED lpOverlapped,
                                           DWORD dwFlags);

// An initializer, as on Windows: GUID id = WSAID_TRANSMITPACKETS.
// clang-format off
#define WSAID_TRANSMITPACKETS {0xd9689da0, 0x1f90, 0x11d3, {0x99, 0x71, 0x00, 0xc0, 0x4f, 0x68, 0xc8, 0x76}}
// clang-format on
