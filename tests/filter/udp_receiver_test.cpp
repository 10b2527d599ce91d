// The receiver with the filter's delivery: what arrives, what is dropped, and stopping.
#include "filter_fixture.h"
#include "host_runner.h"

namespace {

using filtertest::pattern;
using filtertest::RecordingSink;
using filtertest::UdpSender;
using filtertest::waitFor;

// A filter connected to a recording sink in a graph, receiving on a free port.
class ReceiveTest : public ::testing::Test {
protected:
    // Leaves the graph connected but stopped, so a test can still change the sink or the options
    // before it calls run().
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        source = filtertest::newSource();
        sink = new RecordingSink;
        ASSERT_EQ(graph->AddFilter(source, u"source"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink, u"sink"), S_OK);
        ASSERT_EQ(graph->Connect(source->OutputPin(), &sink->pin), S_OK);
        port = testsupport::freeUdpPort();
        ASSERT_EQ(source->SetAddress(0, static_cast<WORD>(port)), S_OK);
    }
    // Stop comes while the sink may still hold samples, so it has to finish without them. They are
    // given back before the source is let go, since they belong to its pool.
    void TearDown() override {
        control->Stop();
        sink->releaseHeld();
        control->Release();
        graph->Release();
        sink->Release();
        source->NonDelegatingRelease();
    }
    // Waits until the receives are posted, as a datagram sent earlier could be lost. It expects
    // the default number of receives, so a test that sets fewer has to wait by itself. An ASSERT
    // that fails here leaves only this helper, and the calling test goes on.
    void run() {
        ASSERT_EQ(control->Run(), S_OK);
        ASSERT_TRUE(waitFor([&] { return source->Receiver()->Outstanding() == kMaxOutstandingReceives; }));
    }
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    CUdpPsSource* source = nullptr;
    RecordingSink* sink = nullptr;
    UdpSender sender;
    int port = 0;
};

TEST_F(ReceiveTest, DeliversEachDatagramUnchangedDroppingOnlyTheOversized) {
    run();
    // 8192 bytes is the largest size that gets through and 8193 is one too many. The empty and the
    // 1-byte datagram come after the dropped one, so they also show that receiving goes on; they
    // arrive as numbers 2 and 3 of the result.
    const std::vector<std::vector<BYTE>> sent = {
        pattern(1316, 1), pattern(8192, 2), pattern(8193, 3), {}, pattern(1, 4)};
    for (const auto& d : sent) ASSERT_TRUE(sender.send(port, d));
    ASSERT_TRUE(waitFor([&] { return sink->count() == 4; }));
    // Four samples might be counted before a fifth comes in, so a little more time is given for
    // one that should not be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = sink->snapshot();
    ASSERT_EQ(got.size(), 4u) << "the 8193-byte datagram is dropped, the others delivered";
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
    EXPECT_TRUE(got[2].empty()) << "an empty datagram gives an empty sample";
    EXPECT_EQ(got[3], sent[4]);
}

TEST_F(ReceiveTest, StopWithAllReceivesOutstandingGivesEveryBufferBack) {
    run();
    // A posted receive holds one buffer for as long as it waits.
    EXPECT_EQ(source->DatagramPool()->FreeCount(), kDatagramBuffers - kMaxOutstandingReceives);
    // Nothing was sent, so the receives are all still pending, and Stop has to end them itself
    // rather than wait for data.
    EXPECT_EQ(control->Stop(), S_OK);
    EXPECT_FALSE(source->Receiver()->Running()) << "Stop returns after the thread ended";
    EXPECT_EQ(source->Receiver()->Outstanding(), 0);
    EXPECT_EQ(source->DatagramPool()->FreeCount(), kDatagramBuffers);
    EXPECT_EQ(source->SamplePool()->FreeCount(), kSamples);
    // And the next start receives again.
    run();
    ASSERT_TRUE(sender.send(port, pattern(100, 9)));
    EXPECT_TRUE(waitFor([&] { return sink->count() == 1; }));
}

TEST_F(ReceiveTest, WithAllSamplesHeldDownstreamTheNextDatagramWaitsForOne) {
    // Set before the run, so the very first sample is already held.
    sink->holdSamples = true;
    run();
    for (int i = 0; i < kSamples + 1; ++i) ASSERT_TRUE(sender.send(port, pattern(200, static_cast<BYTE>(i))));
    ASSERT_TRUE(waitFor([&] { return sink->count() == static_cast<size_t>(kSamples); }));
    // Reaching kSamples does not yet show that the next datagram is held back; it gets 300 ms in
    // which it could wrongly turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink->count(), static_cast<size_t>(kSamples)) << "the 11th waits while all samples are out";
    EXPECT_EQ(source->SamplePool()->FreeCount(), 0);
    ASSERT_TRUE(sink->releaseOne());
    ASSERT_TRUE(waitFor([&] { return sink->count() == static_cast<size_t>(kSamples + 1); }));
    // The patterns are numbered from 0, so the one that waited is number kSamples.
    EXPECT_EQ(sink->snapshot().back(), pattern(200, kSamples));
    sink->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return source->SamplePool()->FreeCount() == kSamples; }));
}

