/*
 * Turns RTSP request text into decisions and decisions into reply text, without touching sockets
 * or sessions. For a SETUP, transportOffers splits the Transport header into offers, setupTrack
 * reads the track from the URL, and chooseSetup weighs the offers against the broadcast and the
 * requester's address. The outcome is then spelled out by writeSetupReply or by one of the refusal
 * writers. The SDP and the SETUP reply must agree on ports and track numbers, since a player takes
 * the control address from the first and uses it to ask for the second. Nothing is kept between
 * calls.
 */
#include "servers/rtsp_messages.h"

#include <cstring>
#include <string_view>

#include "core/orbicast_constants.h"
#include "servers/rtsp_sessions.h"

namespace {

using orbicast::kProductAgent;

// The arguments of these formats are matched by position in the write functions below, so a field
// added, dropped or moved here must change there too.
constexpr const char* kOptions =
    "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u;timeout=%u\r\nServer: %s\r\nPublic: %s\r\n\r\n";
constexpr const char* kWithSession = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u;timeout=%u\r\nServer: %s\r\n\r\n";
constexpr const char* kTeardown = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nServer: %s\r\n\r\n";
// The SETUP reply is written in three pieces: this head, the transport chosen, and the tail, whose
// leading line break ends the Transport line.
constexpr const char* kSetupHead = "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: ";
constexpr const char* kSetupTail = "\r\nSession: %u;timeout=%u\r\nServer: %s\r\n\r\n";
constexpr const char* kRefusal = "RTSP/1.0 %u %s\r\nCSeq: %u\r\nServer: %s\r\n\r\n";
// Content-Length counts only what follows the blank line, so the body has to be finished before
// this is written.
constexpr const char* kDescribe =
    "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Type: application/sdp\r\nSession: %u;timeout=%u\r\nContent-Length: %u\r\n"
    "Server: %s\r\n\r\n%s";
constexpr const char* kNotAllowed = "RTSP/1.0 405 Method Not Allowed\r\nAllow: %s\r\n\r\n";
// The two numbers of the o= line are the session number and the CSeq, and the c= line takes the
// address with its TTL.
constexpr const char* kSdpSession =
    "v=0\r\no=- %u %u IN IP4 127.0.0.1\r\ns=Orbicast session\r\ni=Live media broadcasting over RTP or UDP\r\n"
    "t=0 0\r\na=range:npt=0-0\r\na=tool:%s\r\na=type:broadcast\r\nc=IN IP4 %s/%u\r\n";
// The trackID written here comes back in the URL of a SETUP, where setupTrack looks for the same
// spelling.
constexpr const char* kSdpMedia = "m=%s %u %s %u\r\na=control:trackID=%u\r\n";

// RTP payload types: MPEG audio, MPEG video, MPEG-2 transport stream.
constexpr uint32_t kPayloadMpegAudio = 14;
constexpr uint32_t kPayloadMpegVideo = 32;
constexpr uint32_t kPayloadTransport = 33;
// Enough for port 65535, and it limits a parsed number to 99999, so a uint32_t cannot overflow.
constexpr size_t kPortDigits = 5;
// An interleaved frame carries its channel in a single byte.
constexpr uint32_t kMaxChannel = 255;
constexpr std::string_view kTrackControl = "trackID=";
// The reasons a player shows for a refusal no other transport would change.
constexpr uint32_t kStatusForbidden = 403;
constexpr const char* kOtherHostReason = "Forbidden: the broadcast goes to another host";
constexpr uint32_t kStatusUnsupportedMedia = 415;
constexpr const char* kNoFormReason =
    "Unsupported Media Type: a program stream over plain UDP has no RTSP form; choose RTP or the transport stream";
constexpr uint32_t kStatusNotEnoughBandwidth = 453;
constexpr const char* kSessionsFullReason = "Not Enough Bandwidth: too many sessions";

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
    // The name is compared at the start of each line and with this exact case; the first line that
    // matches wins.
    static constexpr const char kName[] = "Transport:";
    const size_t nameLength = sizeof kName - 1;
    for (size_t line = 0; line < length;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(request + line, '\n', length - line));
        size_t end = lineEnd ? static_cast<size_t>(lineEnd - request) : length;
        if (end - line >= nameLength && std::memcmp(request + line, kName, nameLength) == 0) {
            size_t value = line + nameLength;
            while (value < end && isSpace(request[value])) ++value;
            // Strips the carriage return of the line end and trailing blanks, but does not go back
            // past the start of the value.
            size_t stop = end;
            while (stop > value && (request[stop - 1] == '\r' || isSpace(request[stop - 1]))) --stop;
            valueLength = stop - value;
            return request + value;
        }
        // On a last line without a line feed, `end` equals `length`, so this steps past it and
        // ends the loop.
        line = end + 1;
    }
    return nullptr;
}

