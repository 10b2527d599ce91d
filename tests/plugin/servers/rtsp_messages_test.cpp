/*
 * Compares the RTSP and SDP texts and the answers to SETUP with literal expectations. defaults()
 * supplies a broadcast that the tests vary by a field or two, and written() runs a reply function
 * on a local buffer and hands back its text. For SETUP, transportOffers first reads the offers
 * from the request, chooseSetup then picks an answer, and writeSetupReply turns such an answer
 * into text; the two halves are tested apart, so the answers in the reply table are written by
 * hand.
 */
#include "servers/rtsp_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/winsock.h"

namespace {

// The default settings: raw UDP, elementary streams, 127.0.0.1:5000, TTL 1, with video.
BroadcastDescription defaults() {
    // protocol, streamType and audioOnly keep the values that the type gives them, which the tests
    // rely on as raw UDP, elementary streams and video included.
    BroadcastDescription d;
    d.udpAddress = "127.0.0.1";
    d.udpPort = 5000;
    d.ttl = 1;
    // The same address as udpAddress, as a number in network byte order. chooseSetup goes by this
    // number while the replies print the string, so a test that changes the address for
    // chooseSetup has to change both.
    d.destination = htonl(0x7F000001);
    // The first server port belongs to track 1 and the second to track 2. They lie two apart
    // because RTP takes a pair for each track, 10000-10001 and 10002-10003.
    d.serverPorts[0] = 10000;
    d.serverPorts[1] = 10002;
    return d;
}

// Takes anything callable with a ReplyWriter, a lambda that adds the arguments or a plain
// function. The text is copied out by its size before the buffer goes away, so a stray zero byte
// would be kept and show in the comparison.
template <typename F>
std::string written(F build) {
    char buffer[4096];
    ReplyWriter w(buffer, sizeof buffer);
    build(w);
    return std::string(w.data(), w.size());
}

// 77 and 2 in the o= line are the two numbers passed to writeSdp, and the /1 after the address is
// the TTL. Audio is payload type 14 on the broadcast's port 5000; video is type 32, two ports
// higher. The line order counts, since SDP prescribes it.
const std::string kExampleSdp =
    "v=0\r\no=- 77 2 IN IP4 127.0.0.1\r\ns=Orbicast session\r\ni=Live media broadcasting over RTP or UDP\r\n"
    "t=0 0\r\na=range:npt=0-0\r\na=tool:Orbicast/0.2\r\na=type:broadcast\r\nc=IN IP4 127.0.0.1/1\r\n"
    "m=audio 5000 udp 14\r\na=control:trackID=1\r\nm=video 5002 udp 32\r\na=control:trackID=2\r\n";

TEST(Sdp, TheDefaultSessionLineByLine) {
    EXPECT_EQ(written([](ReplyWriter& w) { writeSdp(w, 77, 2, defaults()); }), kExampleSdp);
}

TEST(Sdp, DescribeCarriesTheSdpWithItsLength) {
    BroadcastDescription rtp = defaults();
    // Raw elementary streams, the default, would be refused by DESCRIBE, so this test needs RTP.
    rtp.protocol = 1;
    // The two functions take their numbers in opposite order: session then 2 here, CSeq then
    // session in writeDescribeReply. The body matches because the reply's o= line carries the same
    // 77 and 2.
    std::string sdp = written([&](ReplyWriter& w) { writeSdp(w, 77, 2, rtp); });
    std::string reply = written([&](ReplyWriter& w) { writeDescribeReply(w, 2, 77, rtp); });
    EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nSession: 77;timeout=60\r\n"
                     "Content-Length: " +
                         std::to_string(sdp.size()) + "\r\nServer: Orbicast/0.2\r\n\r\n" + sdp);
}

