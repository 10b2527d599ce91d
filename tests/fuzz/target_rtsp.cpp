// The RTSP request handling of one request: its words and CSeq, the track and port its URL
// names, the transports its Transport header offers, the answer chosen for a SETUP and
// every reply written from them. The first byte picks the broadcast being described; the
// rest is the request.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "core/orbicast_constants.h"
#include "fuzz_targets.h"
#include "reply_checks.h"
#include "servers/request_parser.h"
#include "servers/rtsp_messages.h"

namespace fuzz {
namespace {

constexpr size_t kReplyBytes = 4096;
constexpr uint32_t kRequester = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr uint32_t kGroup = 0x030201EF;      // 239.1.2.3
constexpr uint32_t kOtherHost = 0x0500000A;  // 10.0.0.5
constexpr uint32_t kPorts[] = {1234, 5004, 8000, 65532};

std::string_view text(const ReplyWriter& w) { return {w.data(), w.size()}; }

// The CSeq line of the reply carries the request's number.
void checkCseq(std::string_view reply, uint32_t cseq) {
    // The leading line break lets only a header at the start of a line match; the 8 skipped below
    // is the length of this search text.
    const size_t at = reply.find("\r\nCSeq: ");
    FUZZ_CHECK(at != std::string_view::npos);
    const std::string_view value = reply.substr(at + 8);
    uint32_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    // For "CSeq: 7" the parse stops at the carriage return, so the line must end right after the
    // digits. A number too large for 32 bits fails through the error code.
    FUZZ_CHECK(error == std::errc() && n == cseq && std::string_view(end, 2) == "\r\n");
}

// For replies without a body. The writer must not have filled up, since a cut reply could lose its
// last headers; DESCRIBE, which may carry a body, is checked separately below.
void checkReply(const ReplyWriter& w, uint32_t cseq) {
    FUZZ_CHECK(!w.full());
    const std::string_view body =
        checkReplyHeader(text(w), "RTSP/1.0 ", {"CSeq", "Session", "Server", "Public", "Transport"});
    FUZZ_CHECK(body.empty());
    checkCseq(text(w), cseq);
}

}  // namespace

void rtsp(Input input) {
    if (input.empty()) return;
    // Each bit group picks one property. 0xA9 gives RTP (bit 0), no transport stream, not audio
    // only, destination 1 (bits 3-4, the requester itself), port 5004 (bits 5-6) and a TTL of 2
    // (bit 7).
    const uint8_t config = input[0];
    BroadcastDescription d;
    d.protocol = (config & 1) ? orbicast::kProtocolRtp : 0;
    d.streamType = (config & 2) ? orbicast::kStreamTransport : 0;
    d.audioOnly = (config & 4) != 0;
    const uint32_t destinations[] = {kGroup, kRequester, kOtherHost, 0};
    // Indexed by the same two bits as the numeric destinations, so both lists must keep the same
    // order.
    const char* const addresses[] = {"239.1.2.3", "127.0.0.1", "10.0.0.5", "none"};
    d.destination = destinations[(config >> 3) & 3];
    d.udpAddress = addresses[(config >> 3) & 3];
    d.udpPort = kPorts[(config >> 5) & 3];
    d.ttl = 1 + (config >> 7);
    d.serverPorts[0] = 6970;
    d.serverPorts[1] = 6972;

    // Exactly the request's size: a read past it shows.
    const Input rest = input.subspan(1);
    const std::unique_ptr<char[]> request(new char[rest.size()]);
    std::copy(rest.begin(), rest.end(), request.get());

    static RequestFields fields;
    parseRequest(request.get(), rest.size(), 7, fields);
    // The result is dropped: the call only has to get through whatever method text the parser
    // left.
    rtspMethod(fields.method);

    const uint32_t track = setupTrack(fields.path);
    FUZZ_CHECK(track == kAudioTrack || track == kVideoTrack);
    FUZZ_CHECK(setupPort(fields.path, d) == d.udpPort + (track == kVideoTrack ? orbicast::kVideoPortOffset : 0));

    const TransportOffers offers = transportOffers(request.get(), rest.size());
    FUZZ_CHECK(offers.count <= kMaxTransportOffers);
    // A header that is present may still yield no offers, but offers never come without one.
    FUZZ_CHECK(offers.present || offers.count == 0);
    for (size_t i = 0; i < offers.count; ++i) {
        const TransportOffer& o = offers.offers[i];
        // The limit is five digits rather than 65535, so an offer of port 70000 passes here.
        FUZZ_CHECK(o.clientPort <= 99999);
        if (o.lower == TransportOffer::Lower::tcp) FUZZ_CHECK(!o.multicast);
        // Channel numbers of an offer that was not recognised are left unchecked.
        if (o.interleavedGiven && o.known) FUZZ_CHECK(o.channelMin <= 255 && o.channelMax <= 255);
    }

    const SetupAnswer answer = chooseSetup(offers, d, track, kRequester);
    const bool rtp = d.protocol == orbicast::kProtocolRtp;
    const bool group = isMulticast(d.destination);
    switch (answer.kind) {
    case SetupAnswer::Kind::noForm:
        FUZZ_CHECK(!describable(d));
        break;
    case SetupAnswer::Kind::otherHost:
        FUZZ_CHECK(!group && d.destination != kRequester);
        break;
    case SetupAnswer::Kind::unicast: {
        // Only to the requester, and only on the port it asked for itself.
        FUZZ_CHECK(!group && d.destination == kRequester);
        bool asked = false;
        // An offer that named no client port does not count, even if its port field happens to
        // equal the answer's.
        for (size_t i = 0; i < offers.count; ++i)
            asked = asked || (offers.offers[i].clientPortGiven && offers.offers[i].clientPort == answer.port);
        FUZZ_CHECK(asked);
        break;
    }
    case SetupAnswer::Kind::interleaved:
        FUZZ_CHECK(rtp && answer.channelMin <= 255 && answer.channelMax <= 255);
        break;
    case SetupAnswer::Kind::multicast:
        // This form is also accepted for a broadcast sent to the requester alone, but never for
        // one going to another host.
        FUZZ_CHECK(group || d.destination == kRequester);
        break;
    case SetupAnswer::Kind::unsupported:
        break;
    }
    // Together with the noForm case above, this makes the refusal occur exactly when the broadcast
    // cannot be described.
    if (answer.kind != SetupAnswer::Kind::noForm) FUZZ_CHECK(describable(d));

    static char buffer[kReplyBytes];
    const uint32_t session = fields.sessionNumber;
    {
        // Every reply reuses the one static buffer, so views into a reply must be finished with
        // before the next writer starts.
        ReplyWriter w(buffer, sizeof buffer);
        switch (answer.kind) {
        case SetupAnswer::Kind::noForm:
            writeNoFormRefusal(w, fields.cseq);
            break;
        case SetupAnswer::Kind::otherHost:
            writeOtherHostRefusal(w, fields.cseq);
            break;
        case SetupAnswer::Kind::unsupported:
            writeUnsupportedTransport(w, fields.cseq);
            break;
        default:
            writeSetupReply(w, fields.cseq, session, d, track, answer);
            // One transport, naming the answer's port.
            const std::string_view reply = text(w);
            const size_t at = reply.find("\r\nTransport: ");
            FUZZ_CHECK(at != std::string_view::npos);
            // The value starts 13 characters after the match, the length of the search text. The
            // search for its end starts at +2 to step over the line break that opened the match: a
            // match at 40 and a line end at 90 give 37 characters from 53.
            const std::string_view transport = reply.substr(at + 13, reply.find("\r\n", at + 2) - at - 13);
            FUZZ_CHECK(transport.find(',') == std::string_view::npos);
            // An interleaved answer is carried by channels, so no port is expected. The search
            // text also matches inside "client_port=".
            if (answer.kind != SetupAnswer::Kind::interleaved)
                FUZZ_CHECK(transport.find("port=" + std::to_string(answer.port)) != std::string_view::npos);
            break;
        }
        checkReply(w, fields.cseq);
    }
    {
        ReplyWriter w(buffer, sizeof buffer);
        writeOptionsReply(w, fields.cseq, session);
        checkReply(w, fields.cseq);
    }
    {
        ReplyWriter w(buffer, sizeof buffer);
        writeDescribeReply(w, fields.cseq, session, d);
        FUZZ_CHECK(!w.full());
        const std::string_view body = checkReplyHeader(
            text(w), "RTSP/1.0 ", {"CSeq", "Session", "Server", "Content-Type", "Content-Length"});
        checkCseq(text(w), fields.cseq);
        if (describable(d)) {
            // The line breaks on both sides make the number match whole, so a length of 12 is not
            // found in 120.
            const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            FUZZ_CHECK(text(w).find(length) != std::string_view::npos);
            FUZZ_CHECK(body.starts_with("v=0\r\n") && body.ends_with("\r\n") && onlyLines(body));
        } else {
            // With nothing to describe, the reply must still have a sound header and the right
            // CSeq, but no body.
            FUZZ_CHECK(body.empty());
        }
    }
}

}  // namespace fuzz
