#include "broadcast/broadcast_control.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "broadcast/datagram_batch.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/remux.h"
#include "broadcast/rtp_session.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "dialog/settings_dialog.h"

namespace {

constexpr uint32_t kPortDigits = sizeof(PluginState::udpPort);
constexpr uint32_t kDecimalBase = 10;

// Serialises the senders and the datagram buffer against the broadcast's start and stop
// and against the resets of the channel events.
struct BroadcastLock {
    CRITICAL_SECTION section;
    BroadcastLock() { InitializeCriticalSection(&section); }
} broadcastLock;

// Takes the lock without sending what waits: for the pack work and the batch timer.
class PackLockHold {
public:
    PackLockHold() { EnterCriticalSection(&broadcastLock.section); }
    ~PackLockHold() { LeaveCriticalSection(&broadcastLock.section); }
    PackLockHold(const PackLockHold&) = delete;
    PackLockHold& operator=(const PackLockHold&) = delete;
};

// The raw datagrams on their way out, under the broadcast lock. A run may span packs; it
// leaves once full, once it has waited kBatchHoldMilliseconds, or when anyone else takes
// the lock.
DatagramBatch rawBatch;

// The timer waits in whole milliseconds, so with this hold the oldest datagram of a run
// leaves within 2 ms.
constexpr int64_t kBatchHoldMilliseconds = 1;
constexpr int64_t kMillisecondsPerSecond = 1000;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t millisecondTicks() {
    static const int64_t ticks = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart / kMillisecondsPerSecond;
    }();
    return ticks;
}

int64_t holdTicks() { return kBatchHoldMilliseconds * millisecondTicks(); }

// Sends the run that waits when no further pack comes in time. The thread sleeps on wake
// until a run is left waiting, then until that run is due.
struct BatchTimer {
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;  // auto-reset
    bool running = false;   // under the broadcast lock
    std::atomic<bool> stopping{false};
    std::atomic<bool> armed{false};
    // since() + 1 of the run that waits, 0 when none: read without the lock.
    std::atomic<int64_t> waitingSince{0};
} batchTimer;

// Under the broadcast lock.
void noteWaitingRun() {
    batchTimer.waitingSince.store(rawBatch.empty() ? 0 : rawBatch.since() + 1, std::memory_order_release);
}

void flushRawBatch() {
    rawBatch.flush();
    noteWaitingRun();
}

// Under the broadcast lock, at the end of each pack's work.
void holdOrFlushRun() {
    if (rawBatch.empty()) return noteWaitingRun();
    if (!batchTimer.running || counterNow() - rawBatch.since() >= holdTicks()) return flushRawBatch();
    noteWaitingRun();
    if (!batchTimer.armed.load(std::memory_order_relaxed) && !batchTimer.armed.exchange(true))
        SetEvent(batchTimer.wake);
}

DWORD WINAPI batchTimerMain(LPVOID) {
    BatchTimer& t = batchTimer;
    while (WaitForSingleObject(t.wake, INFINITE) == WAIT_OBJECT_0 && !t.stopping.load()) {
        for (;;) {
            const int64_t since = t.waitingSince.load(std::memory_order_acquire);
            if (since == 0) {
                t.armed.store(false);
                // A run left before the clear found the timer armed: look once more.
                if (t.waitingSince.load(std::memory_order_acquire) == 0 || t.armed.exchange(true)) break;
                continue;
            }
            const int64_t left = since - 1 + holdTicks() - counterNow();
            if (left > 0) {
                WaitForSingleObject(t.wake, static_cast<DWORD>((left + millisecondTicks() - 1) / millisecondTicks()));
                if (t.stopping.load()) return 0;
                continue;
            }
            PackLockHold held;
            if (!rawBatch.empty() && counterNow() - rawBatch.since() >= holdTicks()) rawBatch.flush();
            noteWaitingRun();
        }
    }
    return 0;
}

void startBatchTimer() {
    BatchTimer& t = batchTimer;
    if (t.thread) return;
    t.stopping = false;
    t.armed = false;
    t.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (t.wake) t.thread = CreateThread(nullptr, 0, batchTimerMain, nullptr, 0, nullptr);
    PackLockHold held;
    t.running = t.thread != nullptr;
}

