/*
 * Builds the RTSP replies and the SDP text from printf formats, and judges what a SETUP asks for.
 * The write functions pass their values through a ReplyWriter, so their argument order must follow
 * the formats. The SDP gives each track a port and a trackID. When a SETUP URL names a trackID,
 * setupPort turns it back into the port, and transportOffered checks the offered transports
 * against it.
 */
#include "servers/rtsp_messages.h"

#include <cstring>
#include <string_view>

#include "core/orbicast_constants.h"

namespace {

using orbicast::kProductAgent;

constexpr const char* kOptions = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\nServer: %s\r\nPublic: %s\r\n\r\n";
constexpr const char* kWithSession = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\nServer: %s\r\n\r\n";
constexpr const char* kTeardown = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nServer: %s\r\n\r\n";
constexpr const char* kSetup =
    "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: %s;multicast;destination=%s;port=%u;ttl=%u\r\nSession: %u\r\n"
    "Server: %s\r\n\r\n";
constexpr const char* kUnsupportedTransport = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %u\r\nServer: %s\r\n\r\n";
constexpr const char* kDescribe =
    "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Type: application/sdp\r\nSession: %u\r\nContent-Length: %u\r\n"
    "Server: %s\r\n\r\n%s";
constexpr const char* kNotAllowed = "RTSP/1.0 405 Method Not Allowed\r\nAllow: %s\r\n\r\n";
constexpr const char* kSdpSession =
    "v=0\r\no=- %u %u IN IP4 127.0.0.1\r\ns=Orbicast session\r\ni=Live media broadcasting over RTP or UDP\r\n"
    "t=0 0\r\na=range:npt=0-0\r\na=tool:%s\r\na=type:broadcast\r\nc=IN IP4 %s/%u\r\n";
constexpr const char* kSdpMedia = "m=%s %u %s %u\r\na=control:trackID=%u\r\n";

// RTP payload types: MPEG audio, MPEG video, MPEG-2 transport stream.
constexpr uint32_t kPayloadMpegAudio = 14;
constexpr uint32_t kPayloadMpegVideo = 32;
constexpr uint32_t kPayloadTransport = 33;
constexpr uint32_t kAudioTrack = 1;
// Five digits hold the largest port, 65535, and keep the parsed number at 99999 at most, so it
// cannot overflow.
constexpr size_t kPortDigits = 5;
// Must stay the same as the control name that kSdpMedia writes.
constexpr std::string_view kTrackControl = "trackID=";

// The registered spellings: "RTP/AVP" for RTP; raw UDP is "udp" in SDP and "RAW/RAW/UDP"
// in a Transport header.
const char* sdpTransport(const BroadcastDescription& d) {
    return d.protocol == orbicast::kProtocolRtp ? "RTP/AVP" : "udp";
}
const char* setupTransport(const BroadcastDescription& d) {
    return d.protocol == orbicast::kProtocolRtp ? "RTP/AVP" : "RAW/RAW/UDP";
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The value of the request's Transport header line (up to its line end), or nullptr.
const char* transportHeader(const char* request, size_t length, size_t& valueLength) {
    static constexpr const char kName[] = "Transport:";
    const size_t nameLength = sizeof kName - 1;
    for (size_t line = 0; line < length;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(request + line, '\n', length - line));
        size_t end = lineEnd ? static_cast<size_t>(lineEnd - request) : length;
        // The name must match in exact case at the start of a line, and the first such line is
        // taken.
        if (end - line >= nameLength && std::memcmp(request + line, kName, nameLength) == 0) {
            size_t value = line + nameLength;
            while (value < end && isSpace(request[value])) ++value;
            // "Transport: RTP/AVP;multicast\r\n" yields "RTP/AVP;multicast". The result points
            // into the request without a zero of its own, so callers must keep to valueLength.
            size_t stop = end;
            while (stop > value && (request[stop - 1] == '\r' || isSpace(request[stop - 1]))) --stop;
            valueLength = stop - value;
            return request + value;
        }
        line = end + 1;
    }
    return nullptr;
}

// One transport of the header's comma-separated list, as in
// "RTP/AVP/UDP;unicast;client_port=5000-5001".
bool acceptable(const char* transport, size_t length, uint32_t port) {
    bool multicast = true;  // the default of a transport that names neither
    bool tcp = false;
    bool portGiven = false;
    uint32_t clientPort = 0;
    // The bound is inclusive, so an empty transport is still read once, as a field that leaves the
    // defaults standing.
    for (size_t at = 0, field = 0; at <= length; ++field) {
        size_t end = at;
        while (end < length && transport[end] != ';') ++end;
        std::string_view f(transport + at, end - at);
        // The first field names the transport: "RTP/AVP/TCP" is refused, "RTP/AVP/UDP" is not.
        if (field == 0) tcp = f.size() >= 4 && f.substr(f.size() - 4) == "/TCP";
        if (f == "unicast") multicast = false;
        if (f == "multicast") multicast = true;
        if (f.starts_with("interleaved=")) tcp = true;
        if (f.starts_with("client_port=")) {
            portGiven = true;
            f.remove_prefix(std::strlen("client_port="));
            clientPort = 0;
            // Stops at the '-', so "5000-5001" gives 5000, the first port of the range.
            for (size_t i = 0; i < f.size() && i < kPortDigits && f[i] >= '0' && f[i] <= '9'; ++i)
                clientPort = clientPort * 10 + static_cast<uint32_t>(f[i] - '0');
        }
        at = end + 1;
    }
    if (tcp) return false;
    // For port 5000, "RTP/AVP;unicast;client_port=5000-5001" passes and the same with 6000-6001
    // fails; unicast without a client_port passes as well.
    return multicast || !portGiven || clientPort == port;
}

}  // namespace

