// Many viewers on one LAN: the multicast broadcast serves any number of receivers at the
// cost of one. Twenty viewers take the group and ports from an RTSP DESCRIBE, as a player
// would, join them, and must each get every datagram that loopback carried, in order.
//
// The program runs in a network namespace of its own (as root): only loopback, with a
// route for multicast, so the group stays on this machine and no other test sees it.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_runner.h"
#include "loopback_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count of receivers sets how many sockets share each port: with two described ports, twenty
// viewers hold forty sockets, all bound to the same group.
constexpr int kViewers = 20;
constexpr const char* kGroup = "239.255.0.7";
constexpr int kBroadcastPort = 5000;
constexpr auto kStreamTime = 8s;
// Nothing more for this long after the broadcast stopped: everything sent has arrived.
constexpr auto kQuiet = 1500ms;
// The large buffers, 8 MiB per viewer socket and 64 MiB for the capture, let a reader thread that
// is scheduled late catch up without the kernel dropping datagrams, which the test would report as
// loss.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kCaptureBuffer = 64 << 20;
constexpr size_t kMinDatagrams = 200;  // far fewer than 8 s of any mode carries
// A new network namespace starts with loopback down and no routes, so without these steps neither
// joining the group nor sending to it would work.
constexpr const char* kLoopbackSetup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

// Made once per process, before any thread: the namespace is the calling thread's.
bool ownNetwork = false;
class OwnNetwork : public ::testing::Environment {
public:
    // googletest calls this once before the first test. When it returns early, ownNetwork stays
    // false and each test skips itself instead of touching the machine's real network.
    void SetUp() override {
        // Only the calling thread moves to the new namespace, but threads and child processes it
        // creates afterwards inherit it. That is why this must come before any socket, reader
        // thread or host is made.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
        std::string out;
        ownNetwork = testsupport::runCommand(kLoopbackSetup, &out, 10) == 0;
        if (!ownNetwork) std::cerr << "loopback set-up: " << out;
    }
};
// The variable exists so that the registration runs during static initialisation, ahead of the
// test run. googletest takes ownership of the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// What one port received: how many datagrams, their bytes, and a digest of all of them in
// order (FNV-1a over each length and its bytes).
struct Tally {
    size_t datagrams = 0;
    uint64_t bytes = 0;
    uint64_t digest = 14695981039346656037ull;
    // The length goes into the digest first, as four bytes with the lowest first: 1316 is 0x0524
    // and mixes 0x24, 0x05, 0, 0. This makes datagram boundaries count, so "ab" then "c" differs
    // from "a" then "bc" although the bytes are the same.
    void add(const uint8_t* data, size_t size) {
        auto mix = [this](uint8_t b) { digest = (digest ^ b) * 1099511628211ull; };
        for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(size >> (8 * i)));
        for (size_t i = 0; i < size; ++i) mix(data[i]);
        ++datagrams;
        bytes += size;
    }
    // Count and bytes alone would miss a swap of two datagrams of equal size; the digest depends
    // on order and so catches it.
    bool operator==(const Tally& o) const { return datagrams == o.datagrams && bytes == o.bytes && digest == o.digest; }
};

// googletest prints tallies through this when a comparison fails. The switch back to decimal
// matters because std::hex stays set on the stream.
std::ostream& operator<<(std::ostream& out, const Tally& t) {
    return out << t.datagrams << " datagrams, " << t.bytes << " bytes, digest " << std::hex << t.digest << std::dec;
}

using Tallies = std::map<int, Tally>;  // by destination port

