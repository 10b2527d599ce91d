// Only the Windows Sockets view here: no POSIX socket header.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Takes the port in host order and stores it in network order. Port 0 asks bind for a free port,
// which has to be read back with getsockname.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return address;
}

// The UDP socket (a new plain one by default) bound to a free loopback port, and that port
// in address.
SOCKET boundUdp(sockaddr_in* address, SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
    *address = loopback(0);
    // If bind fails the port in address stays 0, so callers can detect it by checking sin_port. On
    // success getsockname replaces the 0 with the port really chosen.
    if (bind(udp, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0) return udp;
    int length = sizeof *address;
    getsockname(udp, reinterpret_cast<sockaddr*>(address), &length);
    return udp;
}

class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    }
    void TearDown() override {
        // WSACleanup lowers the start count by one and fails once the library is down, so the loop
        // ends at zero whatever the test left behind. The tests further down that expect
        // WSANOTINITIALISED depend on that.
        while (WSACleanup() == 0) {
        }
    }

    // A listening socket on a free loopback port.
    SOCKET listener(uint16_t* port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // EXPECT and not ASSERT in this helper, because a fatal assertion needs a function that
        // returns void. On a failure the socket is still handed back.
        EXPECT_NE(s, INVALID_SOCKET);
        BOOL on = TRUE;
        EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
        sockaddr_in address = loopback(0);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(s, 10), 0);
        int length = sizeof address;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        *port = ntohs(address.sin_port);
        return s;
    }

    // A connected pair over loopback.
    void connectedPair(SOCKET* client, SOCKET* server) {
        // One thread can do both ends: the listen backlog lets connect finish before accept is
        // called.
        uint16_t port = 0;
        SOCKET l = listener(&port);
        *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(port);
        ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in peer{};
        int length = sizeof peer;
        *server = accept(l, reinterpret_cast<sockaddr*>(&peer), &length);
        ASSERT_NE(*server, INVALID_SOCKET);
        EXPECT_EQ(length, static_cast<int>(sizeof peer));
        EXPECT_EQ(peer.sin_addr.S_un.S_addr, inet_addr("127.0.0.1"));
        // The accepted socket does not depend on the listener, so that one closes here and the
        // caller owns just the two ends.
        closesocket(l);
    }
};

TEST_F(Sockets, StreamRoundTripWithOptions) {
    SOCKET client, server;
    connectedPair(&client, &server);
    BOOL on = TRUE;
    EXPECT_EQ(setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on), 0);
    // The flag goes in as a four-byte BOOL and comes back as a DWORD. length is in and out: it
    // must hold the capacity before the call and is 4 afterwards.
    DWORD value = 0;
    int length = sizeof value;
    EXPECT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_NE(value, 0u);
    EXPECT_EQ(length, 4);

    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // Leaves out the terminator: the array has 19 bytes, 18 travel. buffer starts zeroed, so the
    // received text is still a valid string for the comparison.
    EXPECT_EQ(send(client, request, sizeof request - 1, 0), static_cast<int>(sizeof request - 1));
    char buffer[64] = {};
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), static_cast<int>(sizeof request - 1));
    EXPECT_STREQ(buffer, request);

    // Closes only the sending half: the server reads 0 for the end, and a further send fails with
    // WSAESHUTDOWN. After closesocket the same call fails with WSAENOTSOCK, as the handle itself
    // is then invalid.
    EXPECT_EQ(shutdown(client, SD_SEND), 0);
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 0) << "the peer's shutdown reads as the end";
    EXPECT_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    closesocket(client);
    closesocket(server);
    EXPECT_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Sockets, SendToAClosedPeerFailsWithoutSignal) {
    SOCKET client, server;
    connectedPair(&client, &server);
    closesocket(server);
    std::string chunk(64 * 1024, 'x');
    int result = 0;
    // The first sends may still succeed, since the peer's reset has to arrive first. The loop
    // allows up to 100 tries with a pause of 1 ms before the missing error fails the test.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
        result = send(client, chunk.data(), static_cast<int>(chunk.size()), 0);
        Sleep(1);
    }
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(client);
}

