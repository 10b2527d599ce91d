/*
 * Carries out socket work with Linux system calls on plain file descriptors, translating the
 * caller's own flags, option names and endpoints to native values on the way in and back on the
 * way out. Endpoints hold IPv4 addresses and ports in network byte order, and nothing here swaps
 * them. Functions that return int or long report failure as -1 with the reason in errno, so a
 * caller must read errno before its next call. The one thing kept between calls is the placeholder
 * descriptor behind retireSocket. Blocking receives are made interruptible by pairing waitReadable
 * with a wake descriptor that another thread signals through wakeUp.
 */
#include "win32/posix_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, for C libraries that do not have it yet
#endif

namespace posix_net {

namespace {

// Bits without a mapping are dropped silently. MSG_NOSIGNAL and MSG_DONTWAIT are not caller flags:
// the functions that need them add them to this result.
int nativeFlags(unsigned flags) {
    int native = 0;
    if (flags & kPeek) native |= MSG_PEEK;
    if (flags & kOutOfBand) native |= MSG_OOB;
    if (flags & kWaitAll) native |= MSG_WAITALL;
    if (flags & kDontRoute) native |= MSG_DONTROUTE;
    return native;
}

// Port and address are copied without htons or htonl, so the endpoint must already be in network
// order: port 80 is the bytes 00 50. The ipv4 member is not looked at.
sockaddr_in nativeAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

// A null endpoint means the caller does not want the address. A family other than AF_INET leaves
// the fresh Endpoint with ipv4 false; that covers IPv6 and also the zeroed storage of a receive
// that names no sender, as on a TCP connection.
void fromNative(const sockaddr_storage& storage, Endpoint* endpoint) {
    if (endpoint == nullptr) return;
    *endpoint = Endpoint{};
    if (storage.ss_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
        endpoint->address = address->sin_addr.s_addr;
        endpoint->port = address->sin_port;
    } else {
        endpoint->ipv4 = false;
    }
}

// Writes level and name only when it returns true. The callers turn false into ENOPROTOOPT, the
// error the kernel itself gives for an unknown option.
bool intOptionName(IntOption option, int* level, int* name) {
    switch (option) {
    case IntOption::reuseAddress:
        *level = SOL_SOCKET;
        *name = SO_REUSEADDR;
        return true;
    case IntOption::keepAlive:
        *level = SOL_SOCKET;
        *name = SO_KEEPALIVE;
        return true;
    case IntOption::broadcast:
        *level = SOL_SOCKET;
        *name = SO_BROADCAST;
        return true;
    case IntOption::dontRoute:
        *level = SOL_SOCKET;
        *name = SO_DONTROUTE;
        return true;
    case IntOption::oobInline:
        *level = SOL_SOCKET;
        *name = SO_OOBINLINE;
        return true;
    case IntOption::receiveBuffer:
        *level = SOL_SOCKET;
        *name = SO_RCVBUF;
        return true;
    case IntOption::sendBuffer:
        *level = SOL_SOCKET;
        *name = SO_SNDBUF;
        return true;
    // Reading SO_ERROR also clears the socket's pending error, so a second read gives 0 unless
    // something failed in between.
    case IntOption::error:
        *level = SOL_SOCKET;
        *name = SO_ERROR;
        return true;
    case IntOption::type:
        *level = SOL_SOCKET;
        *name = SO_TYPE;
        return true;
    case IntOption::acceptConnections:
        *level = SOL_SOCKET;
        *name = SO_ACCEPTCONN;
        return true;
    case IntOption::ipTtl:
        *level = IPPROTO_IP;
        *name = IP_TTL;
        return true;
    case IntOption::ipTos:
        *level = IPPROTO_IP;
        *name = IP_TOS;
        return true;
    case IntOption::multicastTtl:
        *level = IPPROTO_IP;
        *name = IP_MULTICAST_TTL;
        return true;
    case IntOption::multicastLoop:
        *level = IPPROTO_IP;
        *name = IP_MULTICAST_LOOP;
        return true;
    case IntOption::tcpNoDelay:
        *level = IPPROTO_TCP;
        *name = TCP_NODELAY;
        return true;
    }
    return false;
}

// The placeholder that retired socket numbers point at.
int placeholderFd() {
    // Opened at the first retirement and kept until the process ends; the initialization of a
    // local static is thread-safe, so concurrent first calls share one descriptor.
    static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

}  // namespace

// Anything that is neither stream nor dgram is asked for as a raw socket. SOCK_CLOEXEC sets
// close-on-exec in the same step, so a fork and exec in another thread cannot inherit the
// descriptor.
int openSocket(Family family, Type type, int protocol) {
    int nativeType = type == Type::stream ? SOCK_STREAM : type == Type::dgram ? SOCK_DGRAM : SOCK_RAW;
    return socket(family == Family::inet ? AF_INET : AF_INET6, nativeType | SOCK_CLOEXEC, protocol);
}

// With port 0 the kernel picks a free port; localEndpoint tells which.
int bindTo(int fd, const Endpoint& local) {
    sockaddr_in address = nativeAddress(local);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int listenOn(int fd, int backlog) { return listen(fd, backlog); }

// The peer is written only on success. On Linux the accepted socket does not take over O_NONBLOCK
// from the listener, so a caller that wants it must call setNonBlocking on the new descriptor.
int acceptOn(int fd, Endpoint* peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (accepted >= 0) fromNative(storage, peer);
    return accepted;
}

// On a non-blocking socket this normally gives -1 with EINPROGRESS; pollSockets later shows the
// outcome, writable for success and exceptional for failure.
int connectTo(int fd, const Endpoint& remote) {
    sockaddr_in address = nativeAddress(remote);
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Removes the peer by connecting to AF_UNSPEC, then restores the local port if that step lost it.
// Example: connect gave the socket port 50000 by itself; before holds 50000, after holds 0, and
// the last bind asks for 50000 again. A port bound by number is still there in after, so nothing
// more is done.
int disconnectPeer(int fd) {
    sockaddr_storage before{};
    socklen_t length = sizeof before;
    // Must be read before the disconnect, which may erase the port. A socket that is unbound or
    // not IPv4 is only disconnected.
    const bool bound = getsockname(fd, reinterpret_cast<sockaddr*>(&before), &length) == 0 &&
                       before.ss_family == AF_INET && reinterpret_cast<const sockaddr_in*>(&before)->sin_port != 0;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (connect(fd, &unspecified, sizeof unspecified) != 0) return -1;
    if (!bound) return 0;
    // Linux lets go of a port that was not asked for by number; Windows keeps the socket
    // bound where it was, so take the same port again on the address it is left with.
    sockaddr_in after{};
    // getsockname overwrites length with the size it used, so it is set again for the second call.
    length = sizeof after;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&after), &length) != 0) return -1;
    if (after.sin_port != 0) return 0;
    after.sin_family = AF_INET;
    after.sin_port = reinterpret_cast<const sockaddr_in*>(&before)->sin_port;
    // A failure here returns -1 although the peer is already gone.
    return bind(fd, reinterpret_cast<const sockaddr*>(&after), sizeof after);
}

// MSG_NOSIGNAL turns a send on a broken connection into EPIPE instead of a SIGPIPE that would end
// the process. A stream may take fewer bytes than length, so the result has to be checked.
long sendOn(int fd, const void* data, size_t length, unsigned flags) {
    return send(fd, data, length, nativeFlags(flags) | MSG_NOSIGNAL);
}

long receiveOn(int fd, void* buffer, size_t length, unsigned flags, bool* truncated) {
    return receiveFrom(fd, buffer, length, flags, nullptr, truncated);
}

long sendToEndpoint(int fd, const void* data, size_t length, unsigned flags, const Endpoint& to) {
    sockaddr_in address = nativeAddress(to);
    return sendto(fd, data, length, nativeFlags(flags) | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
}

// Uses recvmsg because it reports MSG_TRUNC in the message flags: a 150-byte datagram read into
// 100 bytes returns 100 with truncated set. A result of 0 is an empty datagram or the end of a
// stream. On failure, from and truncated keep their old values.
long receiveFrom(int fd, void* buffer, size_t length, unsigned flags, Endpoint* from, bool* truncated) {
    sockaddr_storage storage{};
    iovec io{buffer, length};
    msghdr message{};
    message.msg_name = &storage;
    message.msg_namelen = sizeof storage;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &message, nativeFlags(flags));
    if (n >= 0) {
        if (truncated != nullptr) *truncated = (message.msg_flags & MSG_TRUNC) != 0;
        fromNative(storage, from);
    }
    return n;
}

int setIntOption(int fd, IntOption option, int value) {
    int level, name;
    if (!intOptionName(option, &level, &name)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return setsockopt(fd, level, name, &value, sizeof value);
}

int getIntOption(int fd, IntOption option, int* value) {
    int level, name;
    if (!intOptionName(option, &level, &name)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    // The width of the answer is known only from the returned length, so it lands in raw bytes
    // first; a single byte written straight into an int would give the right value only on a
    // little-endian machine.
    unsigned char raw[sizeof(int)] = {};
    socklen_t length = sizeof raw;
    if (getsockopt(fd, level, name, raw, &length) != 0) return -1;
    if (length == 1) {
        *value = raw[0];  // some IP options answer with one byte
    } else {
        std::memcpy(value, raw, sizeof *value);
    }
    // Undoes the kernel's doubling so that set and get agree: 65536 is stored as 131072 and read
    // back as 65536, as long as the system's limits did not change it.
    if (option == IntOption::receiveBuffer || option == IntOption::sendBuffer) *value /= 2;  // the kernel doubles it
    return 0;
}

int setTimeout(int fd, TimeoutOption option, uint32_t milliseconds) {
    // Splits into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero means no
    // timeout, so the call waits without limit; an expired one shows up as EAGAIN on the send or
    // receive.
    timeval tv{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, option == TimeoutOption::receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel keeps the timeout in clock ticks, so the value read may be slightly larger than the
// one set.
int getTimeout(int fd, TimeoutOption option, uint32_t* milliseconds) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option == TimeoutOption::receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &length) != 0)
        return -1;
    *milliseconds = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
}

// On with 0 seconds makes closing a TCP connection reset it and discard unsent data.
int setLinger(int fd, bool on, int seconds) {
    linger value{on ? 1 : 0, seconds};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

int getLinger(int fd, bool* on, int* seconds) {
    linger value{};
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length) != 0) return -1;
    *on = value.l_onoff != 0;
    *seconds = value.l_linger;
    return 0;
}

// The address is that of a local interface in network order; 0 gives the choice back to the
// system.
int setMulticastInterface(int fd, uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value);
}

