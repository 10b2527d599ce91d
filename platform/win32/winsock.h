// Windows Sockets over BSD sockets, with Windows' own constants and structures.
//
// Never include this together with the POSIX socket headers. The C library
// headers that every C++ header pulls in already declare select, fd_set and
// gethostname; they are taken in first here, and the Windows forms are then
// reached through macros (fd_set, select, gethostname) so that the Windows
// meaning wins in code that includes this header. timeval and the u_char ..
// u_long names are the C library's (their fields are the same; layouts that
// matter use fixed-width fields).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "win32/types.h"

typedef uintptr_t SOCKET;
typedef uint16_t ADDRESS_FAMILY;

#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

// Address families, socket types and protocols.
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

// Socket-level options.
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
// The SDK's value. A Linux listener is exclusive already; the stand-in gives the socket
// SO_REUSEADDR, so that a server started again is not held off by its old connections
// left in TIME_WAIT.
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_MAX_MSG_SIZE 0x2003

// IP and TCP options.
#define IP_OPTIONS 1
#define IP_TOS 3
#define IP_TTL 4
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13
#define TCP_NODELAY 0x0001
// UDP send offload (level IPPROTO_UDP): a DWORD segment size, 0 for none.
#define UDP_SEND_MSG_SIZE 2

// send/recv flags, shutdown directions, ioctls.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_WAITALL 0x8
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define FIONREAD 0x4004667Fu
#define FIONBIO 0x8004667Eu
#define SOMAXCONN 0x7fffffff

#define INADDR_ANY ((uint32_t)0x00000000)
#define INADDR_LOOPBACK ((uint32_t)0x7f000001)
#define INADDR_BROADCAST ((uint32_t)0xffffffff)
#define INADDR_NONE 0xffffffffu

// Error codes (WSAGetLastError).
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSATYPE_NOT_FOUND 10109

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;

// An IPv4 address in network byte order; S_un.S_addr and s_addr are the same field.
typedef struct in_addr {
    union {
        union {
            struct {
                uint8_t s_b1, s_b2, s_b3, s_b4;
            } S_un_b;
            struct {
                uint16_t s_w1, s_w2;
            } S_un_w;
            uint32_t S_addr;
        } S_un;
        uint32_t s_addr;
    };
} IN_ADDR, *PIN_ADDR;

typedef struct sockaddr {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    uint16_t sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

typedef struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
} IP_MREQ;

typedef struct linger {
    uint16_t l_onoff;
    uint16_t l_linger;
} LINGER;

// gethostbyname's result lives in storage of the calling thread until its next call.
typedef struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
} HOSTENT, *PHOSTENT, *LPHOSTENT;
#define h_addr h_addr_list[0]

// The Windows fd_set: a counted array of sockets, not a bit mask.
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
#define fd_set win32_fd_set
#define select win32_select
#define gethostname win32_gethostname

typedef struct win32_fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
} WIN32_FD_SET;

// Whether the socket is in the set (FD_ISSET).
int __WSAFDIsSet(SOCKET fd, fd_set* set);
#define FD_CLR(fd, set)                                                                              \
    do {                                                                                             \
        u_int win32_i_;                                                                              \
        for (win32_i_ = 0; win32_i_ < ((fd_set*)(set))->fd_count; win32_i_++) {                      \
            if (((fd_set*)(set))->fd_array[win32_i_] == (SOCKET)(fd)) {                              \
                while (win32_i_ < ((fd_set*)(set))->fd_count - 1) {                                  \
                    ((fd_set*)(set))->fd_array[win32_i_] = ((fd_set*)(set))->fd_array[win32_i_ + 1]; \
                    win32_i_++;                                                                      \
                }                                                                                    \
                ((fd_set*)(set))->fd_count--;                                                        \
                break;                                                                               \
            }                                                                                        \
        }                                                                                            \
    } while (0)
#define FD_SET(fd, set)                                                                          \
    do {                                                                                         \
        u_int win32_i_;                                                                          \
        for (win32_i_ = 0; win32_i_ < ((fd_set*)(set))->fd_count; win32_i_++) {                  \
            if (((fd_set*)(set))->fd_array[win32_i_] == (SOCKET)(fd)) break;                     \
        }                                                                                        \
        if (win32_i_ == ((fd_set*)(set))->fd_count && ((fd_set*)(set))->fd_count < FD_SETSIZE) { \
            ((fd_set*)(set))->fd_array[win32_i_] = (SOCKET)(fd);                                 \
            ((fd_set*)(set))->fd_count++;                                                        \
        }                                                                                        \
    } while (0)