// Never under the broadcast lock: the timer may be waiting for it.
void stopBatchTimer() {
    BatchTimer& t = batchTimer;
    {
        PackLockHold held;
        t.running = false;
        flushRawBatch();
    }
    if (t.thread) {
        t.stopping = true;
        SetEvent(t.wake);
        WaitForSingleObject(t.thread, INFINITE);
        CloseHandle(t.thread);
        t.thread = nullptr;
    }
    if (t.wake) CloseHandle(t.wake);
    t.wake = nullptr;
}

// The two sessions live from load to unload; the video one is released first.
RtpSession audioSessionObject;
RtpSession videoSessionObject;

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
    // The TOOL item goes with its zero byte.
    session.setLocalTool({reinterpret_cast<const uint8_t*>(orbicast::kProductAgent), sizeof orbicast::kProductAgent});
    session.setSessionBandwidth(kSessionBandwidth);
}

void setIntOption(SOCKET socket, int option, int value) {
    setsockopt(socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&value), sizeof value);
}

// The assembler, over any output; the live sink's is known here, so its calls go direct.

// Without a buffer every piece is too long.
uint32_t limitOf(const DatagramBuffer& buffer) { return buffer.bytes ? std::min(buffer.limit, kPayloadCap) : 0; }

uint32_t fillOf(const DatagramBuffer& buffer) {
    return static_cast<uint32_t>(std::clamp<int32_t>(buffer.fill, 0, static_cast<int32_t>(kPayloadCap)));
}

// Sends what waits when the piece will not fit after it; where the piece goes.
template <class Output>
uint32_t makeRoom(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    uint32_t fill = fillOf(buffer);
    if (fill + length > limitOf(buffer)) {
        if (active) out.send({buffer.bytes, fill}, info);
        fill = 0;
    }
    buffer.fill = static_cast<int32_t>(fill);
    return fill;
}

template <class Output>
void commitIn(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    uint32_t fill = fillOf(buffer) + length;
    if (info.flush) {
        if (active) out.send({buffer.bytes, fill}, info);
        fill = 0;
    }
    buffer.fill = static_cast<int32_t>(fill);
}

template <class Output>
void assembleInto(const uint8_t* bytes, uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer,
                  bool active, Output& out) {
    if (active) out.advance(info.video, info.timestampIncrement);
    // Too long for any datagram: dropped unread, and the bytes already waiting stay.
    if (length > limitOf(buffer) || (length > 0 && !bytes)) return;
    const uint32_t fill = makeRoom(length, info, buffer, active, out);
    if (length > 0) std::memcpy(buffer.bytes + fill, bytes, length);
    commitIn(length, info, buffer, active, out);
}

template <class Output>
uint8_t* roomIn(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active, Output& out) {
    if (length > limitOf(buffer)) return nullptr;
    if (active) out.advance(info.video, info.timestampIncrement);
    return buffer.bytes + makeRoom(length, info, buffer, active, out);
}

// The sessions, or the raw socket, as the protocol of the moment says.
class NetworkOutput final : public DatagramOutput {
public:
    explicit NetworkOutput(int32_t protocol) : rtp_(protocol == orbicast::kProtocolRtp) {}
    void advance(bool video, uint32_t increment) override {
        RtpSession* session = video ? pluginState.videoSession : pluginState.audioSession;
        if (session && session->isCreated()) session->incrementTimestamp(increment);
    }
    void send(std::span<const uint8_t> datagram, const PieceInfo& info) override {
        const PluginState& s = pluginState;
        if (rtp_) {
            // Raw datagrams still waiting leave before the first RTP packet, and the socket
            // is the session's again.
            if (!rawBatch.empty()) flushRawBatch();
            if (rawBatch.associated()) rawBatch.release();
            RtpSession* session = info.video ? s.videoSession : s.audioSession;
            if (session) session->sendPacket(datagram, info.payloadType, info.marker != 0, 0);
            return;
        }
        rawBatch.add(s.sendSocket, s.udpDestination, datagram);
    }

private:
    bool rtp_;
};

// The assembler over the plug-in's buffer; the broadcast lock is the caller's.
class LiveSink final : public DatagramSink {
public:
    explicit LiveSink(int32_t protocol) : output_(protocol) {}
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) override {
        assembleInto(bytes, length, info, buffer(), active(), output_);
    }
    uint8_t* room(uint32_t length, const PieceInfo& info) override {
        return roomIn(length, info, buffer(), active(), output_);
    }
    void commit(uint32_t length, const PieceInfo& info) override {
        commitIn(length, info, buffer(), active(), output_);
    }