// Digits at the start of `f`, at most five, as a number.
uint32_t leadingNumber(std::string_view f, size_t& used) {
    // `used` tells a missing number from a real 0. "5000-5001" gives 5000 with 4 used, "700000"
    // gives 70000 with 5 used, and "x" gives 0 with 0 used.
    uint32_t n = 0;
    used = 0;
    while (used < f.size() && used < kPortDigits && f[used] >= '0' && f[used] <= '9')
        n = n * 10 + static_cast<uint32_t>(f[used++] - '0');
    return n;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// One transport of the header's comma-separated list, as in
// "RTP/AVP/UDP;unicast;client_port=5000-5001".
TransportOffer parseOffer(std::string_view transport) {
    // The example above gives rtp and known set, multicast off and clientPort 5000. The profile
    // between the slashes is not looked at.
    TransportOffer o;
    size_t semicolon = transport.find(';');
    // Without a semicolon the position is npos, which substr takes as everything to the end.
    std::string_view spec = transport.substr(0, semicolon);
    // transport/profile[/lower]
    size_t slash = spec.find('/');
    std::string_view protocol = spec.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : spec.substr(slash + 1);
    size_t second = rest.find('/');
    std::string_view lower = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    o.rtp = equalsNoCase(protocol, "RTP");
    o.known = o.rtp || equalsNoCase(protocol, "RAW");
    // UDP, or no lower transport at all, leaves the default in place.
    if (equalsNoCase(lower, "TCP")) o.lower = TransportOffer::Lower::tcp;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : transport.substr(semicolon + 1);
    // Cuts one parameter off per turn. Unknown and empty ones match nothing and are passed over;
    // where unicast and multicast both appear, the later one counts.
    while (!params.empty()) {
        size_t end = params.find(';');
        std::string_view f = params.substr(0, end);
        params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
        size_t used = 0;
        if (f == "unicast") o.multicast = false;
        if (f == "multicast") o.multicast = true;
        if (f.starts_with("interleaved=")) {
            f.remove_prefix(std::strlen("interleaved="));
            // The parameter alone is enough to mean TCP, even where the transport was written as
            // plain "RTP/AVP".
            o.lower = TransportOffer::Lower::tcp;
            o.interleavedGiven = true;
            o.channelMin = leadingNumber(f, used);
            // One channel stands for a pair: "interleaved=4" gives 4-5, while "interleaved=4-7"
            // keeps 7 as its upper end.
            o.channelMax = o.channelMin + 1;
            if (used < f.size() && f[used] == '-') {
                size_t more = 0;
                o.channelMax = leadingNumber(f.substr(used + 1), more);
            }
            // Marks the whole offer unknown, so chooseSetup passes over it. "interleaved=255" goes
            // the same way, because its implied upper channel is 256.
            if (o.channelMin > kMaxChannel || o.channelMax > kMaxChannel) o.known = false;
        }
        if (f.starts_with("client_port=")) {
            f.remove_prefix(std::strlen("client_port="));
            o.clientPortGiven = true;
            // Only the first port is kept; the second of a pair is not read.
            o.clientPort = leadingNumber(f, used);
        }
    }
    // Interleaving is unicast over the connection, whatever else the offer says.
    if (o.lower == TransportOffer::Lower::tcp) o.multicast = false;
    return o;
}

}  // namespace

// The match is exact and depends on case. Anything else, the empty string included, is `other`,
// which is answered with 405.
RtspMethod rtspMethod(const char* method) {
    struct Name {
        const char* text;
        RtspMethod method;
    };
    static constexpr Name kNames[] = {{"OPTIONS", RtspMethod::options},          {"DESCRIBE", RtspMethod::describe},
                                      {"SETUP", RtspMethod::setup},              {"PLAY", RtspMethod::play},
                                      {"PAUSE", RtspMethod::pause},              {"TEARDOWN", RtspMethod::teardown},
                                      {"GET_PARAMETER", RtspMethod::getParameter}};
    for (const Name& n : kNames)
        if (std::strcmp(method, n.text) == 0) return n.method;
    return RtspMethod::other;
}

// RTP can be described whatever it carries; plain UDP only when it carries a transport stream.
// SETUP and DESCRIBE both refuse on this same test.
bool describable(const BroadcastDescription& d) {
    return d.protocol == orbicast::kProtocolRtp || d.streamType == orbicast::kStreamTransport;
}

bool isMulticast(uint32_t address) {
    const uint8_t first = reinterpret_cast<const uint8_t*>(&address)[0];
    return first >= 224 && first <= 239;
}