// The options reach the socket and the thread at the start: the buffer is what the system
// grants a socket of its own for the same request, the thread runs at the priority set and
// keeps as many receives posted as asked.
TEST_F(ReceiveTest, TheStartAsksForTheBufferAndSetsThePriorityOfTheOptions) {
    // Asks for the size on a socket of its own and returns what the system reports back. The
    // system may grant a different amount than asked, so the expected value comes from here and
    // not from the request.
    auto grantedFor = [](int asked) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&asked), sizeof asked);
        int granted = 0, length = sizeof granted;
        getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length);
        closesocket(s);
        return granted;
    };
    EXPECT_EQ(source->Receiver()->ThreadPriority(), THREAD_PRIORITY_ERROR_RETURN) << "no thread yet";
    run();
    EXPECT_EQ(source->Receiver()->GrantedBufferBytes(), grantedFor(kDefaultReceiveBufferBytes));
    // If both requests were granted alike, the later check for 65536 could not tell the new
    // options from the defaults.
    EXPECT_GT(grantedFor(kDefaultReceiveBufferBytes), grantedFor(65536)) << "the default asks for more than a small one";
    EXPECT_EQ(source->Receiver()->ThreadPriority(), kDefaultReceivePriority);
    control->Stop();

    // Set between Stop and the next Run, so that start has to use them. run() would not do here:
    // it waits for the default number of receives, and only 3 will be posted.
    source->Receiver()->SetOptions({65536, THREAD_PRIORITY_BELOW_NORMAL, 3});
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(waitFor([&] { return source->Receiver()->Outstanding() == 3; }));
    EXPECT_EQ(source->Receiver()->GrantedBufferBytes(), grantedFor(65536));
    EXPECT_EQ(source->Receiver()->ThreadPriority(), THREAD_PRIORITY_BELOW_NORMAL);
    // Options set while it runs wait for the next start.
    source->Receiver()->SetOptions({});
    // Five datagrams are more than the three posted receives, so some receives have to be posted
    // again. That is where options set during the run would show if they took effect too early.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.send(port, pattern(300, static_cast<BYTE>(i))));
    EXPECT_TRUE(waitFor([&] { return sink->count() == 5; }));
    EXPECT_EQ(source->Receiver()->Outstanding(), 3) << "never more posted than asked for";
    EXPECT_EQ(source->DatagramPool()->FreeCount(), kDatagramBuffers - 3);
}

// Every posted receive and every sample downstream hold a buffer at once, and a datagram
// still lands: what arrives while downstream holds all samples waits, none is lost.
TEST_F(ReceiveTest, WhileDownstreamHoldsEverySampleThePostedReceivesStillFill) {
    sink->holdSamples = true;
    run();
    // Enough to use up all samples and all posted receives, with five more that have to wait in
    // the socket's own buffer.
    const int count = kSamples + kMaxOutstandingReceives + 5;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(sender.send(port, pattern(400, static_cast<BYTE>(i))));
    ASSERT_TRUE(waitFor([&] { return sink->count() == static_cast<size_t>(kSamples); }));
    // Gives back one sample at a time and waits for the count to grow, so a stalled delivery fails
    // the test instead of looping for ever.
    while (sink->count() < static_cast<size_t>(count)) {
        const size_t before = sink->count();
        ASSERT_TRUE(sink->releaseOne());
        ASSERT_TRUE(waitFor([&] { return sink->count() > before; }));
    }
    const auto got = sink->snapshot();
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], pattern(400, static_cast<BYTE>(i))) << i;
    sink->releaseHeld();
    // The receiver is still running, so its posted receives keep their buffers and only the others
    // come back.
    EXPECT_TRUE(waitFor([&] { return source->DatagramPool()->FreeCount() == kDatagramBuffers - kMaxOutstandingReceives; }));
}

TEST(ReceiveBindTest, TwoFiltersOnOnePortBothReceiveWhatIsSentToTheGroup) {
    const int port = testsupport::freeUdpPort();
    const uint32_t group = 0xEFFF4D07;  // 239.255.77.7, through the loopback interface
    CUdpPsSource* filters[2] = {filtertest::newSource(), filtertest::newSource()};
    RecordingSink* sinks[2] = {new RecordingSink, new RecordingSink};
    IGraphBuilder* graphs[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graphs[i])),
                  S_OK);
        graphs[i]->AddFilter(filters[i], u"source");
        graphs[i]->AddFilter(sinks[i], u"sink");
        ASSERT_EQ(graphs[i]->Connect(filters[i]->OutputPin(), &sinks[i]->pin), S_OK);
        ASSERT_EQ(filters[i]->SetAddress(0, static_cast<WORD>(port)), S_OK);
        // The filters are started one by one and not through their graphs, so they are stopped the
        // same way below.
        ASSERT_EQ(filters[i]->Run(0), S_OK) << "the second bind succeeds through address reuse";
        sinks[i]->Run(0);
    }
    // The filters join no group themselves; a member on the host is enough on this system.
    SOCKET member = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int one = 1;
    // Has to be set before the bind, since the two filters already use this port.
    setsockopt(member, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(member, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    IP_MREQ join{};
    join.imr_multiaddr.s_addr = htonl(group);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&join), sizeof join), 0);
    ASSERT_TRUE(waitFor([&] {
        return filters[0]->Receiver()->Outstanding() == kMaxOutstandingReceives &&
               filters[1]->Receiver()->Outstanding() == kMaxOutstandingReceives;
    }));
    UdpSender sender;
    // A datagram sent to a group goes to each socket bound to the port, while one sent to a single
    // host would reach only one of them. So both sinks can expect a copy.
    ASSERT_TRUE(sender.send(port, pattern(500, 5), group));
    EXPECT_TRUE(waitFor([&] { return sinks[0]->count() == 1 && sinks[1]->count() == 1; }));
    // This socket reads nothing and only keeps the group membership, so it stays open until both
    // sinks have their sample.
    closesocket(member);
    // The source stops before its sink, so no sample is delivered to a sink that has already
    // stopped.
    for (int i = 0; i < 2; ++i) {
        filters[i]->Stop();
        sinks[i]->Stop();
        graphs[i]->Release();
        sinks[i]->Release();
        filters[i]->NonDelegatingRelease();
    }
}

}  // namespace
