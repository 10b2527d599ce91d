// Loopback UDP load for the filter benchmark, on the system's own sockets: a paced sender
// of a prepared datagram sequence and the reference receiver, a recvmmsg loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace udpload {

// A digest of a datagram sequence, in order: a change of any byte, of a length, of the
// order or of the count changes it.
class Digest {
public:
    void add(const uint8_t* bytes, size_t length);
    uint64_t value() const { return value_; }

private:
    uint64_t value_ = 0x9e3779b97f4a7c15ULL;
};

// The datagrams to send, in one block.
struct Sequence {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> datagrams;  // offset, length
    // The digest of the first count datagrams sent from it, going round as send does.
    uint64_t digestOf(long long count) const;
};

// Sends count datagrams of the sequence (from its start, round and round) to
// 127.0.0.1:port at perSecond a second, in batches of a few; gives the datagrams sent.
long long send(const Sequence& sequence, int port, long long count, long long perSecond);

// The reference receiver: recvmmsg on its own socket and thread, every datagram digested.
class MmsgReceiver {
public:
    explicit MmsgReceiver(int bufferBytes);
    ~MmsgReceiver();
    MmsgReceiver(const MmsgReceiver&) = delete;
    MmsgReceiver& operator=(const MmsgReceiver&) = delete;
    int port() const { return port_; }
    int grantedBufferBytes() const { return granted_; }
    long long received() const { return received_.load(); }
    uint64_t digest() const { return digest_.value(); }  // after stop
    void start();
    void stop();

private:
    int fd_ = -1;
    int port_ = 0;
    int granted_ = 0;
    std::atomic<long long> received_{0};
    std::atomic<bool> running_{false};
    Digest digest_;
    std::thread thread_;
};

}  // namespace udpload