TEST_F(Sockets, DatagramSocketsAnswerWindowsMessageSize) {
    SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    DWORD size = 0;
    int length = sizeof size;
    ASSERT_EQ(getsockopt(udp, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size), &length), 0);
    // 65535 bytes of IP packet less 20 of IP header and 8 of UDP header.
    EXPECT_EQ(size, 65507u);
    EXPECT_EQ(length, 4);
    DWORD ttl = 7;
    EXPECT_EQ(setsockopt(udp, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl), 0);
    EXPECT_EQ(setsockopt(udp, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl), 0);
    in_addr interfaceAddress{};
    interfaceAddress.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(setsockopt(udp, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&interfaceAddress),
                         sizeof interfaceAddress),
              0);
    EXPECT_EQ(setsockopt(udp, 0x1234, 1, reinterpret_cast<const char*>(&ttl), sizeof ttl), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(getsockopt(tcp, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size), &length), SOCKET_ERROR);
    closesocket(tcp);

    // A datagram to ourselves, and one cut by a short buffer.
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    length = sizeof address;
    getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket sends to its own bound address. Eight bytes meet a buffer of four: the call fails
    // with WSAEMSGSIZE, yet the first four bytes, "data", and the sender's address are delivered.
    EXPECT_EQ(sendto(udp, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 8);
    char buffer[4];
    sockaddr_in from{};
    int fromLength = sizeof from;
    EXPECT_EQ(recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(buffer, 4), "data");
    EXPECT_EQ(from.sin_port, address.sin_port);
    closesocket(udp);
}

