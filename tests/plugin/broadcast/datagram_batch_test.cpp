/*
 * Sends datagrams through DatagramBatch over real loopback sockets and compares what arrives with
 * what was added, in bytes and in order. The helpers build the test data and reduce what was
 * received to plain bytes, so whole sequences are compared with one equality check. The fixture
 * starts the socket library, opens a sending socket and asks the system whether it offers UDP send
 * offload, since some expectations hold only with it. The tests cover mixed sizes, datagrams built
 * directly at the batch's tail, the moments at which a waiting run leaves, and the socket's
 * association with its destination.
 */
#include "broadcast/datagram_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Received;
using testsupport::UdpReceiver;

// Loopback address for a receiver's port; htons is needed because the port comes in host byte
// order.
sockaddr_in destination(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    return to;
}

// Datagrams of the sizes, each with bytes no other one has.
std::vector<std::vector<uint8_t>> datagramsOf(const std::vector<uint32_t>& sizes) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> d(sizes[i]);
        // For a fixed i, j * 7 modulo 256 repeats after 256 bytes; the j / 256 term shifts each
        // further block by one, so bytes displaced by 256 are noticed. For i = 1, byte 0 is 31 and
        // byte 256 is 32.
        for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j * 7 + j / 256);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<std::vector<uint8_t>> bytesOf(const std::vector<Received>& got) {
    std::vector<std::vector<uint8_t>> out;
    for (const Received& r : got) out.push_back(r.bytes);
    return out;
}

std::vector<uint32_t> repeated(uint32_t size, size_t count) { return std::vector<uint32_t>(count, size); }

std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(socket_, INVALID_SOCKET);
        DWORD size = 0;
        // Only the success of the query counts, not the size it returns: it tells whether the
        // system knows the send offload option at all.
        offered_ = WSAGetUdpSendMessageSize(socket_, &size) == 0;
    }
    void TearDown() override {
        closesocket(socket_);
        WSACleanup();
    }
    SOCKET socket_ = INVALID_SOCKET;
    bool offered_ = false;
};

// The numeric value appears in the trace of a failing case: 0 is on, 1 is off, 2 is
// refusedBySystem.
enum class Offload { on, off, refusedBySystem };

// Whatever the sizes, the receiver gets the same datagrams in the same order with runs,
// without them, and when the system refuses a run mid-way.
TEST_F(Batch, EveryDatagramKeepsItsBytesAndPlace) {
    const struct {
        const char* name;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {"one datagram", {700}},
        {"a run of full datagrams", repeated(1316, 20)},
        {"short ones end runs", {1316, 1316, 500, 1316, 1316, 1316, 188, 188}},
        {"a larger one starts a new run", {500, 1316, 1316, 200, 1400}},
        {"an empty one goes alone", {1316, 0, 1316, 1316}},
        {"more than one call can take", joined(repeated(1000, 100), repeated(1316, 60))},
    };
#if defined(_WIN32)
    // Only Linux lets a test make the system refuse a run (by sending without checksums).
    const Offload modes[] = {Offload::on, Offload::off};
#else
    const Offload modes[] = {Offload::on, Offload::off, Offload::refusedBySystem};
#endif
    for (Offload mode : modes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(mode)));
            UdpReceiver rx;
            ASSERT_TRUE(rx.ok());
            // A socket of its own for each case, so that dropped checksums or a refusal met in one
            // case cannot reach the next.
            SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            // The first operand short-circuits, so checksums are dropped only in the mode that
            // needs the refusal.
            ASSERT_TRUE(mode != Offload::refusedBySystem || testsupport::dropChecksums(static_cast<int>(s)));
            DatagramBatch batch;
            if (mode == Offload::off) batch.disableOffload();
            const auto sent = datagramsOf(c.sizes);
            const sockaddr_in to = destination(rx.port());
            for (const auto& d : sent) batch.add(s, to, d);
            batch.flush();
            EXPECT_TRUE(batch.empty());
            // The count asked for is one above what was sent, so a duplicated or split datagram
            // can show up as an extra element.
            EXPECT_EQ(bytesOf(rx.collect(50ms, 5s, sent.size() + 1)), sent);
            // Refused once, the socket goes without offload from then on.
            const bool refused = mode == Offload::refusedBySystem && c.sizes.size() > 1;
            // A single datagram forms no run, so there is nothing to refuse: in refusedBySystem
            // mode "one datagram" still expects offered_, while the cases with several datagrams
            // expect false.
            EXPECT_EQ(batch.offloading(), offered_ && mode != Offload::off && !refused);
            closesocket(s);
        }
    }
}