int getMulticastInterface(int fd, uint32_t* address) {
    in_addr value{};
    socklen_t length = sizeof value;
    if (getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &value, &length) != 0) return -1;
    *address = value.s_addr;
    return 0;
}

// Both addresses are in network order. An interface of 0 lets the kernel choose one by its routes.
int setMembership(int fd, MembershipOption option, uint32_t group, uint32_t interface) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interface;
    return setsockopt(fd, IPPROTO_IP, option == MembershipOption::add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                      &request, sizeof request);
}

// Ends traffic but keeps the descriptor, which still has to go through closeSocket.
int shutdownSocket(int fd, Direction direction) {
    return shutdown(fd, direction == Direction::receive ? SHUT_RD : direction == Direction::send ? SHUT_WR : SHUT_RDWR);
}

int closeSocket(int fd) { return close(fd); }

// dup3 closes the socket and puts the placeholder at the same number in one atomic step. The
// number therefore cannot be handed to an unrelated file while other threads may still use it;
// their socket calls fail with ENOTSOCK instead. closeSocket on the number finally releases it.
int retireSocket(int fd) {
    int placeholder = placeholderFd();
    if (placeholder < 0) return -1;
    return dup3(placeholder, fd, O_CLOEXEC) < 0 ? -1 : 0;
}

