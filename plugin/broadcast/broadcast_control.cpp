#include "broadcast/broadcast_control.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "broadcast/rtp_session.h"
#include "core/intake.h"
#include "core/plugin_state.h"
#include "dialog/settings_dialog.h"

namespace {

constexpr int32_t kProtocolRtp = 1;
constexpr uint32_t kPortDigits = sizeof(PluginState::udpPort);
constexpr uint32_t kDecimalBase = 10;

// Serialises sendChunk against the broadcast's start and stop; never held across a call
// that waits for the dialog or for the host's delivery thread.
struct BroadcastLock {
    CRITICAL_SECTION section;
    BroadcastLock() { InitializeCriticalSection(&section); }
} broadcastLock;

class Held {
public:
    Held() { EnterCriticalSection(&broadcastLock.section); }
    ~Held() { LeaveCriticalSection(&broadcastLock.section); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The two sessions live from load to unload; the video one is released first.
RtpSession audioSessionObject;
RtpSession videoSessionObject;

BroadcastTap* broadcastTap = nullptr;

// Set by the toggle whose join succeeded; the stop that takes it back is the one matching
// leave, so two stops at once cannot both leave.
std::atomic<bool> broadcastJoined{false};

SOCKET socketOf(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

// The number at the start of a decimal port text, cut to 16 bits as a u_short cast does.
uint16_t portNumber(const char* text) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < kPortDigits && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * kDecimalBase + static_cast<uint32_t>(text[i] - '0');
    return static_cast<uint16_t>(value);
}

// The dotted address in a fixed text field, read no further than the field.
template <size_t N>
uint32_t addressOf(const char (&field)[N]) {
    char text[N + 1] = {};
    std::memcpy(text, field, N);
    return inet_addr(text);
}

void configureSession(RtpSession& session) {
    const PluginState& s = pluginState;
    session.setMaximumPacketSize(std::min(s.maxMessageSize, kPayloadCap));
    session.setTimestampUnit(kTimestampUnit);
    session.setLocalTool(kToolItem);
    session.setSessionBandwidth(kSessionBandwidth);
}

void setIntOption(SOCKET socket, int option, int value) {
    setsockopt(socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&value), sizeof value);
}

uint32_t payloadLimit() { return std::min(pluginState.payloadSize, kPayloadCap); }

void emit(uint32_t count, bool video) {
    PluginState& s = pluginState;
    if (broadcastTap) {
        broadcastTap->emitted(video, s.payloadBuffer, count);
        return;
    }
    if (s.protocol == kProtocolRtp) {
        RtpSession* session = video ? s.videoSession : s.audioSession;
        if (session) session->sendPacket({s.payloadBuffer, count}, s.rtpPayloadType, s.rtpMarker != 0, 0);
        return;
    }
    sendto(s.sendSocket, reinterpret_cast<const char*>(s.payloadBuffer), static_cast<int>(count), 0,
           reinterpret_cast<const sockaddr*>(&s.udpDestination), sizeof s.udpDestination);
}

void startBroadcast() {
    PluginState& s = pluginState;
    // The dialog's fields are taken as they stand; an invalid one has had its message box.
    if (HWND dialog = s.dialogWindow) applyDialog(dialog);
    {
        Held held;
        const uint8_t ttl = s.ttl;
        const uint32_t address = addressOf(s.udpAddress);
        const uint16_t port = portNumber(s.udpPort);
        RtpSession* sessions[] = {s.videoSession, s.audioSession};
        if (s.protocol == kProtocolRtp) {
            for (RtpSession* session : sessions)
                if (session) session->clearDestinations();
            if (s.audioSession) s.audioSession->addDestination(address, port);
            if (s.videoSession) s.videoSession->addDestination(address, static_cast<uint16_t>(port + kVideoPortOffset));
            for (RtpSession* session : sessions)
                if (session && session->isCreated()) session->setMulticastTtl(ttl);
        } else {
            setIntOption(s.sendSocket, IP_MULTICAST_TTL, ttl);
            s.udpDestination.sin_family = AF_INET;
            s.udpDestination.sin_port = htons(port);
            s.udpDestination.sin_addr.s_addr = address;
        }
        const uint32_t interface = addressOf(s.bindAddress);
        for (RtpSession* session : sessions) {
            if (!session || !session->isCreated()) continue;
            SOCKET socket = socketOf(session->sendingSocket());
            setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&interface),
                       sizeof interface);
            setIntOption(socket, IP_TTL, ttl);
        }
        s.sendSocket =
            s.audioSession && s.audioSession->isCreated() ? socketOf(s.audioSession->sendingSocket()) : INVALID_SOCKET;
    }
    if (joinConsumer(Consumer::broadcast)) broadcastJoined = true;
}