// A message of 2500 bytes in one call, cut at 1000: three datagrams, bytes in order.
TEST_F(Sockets, SendMsgCutsAtTheSegmentSizeAndRefusesWhatItCannotDo) {
    sockaddr_in address{};
    SOCKET udp = boundUdp(&address);
    ASSERT_NE(address.sin_port, 0);
    // Starts at 1, so that the 0 read back, meaning no segment size is set, must have been written
    // by the call.
    DWORD size = 1;
    ASSERT_EQ(WSAGetUdpSendMessageSize(udp, &size), 0);
    EXPECT_EQ(size, 0u);

    std::vector<char> bytes(2500);
    // A pattern that differs between neighbouring datagrams, so swapped or shifted pieces would
    // show up in the comparison with got. The values wrap modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // The split at 1200 does not match the cut at 1000, so the second datagram has to take 200
    // bytes from the first buffer and 800 from the second.
    WSABUF halves[2] = {{1200, bytes.data()}, {1300, bytes.data() + 1200}};
    // Aligned for the header it will hold, and sized with WSA_CMSG_SPACE, which includes padding.
    // WSA_CMSG_LEN below leaves out the trailing padding.
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<LPSOCKADDR>(&address);
    message.namelen = sizeof address;
    message.lpBuffers = halves;
    message.dwBufferCount = 2;
    // Must be set before WSA_CMSG_FIRSTHDR, which reads the length and pointer from here and gives
    // null if no header fits.
    message.Control = {sizeof control, control};
    auto* header = WSA_CMSG_FIRSTHDR(&message);
    ASSERT_NE(header, nullptr);
    header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    header->cmsg_level = IPPROTO_UDP;
    header->cmsg_type = UDP_SEND_MSG_SIZE;
    const DWORD segment = 1000;
    std::memcpy(WSA_CMSG_DATA(header), &segment, sizeof segment);
    EXPECT_EQ(WSA_CMSG_NXTHDR(&message, header), nullptr);
    DWORD sent = 0;
    ASSERT_EQ(WSASendMsg(udp, &message, 0, &sent, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 2500u);
    std::vector<char> got;
    // 2500 = 1000 + 1000 + 500: each receive returns one datagram, so the sizes show where the
    // message was cut.
    for (int expected : {1000, 1000, 500}) {
        char buffer[3000];
        const int n = recvfrom(udp, buffer, sizeof buffer, 0, nullptr, nullptr);
        ASSERT_EQ(n, expected);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, bytes);

    // Without control data: one datagram of both buffers.
    message.Control = {0, nullptr};
    // The segment size came with the control data of the earlier call and not as a socket option,
    // so without it the 2500 bytes go out whole.
    ASSERT_EQ(WSASendMsg(udp, &message, 0, &sent, nullptr, nullptr), 0);
    char buffer[3000];
    EXPECT_EQ(recvfrom(udp, buffer, sizeof buffer, 0, nullptr, nullptr), 2500);

    // A control message of another kind, and a segment no datagram can have.
    message.Control = {sizeof control, control};
    // The buffer still holds the header from the first send, so one changed field is enough to
    // make it a type the call must refuse. The type is then put back, so that the second refusal
    // comes from the size alone.
    header->cmsg_type = UDP_SEND_MSG_SIZE + 1;
    EXPECT_EQ(WSASendMsg(udp, &message, 0, &sent, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    header->cmsg_type = UDP_SEND_MSG_SIZE;
    // 70000 is above the 65507 bytes of payload that a UDP datagram can carry. The socket option
    // has to refuse it in the same way as the control message.
    const DWORD huge = 70000;
    std::memcpy(WSA_CMSG_DATA(header), &huge, sizeof huge);
    EXPECT_EQ(WSASendMsg(udp, &message, 0, &sent, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSASetUdpSendMessageSize(udp, huge), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // The option as such: set, read back, and refused on a stream socket.
    ASSERT_EQ(WSASetUdpSendMessageSize(udp, 1316), 0);
    ASSERT_EQ(WSAGetUdpSendMessageSize(udp, &size), 0);
    EXPECT_EQ(size, 1316u);
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(WSAGetUdpSendMessageSize(tcp, &size), SOCKET_ERROR);
    closesocket(tcp);
    closesocket(udp);
}

// A receive that gives up, so that a lost datagram fails the test instead of hanging it.
void limitWaits(SOCKET s) {
    // Milliseconds in a DWORD, as Windows takes this option, not a timeval.
    const DWORD timeout = 2000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

// On a datagram socket the zero address removes the default peer: sends without an address
// are refused again, and datagrams from anyone arrive.
TEST_F(Sockets, ConnectToTheZeroAddressDissolvesTheDefaultPeer) {
    sockaddr_in peerAddress{}, otherAddress{}, ownAddress{};
    SOCKET peer = boundUdp(&peerAddress);
    SOCKET other = boundUdp(&otherAddress);
    SOCKET udp = boundUdp(&ownAddress);
    ASSERT_NE(ownAddress.sin_port, 0);
    limitWaits(udp);
    limitWaits(other);
    // Connecting a datagram socket sends nothing; it fixes the target of send and filters what
    // arrives. The first send proves that the peer is set before it is dissolved.
    ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress), 0);
    static const char kData[] = "data";
    ASSERT_EQ(send(udp, kData, 4, 0), 4);

    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr*>(&zero), sizeof zero), 0) << WSAGetLastError();
    EXPECT_EQ(send(udp, kData, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    sockaddr_in name{};
    int length = sizeof name;
    EXPECT_EQ(getpeername(udp, reinterpret_cast<sockaddr*>(&name), &length), SOCKET_ERROR);
    length = sizeof name;
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&name), &length), 0);
    EXPECT_EQ(name.sin_port, ownAddress.sin_port) << "the local port stays";

    // Both ways with a socket that the old peer would have shut out.
    EXPECT_EQ(sendto(udp, "to", 2, 0, reinterpret_cast<sockaddr*>(&otherAddress), sizeof otherAddress), 2);
    char buffer[16];
    EXPECT_EQ(recvfrom(other, buffer, sizeof buffer, 0, nullptr, nullptr), 2);
    EXPECT_EQ(sendto(other, "from", 4, 0, reinterpret_cast<sockaddr*>(&ownAddress), sizeof ownAddress), 4);
    EXPECT_EQ(recvfrom(udp, buffer, sizeof buffer, 0, nullptr, nullptr), 4) << WSAGetLastError();
    EXPECT_EQ(std::string(buffer, 4), "from");
    closesocket(udp);
    closesocket(other);
    closesocket(peer);
}

TEST_F(Sockets, SendsGoOnWhileOtherSocketsOpenAndClose) {
    sockaddr_in address{};
    SOCKET receiver = boundUdp(&address);
    ASSERT_NE(address.sin_port, 0);

    // Four senders with 2000 datagrams each: 8000 sends have to succeed while the churn thread
    // opens and closes sockets. Nothing reads the receiver, but a datagram dropped there does not
    // fail its send.
    constexpr int kSenders = 4;
    constexpr int kDatagrams = 2000;
    std::atomic<bool> sending{true};
    std::atomic<int> failures{0};
    // Opens eight sockets at a time, sets an option on each and closes them, so handles are
    // created and retired all the while. This would expose a send that is disturbed by changes to
    // other sockets.
    std::thread churn([&] {
        std::vector<SOCKET> open;
        while (sending) {
            for (int i = 0; i < 8; ++i) open.push_back(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
            BOOL on = TRUE;
            for (SOCKET s : open)
                setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
            for (SOCKET s : open) closesocket(s);
            open.clear();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            char datagram[1316] = {};
            for (int i = 0; i < kDatagrams; ++i) {
                if (sendto(s, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                    static_cast<int>(sizeof datagram))
                    ++failures;
            }
            closesocket(s);
        });
    }
    // Senders are joined first and churn is stopped after them, so sockets keep opening and
    // closing until the last send is done.
    for (auto& t : senders) t.join();
    sending = false;
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    closesocket(receiver);
}

TEST_F(Sockets, TimedOutReceiveGivesWsaeTimedOut) {
    SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // In milliseconds, and read back as the same number. The lower bound of 90 below leaves room
    // for timer rounding.
    DWORD timeout = 100;
    ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout), 0);
    DWORD readBack = 0;
    int length = sizeof readBack;
    EXPECT_EQ(getsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&readBack), &length), 0);
    EXPECT_EQ(readBack, 100u);
    char buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(recvfrom(udp, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(elapsedMs(start), 90);

    SOCKET client, server;
    connectedPair(&client, &server);
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout), 0);
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    closesocket(udp);
    closesocket(client);
    closesocket(server);
}