int localEndpoint(int fd, Endpoint* local) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
    fromNative(storage, local);
    return 0;
}

// Fails with ENOTCONN when the socket has no peer.
int peerEndpoint(int fd, Endpoint* peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
    fromNative(storage, peer);
    return 0;
}

// Reads the flags first so that the others survive the change. They belong to the open file
// description, so duplicates of the descriptor change mode too.
int setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool isNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// For a stream this counts all unread bytes; for a UDP socket on Linux, just the size of the next
// datagram.
int bytesReadable(int fd, int* count) { return ioctl(fd, FIONREAD, count); }

// A descriptor that cannot be queried, such as a retired one, also gives Type::other.
Type socketType(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return Type::other;
    return type == SOCK_STREAM  ? Type::stream
           : type == SOCK_DGRAM ? Type::dgram
           : type == SOCK_RAW   ? Type::raw
                                : Type::other;
}

// Gives poll the meaning of select. The result counts entries, not conditions: one that is both
// readable and writable adds 1. It is 0 on timeout, and with no entries the call simply sleeps for
// the timeout.
int pollSockets(PollEntry* entries, size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0) |
                                           (entries[i].wantExcept ? POLLPRI : 0));
    }
    int n;
    // Only an unlimited wait is restarted after a signal. Restarting a limited one with the same
    // timeout would stretch it, so that case returns -1 with EINTR.
    do {
        n = poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR && timeoutMs < 0);
    if (n < 0) return -1;
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        short got = fds[i].revents;
        // Hang-up and error count as readable because a receive then returns at once with the end
        // of the stream or the error.
        entries[i].readable = entries[i].wantRead && (got & (POLLIN | POLLHUP | POLLERR));
        // A refused connect reports POLLOUT, POLLHUP and POLLERR together. The error bit keeps it
        // from passing for a completed connect, and the next line reports it as exceptional, which
        // is where select on Windows shows a failed connect.
        entries[i].writable = entries[i].wantWrite && (got & (POLLOUT | POLLHUP)) && !(got & POLLERR);
        entries[i].exceptional = entries[i].wantExcept && (got & (POLLPRI | POLLERR));
        // Reported whatever the entry asked for, and counted as ready, so a bad descriptor ends
        // the wait.
        entries[i].invalid = (got & POLLNVAL) != 0;
        if (entries[i].readable || entries[i].writable || entries[i].exceptional || entries[i].invalid) ++ready;
    }
    return ready;
}