TransportOffers transportOffers(const char* request, size_t length) {
    TransportOffers out;
    size_t valueLength = 0;
    const char* value = transportHeader(request, strnlen(request, length), valueLength);
    if (!value) return out;
    // Set even when the value is empty. Such a request then has no offers and ends as unsupported,
    // whereas one without the header takes what is sent.
    out.present = true;
    std::string_view list(value, valueLength);
    // Offers keep the order of the header, which chooseSetup follows; those beyond
    // kMaxTransportOffers are not read.
    while (!list.empty() && out.count < kMaxTransportOffers) {
        size_t end = list.find(',');
        std::string_view one = list.substr(0, end);
        while (!one.empty() && isSpace(one.front())) one.remove_prefix(1);
        // An empty entry, as between two commas, takes up no place.
        if (!one.empty()) out.offers[out.count++] = parseOffer(one);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return out;
}

SetupAnswer chooseSetup(const TransportOffers& offers, const BroadcastDescription& d, uint32_t track,
                        uint32_t requester) {
    SetupAnswer a;
    // Separate audio and video streams use two ports, so video is shifted by the offset; a
    // transport stream holds both on one port and is not.
    a.port = d.udpPort + (track == kVideoTrack && d.streamType != orbicast::kStreamTransport
                              ? orbicast::kVideoPortOffset
                              : 0);
    if (!describable(d)) {
        a.kind = SetupAnswer::Kind::noForm;
        return a;
    }
    const bool group = isMulticast(d.destination);
    // Datagrams to a single address reach that host alone. The test comes before the offers, so
    // another host is refused even if it offers interleaving; a destination of 0 is an address
    // that could not be read.
    if (!group && (d.destination == 0 || d.destination != requester)) {
        a.kind = SetupAnswer::Kind::otherHost;
        return a;
    }
    const bool rtp = d.protocol == orbicast::kProtocolRtp;
    // A request that names no transport takes what is sent.
    if (!offers.present) {
        // Here the kind means that the reply names the destination, which may also be the
        // requester's own address.
        a.kind = SetupAnswer::Kind::multicast;
        return a;
    }
    for (size_t i = 0; i < offers.count; ++i) {
        const TransportOffer& o = offers.offers[i];
        // The offer must match the broadcast: RTP is not answered with raw UDP, nor the other way
        // round.
        if (!o.known || o.rtp != rtp) continue;
        if (o.lower == TransportOffer::Lower::tcp) {
            // Only RTP has packets of its own to carry over the connection.
            if (!rtp) continue;
            a.kind = SetupAnswer::Kind::interleaved;
            // Without channels in the offer each track gets its own pair: track 1 gets 0-1 and
            // track 2 gets 2-3. Tracks count from 1, as 0 would wrap.
            a.channelMin = o.interleavedGiven ? o.channelMin : (track - 1) * 2;
            a.channelMax = o.interleavedGiven ? o.channelMax : a.channelMin + 1;
            return a;
        }
        if (o.multicast) {
            // A unicast port can be bound by one player alone, so RTP to the requester's own
            // address is better carried over the connection; the raw transport stream has
            // no such way, and is told its destination, to which the datagrams go already.
            if (!group && rtp) continue;
            a.kind = SetupAnswer::Kind::multicast;
            return a;
        }
        // Players keep receiving on the port they offered whatever the reply names, so
        // unicast is answered only when that is the broadcast's own port.
        if (!group && o.clientPortGiven && o.clientPort == a.port) {
            a.kind = SetupAnswer::Kind::unicast;
            return a;
        }
    }
    // Also the end for a header in which no offer was left to try.
    a.kind = SetupAnswer::Kind::unsupported;
    return a;
}

void writeOptionsReply(ReplyWriter& w, uint32_t cseq, uint32_t session) {
    w.append(kOptions, cseq, session, kRtspSessionTimeoutSeconds, kProductAgent, kRtspMethodList);
}

void writeSessionReply(ReplyWriter& w, uint32_t cseq, uint32_t session) {
    w.append(kWithSession, cseq, session, kRtspSessionTimeoutSeconds, kProductAgent);
}

// Names no session, since the one asked about has just ended.
void writeTeardownReply(ReplyWriter& w, uint32_t cseq) { w.append(kTeardown, cseq, kProductAgent); }

void writeSetupReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d, uint32_t track,
                     const SetupAnswer& answer) {
    const bool rtp = d.protocol == orbicast::kProtocolRtp;
    // Only RTP video uses the second server port; audio and raw UDP use the first.
    const uint32_t serverPort = d.serverPorts[rtp && track == kVideoTrack ? 1 : 0];
    w.append(kSetupHead, cseq);
    switch (answer.kind) {
    case SetupAnswer::Kind::interleaved:
        w.append("RTP/AVP/TCP;unicast;interleaved=%u-%u", answer.channelMin, answer.channelMax);
        break;
    // RTP names a pair because RTCP goes on the next port up, so port 5000 is written as
    // 5000-5001. Raw UDP has a single port.
    case SetupAnswer::Kind::unicast:
        if (rtp)
            w.append("RTP/AVP;unicast;client_port=%u-%u;server_port=%u-%u", answer.port, answer.port + 1, serverPort,
                     serverPort + 1);
        else
            w.append("RAW/RAW/UDP;unicast;client_port=%u;server_port=%u", answer.port, serverPort);
        break;
    // Takes the multicast kind. The refusing kinds must be handled by the caller beforehand, as
    // they would be written as a success here.
    default:
        if (rtp)
            w.append("RTP/AVP;multicast;destination=%s;port=%u-%u;ttl=%u", d.udpAddress, answer.port, answer.port + 1,
                     d.ttl);
        else
            w.append("%s;multicast;destination=%s;port=%u;ttl=%u", setupTransport(d), d.udpAddress, answer.port, d.ttl);
        break;
    }
    w.append(kSetupTail, session, kRtspSessionTimeoutSeconds, kProductAgent);
}

