/*
 * Compares the RTSP replies and the SDP text with literal expected strings, and checks the two
 * decisions that a SETUP needs. The writers append to a ReplyWriter over a buffer that the caller
 * owns, and take their values from a BroadcastDescription and plain numbers. A describe reply is
 * the headers plus the same SDP that writeSdp produces. setupPort picks a track's port from the
 * URL, and transportOffered tells from the raw request whether the broadcast can serve it at a
 * given port.
 */
#include "servers/rtsp_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The default settings: raw UDP, elementary streams, 127.0.0.1:5000, TTL 1, with video.
BroadcastDescription defaults() {
    // Protocol, stream type and audioOnly keep the initial values of the struct. The "udp" media
    // lines and the two tracks in the expected texts depend on them.
    BroadcastDescription d;
    d.udpAddress = "127.0.0.1";
    d.udpPort = 5000;
    d.ttl = 1;
    return d;
}

// The result is copied out by data and size before the local buffer goes away, so no terminator is
// needed. A reply has to fit into the 4096 bytes to be seen whole.
template <typename F>
std::string written(F build) {
    char buffer[4096];
    ReplyWriter w(buffer, sizeof buffer);
    build(w);
    return std::string(w.data(), w.size());
}

// The o= line carries session 77 and version 2. Audio takes the base port 5000 and video the port
// two above it, 5002. The 14 and 32 at the line ends are the static RTP payload types for MPEG
// audio and video.
const std::string kExampleSdp =
    "v=0\r\no=- 77 2 IN IP4 127.0.0.1\r\ns=Orbicast session\r\ni=Live media broadcasting over RTP or UDP\r\n"
    "t=0 0\r\na=range:npt=0-0\r\na=tool:Orbicast/0.2\r\na=type:broadcast\r\nc=IN IP4 127.0.0.1/1\r\n"
    "m=audio 5000 udp 14\r\na=control:trackID=1\r\nm=video 5002 udp 32\r\na=control:trackID=2\r\n";

TEST(Sdp, TheDefaultSessionLineByLine) {
    EXPECT_EQ(written([](ReplyWriter& w) { writeSdp(w, 77, 2, defaults()); }), kExampleSdp);
}

TEST(Sdp, DescribeCarriesTheSdpWithItsLength) {
    // The CSeq of 2 also becomes the version in the o= line, which is why the body equals the SDP
    // written with 77 and 2. Content-Length counts the body alone, without the headers or the
    // blank line.
    std::string reply = written([](ReplyWriter& w) { writeDescribeReply(w, 2, 77, defaults()); });
    EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nSession: 77\r\nContent-Length: " +
                         std::to_string(kExampleSdp.size()) + "\r\nServer: Orbicast/0.2\r\n\r\n" + kExampleSdp);
}

struct MediaCase {
    const char* name;
    int32_t protocol, streamType;
    bool audioOnly;
    std::string media;  // everything after the c= line
};

// A transport stream is one m=video line with payload type 33, and audioOnly changes nothing
// there. For elementary streams audioOnly drops the second track. The protocol selects "udp" for 0
// and "RTP/AVP" for 1.
TEST(Sdp, MediaLinesByStreamTypeProtocolAndMix) {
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
        // The c= line with its CR LF is 22 characters long, so the comparison starts right at the
        // first m= line. The address and TTL in the search text have to agree with defaults().
        EXPECT_EQ(sdp.substr(sdp.find("c=IN IP4 127.0.0.1/1\r\n") + 22), c.media) << c.name;
    }
}