// Reads sockets until told to stop and then nothing more came for kQuiet.
template <class OnReadable>
void readUntilQuiet(const std::vector<int>& fds, const std::atomic<bool>& stop, OnReadable onReadable) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    auto last = Clock::now();
    for (;;) {
        // The 100 ms timeout lets the loop notice stop and measure the silence even when no
        // traffic arrives.
        const int n = ::poll(polls.data(), polls.size(), 100);
        if (n > 0) {
            // Each ready socket is read once per round. Whatever is still queued makes the next
            // poll return at once, so a busy port cannot starve the others.
            for (size_t i = 0; i < polls.size(); ++i)
                if (polls[i].revents & POLLIN) onReadable(i);
            // Any activity restarts the quiet period, and the exit is tested only when poll
            // brought nothing. After stop, a reader whose last datagram came at time 0 thus leaves
            // at about 1.5 to 1.6 s.
            last = Clock::now();
        } else if (stop && Clock::now() - last >= kQuiet) {
            return;
        }
    }
}

// One viewer: a socket per port of the description, each bound to the group and joined on
// loopback, as a player receiving the broadcast has.
class Viewer {
public:
    Viewer(const std::string& group, const std::vector<int>& ports) {
        for (int port : ports) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            // Address reuse must be set before bind, since all the viewers bind the same group and
            // port. For multicast, Linux then delivers a copy of each datagram to every such
            // socket.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // The forced variant may exceed the system's receive buffer limit but needs privilege;
            // the fallback is capped at that limit.
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // Binding to the group address rather than to any address keeps out datagrams sent to
            // the same port at another destination.
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, group.c_str(), &a.sin_addr);
            ip_mreq join{};
            join.imr_multiaddr = a.sin_addr;
            join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            // One failure sticks: joined_ stays false and the chain skips bind and join for the
            // remaining ports. The test checks joined() straight after construction, while errno
            // still tells the cause.
            joined_ = joined_ && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
            // fds_ and ports_ grow together, so an index reported by readUntilQuiet finds both the
            // socket and the port it counts for.
            fds_.push_back(fd);
            ports_.push_back(port);
        }
    }
    // The join blocks until the reader sees stop, so stop must be set before a started viewer is
    // destroyed. Sockets are closed only after the thread that reads them has ended.
    ~Viewer() {
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    bool joined() const { return joined_; }
    // The thread keeps this and a reference to stop, so the viewer must stay at its address and
    // stop must outlive the thread.
    void start(const std::atomic<bool>& stop) {
        thread_ = std::thread([this, &stop] {
            // No UDP payload reaches 65536 bytes, so a datagram is never cut short before it is
            // digested.
            std::vector<uint8_t> buffer(65536);
            readUntilQuiet(fds_, stop, [&](size_t i) {
                // Linux may report a socket readable and then discard the datagram, for example on
                // a bad checksum. Not waiting keeps recv from hanging there; the negative result
                // is simply ignored, while 0 counts as an empty datagram.
                const ssize_t n = ::recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n >= 0) tallies_[ports_[i]].add(buffer.data(), static_cast<size_t>(n));
            });
        });
    }
    // Joining first is what makes tallies_ readable without a lock, since only the thread writes
    // it. Call this once, after start(): joining a thread that is not running throws.
    const Tallies& finish() {
        thread_.join();
        return tallies_;
    }

private:
    std::vector<int> fds_, ports_;
    bool joined_ = true;
    std::thread thread_;
    Tallies tallies_;
};

// What loopback carried to the group, from a packet socket on lo: the sender's side of the
// count. Batches handed over with segmentation offload are cut as the receiving side cuts
// them, by the segment size of their virtio header.
class LoopbackCapture {
public:
    LoopbackCapture(const std::string& group, const std::vector<int>& ports) : ports_(ports) {
        ::inet_pton(AF_INET, group.c_str(), &group_);
        // A raw packet socket delivers frames with their Ethernet header, which take() has to step
        // over.
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
        const int one = 1;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        // Unlike the viewers there is no fallback for the buffer: a capture that loses packets is
        // useless as the reference. The virtio header option puts 10 bytes before each frame, from
        // which take() learns the segment size.
        ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kCaptureBuffer, sizeof kCaptureBuffer) == 0 &&
              ::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~LoopbackCapture() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    void start(const std::atomic<bool>& stop) {
        thread_ = std::thread([this, &stop] {
            // 128 KiB holds the largest IPv4 packet, 65535 bytes, plus the two headers in front of
            // it, so an offloaded batch fits whole.
            std::vector<uint8_t> buffer(1 << 17);
            readUntilQuiet({fd_}, stop, [&](size_t) {
                sockaddr_ll from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                // A send may show as it leaves too; each datagram is counted as it arrives.
                if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) take(buffer.data(), static_cast<size_t>(n));
            });
            // Read after draining, so the figure covers the whole capture. The test demands zero
            // drops, because a packet missing here would make correct viewers look wrong.
            tpacket_stats stats{};
            socklen_t size = sizeof stats;
            if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) dropped_ = stats.tp_drops;
        });
    }
    const Tallies& finish() {
        thread_.join();
        return tallies_;
    }
    unsigned dropped() const { return dropped_; }