private:
    static DatagramBuffer buffer() {
        PluginState& s = pluginState;
        return {s.payloadBuffer, s.payloadFill, s.payloadSize};
    }
    static bool active() { return pluginState.broadcastActive == 1; }

    NetworkOutput output_;
};

SenderSettings senderSettings() {
    const PluginState& s = pluginState;
    SenderSettings settings;
    settings.protocol = s.protocol;
    settings.audioOnly = s.audioOnly;
    settings.hostCoreV5 = s.hostCoreV5;
    settings.payloadSize = s.payloadSize;
    settings.audioPid = s.audioPid;
    settings.videoPid = s.videoPid;
    settings.pmtPid = s.pmtPid;
    settings.streamMix = s.streamMix;
    settings.audioStreamType = s.audioStreamType;
    settings.crcTable = s.crcTable;
    return settings;
}

void setDestinations() {
    PluginState& s = pluginState;
    const uint8_t ttl = s.ttl;
    const uint32_t address = addressOf(s.udpAddress);
    const uint16_t port = portNumber(s.udpPort);
    RtpSession* sessions[] = {s.videoSession, s.audioSession};
    if (s.protocol == orbicast::kProtocolRtp) {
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
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&interface), sizeof interface);
        setIntOption(socket, IP_TTL, ttl);
    }
    s.sendSocket =
        s.audioSession && s.audioSession->isCreated() ? socketOf(s.audioSession->sendingSocket()) : INVALID_SOCKET;
}

void startBroadcast() {
    // The dialog's fields are taken as they stand; an invalid one has had its message box.
    if (HWND dialog = pluginState.dialogWindow) applyDialog(dialog);
    {
        BroadcastLockHold held;
        setDestinations();
    }
    if (joinConsumer(Consumer::broadcast)) broadcastJoined = true;
}

void stopBroadcast() {
    PluginState& s = pluginState;
    if (s.alwaysBroadcast == 1) return;
    if (!broadcastJoined.exchange(false)) return;
    leaveConsumer(Consumer::broadcast);
    // A partly filled datagram is dropped, not sent: the broadcast is already off.
    BroadcastLockHold held;
    s.payloadFill = 0;
}

}  // namespace

BroadcastLockHold::BroadcastLockHold() {
    EnterCriticalSection(&broadcastLock.section);
    // Whoever else takes the lock may change what goes out or where: what waits goes first.
    if (!rawBatch.empty()) flushRawBatch();
}
BroadcastLockHold::~BroadcastLockHold() { LeaveCriticalSection(&broadcastLock.section); }

void openBroadcastSessions() {
    PluginState& s = pluginState;
    startBatchTimer();
    BroadcastLockHold held;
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
    if (!s.payloadBuffer) s.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
    s.payloadFill = 0;
}

void closeBroadcastSessions() {
    PluginState& s = pluginState;
    stopBatchTimer();
    BroadcastLockHold held;
    rawBatch.detach();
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

void assemblePiece(const uint8_t* bytes, uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer,
                   bool active, DatagramOutput& out) {
    assembleInto(bytes, length, info, buffer, active, out);
}

uint8_t* pieceRoom(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                   DatagramOutput& out) {
    return roomIn(length, info, buffer, active, out);
}

void commitPiece(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                 DatagramOutput& out) {
    commitIn(length, info, buffer, active, out);
}

int sendChunk(const uint8_t* chunk, int32_t length, const PieceInfo& info) {
    PackLockHold held;
    // A negative length is as long as none fits.
    const uint32_t size = length < 0 ? UINT32_MAX : static_cast<uint32_t>(length);
    LiveSink(pluginState.protocol).write(length < 0 ? nullptr : chunk, size, info);
    holdOrFlushRun();
    return 0;
}

void broadcastPack(const uint8_t* pack, uint32_t length, uint64_t scr, int32_t streamType) {
    PluginState& s = pluginState;
    PackLockHold held;
    const SenderSettings settings = senderSettings();
    LiveSink sink(settings.protocol);
    if (streamType == orbicast::kStreamTransport)
        remuxPack(pack, length, scr, s.sender, settings, sink);
    else if (streamType == orbicast::kStreamElementary)
        sendElementaryPack(pack, length, scr, s.sender, settings, sink);
    holdOrFlushRun();
}