TEST(RtspReplies, EveryFormat) {
    BroadcastDescription rtp = defaults();
    rtp.protocol = 1;
    rtp.udpAddress = "239.1.2.3";
    rtp.ttl = 5;
    EXPECT_EQ(written([](ReplyWriter& w) { writeOptionsReply(w, 1, 9); }),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 9\r\nServer: Orbicast/0.2\r\nPublic: OPTIONS, DESCRIBE, SETUP, "
              "TEARDOWN, PLAY, PAUSE\r\n\r\n");
    EXPECT_EQ(written([](ReplyWriter& w) { writeSessionReply(w, 4, 9); }),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 9\r\nServer: Orbicast/0.2\r\n\r\n");
    // A teardown reply has no Session line, so its writer takes only the CSeq.
    EXPECT_EQ(written([](ReplyWriter& w) { writeTeardownReply(w, 5); }),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: Orbicast/0.2\r\n\r\n");
    EXPECT_EQ(written([&](ReplyWriter& w) { writeSetupReply(w, 3, 9, rtp, 5002); }),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast;destination=239.1.2.3;port=5002;ttl=5\r\n"
              "Session: 9\r\nServer: Orbicast/0.2\r\n\r\n");
    // Only the Transport line is looked for here; the rest of the reply's form is covered by the
    // RTP case above.
    EXPECT_NE(written([](ReplyWriter& w) {
                  writeSetupReply(w, 3, 9, defaults(), 5000);
              }).find("Transport: RAW/RAW/UDP;multicast;destination=127.0.0.1;port=5000;ttl=1\r\n"),
              std::string::npos);
    EXPECT_EQ(written([](ReplyWriter& w) { writeUnsupportedTransport(w, 3); }),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Orbicast/0.2\r\n\r\n");
    // The writer itself is passed as the builder. It takes no CSeq, and the 405 reply has no such
    // line.
    EXPECT_EQ(written(writeRtspNotAllowed),
              "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n");
}

// Only a URL that ends in "trackID=2" names the video track, giving 5000 + 2. "trackID=22" and
// "trackID=2/x" contain that text but do not end with it, so they get the base port.
TEST(RtspSetup, TheVideoTrackNamesThePortTwoAbove) {
    const BroadcastDescription d = defaults();
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=2", d), 5002u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=1", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=22", d), 5000u);
    EXPECT_EQ(setupPort("rtsp://127.0.0.1:8000/trackID=2/x", d), 5000u);
}

// The port is the one the broadcast sends to for the track in question, not one that the client
// asked for.
struct TransportCase {
    const char* transport;  // nullptr: no Transport line
    uint32_t port;
    bool offered;
};

// The broadcast goes to a fixed port, so a unicast client is accepted only when its first
// client_port is that port: 5002-5003 works for 5002 and not for 5000. TCP and interleaved
// transports are refused. Alternatives are separated by commas and one that fits is enough: a
// unicast offer at 40000 followed by a multicast one is accepted.
TEST(RtspSetup, TransportsTheBroadcastCanGive) {
    const TransportCase cases[] = {
        {nullptr, 5000, true},
        {"RTP/AVP;multicast", 5000, true},
        {"RTP/AVP", 5000, true},  // multicast unless it says otherwise
        {"RTP/AVP/UDP;unicast;client_port=5000-5001", 5000, true},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003", 5002, true},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003", 5000, false},
        {"RTP/AVP;client_port=40000-40001;unicast", 5000, false},
        {"RAW/RAW/UDP;unicast;client_port=5000", 5000, true},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 5000, false},
        {"RTP/AVP;unicast;interleaved=0-1", 5000, false},
        {"RTP/AVP;unicast;client_port=40000-40001,RTP/AVP;multicast", 5000, true},
        {"RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=6000-6001", 5000, false},
    };
    for (const TransportCase& c : cases) {
        std::string request = "SETUP rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\n";
        // The null check has to come first, because building a std::string from a null pointer is
        // undefined.
        if (c.transport) request += std::string("Transport: ") + c.transport + "\r\n";
        request += "\r\n";
        EXPECT_EQ(transportOffered(request.data(), request.size(), c.port), c.offered)
            << (c.transport ? c.transport : "none") << " to " << c.port;
    }
}

}  // namespace