private:
    void take(const uint8_t* p, size_t n) {
        constexpr size_t kVnet = 10, kEthernet = 14;
        // Guarantees that the fixed-size headers copied below lie within the buffer; anything
        // shorter cannot be a UDP datagram.
        if (n < kVnet + kEthernet + sizeof(iphdr) + sizeof(udphdr)) return;
        const uint8_t gsoType = p[1];
        // Bytes 4 and 5 hold the segment size, low byte first: 0x24, 0x05 gives 1316.
        const uint16_t gsoSize = static_cast<uint16_t>(p[4] | (p[5] << 8));
        const uint8_t* ip = p + kVnet + kEthernet;
        const size_t ipLength = n - kVnet - kEthernet;
        iphdr h;
        std::memcpy(&h, ip, sizeof h);
        // The header length is counted in 32-bit words: 5 means 20 bytes, and with options it can
        // reach 60. Hence the second length check below, as the first one assumed 20.
        const size_t header = h.ihl * 4u;
        if (h.protocol != IPPROTO_UDP || h.daddr != group_.s_addr || ipLength < header + sizeof(udphdr)) return;
        udphdr u;
        std::memcpy(&u, ip + header, sizeof u);
        const int port = ntohs(u.dest);
        if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return;
        const uint8_t* payload = ip + header + sizeof u;
        size_t left = ipLength - header - sizeof u;
        if (gsoType == 0 || gsoSize == 0) {
            // The UDP length includes its own 8-byte header. Taking the smaller value drops any
            // padding after the datagram and never reads past what was captured.
            tallies_[port].add(payload, std::min<size_t>(left, ntohs(u.len) - sizeof u));
            return;
        }
        // A batch of 3000 bytes with segment size 1316 counts as 1316, 1316 and 368. The payload
        // pointer must advance before left shrinks, because both steps are computed from the old
        // left.
        for (; left > 0; payload += std::min<size_t>(left, gsoSize), left -= std::min<size_t>(left, gsoSize))
            tallies_[port].add(payload, std::min<size_t>(left, gsoSize));
    }

    std::vector<int> ports_;
    // Kept in network byte order, so it compares directly with the address in the IP header.
    in_addr group_{};
    int fd_ = -1;
    bool ok_ = false;
    unsigned dropped_ = 0;
    std::thread thread_;
    Tallies tallies_;
};