// Case matters, and a text outside the table, even an empty one, becomes other, which
// handleRtspRequest answers with a 405.
RtspMethod rtspMethod(const char* method) {
    struct Name {
        const char* text;
        RtspMethod method;
    };
    static constexpr Name kNames[] = {{"OPTIONS", RtspMethod::options}, {"DESCRIBE", RtspMethod::describe},
                                      {"SETUP", RtspMethod::setup},     {"PLAY", RtspMethod::play},
                                      {"PAUSE", RtspMethod::pause},     {"TEARDOWN", RtspMethod::teardown}};
    for (const Name& n : kNames)
        if (std::strcmp(method, n.text) == 0) return n.method;
    return RtspMethod::other;
}

void writeOptionsReply(ReplyWriter& w, uint32_t cseq, uint32_t session) {
    w.append(kOptions, cseq, session, kProductAgent, kRtspMethodList);
}

void writeSessionReply(ReplyWriter& w, uint32_t cseq, uint32_t session) {
    w.append(kWithSession, cseq, session, kProductAgent);
}

void writeTeardownReply(ReplyWriter& w, uint32_t cseq) { w.append(kTeardown, cseq, kProductAgent); }

// The port is passed apart from d because the video track has one of its own.
void writeSetupReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d, uint32_t port) {
    w.append(kSetup, cseq, setupTransport(d), d.udpAddress, port, d.ttl, session, kProductAgent);
}

void writeUnsupportedTransport(ReplyWriter& w, uint32_t cseq) { w.append(kUnsupportedTransport, cseq, kProductAgent); }

// The session comes before cseq here, the other way round than in the other writers. Both are
// uint32_t, so the compiler does not catch a swap. They become the two numbers of the SDP o= line.
void writeSdp(ReplyWriter& w, uint32_t session, uint32_t cseq, const BroadcastDescription& d) {
    w.append(kSdpSession, session, cseq, kProductAgent, d.udpAddress, d.ttl);
    const char* transport = sdpTransport(d);
    // A transport stream gets a single media line as track 1. Otherwise audio takes udpPort and
    // video, unless audioOnly is set, the offset port: udpPort 5004 gives audio 5004 and video
    // 5006.
    if (d.streamType == orbicast::kStreamTransport) {
        w.append(kSdpMedia, "video", d.udpPort, transport, kPayloadTransport, kAudioTrack);
        return;
    }
    w.append(kSdpMedia, "audio", d.udpPort, transport, kPayloadMpegAudio, kAudioTrack);
    if (!d.audioOnly)
        w.append(kSdpMedia, "video", d.udpPort + orbicast::kVideoPortOffset, transport, kPayloadMpegVideo, kVideoTrack);
}

void writeDescribeReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d) {
    char sdp[kSdpBytes];
    // The body is composed first because Content-Length stands ahead of it. A media line that does
    // not fit is left out whole, and body.size() counts what is really there.
    ReplyWriter body(sdp, sizeof sdp);
    writeSdp(body, session, cseq, d);
    w.append(kDescribe, cseq, session, static_cast<uint32_t>(body.size()), kProductAgent, body.data());
}

void writeRtspNotAllowed(ReplyWriter& w) { w.append(kNotAllowed, kRtspMethodList); }

uint32_t setupPort(const char* url, const BroadcastDescription& d) {
    std::string_view u(url);
    size_t at = u.rfind(kTrackControl);
    if (at == std::string_view::npos) return d.udpPort;
    std::string_view digits = u.substr(at + kTrackControl.size());
    uint32_t track = 0;
    for (char c : digits) {
        // Testing track before the multiplication ends long numbers before they can overflow.
        // "trackID=2" gives the video port, while "trackID=23" and "trackID=2/" give udpPort.
        if (c < '0' || c > '9' || track > kVideoTrack) return d.udpPort;
        track = track * 10 + static_cast<uint32_t>(c - '0');
    }
    return !digits.empty() && track == kVideoTrack ? d.udpPort + orbicast::kVideoPortOffset : d.udpPort;
}

bool transportOffered(const char* request, size_t length, uint32_t port) {
    size_t valueLength = 0;
    const char* value = transportHeader(request, strnlen(request, length), valueLength);
    if (!value) return true;
    // One acceptable entry is enough: "RTP/AVP/TCP;interleaved=0-1,RTP/AVP;multicast" fails on the
    // first and passes on the second.
    for (size_t at = 0; at <= valueLength;) {
        size_t end = at;
        while (end < valueLength && value[end] != ',') ++end;
        if (acceptable(value + at, end - at, port)) return true;
        at = end + 1;
    }
    return false;
}
