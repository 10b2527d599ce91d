/*
 * Answers RTSP requests and carries the broadcast's RTP packets over the connection that asked for
 * them. handleRtspRequest settles the session number, works on the session table and gathers the
 * reply in one ReplyWriter, sent once at the end. The table is shared by the whole process and is
 * asked by session number or by connection id; PluginHooks is how it switches the broadcast and
 * updates the client list. While packets flow, serveInterleaved holds the connection and passes
 * requests that arrive in between to handleRequest, then asks the table whether a session still
 * plays there.
 */
#include "servers/rtsp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "broadcast/broadcast_control.h"
#include "broadcast/broadcast_sessions.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "servers/client_registry.h"
#include "servers/http_handler.h"
#include "servers/rtsp_messages.h"
#include "servers/rtsp_relay.h"
#include "servers/rtsp_sessions.h"

namespace {

// How often a connection that carries packets looks for requests and time-outs.
constexpr uint32_t kInterleavedWaitMs = 20;
// What one send of packets carries at most.
constexpr size_t kInterleavedSendBytes = 64 * 1024;

// The broadcast as RTSP switches it: started only when off, stopped only when it is still
// the broadcast RTSP started.
class PluginHooks final : public RtspSessionHooks {
public:
    // An empty result means there is nothing for RTSP to stop later: the broadcast was already
    // running, or the switch did not bring it up.
    std::optional<uint64_t> startBroadcast() override {
        if (pluginState.intake.broadcastActive == 1) return std::nullopt;
        // The same call starts and stops, so the check before it keeps a running broadcast from
        // being switched off here.
        toggleBroadcast();
        if (pluginState.intake.broadcastActive != 1) return std::nullopt;
        return broadcastStartCount();
    }
    // The token is the start count that startBroadcast returned; a token of 4 against a count of 5
    // leaves the running broadcast alone.
    void stopBroadcast(uint64_t token) override {
        if (pluginState.intake.broadcastActive == 1 && broadcastStartCount() == token) toggleBroadcast();
    }
    void playing(uint32_t session, const sockaddr_in& peer) override { joinClientListAsSession(peer, session); }
    void ended(uint32_t session) override { leaveClientListAsSession(session); }
};

// Raised before use, so the first connection gets id 1.
std::atomic<uint64_t> connectionIds{0};

const RtspConnection* connectionOf(ReplySink& sink) { return sink.rtspConnection(); }
uint64_t connectionIdOf(ReplySink& sink) {
    const RtspConnection* c = connectionOf(sink);
    return c ? c->id : kNoRtspConnection;
}

// In network byte order; 0 for text that is no address.
uint32_t addressOf(const char* dotted) {
    const uint32_t a = inet_addr(dotted);
    return a == INADDR_NONE ? 0 : a;
}

// Of one copy of the settings, which holds the address the description points to.
BroadcastDescription describeBroadcast(const SettingsValues& settings) {
    const PluginState& s = pluginState;
    BroadcastDescription d;
    d.protocol = settings.protocol;
    d.streamType = settings.streamType;
    d.udpAddress = settings.udpAddress;
    // Text that does not start with a number gives port 0.
    d.udpPort = static_cast<uint32_t>(std::strtoul(settings.udpPort, nullptr, 10));
    d.ttl = settings.ttl;
    d.audioOnly = s.channel.streamMix == orbicast::kMixAudioOnly;
    d.destination = addressOf(settings.udpAddress);
    d.serverPorts[0] = kAudioPortBase;
    d.serverPorts[1] = kVideoPortBase;
    return d;
}

// Chooses first and books second: setup is called on the table only once an answerable form is
// found, so each refusal before it registers nothing.
void answerSetup(const RequestFields& fields, uint32_t session, const char* request, size_t length, ReplySink& sink,
                 ReplyWriter& w, const BroadcastDescription& d, uint64_t nowMs) {
    const uint32_t track = setupTrack(fields.path);
    const SetupAnswer answer = chooseSetup(transportOffers(request, length), d, track, sink.peer().sin_addr.s_addr);
    switch (answer.kind) {
    case SetupAnswer::Kind::noForm:
        writeNoFormRefusal(w, fields.cseq);
        return;
    case SetupAnswer::Kind::otherHost:
        writeOtherHostRefusal(w, fields.cseq);
        return;
    case SetupAnswer::Kind::unsupported:
        writeUnsupportedTransport(w, fields.cseq);
        return;
    default:
        break;
    }
    const uint64_t connection = connectionIdOf(sink);
    // Packets over the connection need one to go over.
    if (answer.kind == SetupAnswer::Kind::interleaved && connection == kNoRtspConnection) {
        writeUnsupportedTransport(w, fields.cseq);
        return;
    }
    // Only the lower channel of the pair is passed on: interleaved=2-3 becomes 2, and the forms
    // sent as datagrams pass kNoChannel.
    const int32_t channel =
        answer.kind == SetupAnswer::Kind::interleaved ? static_cast<int32_t>(answer.channelMin) : kNoChannel;
    if (!rtspSessions().setup(session, track, channel, connection, nowMs)) {
        writeSessionFull(w, fields.cseq);
        return;
    }
    writeSetupReply(w, fields.cseq, session, d, track, answer);
}

// The line feed in the pattern ties the match to the start of a header line, so the same word
// inside another header's value does not count.
bool carriesSession(const char* request, size_t length) {
    static constexpr std::string_view kSessionLine = "\nSession: ";
    return std::string_view(request, strnlen(request, length)).find(kSessionLine) != std::string_view::npos;
}

// The session of the request: the one it names, or a number no session has had. The clock
// alone is not enough: players started together ask in the same microsecond, and would
// share a session and its end.
uint32_t sessionOf(const RequestFields& fields, const char* request, size_t length) {
    if (carriesSession(request, length)) return fields.sessionNumber;
    static std::atomic<uint32_t> last{0};
    uint32_t seen = last.load();
    uint32_t proposed = 0;
    // Takes the clock value if it is above the last number given, else the next one up: after 500,
    // a clock of 500 gives 501 and a clock of 900 gives 900. The inner loop steps over 0, which a
    // wrap can produce, and over numbers in use. A failed exchange loads the other thread's number
    // into `seen`, so the proposal is worked out afresh.
    do {
        proposed = fields.sessionNumber > seen ? fields.sessionNumber : seen + 1;
        while (proposed == 0 || rtspSessions().known(proposed)) ++proposed;
    } while (!last.compare_exchange_weak(seen, proposed));
    return proposed;
}

// Polls without waiting. A closed connection also counts as readable; the recv that follows then
// reports it.
bool readable(SOCKET socket) {
    fd_set set{};
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval none{0, 0};
    return select(static_cast<int>(socket) + 1, &set, nullptr, nullptr, &none) > 0;
}

// Serves what `buffer` holds: interleaved frames from the client (its RTCP) are skipped,
// whole requests answered. False when the bytes cannot be a request.
bool serveReceived(char* buffer, size_t& have, size_t& skip, ReplySink& sink) {
    // Each turn settles what stands at the front of the buffer. `skip` belongs to the caller
    // because a frame may arrive in parts: with 1000 bytes to skip and 300 received, 300 are
    // dropped now and 700 remain for the next call.
    for (;;) {
        size_t used = 0;
        if (skip > 0) {
            used = skip < have ? skip : have;
            skip -= used;
        } else if (have >= kInterleavedHeaderBytes && buffer[0] == '$') {
            // The length is big-endian and leaves out the header: bytes 01 2C mean 300, to which
            // the header size is added.
            skip = kInterleavedHeaderBytes + (size_t{static_cast<uint8_t>(buffer[2])} << 8 |
                                              static_cast<uint8_t>(buffer[3]));
            continue;
        } else if (have == 0 || buffer[0] == '$') {
            // Nothing is left, or a frame whose header has not fully arrived; both wait for more
            // bytes.
            return true;
        } else {
            used = requestEnd(buffer, have);
            // An unfinished request may wait while there is room; in a full buffer no further byte
            // could complete it.
            if (used == 0) return have < kRequestBytes;
            handleRequest(buffer, used, sink);
        }
        have -= used;
        std::memmove(buffer, buffer + used, have);
        // Clears the tail so that no bytes of the answered request stand behind the next one.
        std::memset(buffer + have, 0, kRequestBytes - have);
    }
}

}  // namespace