// A minimal RTSP client on one connection: each reply whole, with its body.
class RtspClient {
public:
    explicit RtspClient(int port) : port_(port), connection_(port) {}
    bool connected() const { return connection_.connected(); }
    // Each extra header must end with its own CRLF, since the blank line closing the request is
    // added here. On a timeout or a lost connection the partial or empty reply is returned, and
    // callers notice by the missing 200 OK.
    std::string request(const std::string& method, const std::string& path, const std::string& headers = "") {
        std::string text = method + " rtsp://127.0.0.1:" + std::to_string(port_) + path + " RTSP/1.0\r\nCSeq: " +
                           std::to_string(++cseq_) + "\r\n" + headers;
        if (!session_.empty()) text += "Session: " + session_ + "\r\n";
        connection_.sendText(text + "\r\n");
        std::string reply;
        for (auto end = Clock::now() + 10s; Clock::now() < end;) {
            char buffer[4096];
            const int n = connection_.receive(buffer, sizeof buffer, 200ms);
            // Zero or kFailed ends the wait; other negative results only mean another try until
            // the 10 s deadline.
            if (n == 0 || n == testsupport::LoopbackClient::kFailed) break;
            if (n > 0) reply.append(buffer, static_cast<size_t>(n));
            const size_t head = reply.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            std::smatch m;
            const std::string headText = reply.substr(0, head);
            const size_t body = std::regex_search(headText, m, std::regex("Content-Length: *(\\d+)"))
                                    ? std::stoul(m[1].str())
                                    : 0;
            // Complete means head, the 4-byte separator and the body: with the separator at 120
            // and Content-Length 300, reading stops at 424 bytes. Without that header the body
            // counts as empty.
            if (reply.size() >= head + 4 + body) break;
        }
        std::smatch m;
        // The first session number seen is kept and sent with all later requests, which ties the
        // SETUPs, PLAY and TEARDOWN together. Only the digits are taken, so a parameter such as
        // ";timeout=60" is left out.
        if (session_.empty() && std::regex_search(reply, m, std::regex("Session: *(\\d+)"))) session_ = m[1].str();
        return reply;
    }

private:
    int port_;
    int cseq_ = 0;
    std::string session_;
    testsupport::LoopbackClient connection_;
};

// One way of broadcasting: the two host settings that select it and the transport name a client
// must ask for in SETUP to match.
struct Mode {
    const char* name;
    int protocol;    // mcProto
    int streamType;  // mcStreamType
    const char* transport;
};

// Becomes the suffix of the test's name, so the names must be unique and free of spaces and
// punctuation.
std::string modeName(const ::testing::TestParamInfo<Mode>& m) { return m.param.name; }

class MulticastViewers : public ::testing::TestWithParam<Mode> {
protected:
    // A skip raised here also keeps the test body from running, so no host is started when a
    // prerequisite is absent.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to make a private network namespace with multicast on loopback";
        if (!ownNetwork) GTEST_SKIP() << "no private network namespace with multicast on loopback could be made";
        if (!std::filesystem::exists(testsupport::builtHostDir() + "/Channels/test-card-one.mpg"))
            GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    }
};

