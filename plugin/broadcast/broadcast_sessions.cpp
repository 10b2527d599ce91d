/*
 * Opens, points and closes the sockets the broadcast sends through. Opening creates both RTP
 * sessions and takes the audio session's socket as the raw send socket too, then sizes datagrams
 * by what that socket accepts. setDestinations later reads the settings and fills either the
 * sessions' destination lists or udpDestination, depending on the protocol. All of this changes
 * the shared BroadcastState, so opening and closing take the broadcast lock themselves, while
 * setDestinations relies on its caller holding it.
 */
#include "broadcast/broadcast_sessions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "broadcast/batch_timer.h"
#include "broadcast/broadcast_lock.h"
#include "broadcast/datagram_batch.h"
#include "broadcast/remux.h"
#include "broadcast/rtp_session.h"
#include "broadcast/sender_core.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "win32/winsock.h"

namespace {

// The width of the text field bounds the scan, so a port that fills it without a terminator is not
// read past its end.
constexpr uint32_t kPortDigits = sizeof(Settings::udpPort);
constexpr uint32_t kDecimalBase = 10;

// A session's socket handle as our sockets take it; -1 (none) is INVALID_SOCKET.
SOCKET socketOf(intptr_t handle) { return handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(handle); }

// The number at the start of a decimal port text, cut to 16 bits as a u_short cast does.
uint16_t portNumber(const char* text) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < kPortDigits && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * kDecimalBase + static_cast<uint32_t>(text[i] - '0');
    // 70000 comes out as 4464, which is 70000 - 65536; text that does not start with a digit gives
    // 0.
    return static_cast<uint16_t>(value);
}

// The dotted address in a fixed text field, read no further than the field.
template <size_t N>
uint32_t addressOf(const char (&field)[N]) {
    // The extra zero byte ends the text even when the field is full. inet_addr returns network
    // byte order, so callers store the result without swapping it.
    char text[N + 1] = {};
    std::memcpy(text, field, N);
    return inet_addr(text);
}

void configureSession(RtpSession& session) {
    const BroadcastState& b = pluginState.broadcast;
    session.setMaximumPacketSize(std::min(b.maxMessageSize, kPayloadCap));
    session.setTimestampUnit(kTimestampUnit);
    // The TOOL item goes with its zero byte.
    session.setLocalTool({reinterpret_cast<const uint8_t*>(orbicast::kProductAgent), sizeof orbicast::kProductAgent});
    session.setSessionBandwidth(kSessionBandwidth);
}

void setIntOption(SOCKET socket, int option, int value) {
    setsockopt(socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

void setDestinations() {
    PluginState& s = pluginState;
    BroadcastState& b = s.broadcast;
    const SettingsValues settings = settingsSnapshot();
    const uint8_t ttl = settings.ttl;
    const uint32_t address = addressOf(settings.udpAddress);
    const uint16_t port = portNumber(settings.udpPort);
    RtpSession* sessions[] = {b.videoSession, b.audioSession};
    if (settings.protocol == orbicast::kProtocolRtp) {
        // Cleared first, so applying the settings again replaces the old destination instead of
        // adding a second one.
        for (RtpSession* session : sessions)
            if (session) session->clearDestinations();
        if (b.audioSession) b.audioSession->addDestination(address, port);
        if (b.videoSession) b.videoSession->addDestination(address, static_cast<uint16_t>(port + orbicast::kVideoPortOffset));
        for (RtpSession* session : sessions)
            if (session && session->isCreated()) session->setMulticastTtl(ttl);
    } else {
        setIntOption(b.sendSocket, IP_MULTICAST_TTL, ttl);
        b.udpDestination.sin_family = AF_INET;
        // Only the port is swapped here: portNumber gives host order, while the address is already
        // in network order.
        b.udpDestination.sin_port = htons(port);
        b.udpDestination.sin_addr.s_addr = address;
    }
    const uint32_t multicastInterface = addressOf(settings.bindAddress);
    for (RtpSession* session : sessions) {
        if (!session || !session->isCreated()) continue;
        SOCKET socket = socketOf(session->sendingSocket());
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&multicastInterface),
                   sizeof multicastInterface);
        // IP_TTL covers unicast destinations; the multicast TTL is a separate option, set in the
        // protocol branches above.
        setIntOption(socket, IP_TTL, ttl);
    }
    b.sendSocket =
        b.audioSession && b.audioSession->isCreated() ? socketOf(b.audioSession->sendingSocket()) : INVALID_SOCKET;
}

static_assert(sizeof(BroadcastState::crcTable) / sizeof(uint32_t) == kCrcTableEntries);
void buildCrcTable() { buildCrcTable(pluginState.broadcast.crcTable); }

void openBroadcastSessions() {
    BroadcastState& b = pluginState.broadcast;
    startBatchTimer();
    BroadcastLockHold held;
    b.audioSession = &b.audioSessionObject;
    b.videoSession = &b.videoSessionObject;
    b.sendSocket =
        b.audioSessionObject.create(kAudioPortBase) ? socketOf(b.audioSessionObject.sendingSocket()) : INVALID_SOCKET;
    std::memset(&b.udpDestination, 0, sizeof b.udpDestination);
    b.udpDestination.sin_family = AF_INET;
    uint32_t size = 0;
    int sizeLength = sizeof size;
    // A failed query, as on an invalid socket, leaves 0, and payloadSize then becomes 0 as well.
    b.maxMessageSize =
        getsockopt(b.sendSocket, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size), &sizeLength) == 0 ? size
                                                                                                                : 0;
    b.payloadSize = std::min(b.maxMessageSize, kPayloadCap);
    // Must follow the query above, since configureSession reads maxMessageSize.
    configureSession(b.audioSessionObject);
    b.videoSessionObject.create(kVideoPortBase);
    configureSession(b.videoSessionObject);
    // The datagram buffer holds the cap, so a payload size recomputed later always fits.
    if (!b.payloadBuffer) b.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
    b.payloadFill = 0;
}

void closeBroadcastSessions() {
    BroadcastState& b = pluginState.broadcast;
    stopBatchTimer();
    BroadcastLockHold held;
    // Detached while the socket is still open, because this may send a last run and dissolves the
    // socket's association. It also forgets the handle, so a later socket given the same number is
    // probed afresh.
    b.rawBatch.detach();
    b.audioSessionObject.destroy();
    b.videoSessionObject.destroy();
    // The handle belonged to the audio session just destroyed.
    b.sendSocket = INVALID_SOCKET;
}