void writeUnsupportedTransport(ReplyWriter& w, uint32_t cseq) {
    w.append(kRefusal, 461u, "Unsupported Transport", cseq, kProductAgent);
}

void writeOtherHostRefusal(ReplyWriter& w, uint32_t cseq) {
    w.append(kRefusal, kStatusForbidden, kOtherHostReason, cseq, kProductAgent);
}

void writeNoFormRefusal(ReplyWriter& w, uint32_t cseq) {
    w.append(kRefusal, kStatusUnsupportedMedia, kNoFormReason, cseq, kProductAgent);
}

void writeSessionFull(ReplyWriter& w, uint32_t cseq) {
    w.append(kRefusal, kStatusNotEnoughBandwidth, kSessionsFullReason, cseq, kProductAgent);
}

void writeSdp(ReplyWriter& w, uint32_t session, uint32_t cseq, const BroadcastDescription& d) {
    w.append(kSdpSession, session, cseq, kProductAgent, d.udpAddress, d.ttl);
    const char* transport = sdpTransport(d);
    // One media line covers the whole transport stream. It carries the audio track number, so the
    // SETUP that follows from it gets the unshifted port.
    if (d.streamType == orbicast::kStreamTransport) {
        w.append(kSdpMedia, "video", d.udpPort, transport, kPayloadTransport, kAudioTrack);
        return;
    }
    // These ports must equal those chooseSetup works out: audio on the base port, video above it
    // by the offset.
    w.append(kSdpMedia, "audio", d.udpPort, transport, kPayloadMpegAudio, kAudioTrack);
    if (!d.audioOnly)
        w.append(kSdpMedia, "video", d.udpPort + orbicast::kVideoPortOffset, transport, kPayloadMpegVideo, kVideoTrack);
}

void writeDescribeReply(ReplyWriter& w, uint32_t cseq, uint32_t session, const BroadcastDescription& d) {
    if (!describable(d)) {
        writeNoFormRefusal(w, cseq);
        return;
    }
    char sdp[kSdpBytes];
    // The body has a writer and a buffer of its own, since its size is needed for the header that
    // goes out ahead of it.
    ReplyWriter body(sdp, sizeof sdp);
    writeSdp(body, session, cseq, d);
    w.append(kDescribe, cseq, session, kRtspSessionTimeoutSeconds, static_cast<uint32_t>(body.size()), kProductAgent,
             body.data());
}

void writeRtspNotAllowed(ReplyWriter& w) { w.append(kNotAllowed, kRtspMethodList); }

uint32_t setupTrack(const char* url) {
    std::string_view u(url);
    // Searches from the end, so an earlier "trackID=" in the path does not count.
    size_t at = u.rfind(kTrackControl);
    if (at == std::string_view::npos) return kAudioTrack;
    std::string_view digits = u.substr(at + kTrackControl.size());
    uint32_t track = 0;
    for (char c : digits) {
        // The track is compared before the next digit is added, so a long run of digits leaves the
        // loop before the number can overflow. Any character after the digits also makes it audio.
        if (c < '0' || c > '9' || track > kVideoTrack) return kAudioTrack;
        track = track * 10 + static_cast<uint32_t>(c - '0');
    }
    // No digits, or a number that is not the video track, falls back to audio instead of refusing
    // the request.
    return !digits.empty() && track == kVideoTrack ? kVideoTrack : kAudioTrack;
}

uint32_t setupPort(const char* url, const BroadcastDescription& d) {
    return setupTrack(url) == kVideoTrack ? d.udpPort + orbicast::kVideoPortOffset : d.udpPort;
}