int localHostName(char* name, size_t size) { return gethostname(name, size); }

namespace {

// The pieces as an I/O vector, on the stack for the usual few: sends and receives run once
// per datagram.
class IoVector {
public:
    // Up to 64 pieces use the inline array and more go to the heap. Only pointers and lengths are
    // copied, so the caller's buffers must outlive the system call.
    IoVector(const Piece* pieces, size_t count) {
        if (count > kInline) {
            heap_.resize(count);
            io_ = heap_.data();
        }
        for (size_t i = 0; i < count; ++i) io_[i] = iovec{pieces[i].data, pieces[i].length};
    }
    // io_ may point into the object's own inline_ array; a copy would point into the array of the
    // object it came from.
    IoVector(const IoVector&) = delete;
    IoVector& operator=(const IoVector&) = delete;
    iovec* data() { return io_; }

private:
    static constexpr size_t kInline = 64;
    // Left uninitialized to keep the per-datagram cost low; the constructor fills the first count
    // entries, and the callers pass the kernel that same count.
    iovec inline_[kInline];
    std::vector<iovec> heap_;
    iovec* io_ = inline_;
};

}  // namespace

// Fills the pieces in order, each to its full length before the next. dontWait applies to this
// call alone and leaves the socket's blocking mode as it is; with nothing queued the result is -1
// with EAGAIN.
long receiveInto(int fd, const Piece* pieces, size_t count, unsigned flags, bool dontWait, Endpoint* from,
                 bool* truncated) {
    IoVector io(pieces, count);
    sockaddr_storage storage{};
    msghdr message{};
    message.msg_name = &storage;
    message.msg_namelen = sizeof storage;
    message.msg_iov = io.data();
    message.msg_iovlen = count;
    ssize_t n = recvmsg(fd, &message, nativeFlags(flags) | (dontWait ? MSG_DONTWAIT : 0));
    if (n >= 0) {
        if (truncated != nullptr) *truncated = (message.msg_flags & MSG_TRUNC) != 0;
        fromNative(storage, from);
    }
    return n;
}