// Players read plain UDP only as a transport stream: the program stream of the raw
// elementary mode is refused with the reason, in DESCRIBE and SETUP alike.
TEST(Sdp, TheRawProgramStreamIsRefusedWithItsReason) {
    const std::string refusal =
        "RTSP/1.0 415 Unsupported Media Type: a program stream over plain UDP has no RTSP form; choose RTP or the "
        "transport stream\r\nCSeq: 2\r\nServer: Orbicast/0.2\r\n\r\n";
    EXPECT_EQ(written([](ReplyWriter& w) { writeDescribeReply(w, 2, 77, defaults()); }), refusal);
    // The refusal comes even without an offer and with the destination itself asking, so it does
    // not depend on what the player proposes.
    EXPECT_EQ(chooseSetup({}, defaults(), kAudioTrack, defaults().destination).kind, SetupAnswer::Kind::noForm);
    BroadcastDescription ts = defaults();
    // Changing the stream type alone lifts the refusal: still plain UDP, but now payload type 33,
    // the transport stream.
    ts.streamType = 1;
    EXPECT_NE(written([&](ReplyWriter& w) { writeDescribeReply(w, 2, 77, ts); }).find("m=video 5000 udp 33\r\n"),
              std::string::npos);
}

struct MediaCase {
    const char* name;
    int32_t protocol, streamType;
    bool audioOnly;
    std::string media;  // everything after the c= line
};

TEST(Sdp, MediaLinesByStreamTypeProtocolAndMix) {
    // A transport stream carries sound and picture together, so it has one m=video line and one
    // track, even with audio only. Elementary streams get a line each: audio on 5000 as track 1
    // and, unless there is audio only, video on 5002 as track 2.
    const MediaCase cases[] = {
        {"transport stream over RTP", 1, 1, false, "m=video 5000 RTP/AVP 33\r\na=control:trackID=1\r\n"},
        {"transport stream over UDP, audio only", 0, 1, true, "m=video 5000 udp 33\r\na=control:trackID=1\r\n"},
        {"elementary, audio only", 1, 0, true, "m=audio 5000 RTP/AVP 14\r\na=control:trackID=1\r\n"},
        {"elementary with video over RTP", 1, 0, false,
         "m=audio 5000 RTP/AVP 14\r\na=control:trackID=1\r\nm=video 5002 RTP/AVP 32\r\na=control:trackID=2\r\n"},
    };
    for (const MediaCase& c : cases) {
        BroadcastDescription d = defaults();
        d.protocol = c.protocol;
        d.streamType = c.streamType;
        d.audioOnly = c.audioOnly;
        std::string sdp = written([&](ReplyWriter& w) { writeSdp(w, 1, 1, d); });
        // 22 is the length of the c= line searched for, with its CR LF, so the comparison starts
        // at the first m= line.
        EXPECT_EQ(sdp.substr(sdp.find("c=IN IP4 127.0.0.1/1\r\n") + 22), c.media) << c.name;
    }
}

