// The RTSP replies and the SDP description of the broadcast, composed from plain values:
// bytes in, bytes out, no socket, lock or global state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "servers/reply_writer.h"

constexpr const char* kRtspMethodList = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE";
// The SETUP of this track names the video port; every other names the audio (or the
// transport stream's) port.
constexpr uint32_t kVideoTrack = 2;
constexpr size_t kSdpBytes = 1024;

// What the replies describe: the broadcast as the settings give it at the request.
struct BroadcastDescription {
    int32_t protocol = 0;
    int32_t streamType = 0;
    const char* udpAddress = "";
    uint32_t udpPort = 0;
    uint32_t ttl = 0;
    bool audioOnly = false;
};

enum class RtspMethod { options, describe, setup, play, pause, teardown, other };
RtspMethod rtspMethod(const char* method);

void writeOptionsReply(ReplyWriter& w, uint32_t cseq, uint32_t session);
// PLAY and PAUSE.
void writeSessionReply(ReplyWriter& w, uint32_t cseq, uint32_t session);
void writeTeardownReply(ReplyWriter& w, uint32_t cseq);
void writeSetupReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d, uint32_t port);
// A SETUP asking for a transport the fixed broadcast cannot give.
void writeUnsupportedTransport(ReplyWriter& w, uint32_t cseq);
void writeSdp(ReplyWriter& w, uint32_t session, uint32_t cseq, const BroadcastDescription& d);
void writeDescribeReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d);
void writeRtspNotAllowed(ReplyWriter& w);

// The port a SETUP of this URL names: udpPort + 2 for the video track, else udpPort.
uint32_t setupPort(const char* url, const BroadcastDescription& d);
// Whether one of the transports that the request's Transport header offers is what the
// broadcast sends: not TCP (nor interleaved), and multicast, or unicast to exactly `port`.
// A request without a Transport header takes what it gets.
bool transportOffered(const char* request, size_t length, uint32_t port);