// Joins the pieces into one message. With a segmentSize the kernel cuts a UDP payload into
// datagrams of that size, the last one possibly shorter: 3000 bytes at 1200 leave as 1200, 1200
// and 600. A null to sends to the connected peer.
long sendPieces(int fd, const Piece* pieces, size_t count, unsigned flags, const Endpoint* to, uint16_t segmentSize) {
    IoVector io(pieces, count);
    // Declared outside the branch because message keeps a pointer to it until sendmsg.
    sockaddr_in address{};
    msghdr message{};
    if (to != nullptr) {
        address = nativeAddress(*to);
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
    }
    message.msg_iov = io.data();
    message.msg_iovlen = count;
    // CMSG_SPACE includes the trailing padding and sizes the buffer; cmsg_len below uses CMSG_LEN,
    // which does not. On a 64-bit system that is 24 against 18 bytes. The alignment lets the
    // buffer be accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    // With 0 no control message is attached, and a size set earlier with setSegmentSize still
    // applies.
    if (segmentSize != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof segmentSize);
        std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
    }
    return sendmsg(fd, &message, nativeFlags(flags) | MSG_NOSIGNAL);
}

int getSegmentSize(int fd, int* size) {
    socklen_t length = sizeof *size;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, size, &length);
}

// The socket-wide setting is an int, while the per-message one in sendPieces has to be a uint16_t.
// A size of 0 turns segmentation off.
int setSegmentSize(int fd, int size) { return setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size); }

// Takes the datagrams already queued, without waiting, in one system call. The batch shrinks to
// what the fixed arrays hold, and just the first n entries, n being the result, are filled in.
// With nothing queued it returns -1 with EAGAIN.
long receiveBatch(int fd, Datagram* datagrams, size_t count, unsigned flags) {
    mmsghdr messages[kMaxBatchDatagrams];
    sockaddr_storage names[kMaxBatchDatagrams];
    iovec io[kMaxBatchPieces];
    if (count > kMaxBatchDatagrams) count = kMaxBatchDatagrams;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        // Ends the batch before the first datagram whose pieces do not fit: with room for 8, three
        // datagrams of 3 pieces become a batch of two, as 3 is more than 8 - 6. used never exceeds
        // the limit, so the subtraction cannot wrap, whereas adding a huge count could.
        if (datagrams[i].count > kMaxBatchPieces - used) {
            count = i;
            break;
        }
        for (size_t j = 0; j < datagrams[i].count; ++j)
            io[used + j] = iovec{datagrams[i].pieces[j].data, datagrams[i].pieces[j].length};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &names[i];
        messages[i].msg_hdr.msg_namelen = sizeof names[i];
        messages[i].msg_hdr.msg_iov = io + used;
        messages[i].msg_hdr.msg_iovlen = datagrams[i].count;
        used += datagrams[i].count;
    }
    // Reached with no datagrams, or when the first one alone has too many pieces. An error keeps
    // this apart from a successful call.
    if (count == 0) {
        errno = EINVAL;
        return -1;
    }
    const int n = recvmmsg(fd, messages, static_cast<unsigned>(count), nativeFlags(flags) | MSG_DONTWAIT, nullptr);
    // After a failure n is -1, so the loop is skipped and errno stays as recvmmsg left it.
    for (int i = 0; i < n; ++i) {
        datagrams[i].bytes = static_cast<long>(messages[i].msg_len);
        datagrams[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        fromNative(names[i], &datagrams[i].from);
    }
    return n;
}