TEST(RtspReplies, EveryFormat) {
    EXPECT_EQ(written([](ReplyWriter& w) { writeOptionsReply(w, 1, 9); }),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 9;timeout=60\r\nServer: Orbicast/0.2\r\nPublic: OPTIONS, "
              "DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n\r\n");
    EXPECT_EQ(written([](ReplyWriter& w) { writeSessionReply(w, 4, 9); }),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 9;timeout=60\r\nServer: Orbicast/0.2\r\n\r\n");
    // TEARDOWN and the refusals below carry no Session line, unlike the replies above, which
    // repeat the session and its time-out.
    EXPECT_EQ(written([](ReplyWriter& w) { writeTeardownReply(w, 5); }),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: Orbicast/0.2\r\n\r\n");
    EXPECT_EQ(written([](ReplyWriter& w) { writeUnsupportedTransport(w, 3); }),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Orbicast/0.2\r\n\r\n");
    EXPECT_EQ(written([](ReplyWriter& w) { writeOtherHostRefusal(w, 3); }),
              "RTSP/1.0 403 Forbidden: the broadcast goes to another host\r\nCSeq: 3\r\nServer: Orbicast/0.2\r\n\r\n");
    // This reply takes no CSeq, so the function needs nothing but the writer and is passed to
    // written() directly.
    EXPECT_EQ(written(writeRtspNotAllowed), "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, "
                                            "TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n\r\n");
}

// answer holds the kind, the port and, for interleaved, the first and last channel. transport is
// the value expected in the Transport line.
struct SetupReplyCase {
    const char* name;
    int32_t protocol;
    const char* address;
    uint32_t track;
    SetupAnswer answer;
    const char* transport;
};

TEST(RtspReplies, SetupTransportForEachAnswer) {
    using K = SetupAnswer::Kind;
    // RTP names a port pair, the given port and the next one, so 5002 becomes 5002-5003; raw UDP
    // names a single port. A group is described by its address and TTL, unicast by the client's
    // and the server's ports, where the track selects the server port: 10002 for track 2. The
    // interleaved answer also holds port 5002, but its reply names channels 2-3 alone.
    const SetupReplyCase cases[] = {
        {"RTP group", 1, "239.1.2.3", 2, {K::multicast, 5002}, "RTP/AVP;multicast;destination=239.1.2.3;port=5002-5003;ttl=1"},
        {"raw group", 0, "239.1.2.3", 1, {K::multicast, 5000}, "RAW/RAW/UDP;multicast;destination=239.1.2.3;port=5000;ttl=1"},
        {"RTP unicast video", 1, "127.0.0.1", 2, {K::unicast, 5002},
         "RTP/AVP;unicast;client_port=5002-5003;server_port=10002-10003"},
        {"raw unicast", 0, "127.0.0.1", 1, {K::unicast, 5000}, "RAW/RAW/UDP;unicast;client_port=5000;server_port=10000"},
        {"interleaved", 1, "127.0.0.1", 2, {K::interleaved, 5002, 2, 3}, "RTP/AVP/TCP;unicast;interleaved=2-3"},
    };
    for (const SetupReplyCase& c : cases) {
        BroadcastDescription d = defaults();
        d.protocol = c.protocol;
        d.udpAddress = c.address;
        EXPECT_EQ(written([&](ReplyWriter& w) { writeSetupReply(w, 3, 9, d, c.track, c.answer); }),
                  std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: ") + c.transport +
                      "\r\nSession: 9;timeout=60\r\nServer: Orbicast/0.2\r\n\r\n")
            << c.name;
    }
}

// The track must be the end of the URL. "trackID=22" and "trackID=2/x" merely contain the video
// track's text and fall back to the first port, 5000, as does a URL without a track.
TEST(RtspSetup, TheVideoTrackNamesThePortTwoAbove) {
    const BroadcastDescription d = defaults();
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=2", d), 5002u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=1", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=22", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=2/x", d), 5000u);
}

struct SetupCase {
    const char* name;
    int32_t protocol;
    const char* destination;
    const char* transport;  // nullptr: no Transport line
    uint32_t track;
    SetupAnswer::Kind kind;
    // Compared for interleaved answers alone; rows of another kind leave it at 0.
    uint32_t channelMin = 0;
};

// The requester is 127.0.0.1 throughout. Players go on receiving on the port they offered
// whatever a reply names, so only their own port is answered unicast; a refusal with 461
// makes them offer their next transport.
TEST(RtspSetup, TheAnswerToEachOffer) {
    using K = SetupAnswer::Kind;
    // A missing header is answered multicast even when the broadcast goes to the requester, while
    // RTP multicast asked for by name is refused there. A client_port must be the track's own:
    // 5002 suits track 2, not track 1. Channels mean interleaved even without TCP in the protocol;
    // TCP without channels gives track 2 channel 2. 300 is refused, as RTSP frames hold the
    // channel in one byte. Offers in a list are tried in order. A destination that is neither a
    // group nor the requester gives otherHost, even over TCP.
    const SetupCase cases[] = {
        {"no header", 1, "127.0.0.1", nullptr, 1, K::multicast},
        {"multicast", 1, "239.255.0.7", "RTP/AVP;multicast", 1, K::multicast},
        {"neither named is multicast", 1, "239.255.0.7", "RTP/AVP", 1, K::multicast},
        {"unicast to a group", 1, "239.255.0.7", "RTP/AVP/UDP;unicast;client_port=5000-5001", 1, K::unsupported},
        {"unicast on the broadcast's port", 1, "127.0.0.1", "RTP/AVP/UDP;unicast;client_port=5000-5001", 1, K::unicast},
        {"unicast on the video port", 1, "127.0.0.1", "RTP/AVP;unicast;client_port=5002-5003", 2, K::unicast},
        {"unicast on the wrong track's port", 1, "127.0.0.1", "RTP/AVP;unicast;client_port=5002-5003", 1,
         K::unsupported},
        {"unicast elsewhere", 1, "127.0.0.1", "RTP/AVP;client_port=40000-40001;unicast", 1, K::unsupported},
        {"RTP multicast form to the requester", 1, "127.0.0.1", "RTP/AVP;multicast", 1, K::unsupported},
        {"raw multicast form to the requester", 0, "127.0.0.1", "RAW/RAW/UDP;multicast", 1, K::multicast},
        {"interleaved", 1, "127.0.0.1", "RTP/AVP/TCP;unicast;interleaved=0-1", 1, K::interleaved, 0},
        {"interleaved video", 1, "239.255.0.7", "RTP/AVP/TCP;unicast;interleaved=2-3", 2, K::interleaved, 2},
        {"interleaved without TCP", 1, "127.0.0.1", "RTP/AVP;unicast;interleaved=4-5", 1, K::interleaved, 4},
        {"TCP without channels", 1, "127.0.0.1", "RTP/AVP/TCP;unicast", 2, K::interleaved, 2},
        {"channel out of range", 1, "127.0.0.1", "RTP/AVP/TCP;unicast;interleaved=300-301", 1, K::unsupported},
        {"first acceptable of a list", 1, "127.0.0.1", "RTP/AVP;unicast;client_port=40000-40001,RTP/AVP/TCP;interleaved=0-1",
         1, K::interleaved, 0},
        {"none of a list", 1, "239.255.0.7", "RTP/AVP;unicast;client_port=6000-6001,RAW/RAW/UDP;multicast", 1,
         K::unsupported},
        {"raw over TCP", 0, "127.0.0.1", "RAW/RAW/TCP;unicast;interleaved=0-1", 1, K::unsupported},
        {"raw on the broadcast's port", 0, "127.0.0.1", "RAW/RAW/UDP;unicast;client_port=5000", 1, K::unicast},
        {"RTP asked of raw", 0, "239.255.0.7", "RTP/AVP;multicast", 1, K::unsupported},
        {"unknown protocol", 1, "239.255.0.7", "x-real-rdt/udp;multicast", 1, K::unsupported},
        {"another host", 1, "192.0.2.1", "RTP/AVP;multicast", 1, K::otherHost},
        {"another host over TCP", 1, "192.0.2.1", "RTP/AVP/TCP;unicast;interleaved=0-1", 1, K::otherHost},
        {"no address", 1, "not an address", "RTP/AVP;multicast", 1, K::otherHost},
    };
    for (const SetupCase& c : cases) {
        BroadcastDescription d = defaults();
        d.protocol = c.protocol;
        // With elementary streams the raw rows would all end in noForm and never reach the choice
        // among the offers.
        d.streamType = c.protocol == 0 ? 1 : 0;  // raw: the transport stream
        d.udpAddress = c.destination;
        const uint32_t a = inet_addr(c.destination);
        // inet_addr reports a text that is no address as INADDR_NONE, which has all bits set. Zero
        // is passed on instead, and the "no address" row expects otherHost for it.
        d.destination = a == INADDR_NONE ? 0 : a;
        std::string request = "SETUP rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\n";
        // A null transport leaves the whole line out, which is a different case from an offer that
        // names nothing usable.
        if (c.transport) request += std::string("Transport: ") + c.transport + "\r\n";
        request += "\r\n";
        const SetupAnswer answer =
            chooseSetup(transportOffers(request.data(), request.size()), d, c.track, htonl(0x7F000001));
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        if (c.kind == K::interleaved) {
            EXPECT_EQ(answer.channelMin, c.channelMin) << c.name;
        }
    }
}

}  // namespace