TEST_F(Sockets, SelectRewritesTheSets) {
    SOCKET client, server;
    connectedPair(&client, &server);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    FD_SET(client, &readable);
    // Added a second time on purpose. An fd_set on Windows is an array with a count, and FD_SET
    // skips a socket already in it, so the count stays 2.
    FD_SET(server, &readable);
    EXPECT_EQ(readable.fd_count, 2u) << "a socket is in a set once";
    // 50000 microseconds. Nothing was sent, so the wait runs out, select returns 0 and empties the
    // set.
    timeval wait{0, 50000};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &wait), 0);
    EXPECT_EQ(readable.fd_count, 0u);

    send(client, "ping", 4, 0);
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    FD_SET(client, &readable);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(client, &writable);
    // The result counts ready sockets over all sets: server is readable and client is writable,
    // which makes 2. The first argument is ignored on Windows.
    EXPECT_EQ(select(0, &readable, &writable, nullptr, &wait), 2);
    EXPECT_TRUE(FD_ISSET(server, &readable));
    EXPECT_FALSE(FD_ISSET(client, &readable));
    EXPECT_TRUE(FD_ISSET(client, &writable));
    FD_CLR(client, &writable);
    EXPECT_EQ(writable.fd_count, 0u);
    closesocket(client);
    closesocket(server);
}

TEST_F(Sockets, CloseSocketWakesABlockedReceive) {
    SOCKET client, server;
    connectedPair(&client, &server);
    // Starts at 1, a value that neither an end of stream nor an error would give.
    std::atomic<int> result{1};
    std::atomic<int> error{0};
    std::thread reader([&] {
        char buffer[16];
        result = recv(server, buffer, sizeof buffer, 0);
        // The last error belongs to the thread, so it has to be read here and not after the join.
        error = WSAGetLastError();
    });
    Sleep(50);
    auto start = Clock::now();
    EXPECT_EQ(closesocket(server), 0);
    reader.join();
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_EQ(result.load(), SOCKET_ERROR);
    EXPECT_EQ(error.load(), WSAEINTR);
    closesocket(client);
}