RtspSessionTable& rtspSessions() {
    // Built before the table that refers to it, and therefore destroyed after it.
    static PluginHooks hooks;
    static RtspSessionTable table(hooks);
    return table;
}

RtspConnection newRtspConnection() { return RtspConnection{++connectionIds}; }

void rtspConnectionClosed(const RtspConnection& connection) { rtspSessions().connectionClosed(connection.id); }

DWORD rtspWaitMs(const RtspConnection& connection, DWORD idleMs) {
    const std::optional<uint64_t> expiry = rtspSessions().nextExpiryMs(connection.id);
    if (!expiry) return idleMs;
    const uint64_t now = GetTickCount64();
    // Compared before subtracting, as the unsigned difference would wrap for a time already past.
    if (*expiry <= now) return 0;
    // The difference is compared in 64 bits before the cast, so a distant expiry is not cut down
    // to a short wait. An expiry 300 ms away with an idleMs of 5000 gives 300.
    return *expiry - now < idleMs ? static_cast<DWORD>(*expiry - now) : idleMs;
}

bool rtspInterleaving(const RtspConnection& connection) {
    int32_t audio = kNoChannel, video = kNoChannel;
    return rtspSessions().interleavedChannels(connection.id, audio, video);
}

bool serveInterleaved(SOCKET socket, char* buffer, size_t& have, const RtspConnection& connection, ReplySink& sink) {
    RtspSessionTable& sessions = rtspSessions();
    int32_t audio = kNoChannel, video = kNoChannel;
    if (!sessions.interleavedChannels(connection.id, audio, video)) return true;
    RtspRelay relay;
    if (!relay.attach(audio, video)) return true;
    std::unique_ptr<uint8_t[]> frames(new (std::nothrow) uint8_t[kInterleavedSendBytes]);
    if (!frames) return false;
    // A player that stops reading is dropped, not waited for.
    sink.boundSends();
    size_t skip = 0;
    while (pluginState.settings.httpEnabled == 1) {
        // The wait given to take also paces the loop, which has no other pause.
        if (size_t n = relay.take(frames.get(), kInterleavedSendBytes, kInterleavedWaitMs))
            if (!sink.sendAll(reinterpret_cast<const char*>(frames.get()), n)) return false;
        const uint64_t now = GetTickCount64();
        if (readable(socket)) {
            // After serveReceived returns true there is room for at least one byte, so the length
            // asked for here does not fall to 0, which would look like a closed connection.
            const int received = recv(socket, buffer + have, static_cast<int>(kRequestBytes - have), 0);
            if (received <= 0) return false;
            have += static_cast<size_t>(received);
            // Any received bytes count, RTCP frames included, not only whole requests.
            sessions.touchConnection(connection.id, now);
            if (!serveReceived(buffer, have, skip, sink)) return false;
        }
        sessions.expire(now);
        int32_t nowAudio = kNoChannel, nowVideo = kNoChannel;
        // Asked last, since both a request just served and the expiry can have ended the session.
        if (!sessions.interleavedChannels(connection.id, nowAudio, nowVideo)) return true;
    }
    // Reached when httpEnabled is no longer 1.
    return false;
}