TEST_P(MulticastViewers, TwentyViewersOfTheDescribedGroupEachGetEveryDatagram) {
    const Mode& mode = GetParam();
    const int httpPort = testsupport::freeTcpPort();
    testsupport::HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"HTTP_PORT", std::to_string(httpPort)},
                        {"EnableHTTP", "1"},
                        {"EnableXNS", "0"},
                        {"XNS_PORT", std::to_string(testsupport::freeTcpPort())},
                        {"AlwaysBroadcast", "0"},
                        {"mcProto", std::to_string(mode.protocol)},
                        {"mcStreamType", std::to_string(mode.streamType)},
                        {"UDPAddress", kGroup},
                        {"UDPPort", std::to_string(kBroadcastPort)},
                        {"mcTTL", "1"}});
    host.start();
    ASSERT_TRUE(host.waitForTcpPort(httpPort, 15s)) << host.log();

    // RTSP is spoken on the same port as HTTP, the one just waited for.
    RtspClient rtsp(httpPort);
    ASSERT_TRUE(rtsp.connected());
    const std::string description = rtsp.request("DESCRIBE", "/", "Accept: application/sdp\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(description, m, std::regex("\r\nc=IN IP4 ([0-9.]+)/"))) << description;
    const std::string group = m[1].str();
    std::vector<int> ports;
    std::vector<std::string> tracks;
    // The control line must directly follow its media line. "m=video 5000 RTP/AVP 33" followed by
    // "a=control:trackID=1" yields port 5000 and track trackID=1. The expression is a named object
    // because the iterator refers to it throughout the loop.
    const std::regex media("\r\nm=\\w+ (\\d+) [^\r]*\r\na=control:(trackID=\\d+)");
    for (auto it = std::sregex_iterator(description.begin(), description.end(), media); it != std::sregex_iterator();
         ++it) {
        ports.push_back(std::stoi((*it)[1].str()));
        tracks.push_back((*it)[2].str());
    }
    ASSERT_FALSE(ports.empty()) << description;
    EXPECT_EQ(group, kGroup);

    // Declared before the capture and the viewers, so it is destroyed after them: their threads
    // read it until they are joined.
    std::atomic<bool> stop{false};
    LoopbackCapture capture(group, ports);
    ASSERT_TRUE(capture.ok()) << std::strerror(errno);
    std::vector<std::unique_ptr<Viewer>> viewers;
    // All viewers join before SETUP and PLAY, so even the first datagram finds every socket ready
    // and waits in its buffer if a thread is slow to start.
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(std::make_unique<Viewer>(group, ports));
        ASSERT_TRUE(viewers.back()->joined()) << "viewer " << i << ": " << std::strerror(errno);
    }
    // Whatever ends the test, the readers end too.
    struct StopOnExit {
        std::atomic<bool>& stop;
        // Being declared after the viewers, this is destroyed before them. When an ASSERT returns
        // early, stop is therefore set before their destructors join; the other way round they
        // would wait forever.
        ~StopOnExit() { stop = true; }
    } stopOnExit{stop};
    capture.start(stop);
    for (auto& v : viewers) v->start(stop);

    for (const std::string& track : tracks) {
        const std::string reply =
            rtsp.request("SETUP", "/" + track, std::string("Transport: ") + mode.transport + ";multicast\r\n");
        EXPECT_NE(reply.find("RTSP/1.0 200 OK"), std::string::npos) << reply;
        EXPECT_NE(reply.find(";multicast;destination=" + group + ";"), std::string::npos) << reply;
    }
    const std::string play = rtsp.request("PLAY", "/");
    EXPECT_NE(play.find("RTSP/1.0 200 OK"), std::string::npos) << play;
    std::this_thread::sleep_for(kStreamTime);
    // The broadcast ends with the session that started it; what was sent still drains.
    EXPECT_NE(rtsp.request("TEARDOWN", "/").find("RTSP/1.0 200 OK"), std::string::npos);
    // Set only after TEARDOWN has been answered, so the readers cannot take a pause in the running
    // stream for its end.
    stop = true;
    const Tallies sent = capture.finish();
    EXPECT_EQ(capture.dropped(), 0u) << "the loopback count lost packets";
    EXPECT_EQ(host.stop(), 0) << host.log();

    for (int port : ports) {
        // Guards against an empty success, as viewers and capture would also agree on nothing at
        // all. It also ensures that sent.at(port) exists for the comparisons below.
        ASSERT_GE(sent.count(port) ? sent.at(port).datagrams : 0, kMinDatagrams) << "port " << port;
        std::cout << "port " << port << ": loopback carried " << sent.at(port) << "\n";
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
        // The viewers have been draining in parallel, so joining them one after another does not
        // add up twenty quiet periods.
        const Tallies& got = viewers[i]->finish();
        for (int port : ports) {
            // A port on which a viewer got nothing has no map entry; the empty tally stands in, so
            // the mismatch is reported instead of at() throwing.
            const Tally none;
            EXPECT_EQ(got.count(port) ? got.at(port) : none, sent.at(port)) << "viewer " << i << ", port " << port;
        }
    }
}

// The test body runs once per mode, each time with a fresh host, capture and set of viewers.
INSTANTIATE_TEST_SUITE_P(Modes, MulticastViewers,
                         ::testing::Values(Mode{"TsOverRtp", 1, 1, "RTP/AVP"}, Mode{"EsOverRtp", 1, 0, "RTP/AVP"},
                                           Mode{"TsOverUdp", 0, 1, "RAW/RAW/UDP"}),
                         modeName);

}  // namespace