TEST_F(Sockets, CleanupWakesBlockedAcceptAndReceiveAndEndsTheLibrary) {
    uint16_t port = 0;
    SOCKET l = listener(&port);
    SOCKET client, server;
    connectedPair(&client, &server);
    std::atomic<SOCKET> accepted{0};
    // Each start value differs from the expected one, so an untouched variable fails the checks.
    // received also serves below as the sign that recv has not returned, as long as it is 1.
    std::atomic<int> acceptError{0}, received{1}, receiveError{0};
    std::thread acceptor([&] {
        accepted = accept(l, nullptr, nullptr);
        acceptError = WSAGetLastError();
    });
    std::thread reader([&] {
        char buffer[16];
        received = recv(server, buffer, sizeof buffer, 0);
        receiveError = WSAGetLastError();
    });
    Sleep(100);

    WSADATA data;
    // Raises the count from 1 to 2, so the first WSACleanup takes it back to 1 and must not
    // disturb the blocked calls. The next one reaches 0 and ends the library.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WSACleanup(), 0) << "a nested start keeps the library up";
    Sleep(50);
    EXPECT_EQ(received.load(), 1) << "still blocked";

    auto start = Clock::now();
    EXPECT_EQ(WSACleanup(), 0);
    acceptor.join();
    reader.join();
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_EQ(accepted.load(), INVALID_SOCKET);
    EXPECT_EQ(acceptError.load(), WSAEINTR);
    EXPECT_EQ(received.load(), SOCKET_ERROR);
    EXPECT_EQ(receiveError.load(), WSAEINTR);

    // Until the next start, everything fails with WSANOTINITIALISED.
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    char buffer[4];
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(closesocket(server), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    // A new start does not bring back sockets from before. The old handles stay invalid, while a
    // socket made now works. This also leaves TearDown a running library to close.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR) << "a reset socket stays dead";
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    closesocket(client);
    closesocket(l);
    SOCKET fresh = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(fresh, INVALID_SOCKET);
    closesocket(fresh);
}

// One call of onReceive, with the thread it ran on, so tests can check order and place. overlapped
// tells which posted receive it belongs to.
struct ReceiveRecord {
    DWORD error;
    DWORD bytes;
    LPWSAOVERLAPPED overlapped;
    DWORD thread;
};
// Needs no lock as long as the test thread does the posting, because completion routines run in
// the posting thread's alertable wait. The list outlives a test, so a test that counts entries
// must clear it first.
std::vector<ReceiveRecord> gCompletions;

void CALLBACK onReceive(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
    gCompletions.push_back({error, bytes, overlapped, GetCurrentThreadId()});
}

// Alertable waits until n completions have run (bounded).
void runCompletions(size_t n) {
    // SleepEx with TRUE lets queued routines run and returns early when some did. The limit is 100
    // rounds of 20 ms, about 2 seconds; the loop may stop short of n, so callers check the size.
    for (int i = 0; i < 100 && gCompletions.size() < n; ++i) SleepEx(20, TRUE);
}

TEST_F(Sockets, OverlappedReceivesCompleteInOrderOnThePostingThread) {
    gCompletions.clear();
    SOCKET udp = WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(udp, INVALID_SOCKET);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);

    constexpr int kPosted = 3;
    char buffers[kPosted][8];
    WSAOVERLAPPED overlapped[kPosted];
    for (int i = 0; i < kPosted; ++i) {
        std::memset(&overlapped[i], 0, sizeof overlapped[i]);
        overlapped[i].hEvent = reinterpret_cast<HANDLE>(buffers[i]);  // the caller's own tag
        // The WSABUF may go out of scope at the end of the round, as WSARecv has taken its
        // contents by the time it returns. The data buffer and the OVERLAPPED must stay until the
        // completion, so they are arrays outside the loop.
        WSABUF buffer{sizeof buffers[i], buffers[i]};
        DWORD flags = 0, bytes = 0;
        ASSERT_EQ(WSARecv(udp, &buffer, 1, &bytes, &flags, &overlapped[i], onReceive), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(sendto(sender, "one", 3, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 3);
    ASSERT_EQ(sendto(sender, "much too long", 13, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 13);
    Sleep(100);
    EXPECT_TRUE(gCompletions.empty()) << "completion routines wait for an alertable wait";
    runCompletions(2);
    ASSERT_EQ(gCompletions.size(), 2u);
    EXPECT_EQ(gCompletions[0].overlapped, &overlapped[0]);
    EXPECT_EQ(gCompletions[0].error, 0u);
    EXPECT_EQ(gCompletions[0].bytes, 3u);
    EXPECT_EQ(std::string(buffers[0], 3), "one");
    EXPECT_EQ(gCompletions[1].overlapped, &overlapped[1]);
    EXPECT_EQ(gCompletions[1].error, static_cast<DWORD>(WSAEMSGSIZE));
    EXPECT_EQ(std::string(buffers[1], 8), "much too");
    EXPECT_EQ(gCompletions[0].thread, GetCurrentThreadId());
    EXPECT_EQ(overlapped[0].hEvent, reinterpret_cast<HANDLE>(buffers[0])) << "left to the caller";

    // Closing the socket cancels what is still posted.
    EXPECT_EQ(closesocket(udp), 0);
    runCompletions(3);
    ASSERT_EQ(gCompletions.size(), 3u);
    EXPECT_EQ(gCompletions[2].overlapped, &overlapped[2]);
    EXPECT_EQ(gCompletions[2].error, static_cast<DWORD>(WSA_OPERATION_ABORTED));
    closesocket(sender);
}

TEST_F(Sockets, OverlappedReceiveWithAnEvent) {
    sockaddr_in address{};
    SOCKET udp = boundUdp(&address, WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
    ASSERT_NE(address.sin_port, 0);
    WSAOVERLAPPED overlapped{};
    // Manual reset and not signalled at first, so it stays signalled once the receive has
    // completed.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char data[16];
    WSABUF buffer{sizeof data, data};
    DWORD flags = 0, bytes = 0;
    ASSERT_EQ(WSARecv(udp, &buffer, 1, &bytes, &flags, &overlapped, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(data, 5), "hello");
    CloseHandle(overlapped.hEvent);
    closesocket(sender);
    closesocket(udp);
}

TEST_F(Sockets, AReceivePostedWhileADatagramWaitsCompletesAtOnceButReportsThroughItsRoutineOrEvent) {
    gCompletions.clear();
    sockaddr_in address{};
    SOCKET udp = boundUdp(&address, WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
    ASSERT_NE(address.sin_port, 0);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    for (const char* text : {"one", "much too long", "two"})
        sendto(sender, text, static_cast<int>(std::strlen(text)), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    // Waits up to 5 seconds until a datagram is queued, so the receives below are posted while
    // data is already there.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(udp, &readable);
    timeval wait{5, 0};
    ASSERT_EQ(select(0, &readable, nullptr, nullptr, &wait), 1);

    char buffers[3][8];
    WSAOVERLAPPED overlapped[3] = {};
    overlapped[2].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // 99 is a marker: a count of 3 afterwards must have been written by WSARecv itself.
    DWORD bytes[3] = {99, 99, 99};
    int results[3];
    for (int i = 0; i < 3; ++i) {
        WSABUF buffer{sizeof buffers[i], buffers[i]};
        DWORD flags = 0;
        results[i] = WSARecv(udp, &buffer, 1, &bytes[i], &flags, &overlapped[i], i < 2 ? onReceive : nullptr);
        if (results[i] != 0) results[i] = WSAGetLastError();
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(bytes[0], 3u);
    EXPECT_EQ(results[1], WSA_IO_PENDING) << "a cut datagram is reported by the routine, not the call";
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(bytes[2], 3u);
    EXPECT_EQ(WaitForSingleObject(overlapped[2].hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(buffers[2], 3), "two");

    EXPECT_TRUE(gCompletions.empty()) << "the routines still wait for an alertable wait";
    runCompletions(2);
    ASSERT_EQ(gCompletions.size(), 2u);
    EXPECT_EQ(gCompletions[0].overlapped, &overlapped[0]);
    EXPECT_EQ(gCompletions[0].error, 0u);
    EXPECT_EQ(std::string(buffers[0], gCompletions[0].bytes), "one");
    EXPECT_EQ(gCompletions[1].overlapped, &overlapped[1]);
    EXPECT_EQ(gCompletions[1].error, static_cast<DWORD>(WSAEMSGSIZE));
    CloseHandle(overlapped[2].hEvent);
    closesocket(sender);
    closesocket(udp);
}

// A reader that keeps ten receives posted: each routine checks its result and
// posts the same OVERLAPPED again, as a streaming client does.
struct Relay {
    static constexpr int kPosted = 10;
    SOCKET socket = INVALID_SOCKET;
    // An array, so that onDone can work out the index from the address it is given. Its entries
    // and the buffers are in use while receives are posted, so a Relay must neither move nor die
    // before those are done.
    WSAOVERLAPPED overlapped[kPosted];
    uint32_t buffers[kPosted];
    std::vector<uint32_t> received;
    int aborted = 0, failures = 0;

    // Posts or reposts slot i, which must have no receive outstanding. The structure is cleared
    // first, which wipes hEvent, so the pointer back to the relay is stored anew each time.
    // WSARecv with a routine leaves hEvent to the caller.
    bool post(int i) {
        overlapped[i] = WSAOVERLAPPED{};
        overlapped[i].hEvent = reinterpret_cast<HANDLE>(this);
        WSABUF buffer{sizeof buffers[i], reinterpret_cast<CHAR*>(&buffers[i])};
        DWORD flags = 0, bytes = 0;
        // A datagram already waiting completes the receive at once; its routine runs all the same.
        return WSARecv(socket, &buffer, 1, &bytes, &flags, &overlapped[i], onDone) == 0 ||
               WSAGetLastError() == WSA_IO_PENDING;
    }
    // Runs in the alertable wait of the thread that posted, so the members need no lock. Cancelled
    // receives are counted and not posted again, which lets the chain end; others store their
    // value and post the same slot.
    static void CALLBACK onDone(DWORD error, DWORD bytes, LPWSAOVERLAPPED done, DWORD) {
        auto* self = reinterpret_cast<Relay*>(done->hEvent);
        // The pointer difference counts in elements: an address of overlapped + 3 gives slot 3.
        const int i = static_cast<int>(done - self->overlapped);
        if (error == WSA_OPERATION_ABORTED) {
            ++self->aborted;
            return;
        }
        if (error != 0 || bytes != sizeof(uint32_t)) ++self->failures;
        self->received.push_back(self->buffers[i]);
        if (!self->post(i)) ++self->failures;
    }
};

TEST_F(Sockets, TenReceivesPostedAgainFromTheirRoutinesLoseNothingAndEndAborted) {
    enum class End { closeSocket, cleanup };
    for (End end : {End::closeSocket, End::cleanup}) {
        SCOPED_TRACE(end == End::closeSocket ? "closesocket" : "WSACleanup");
        auto relay = std::make_unique<Relay>();
        relay->socket = WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        ASSERT_NE(relay->socket, INVALID_SOCKET);
        sockaddr_in address = loopback(0);
        ASSERT_EQ(bind(relay->socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        int length = sizeof address;
        getsockname(relay->socket, reinterpret_cast<sockaddr*>(&address), &length);
        for (int i = 0; i < Relay::kPosted; ++i) ASSERT_TRUE(relay->post(i));

        // Bursts well inside the socket's buffer, so that nothing may be dropped.
        SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // 40 bursts of 50 make 2000 datagrams, each carrying its sequence number from 0 to 1999. A
        // burst holds 200 bytes of payload.
        constexpr uint32_t kBursts = 40, kBurst = 50;
        uint32_t sent = 0;
        for (uint32_t burst = 0; burst < kBursts; ++burst) {
            for (uint32_t i = 0; i < kBurst; ++i, ++sent)
                ASSERT_EQ(sendto(sender, reinterpret_cast<const char*>(&sent), sizeof sent, 0,
                                 reinterpret_cast<sockaddr*>(&address), sizeof address),
                          4);
            // Each burst is drained before the next. SleepEx runs the routines on this thread, and
            // 500 rounds of 10 ms bound the wait at about 5 seconds.
            for (int wait = 0; wait < 500 && relay->received.size() < sent; ++wait) SleepEx(10, TRUE);
            ASSERT_EQ(relay->received.size(), sent);
        }
        EXPECT_EQ(relay->failures, 0);
        for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(relay->received[i], i) << "in order, each once";

        if (end == End::closeSocket)
            EXPECT_EQ(closesocket(relay->socket), 0);
        else
            EXPECT_EQ(WSACleanup(), 0);
        // All ten slots hold a posted receive at this point, so ten aborts are due. They too need
        // an alertable wait to be delivered.
        for (int wait = 0; wait < 500 && relay->aborted < Relay::kPosted; ++wait) SleepEx(10, TRUE);
        EXPECT_EQ(relay->aborted, Relay::kPosted);
        // One more alertable wait after the tenth abort, so an extra completion would have its
        // chance to show.
        SleepEx(50, TRUE);
        EXPECT_EQ(relay->aborted, Relay::kPosted) << "each receive completes once";
        EXPECT_EQ(relay->received.size(), sent);
        if (end == End::cleanup) {
            WSADATA data;
            ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);  // for the next case and the fixture
            closesocket(relay->socket);
        }
        closesocket(sender);
    }
}

TEST_F(Sockets, ReceivesOfAThreadThatEndedLeaveTheSocketServing) {
    sockaddr_in address{};
    SOCKET udp = boundUdp(&address, WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
    ASSERT_NE(address.sin_port, 0);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    char dropped[2][8];
    WSAOVERLAPPED dropping[2] = {};
    std::thread poster([&] {
        // Ends without an alertable wait: one routine may be queued, one never.
        for (int i = 0; i < 2; ++i) {
            WSABUF buffer{sizeof dropped[i], dropped[i]};
            DWORD flags = 0, bytes = 0;
            WSARecv(udp, &buffer, 1, &bytes, &flags, &dropping[i], onReceive);
        }
        sendto(sender, "lost", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        Sleep(100);
    });
    poster.join();
    sendto(sender, "lost", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    Sleep(50);

    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char data[16];
    WSABUF buffer{sizeof data, data};
    DWORD flags = 0, bytes = 0;
    // Pending shows that no datagram is waiting: neither "lost" one was left over for this
    // receive. "kept" then has to reach it, although another thread's receives came first.
    ASSERT_EQ(WSARecv(udp, &buffer, 1, &bytes, &flags, &overlapped, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    sendto(sender, "kept", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(data, 4), "kept");
    CloseHandle(overlapped.hEvent);
    closesocket(sender);
    closesocket(udp);
}

TEST(SocketNames, AddressTextsAndByteOrder) {
    struct Case {
        const char* text;
        uint32_t hostOrder;  // INADDR_NONE: refused
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001u}, {"192.168.1.20", 0xC0A80114u}, {"0x7f.1", 0x7F000001u},
        {"10.1.2", 0x0A010002u},    {"256.1.1.1", INADDR_NONE},    {"1.2.3.4.5", INADDR_NONE},
        {"", INADDR_NONE},          {"host.name", INADDR_NONE},    {"1.2.3.4x", INADDR_NONE},
    };
    for (const Case& c : cases) {
        uint32_t address = inet_addr(c.text);
        // The table holds host order for easy reading, so the value is converted for the
        // comparison; INADDR_NONE is compared as it is.
        EXPECT_EQ(address, c.hostOrder == INADDR_NONE ? INADDR_NONE : htonl(c.hostOrder)) << c.text;
    }
    in_addr address{};
    address.S_un.S_addr = inet_addr("10.20.30.40");
    EXPECT_STREQ(inet_ntoa(address), "10.20.30.40");
    EXPECT_EQ(address.s_addr, address.S_un.S_addr);
    EXPECT_EQ(address.S_un.S_un_b.s_b1, 10);
    EXPECT_EQ(htons(0x1234), ntohs(0x1234));
    uint16_t port = htons(0x1234);
    // Network order puts the high byte first, so 0x1234 begins with 0x12 in memory.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&port)[0], 0x12);

    EXPECT_EQ(gethostbyname("localhost"), nullptr) << "needs WSAStartup";
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    hostent* host = gethostbyname("127.0.0.1");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    ASSERT_NE(host->h_addr, nullptr);
    in_addr first;
    // The list holds char pointers, so the bytes are copied into an in_addr instead of casting,
    // which does not rely on alignment.
    std::memcpy(&first, host->h_addr_list[0], sizeof first);
    EXPECT_STREQ(inet_ntoa(first), "127.0.0.1");
    EXPECT_EQ(host->h_addr_list[1], nullptr);

    // Only names answered on this machine: "localhost" comes from the hosts
    // file, and a name with an empty label is refused before any query goes
    // out. Without a resolver a lookup fails with WSATRY_AGAIN instead.
    host = gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->h_addr, nullptr);
    // Just the first byte is checked, as the hosts file decides which loopback address the name
    // gets.
    EXPECT_EQ(static_cast<uint8_t>(host->h_addr_list[0][0]), 127);
    EXPECT_EQ(gethostbyname("no-such-host..invalid"), nullptr);
    EXPECT_TRUE(WSAGetLastError() == WSAHOST_NOT_FOUND || WSAGetLastError() == WSATRY_AGAIN) << WSAGetLastError();

    char name[256];
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // Balances the start, since the next test begins by expecting an uninitialised library.
    WSACleanup();
}

// getaddrinfo and inet_ntop as the product calls them: IPv4 entries that carry the hints'
// socket type and the service's port, Windows' error codes, text into the caller's buffer.
TEST(Names, GetAddrInfoAndInetNtopKeepNothingShared) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Checked before WSAStartup. getaddrinfo returns its error code directly, so WSAGetLastError
    // is not asked.
    EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &found), WSANOTINITIALISED);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);

    struct Case {
        const char* name;
        const char* service;
        int family, flags;
        int result;
        const char* first;  // the first address, when found
    };
    // A service has to be a number: "5004" becomes the port, while "http" is refused. A null name
    // is not found even when a service is given.
    const Case cases[] = {
        {"127.0.0.2", "5004", AF_INET, 0, 0, "127.0.0.2"},
        {"localhost", nullptr, AF_UNSPEC, AI_CANONNAME, 0, "127.0.0.1"},
        {"127.0.0.1", "http", AF_INET, 0, WSATYPE_NOT_FOUND, nullptr},
        {"127.0.0.1", nullptr, 23 /* AF_INET6 */, 0, WSAEAFNOSUPPORT, nullptr},
        {"127.0.0.1", nullptr, AF_INET, AI_PASSIVE, WSAEINVAL, nullptr},
        {nullptr, "80", AF_INET, 0, WSAHOST_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        // hints is shared by all rounds: family and flags are set each time, the socket type stays
        // SOCK_DGRAM.
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        // A pointer that is neither null nor usable, so the null check after a failure proves that
        // getaddrinfo wrote to it.
        found = reinterpret_cast<addrinfo*>(1);
        const int rc = getaddrinfo(c.name, c.service, &hints, &found);
        EXPECT_EQ(rc, c.result);
        if (rc != 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ai_family, AF_INET);
        EXPECT_EQ(found->ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(found->ai_addrlen, sizeof(sockaddr_in));
        EXPECT_EQ(found->ai_canonname != nullptr, (c.flags & AI_CANONNAME) != 0);
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        EXPECT_EQ(ntohs(in->sin_port), c.service ? std::atoi(c.service) : 0);
        char text[INET_ADDRSTRLEN] = {};
        EXPECT_EQ(inet_ntop(AF_INET, &in->sin_addr, text, sizeof text), text);
        EXPECT_STREQ(text, c.first);
        freeaddrinfo(found);
    }
    // An empty name is this computer, as Windows has it.
    hints.ai_family = AF_INET;
    hints.ai_flags = 0;
    ASSERT_EQ(getaddrinfo("", nullptr, &hints, &found), 0);
    freeaddrinfo(found);

    in_addr address{};
    address.s_addr = htonl(0xC0A8640Au);
    char small[11];
    EXPECT_EQ(inet_ntop(AF_INET, &address, small, sizeof small), nullptr) << "192.168.100.10 needs 15 and its NUL";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(inet_ntop(23, &address, small, sizeof small), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    WSACleanup();
}

}  // namespace