// Datagrams built in place at the tail keep their bytes and place among copied ones, also
// when another datagram is added or the batch sends while one is half built.
TEST_F(Batch, DatagramsBuiltAtTheTailKeepTheirBytesAndPlace) {
    // What happens between writing the first and the second half of a datagram at the tail.
    enum class Midway { nothing, another, flush };
    const struct {
        const char* name;
        std::vector<uint32_t> sizes;  // the datagrams built in place
        Midway midway;
        uint32_t other;  // size of the datagram added half-way
    } cases[] = {
        {"a run built in place", repeated(1316, 60), Midway::nothing, 0},
        {"short ones end runs", {1316, 1316, 500, 1316, 188, 1316}, Midway::nothing, 0},
        {"another of the run's size half-way", repeated(1316, 60), Midway::another, 1316},
        {"a shorter one half-way", repeated(1316, 10), Midway::another, 300},
        {"a larger one half-way", repeated(1000, 10), Midway::another, 1400},
        {"a flush half-way", repeated(1316, 60), Midway::flush, 0},
    };
    for (bool offload : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (offload ? ", offload" : ", no offload"));
            UdpReceiver rx;
            ASSERT_TRUE(rx.ok());
            DatagramBatch batch;
            if (!offload) batch.disableOffload();
            const sockaddr_in to = destination(rx.port());
            const auto built = datagramsOf(c.sizes);
            const auto others = datagramsOf(repeated(c.other, c.sizes.size()));
            std::vector<std::vector<uint8_t>> expected;
            for (size_t i = 0; i < built.size(); ++i) {
                const auto& d = built[i];
                const size_t half = d.size() / 2;
                std::memcpy(batch.tail(), d.data(), half);
                // Tells the batch how many bytes at its tail are already in use, 658 of 1316, so
                // that an add or a flush before the matching add keeps them.
                batch.building(static_cast<uint32_t>(half));
                if (c.midway == Midway::another) {
                    // Its bytes differ from every built one's.
                    auto other = others[i];
                    // datagramsOf derives a byte from i and its position alone, so others[i]
                    // starts with the same bytes as built[i]; the XOR with a non-zero constant
                    // makes them differ at each position.
                    for (auto& byte : other) byte ^= 0xA5;
                    batch.add(socket_, to, other);
                    // The interrupting datagram is complete first, so it is expected ahead of the
                    // one still being built.
                    expected.push_back(other);
                } else if (c.midway == Midway::flush) {
                    batch.flush();
                }
                // The tail is asked for again because the step above may have moved it; the first
                // half has to lie in front of tail() + half wherever that is now.
                std::memcpy(batch.tail() + half, d.data() + half, d.size() - half);
                batch.add(socket_, to, {batch.tail(), d.size()});
                expected.push_back(d);
            }
            batch.flush();
            EXPECT_EQ(bytesOf(rx.collect(50ms, 5s, expected.size() + 1)), expected);
        }
    }
}

TEST_F(Batch, ARunWaitsUntilItIsFullEndedOrFlushed) {
    if (!offered_) GTEST_SKIP() << "no UDP send offload here";
    UdpReceiver rx;
    const sockaddr_in to = destination(rx.port());
    DatagramBatch batch;
    const auto sent = datagramsOf(joined(repeated(1316, 3), {400}));
    // Three equal datagrams neither fill a run nor end one, so they have to wait in the batch and
    // nothing may arrive before the flush.
    for (size_t i = 0; i < 3; ++i) batch.add(socket_, to, sent[i]);
    EXPECT_FALSE(batch.empty());
    EXPECT_TRUE(rx.collect(100ms, 100ms).empty());
    batch.flush();
    EXPECT_EQ(bytesOf(rx.collect(200ms, 2s, 4)), std::vector(sent.begin(), sent.begin() + 3));
    // A shorter datagram can take nothing after it: the run leaves with it.
    batch.add(socket_, to, sent[0]);
    batch.add(socket_, to, sent[3]);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(rx.collect(200ms, 2s, 3).size(), 2u);
    // So does a run of as many datagrams as one call takes.
    const auto full = datagramsOf(repeated(1000, DatagramBatch::kMaxSegments));
    for (const auto& d : full) batch.add(socket_, to, d);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(bytesOf(rx.collect(200ms, 2s, full.size() + 1)), full);
}

TEST_F(Batch, ANewDestinationOrSocketSendsWhatWaitsFirst) {
    UdpReceiver a, b;
    DatagramBatch batch;
    const auto sent = datagramsOf(repeated(1316, 4));
    batch.add(socket_, destination(a.port()), sent[0]);
    batch.add(socket_, destination(a.port()), sent[1]);
    // The different port has to push out the two datagrams waiting for a; no flush is called
    // before a is read.
    batch.add(socket_, destination(b.port()), sent[2]);
    EXPECT_EQ(bytesOf(a.collect(200ms, 2s, 3)), std::vector(sent.begin(), sent.begin() + 2));
    SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    batch.add(other, destination(b.port()), sent[3]);
    // Comes before b is read and before the other socket is closed: sent[3] has to leave here at
    // the latest.
    batch.detach();
    EXPECT_EQ(bytesOf(b.collect(200ms, 2s, 3)), std::vector(sent.begin() + 2, sent.end()));
    closesocket(other);
}

// The socket is associated with the destination it sends to, and free again once released:
// then it sends anywhere, from the same port.
TEST_F(Batch, TheSocketIsAssociatedWhileItSendsAndFreeOnceReleased) {
    UdpReceiver rx, other;
    DatagramBatch batch;
    // With offload off the test runs the same way whether or not the system offers it.
    batch.disableOffload();
    const auto sent = datagramsOf({900, 1316, 40});
    for (const auto& d : sent) batch.add(socket_, destination(rx.port()), d);
    EXPECT_TRUE(batch.associated());
    const auto got = rx.collect(200ms, 2s, sent.size() + 1);
    EXPECT_EQ(bytesOf(got), sent);
    batch.release();
    EXPECT_FALSE(batch.associated());
    const sockaddr_in elsewhere = destination(other.port());
    // Names another address than the associated one. It has to succeed and, as checked below,
    // leave from the same local port: release drops the association but keeps the binding.
    ASSERT_EQ(sendto(socket_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere), 1);
    const auto free = other.collect(200ms, 2s, 2);
    ASSERT_EQ(free.size(), 1u);
    // got[0] is read next, so an empty result has to stop the test first.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(free[0].fromPort, got[0].fromPort);
}

}  // namespace