// The counter starts at 0, which is not readable; wakeUp makes it so.
int makeWakeDescriptor() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wakeUp(int wakeFd) {
    uint64_t one = 1;
    // The write can be refused when the counter is at its limit, but then the descriptor is
    // readable already and the waiter wakes anyway.
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
}

void closeWakeDescriptor(int wakeFd) { close(wakeFd); }

// Waits without limit: 1 means go and receive, 0 means woken, -1 an error. The wake counter is not
// read back, so once signalled it makes later waits on the same descriptor return 0 too.
int waitReadable(int fd, int wakeFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // Tested first so that a wake-up wins even when data is waiting; a busy socket could
        // otherwise hold off a stop request.
        if (fds[1].revents != 0) return 0;
        if (fds[0].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return 1;  // readable, or hung up / in error: the receive tells which
    }
}

namespace {

// Windows answers its own name with the addresses of its interfaces, not with what a hosts file
// says (often 127.0.1.1 here); loopback only when no interface has an address.
bool isOwnName(const char* name) {
    char own[256];
    if (gethostname(own, sizeof own) != 0) return false;
    // POSIX leaves open whether a name cut to fit is terminated.
    own[sizeof own - 1] = '\0';
    return strcasecmp(name, own) == 0;
}

// Replaces the list with the IPv4 addresses of interfaces that are up and not loopback, up to the
// maximum. It never leaves the list empty: a failed getifaddrs and a machine without a network
// both end in 127.0.0.1.
void interfaceAddresses(size_t maxAddresses, std::vector<uint32_t>* addresses) {
    addresses->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr && addresses->size() < maxAddresses;
             entry = entry->ifa_next) {
            // An interface without an address has a null ifa_addr, and one with several addresses
            // appears once for each.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
            uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            bool seen = false;
            for (uint32_t known : *addresses) seen = seen || known == address;
            if (!seen) addresses->push_back(address);
        }
        freeifaddrs(list);
    }
    if (addresses->empty()) addresses->push_back(htonl(INADDR_LOOPBACK));
}

}  // namespace

// The machine's own name never reaches the resolver, and its canonical name is the caller's
// spelling. For other names the address list is cleared only after the lookup succeeds, so the
// lookup errors returned from the switch leave both outputs untouched.
ResolveError resolveIpv4(const char* name, size_t maxAddresses, std::vector<uint32_t>* addresses,
                         std::string* canonicalName) {
    if (isOwnName(name)) {
        interfaceAddresses(maxAddresses, addresses);
        *canonicalName = name;
        return ResolveError::none;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists each address once per type, so duplicates would fill
    // the result.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    switch (rc) {
    case 0:
        break;
    case EAI_AGAIN:
        return ResolveError::tryAgain;
    case EAI_FAIL:
        return ResolveError::noRecovery;
    // The name exists but has no IPv4 address, which callers can tell from an unknown name.
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return ResolveError::noData;
    default:
        return ResolveError::notFound;
    }
    addresses->clear();
    if (result->ai_canonname != nullptr) *canonicalName = result->ai_canonname;
    for (addrinfo* entry = result; entry != nullptr && addresses->size() < maxAddresses; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t known : *addresses) seen = seen || known == address;
        if (!seen) addresses->push_back(address);
    }
    // The addresses and the name have been copied out by now, so the resolver's list can go.
    freeaddrinfo(result);
    return addresses->empty() ? ResolveError::noData : ResolveError::none;
}

}  // namespace posix_net
