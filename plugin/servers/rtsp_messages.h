// The RTSP replies, the SDP description of the broadcast and the choice of a SETUP's
// transport, composed from plain values: bytes in, bytes out, no socket, lock or global
// state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "servers/reply_writer.h"

constexpr const char* kRtspMethodList = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER";
// The SETUP of this track names the video port; every other names the audio (or the
// transport stream's) port.
constexpr uint32_t kAudioTrack = 1;
constexpr uint32_t kVideoTrack = 2;
constexpr size_t kSdpBytes = 1024;
// Transports one Transport header may offer that are looked at.
constexpr size_t kMaxTransportOffers = 8;

// What the replies describe: the broadcast as the settings give it at the request.
struct BroadcastDescription {
    int32_t protocol = 0;
    int32_t streamType = 0;
    const char* udpAddress = "";
    uint32_t udpPort = 0;
    uint32_t ttl = 0;
    bool audioOnly = false;
    // udpAddress as an address, in network byte order; 0 when it is none.
    uint32_t destination = 0;
    // The local ports the RTP sessions send from (audio, video).
    uint16_t serverPorts[2] = {0, 0};
};

enum class RtspMethod { options, describe, setup, play, pause, teardown, getParameter, other };
RtspMethod rtspMethod(const char* method);

// Whether the broadcast can be described to players at all: a program stream over plain
// UDP has no form that RTSP players take (they read plain UDP only as a transport stream).
bool describable(const BroadcastDescription& d);
bool isMulticast(uint32_t address);

// One transport of a SETUP's Transport header.
struct TransportOffer {
    enum class Lower { udp, tcp };
    bool rtp = true;   // RTP/AVP; false for RAW/RAW
    bool known = true; // RTP or RAW at all
    Lower lower = Lower::udp;
    bool multicast = true;  // the default of a transport that names neither
    bool clientPortGiven = false;
    uint32_t clientPort = 0;
    bool interleavedGiven = false;
    uint32_t channelMin = 0;
    uint32_t channelMax = 1;
};

// The offers of the request's Transport header in the client's order; `count` 0 when it
// has none (or the request no Transport line at all, then `present` is false).
struct TransportOffers {
    bool present = false;
    size_t count = 0;
    TransportOffer offers[kMaxTransportOffers];
};
TransportOffers transportOffers(const char* request, size_t length);

// How a SETUP of one track is answered.
struct SetupAnswer {
    enum class Kind {
        multicast,    // the broadcast's group (or a destination that is the requester)
        unicast,      // the requester asked for exactly the port the broadcast goes to
        interleaved,  // the RTP packets over the RTSP connection
        unsupported,  // 461: no offer can be given; the client tries its next transport
        otherHost,    // the datagrams go to a host other than the requester's
        noForm,       // the broadcast has no form a player takes
    };
    Kind kind = Kind::unsupported;
    uint32_t port = 0;  // the track's destination port
    uint32_t channelMin = 0, channelMax = 1;
};
// `requester` in network byte order. A destination that is not the requester's own address
// is never answered as unicast to it; a multicast broadcast is answered with its group.
SetupAnswer chooseSetup(const TransportOffers& offers, const BroadcastDescription& d, uint32_t track,
                        uint32_t requester);

void writeOptionsReply(ReplyWriter& w, uint32_t cseq, uint32_t session);
// PLAY, PAUSE and GET_PARAMETER.
void writeSessionReply(ReplyWriter& w, uint32_t cseq, uint32_t session);
void writeTeardownReply(ReplyWriter& w, uint32_t cseq);
void writeSetupReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d, uint32_t track,
                     const SetupAnswer& answer);
// A SETUP asking for a transport the fixed broadcast cannot give.
void writeUnsupportedTransport(ReplyWriter& w, uint32_t cseq);
// The refusals that no other transport would change, with the reason a player shows.
void writeOtherHostRefusal(ReplyWriter& w, uint32_t cseq);
void writeNoFormRefusal(ReplyWriter& w, uint32_t cseq);
void writeSessionFull(ReplyWriter& w, uint32_t cseq);
void writeSdp(ReplyWriter& w, uint32_t session, uint32_t cseq, const BroadcastDescription& d);
void writeDescribeReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d);
void writeRtspNotAllowed(ReplyWriter& w);

// The track a SETUP of this URL names: 2 for "trackID=2" at its end, else 1.
uint32_t setupTrack(const char* url);
// The port a SETUP of this URL names: udpPort + 2 for the video track, else udpPort.
uint32_t setupPort(const char* url, const BroadcastDescription& d);