void stopBroadcast() {
    PluginState& s = pluginState;
    if (s.alwaysBroadcast == 1) return;
    if (!broadcastJoined.exchange(false)) return;
    leaveConsumer(Consumer::broadcast);
    // A partly filled datagram is dropped, not sent: the broadcast is already off.
    Held held;
    s.payloadFill = 0;
}

}  // namespace

void openBroadcastSessions() {
    PluginState& s = pluginState;
    Held held;
    s.audioSession = &audioSessionObject;
    s.videoSession = &videoSessionObject;
    s.sendSocket =
        audioSessionObject.create(kAudioPortBase) ? socketOf(audioSessionObject.sendingSocket()) : INVALID_SOCKET;
    std::memset(&s.udpDestination, 0, sizeof s.udpDestination);
    s.udpDestination.sin_family = AF_INET;
    uint32_t size = 0;
    int sizeLength = sizeof size;
    s.maxMessageSize =
        getsockopt(s.sendSocket, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size), &sizeLength) == 0 ? size
                                                                                                                : 0;
    s.payloadSize = std::min(s.maxMessageSize, kPayloadCap);
    configureSession(audioSessionObject);
    videoSessionObject.create(kVideoPortBase);
    configureSession(videoSessionObject);
    // The datagram buffer holds the cap, so a payload size recomputed later always fits.
    if (!s.tsPacketBuffer) s.tsPacketBuffer = static_cast<uint8_t*>(std::calloc(kTsPacketBytes, 1));
    if (!s.payloadBuffer) s.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
    s.payloadFill = 0;
}

void closeBroadcastSessions() {
    PluginState& s = pluginState;
    Held held;
    audioSessionObject.destroy();
    videoSessionObject.destroy();
    s.sendSocket = INVALID_SOCKET;
}

void toggleBroadcast() {
    if (pluginState.broadcastActive == 0)
        startBroadcast();
    else
        stopBroadcast();
}

int sendChunk(const uint8_t* chunk, int32_t length, uint32_t timestampIncrement, bool flush, bool video) {
    PluginState& s = pluginState;
    Held held;
    const bool active = s.broadcastActive == 1;
    if (active) {
        RtpSession* session = video ? s.videoSession : s.audioSession;
        if (broadcastTap)
            broadcastTap->advanced(video, timestampIncrement);
        else if (session && session->isCreated())
            session->incrementTimestamp(timestampIncrement);
    }
    if (!s.payloadBuffer || length < 0) return 0;
    const uint32_t size = static_cast<uint32_t>(length);
    // Too long for any datagram: dropped unread, and the bytes already waiting stay.
    if (size > payloadLimit() || (size > 0 && !chunk)) return 0;
    uint32_t fill = static_cast<uint32_t>(std::clamp<int32_t>(s.payloadFill, 0, kPayloadCap));
    if (fill + size > payloadLimit()) {
        if (active) emit(fill, video);
        fill = 0;
    }
    if (size > 0) std::memcpy(s.payloadBuffer + fill, chunk, size);
    fill += size;
    if (flush) {
        if (active) emit(fill, video);
        fill = 0;
    }
    s.payloadFill = static_cast<int32_t>(fill);
    return 0;
}

void setBroadcastTap(BroadcastTap* tap) {
    Held held;
    broadcastTap = tap;
}