#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (fd_set*)(set))

typedef struct timeval TIMEVAL;

// Overlapped I/O.
#define WSA_INVALID_HANDLE 6
#define WSA_INVALID_PARAMETER 87
#define WSA_OPERATION_ABORTED 995
#define WSA_IO_INCOMPLETE 996
#define WSA_IO_PENDING 997
#define WSA_FLAG_OVERLAPPED 0x01

typedef unsigned int GROUP;
typedef struct _WSAPROTOCOL_INFOA WSAPROTOCOL_INFOA, *LPWSAPROTOCOL_INFOA;  // only NULL is taken

typedef struct _WSABUF {
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;

// A message with its destination, buffers and control data (WSASendMsg).
typedef struct _WSAMSG {
    LPSOCKADDR name;
    INT namelen;
    LPWSABUF lpBuffers;
    ULONG dwBufferCount;
    WSABUF Control;
    ULONG dwFlags;
} WSAMSG, *PWSAMSG, *LPWSAMSG;

// One control message's header; its data follows, aligned.
typedef struct _WSACMSGHDR {
    SIZE_T cmsg_len;
    INT cmsg_level;
    INT cmsg_type;
} WSACMSGHDR, *PWSACMSGHDR, *LPWSACMSGHDR;

// Headers and data both sit on the natural alignment of a pointer-sized word.
#define WSA_CMSGHDR_ALIGN(length) \
    ((static_cast<SIZE_T>(length) + alignof(WSACMSGHDR) - 1) & ~(static_cast<SIZE_T>(alignof(WSACMSGHDR)) - 1))
#define WSA_CMSGDATA_ALIGN(length) WSA_CMSGHDR_ALIGN(length)
#define WSA_CMSG_FIRSTHDR(msg) \
    ((msg)->Control.len >= sizeof(WSACMSGHDR) ? reinterpret_cast<LPWSACMSGHDR>((msg)->Control.buf) : nullptr)
#define WSA_CMSG_DATA(cmsg) (reinterpret_cast<UCHAR*>(cmsg) + WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)))
#define WSA_CMSG_SPACE(length) (WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR) + WSA_CMSGHDR_ALIGN(length)))
#define WSA_CMSG_LEN(length) (WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + (length))
// The control message after cmsg, or null when none follows within the control buffer.
LPWSACMSGHDR WSA_CMSG_NXTHDR(const WSAMSG* msg, const WSACMSGHDR* cmsg);

// Internal holds the status (WSA_IO_PENDING until done, then 0 or the error) and
// InternalHigh the bytes received. With a completion routine, hEvent is the
// caller's to use.
typedef struct _WSAOVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} WSAOVERLAPPED, *LPWSAOVERLAPPED;

typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                           LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

// Library start and end, errors ----------------------------------------------

// Versions 1.0 to 2.2; the result is the error code itself. Calls nest.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// When the last start is undone, every socket this layer opened and that is still
// open is reset: blocked calls on it fail (WSAEINTR) and later calls fail until
// the next WSAStartup (WSANOTINITIALISED). The numbers stay reserved until
// closesocket, so they never reach another user by accident.
int WSACleanup();
// The calling thread's last error (the same value as GetLastError).
int WSAGetLastError();
// Sets it.
void WSASetLastError(int iError);

// Sockets --------------------------------------------------------------------

// A new socket (the file descriptor as the SOCKET value); INVALID_SOCKET on failure.
SOCKET socket(int af, int type, int protocol);
// IPv4 addresses only; namelen below sizeof(sockaddr_in) is WSAEFAULT.
int bind(SOCKET s, const struct sockaddr* name, int namelen);
// Starts listening with the backlog.
int listen(SOCKET s, int backlog);
// Blocks for a connection; the peer goes to addr when it is given (*addrlen in and out).
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// Blocks until connected; WSAEWOULDBLOCK for a non-blocking socket. On a datagram socket it
// only sets the default peer, and an all-zero address (whatever the port) removes it: the
// socket keeps its local port, and sends without an address fail with WSAENOTCONN again.
int connect(SOCKET s, const struct sockaddr* name, int namelen);
// Never raises SIGPIPE; a send timed out by SO_SNDTIMEO fails with WSAETIMEDOUT.
int send(SOCKET s, const char* buf, int len, int flags);
// 0 when the peer closed; a receive timed out by SO_RCVTIMEO fails with WSAETIMEDOUT.
int recv(SOCKET s, char* buf, int len, int flags);
// One datagram to the address (to NULL: the connected peer); never raises SIGPIPE.
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
// A datagram longer than len is cut and the call fails with WSAEMSGSIZE.
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
// Values are 32-bit ints; SO_RCVTIMEO/SO_SNDTIMEO take a DWORD of milliseconds.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// SO_MAX_MSG_SIZE of a datagram socket answers 65507.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
// SD_RECEIVE, SD_SEND or SD_BOTH; later receives or sends fail with WSAESHUTDOWN.
int shutdown(SOCKET s, int how);
// Shuts the socket down first, so that every thread blocked on it returns (WSAEINTR),
// and cancels its overlapped receives (WSA_OPERATION_ABORTED).
int closesocket(SOCKET s);
// The local address (*namelen in and out).
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
// The peer's address.
int getpeername(SOCKET s, struct sockaddr* name, int* namelen);
// The fd_sets are rewritten to hold the ready sockets; nfds is ignored; NULL timeout waits.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timeval* timeout);

