// Who gives way when a server's connection table is full, and the busy answer of those
// that nothing can make room for.
#include "servers/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servers/busy_reply.h"

namespace {

std::vector<SOCKET> droppedSockets;
void recordDrop(SOCKET socket) { droppedSockets.push_back(socket); }

constexpr uint32_t kPeerA = 1, kPeerB = 2, kPeerC = 3;
using Admission = ConnectionTable::Admission;

// Four places, two a peer, room for one refusal and one winding-down connection.
class ConnectionTableTest : public ::testing::Test {
protected:
    void SetUp() override { droppedSockets.clear(); }
    ConnectionTable table{4, 2, 1, 1, recordDrop};
};

TEST_F(ConnectionTableTest, APeerAtItsShareDropsItsOwnLongestIdle) {
    ASSERT_EQ(table.admit(10, kPeerA), Admission::admitted);
    ASSERT_EQ(table.admit(11, kPeerA), Admission::admitted);
    ASSERT_EQ(table.admit(20, kPeerB), Admission::admitted);
    // 10 answered a request and waits again: 11 has now been idle longest.
    ASSERT_TRUE(table.serving(10));
    ASSERT_TRUE(table.waiting(10));
    EXPECT_EQ(table.admit(12, kPeerA), Admission::admitted);
    EXPECT_EQ(droppedSockets, std::vector<SOCKET>{11});
    EXPECT_TRUE(table.dropped(11));
    EXPECT_FALSE(table.waiting(11));  // its thread finds it gone
    EXPECT_EQ(table.heldBy(kPeerA), 2u);
    EXPECT_EQ(table.heldBy(kPeerB), 1u);
}

TEST_F(ConnectionTableTest, AFullTableDropsTheLongestIdleOfAnyone) {
    ASSERT_EQ(table.admit(10, kPeerA), Admission::admitted);
    ASSERT_EQ(table.admit(20, kPeerB), Admission::admitted);
    ASSERT_EQ(table.admit(21, kPeerB), Admission::admitted);
    ASSERT_EQ(table.admit(11, kPeerA), Admission::admitted);
    // Being served, 10 never gives way, however long it has been there.
    ASSERT_TRUE(table.serving(10));
    EXPECT_EQ(table.admit(30, kPeerC), Admission::admitted);
    EXPECT_EQ(droppedSockets, std::vector<SOCKET>{20});
    EXPECT_EQ(table.live(), 4u);
    // The dropped one holds its place until its thread lets go; then the place is free.
    table.release(20);
    EXPECT_TRUE(table.dropped(20));
    EXPECT_EQ(table.live(), 4u);
}

TEST_F(ConnectionTableTest, WithEveryoneServedANewcomerIsRefused) {
    for (SOCKET s : {10, 11}) ASSERT_EQ(table.admit(s, kPeerA), Admission::admitted);
    for (SOCKET s : {20, 21}) ASSERT_EQ(table.admit(s, kPeerB), Admission::admitted);
    for (SOCKET s : {10, 11, 20}) ASSERT_TRUE(table.serving(s));
    // A's share is all served: A is refused although B has one waiting.
    EXPECT_EQ(table.admit(12, kPeerA), Admission::refused);
    EXPECT_TRUE(droppedSockets.empty());
    // The refusal room holds one; beyond it the answer goes at once.
    ASSERT_TRUE(table.serving(21));
    EXPECT_EQ(table.admit(30, kPeerC), Admission::noRoom);
    // A refused connection is no connection of the peer's, and ends with a switch-off.
    EXPECT_EQ(table.heldBy(kPeerA), 2u);
    table.dropWaiting();
    EXPECT_EQ(droppedSockets, std::vector<SOCKET>{12});
    table.release(12);
    // A served connection that is done waits again and may give way.
    ASSERT_TRUE(table.waiting(21));
    EXPECT_EQ(table.admit(30, kPeerC), Admission::admitted);
    EXPECT_EQ(droppedSockets, (std::vector<SOCKET>{12, 21}));
}

TEST_F(ConnectionTableTest, SwitchingOffDropsOnlyThoseWaiting) {
    ASSERT_EQ(table.admit(10, kPeerA), Admission::admitted);
    ASSERT_EQ(table.admit(20, kPeerB), Admission::admitted);
    ASSERT_TRUE(table.serving(20));
    table.dropWaiting();
    EXPECT_EQ(droppedSockets, std::vector<SOCKET>{10});
    EXPECT_FALSE(table.dropped(20));
    EXPECT_TRUE(table.dropped(10));
}

struct BusyCase {
    const char* request;
    const char* begins;
    const char* holds;  // or nullptr
    const char* lacks;  // or nullptr
};

class BusyReply : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyReply, AnswersInTheRequestsProtocol) {
    const BusyCase& c = GetParam();
    char out[kBusyReplyBytes];
    const size_t n = writeBusyReply(c.request, std::strlen(c.request), out, sizeof out);
    const std::string reply(out, n);
    EXPECT_EQ(reply.rfind(c.begins, 0), 0u) << reply;
    if (c.holds) {
        EXPECT_NE(reply.find(c.holds), std::string::npos) << reply;
    }
    if (c.lacks) {
        EXPECT_EQ(reply.find(c.lacks), std::string::npos) << reply;
    }
    // A whole reply, headers ended.
    EXPECT_NE(reply.find("\r\n\r\n"), std::string::npos) << reply;
    EXPECT_LT(n, sizeof out);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BusyReply,
    ::testing::Values(
        BusyCase{"OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 503 Service Unavailable\r\nCSeq: 7\r\n", nullptr,
                 "Content-Length"},
        BusyCase{"PLAY rtsp://h/ RTSP/1.0\r\nSession: 3\r\n\r\n", "RTSP/1.0 503 Service Unavailable\r\n", nullptr,
                 "CSeq"},
        BusyCase{"DESCRIBE rtsp://h/ RTSP/1.0\r\nCSeq: 0\r\n\r\n", "RTSP/1.0 503 Service Unavailable\r\nCSeq: 0\r\n",
                 nullptr, nullptr},
        BusyCase{"GET /status.json HTTP/1.0\r\nCSeq: 4\r\n\r\n", "HTTP/1.0 503 Service Unavailable\r\n",
                 "\r\n\r\nToo many connections", "CSeq"},
        BusyCase{"", "HTTP/1.0 503 Service Unavailable\r\n", "Content-Length: 42\r\n", nullptr},
        BusyCase{"\x01\x02 garbage", "HTTP/1.0 503 Service Unavailable\r\n", "Retry-After: 5\r\n", nullptr}));

}  // namespace
