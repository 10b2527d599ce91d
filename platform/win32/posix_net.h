// The BSD socket calls behind the Windows Sockets layer, in terms that name no
// POSIX type, so that winsock.cpp never sees the POSIX socket headers. Calls
// return -1 and leave errno set on failure, as the system calls do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace posix_net {

enum class Family { inet, inet6 };
enum class Type { stream, dgram, raw, other };
enum class Direction { receive, send, both };
enum class IntOption {
    reuseAddress,
    keepAlive,
    broadcast,
    dontRoute,
    oobInline,
    receiveBuffer,
    sendBuffer,
    error,
    type,
    acceptConnections,
    ipTtl,
    ipTos,
    multicastTtl,
    multicastLoop,
    tcpNoDelay
};
enum class TimeoutOption { receive, send };
enum class MembershipOption { add, drop };

// Message flags, ours; mapped to the system's here.
constexpr unsigned kPeek = 1u;
constexpr unsigned kOutOfBand = 2u;
constexpr unsigned kWaitAll = 4u;
constexpr unsigned kDontRoute = 8u;

// An IPv4 endpoint, both fields in network byte order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool ipv4 = true;  // false: the peer or name was not IPv4 (fields 0)
};

int openSocket(Family family, Type type, int protocol);
int bindTo(int fd, const Endpoint& local);
int listenOn(int fd, int backlog);
int acceptOn(int fd, Endpoint* peer);
int connectTo(int fd, const Endpoint& remote);
// Removes a datagram socket's default peer; the socket keeps its local port.
int disconnectPeer(int fd);
long sendOn(int fd, const void* data, size_t length, unsigned flags);
// *truncated tells a datagram was longer than the buffer.
long receiveOn(int fd, void* buffer, size_t length, unsigned flags, bool* truncated);
long sendToEndpoint(int fd, const void* data, size_t length, unsigned flags, const Endpoint& to);
long receiveFrom(int fd, void* buffer, size_t length, unsigned flags, Endpoint* from, bool* truncated);
int setIntOption(int fd, IntOption option, int value);
int getIntOption(int fd, IntOption option, int* value);
int setTimeout(int fd, TimeoutOption option, uint32_t milliseconds);  // 0: none
int getTimeout(int fd, TimeoutOption option, uint32_t* milliseconds);
int setLinger(int fd, bool on, int seconds);
int getLinger(int fd, bool* on, int* seconds);
int setMulticastInterface(int fd, uint32_t address);
int getMulticastInterface(int fd, uint32_t* address);
int setMembership(int fd, MembershipOption option, uint32_t group, uint32_t interface);
int shutdownSocket(int fd, Direction direction);
int closeSocket(int fd);
// Puts a harmless placeholder on the number, so it stays taken until closed.
int retireSocket(int fd);
int localEndpoint(int fd, Endpoint* local);
int peerEndpoint(int fd, Endpoint* peer);
int setNonBlocking(int fd, bool on);
bool isNonBlocking(int fd);
int bytesReadable(int fd, int* count);
Type socketType(int fd);

struct PollEntry {
    int fd;
    bool wantRead, wantWrite, wantExcept;
    bool readable, writable, exceptional, invalid;
};
// -1 waits forever; returns the entries that are ready in some way, or -1.
int pollSockets(PollEntry* entries, size_t count, int timeoutMs);

int localHostName(char* name, size_t size);

// One piece of a scattered receive.
struct Piece {
    void* data;
    size_t length;
};
// Receives one message into the pieces, without blocking when dontWait.
long receiveInto(int fd, const Piece* pieces, size_t count, unsigned flags, bool dontWait, Endpoint* from,
                 bool* truncated);
// Sends the pieces as one message (to the connected peer when to is null); with a segment
// size, the kernel cuts it into datagrams of that size, the last one possibly shorter.
long sendPieces(int fd, const Piece* pieces, size_t count, unsigned flags, const Endpoint* to, uint16_t segmentSize);
// The socket's UDP segment size (0: none); fails where the kernel has no segmentation.
int getSegmentSize(int fd, int* size);
int setSegmentSize(int fd, int size);
// One datagram of a batched receive: where it goes, and what came.
struct Datagram {
    const Piece* pieces;
    size_t count;
    long bytes = 0;
    bool truncated = false;
    Endpoint from;
};
// Most datagrams and pieces one batched receive takes.
constexpr size_t kMaxBatchDatagrams = 16;
constexpr size_t kMaxBatchPieces = 256;
// Takes the datagrams already waiting, up to count (at most kMaxBatchDatagrams, their
// pieces at most kMaxBatchPieces), in one call and without blocking: the number that
// came, or -1 (errno EAGAIN when none was waiting).
long receiveBatch(int fd, Datagram* datagrams, size_t count, unsigned flags);
// A descriptor that wakeUp makes readable, to end waitReadable early.
int makeWakeDescriptor();
void wakeUp(int wakeFd);
void closeWakeDescriptor(int wakeFd);
// Blocks until fd is readable (1) or wakeFd was woken (0); -1 on error.
int waitReadable(int fd, int wakeFd);

enum class ResolveError { none, notFound, tryAgain, noRecovery, noData };
// IPv4 addresses (network order) of the name, in resolver order, without repeats; for the
// machine's own name, those of its interfaces that are up.
ResolveError resolveIpv4(const char* name, size_t maxAddresses, std::vector<uint32_t>* addresses,
                         std::string* canonicalName);

}  // namespace posix_net