// Overlapped receives ----------------------------------------------------------

// As socket(); WSA_FLAG_OVERLAPPED is accepted (every socket here can take
// overlapped receives). lpProtocolInfo must be NULL.
SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g, DWORD dwFlags);
// Without lpOverlapped: a blocking receive into the buffers. With it: the receive
// is queued behind the socket's earlier ones and the call fails with WSA_IO_PENDING;
// when a datagram has come (or the socket was closed: WSA_OPERATION_ABORTED, or the
// datagram was cut: WSAEMSGSIZE), lpCompletionRoutine runs as an APC on the calling
// thread in its next alertable wait, or, without a routine, hEvent is set. The
// buffers (and lpFrom, lpFromlen) must stay valid until then. When no earlier receive
// is outstanding and a whole datagram is already waiting, the call completes at once:
// it returns 0 with the bytes, and the routine is queued (or hEvent set) all the same.
// Completions come in the order of the datagrams.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// One message (to lpMsg->name, or to the connected peer when it is null) with control
// data; the only control message taken is UDP_SEND_MSG_SIZE, which cuts the message into
// datagrams of that size, the last one possibly shorter. Sends here always complete at
// once: lpOverlapped must be null.
int WSASendMsg(SOCKET Handle, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// The UDP_SEND_MSG_SIZE option, typed; both fail where the system has no send offload
// (here also when WIN32_UDP_SEND_OFFLOAD is 0 in the environment, as on an older system).
INT WSASetUdpSendMessageSize(SOCKET Socket, DWORD MsgSize);
INT WSAGetUdpSendMessageSize(SOCKET Socket, DWORD* MsgSize);

// Names and addresses ----------------------------------------------------------

// Dotted IPv4 text to a network-order address; INADDR_NONE when it is not one.
uint32_t inet_addr(const char* cp);
// Dotted text in storage of the calling thread, valid until its next call.
char* inet_ntoa(struct in_addr in);
// Byte order conversions between host and network (big-endian) order.
uint16_t htons(uint16_t hostshort);
uint32_t htonl(uint32_t hostlong);
uint16_t ntohs(uint16_t netshort);
uint32_t ntohl(uint32_t netlong);
// IPv4 addresses of a host name or dotted address, in resolver order.
struct hostent* gethostbyname(const char* name);
// WSAEFAULT when the name does not fit namelen bytes with its NUL.
int gethostname(char* name, int namelen);

// getaddrinfo and inet_ntop, which keep nothing in storage shared between calls. Only what
// the product asks for: IPv4 addresses (family AF_INET or AF_UNSPEC), hints' socket type and
// protocol copied into each entry, a numeric service or none, and of the flags only
// AI_CANONNAME (others give WSAEINVAL). An empty name is the local host, as Windows has it;
// no name at all gives WSAHOST_NOT_FOUND (Windows would give the loopback address).
// Errors are Windows Sockets codes, as Windows gives them.
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define EAI_AGAIN WSATRY_AGAIN
#define EAI_FAIL WSANO_RECOVERY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_MEMORY 8
#define INET_ADDRSTRLEN 22
typedef struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;
int getaddrinfo(const char* pNodeName, const char* pServiceName, const struct addrinfo* pHints,
                struct addrinfo** ppResult);
void freeaddrinfo(struct addrinfo* pAddrInfo);
// AF_INET only; null with WSAEAFNOSUPPORT for another family, WSAEINVAL when it does not fit.
const char* inet_ntop(int Family, const void* pAddr, char* pStringBuf, size_t StringBufSize);