void handleRtspRequest(const RequestFields& fields, const char* request, size_t length, ReplySink& sink, char* reply,
                       size_t replyCapacity) {
    ReplyWriter w(reply, replyCapacity);
    // This copy must live until the reply is written, because the description points into it.
    const SettingsValues settings = settingsSnapshot();
    const BroadcastDescription d = describeBroadcast(settings);
    RtspSessionTable& sessions = rtspSessions();
    const uint64_t now = GetTickCount64();
    // Runs before the touch below, so a request that comes after its session's time-out does not
    // renew it.
    sessions.expire(now);
    const uint32_t session = sessionOf(fields, request, length);
    sessions.touch(session, now);
    switch (rtspMethod(fields.method)) {
    case RtspMethod::options:
        writeOptionsReply(w, fields.cseq, session);
        break;
    // PAUSE does not halt the packets; like GET_PARAMETER it has the touch above as its effect.
    case RtspMethod::pause:
    case RtspMethod::getParameter:
        writeSessionReply(w, fields.cseq, session);
        break;
    case RtspMethod::play:
        sessions.play(session, connectionIdOf(sink), sink.peer(), now);
        writeSessionReply(w, fields.cseq, session);
        break;
    case RtspMethod::teardown:
        sessions.teardown(session);
        writeTeardownReply(w, fields.cseq);
        break;
    case RtspMethod::setup:
        answerSetup(fields, session, request, length, sink, w, d, now);
        break;
    case RtspMethod::describe:
        writeDescribeReply(w, fields.cseq, session, d);
        break;
    case RtspMethod::other:
        writeRtspNotAllowed(w);
        break;
    }
    sink.sendOnce(w.data(), w.size());
}
