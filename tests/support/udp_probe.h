// Plain UDP sockets on the loopback interface for the broadcast's tests, kept out of the
// files that see the Windows Sockets stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

struct Received {
    std::vector<uint8_t> bytes;
    uint16_t fromPort = 0;
};

// A UDP socket bound on 127.0.0.1 (port 0: any free one) with a large receive buffer.
class UdpReceiver {
public:
    static constexpr int kDefaultReceiveBuffer = 16 << 20;
    explicit UdpReceiver(int port = 0, int receiveBuffer = kDefaultReceiveBuffer);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool ok() const { return fd_ != -1; }
    int port() const { return port_; }
    // The next datagram within the time limit.
    std::optional<Received> next(std::chrono::milliseconds limit);
    // The next datagram into buffer: its size, or -1 when none came within the limit.
    long receive(uint8_t* buffer, size_t size, std::chrono::milliseconds limit);
    // Everything that arrives until nothing has come for quiet after the first (which is
    // waited for up to total), or total has passed, or count datagrams have come.
    std::vector<Received> collect(std::chrono::milliseconds quiet, std::chrono::milliseconds total,
                                  size_t count = SIZE_MAX);

private:
    intptr_t fd_ = -1;  // an int or a SOCKET
    int port_ = 0;
};

// Two receivers on ports p and p + offset, both free.
struct ReceiverPair {
    explicit ReceiverPair(int offset);
    std::optional<UdpReceiver> first, second;
};

// Holds a UDP port on every address, as another program would.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    bool ok() const { return fd_ != -1; }

private:
    intptr_t fd_ = -1;  // an int or a SOCKET
};

// A port base p with p and p + 1 free at the moment.
int freePortPair();

// Waits until count UDP ports from first can be bound on every address: the broadcast's
// fixed ports may be held for a while by a receiver that another test run started.
bool waitForFreePorts(int first, int count, std::chrono::milliseconds limit);

// Whether a process has a UDP socket bound to the port (from /proc; false on Windows).
bool processHoldsUdpPort(int pid, int port);

// Options of a socket (an int descriptor or a SOCKET), -1 when they cannot be read.
int ipTtlOf(intptr_t fd);
int multicastTtlOf(intptr_t fd);
int64_t multicastInterfaceOf(intptr_t fd);  // network byte order
int localPortOf(intptr_t fd);
// Sends without UDP checksums from now on, which the kernel's segmentation refuses (Linux).
bool dropChecksums(intptr_t fd);
uint32_t loopbackAddress();  // network byte order

}  // namespace testsupport
