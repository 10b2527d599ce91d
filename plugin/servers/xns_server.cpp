#include "servers/xns_server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <memory>
#include <new>

#include "channels/channel_list.h"
#include "channels/channel_switch.h"
#include "channels/subplugin.h"
#include "core/intake.h"
#include "core/stream_fanout.h"
#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "servers/access_list.h"
#include "servers/listen_socket.h"
#include "servers/client_registry.h"
#include "servers/connection_table.h"
#include "servers/xns_command.h"
#include "win32/winsock.h"

namespace {

std::atomic<int>& liveConnections = pluginState.servers.xnsConnections;
std::atomic<uint32_t>& serverGeneration = pluginState.servers.xnsGeneration;

// Handed to the accept thread, which deletes it when it ends; if that thread cannot be started,
// switchXnsServer deletes it instead.
struct Listener {
    SOCKET socket;
    uint32_t generation;
};

ConnectionTable& connections() {
    static ConnectionTable table(kMaxXnsConnections, kMaxXnsConnectionsPerPeer, kXnsDroppedConnectionRoom, 0);
    return table;
}

void setTimeout(SOCKET socket, int name, DWORD ms) {
    setsockopt(socket, SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// The socket travels inside the thread's pointer parameter itself, so there is no memory to hand
// over or free.
SOCKET socketOf(LPVOID parameter) { return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(parameter)); }
LPVOID parameterOf(SOCKET socket) { return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(socket)); }

void closeConnection(SOCKET socket) {
    shutdown(socket, SD_BOTH);
    closesocket(socket);
}

bool sendWhole(SOCKET socket, std::span<const uint8_t> bytes) {
    const char* data = reinterpret_cast<const char*>(bytes.data());
    size_t length = bytes.size();
    while (length > 0) {
        // send may take only part of the bytes, so the loop goes on from where it stopped. The
        // size is capped because send takes an int.
        int sent = send(socket, data, static_cast<int>(std::min<size_t>(length, INT_MAX)), 0);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// The handler's view of the plug-in.
class PluginEnvironment : public XnsEnvironment {
public:
    explicit PluginEnvironment(SOCKET socket) : socket_(socket) {}
    bool serverEnabled() override { return pluginState.settings.xnsEnabled == 1; }
    bool subpluginLoaded() override { return pluginState.catalogue.subpluginLoaded == 1; }
    // The leading :: reaches the free function; inside the class the bare name would find this
    // method.
    void switchChannel(uint32_t channelId) override { ::switchChannel(channelId, kXnsSwitchWaitMs); }
    bool joinReader() override {
        // The join comes first because it alone can be refused at the limit; nothing else has been
        // set up by then, so there is nothing to undo. leaveReader takes the steps back in reverse
        // order.
        if (!joinConsumer(Consumer::xns)) return false;
        reader_.emplace();
        listed_ = joinClientList(ClientKind::xnsFile, peerOf(socket_));
        return true;
    }
    void leaveReader() override {
        leaveClientList(listed_);
        listed_ = 0;
        reader_.reset();
        leaveConsumer(Consumer::xns);
    }

    int64_t readPack(uint8_t* out, uint32_t limit) override {
        if (!reader_) return -1;
        const std::optional<uint32_t> n = reader_->take(out, limit, kXnsReadWaitMs);
        return n ? static_cast<int64_t>(*n) : -1;
    }

    void favouriteLists(ChannelList& list) override { subpluginFavList(&list); }
    void channelsOf(uint32_t favouriteId, ChannelList& list) override {
        subpluginChannelList(favouriteId, &list, 0, 0, 0);
    }

    void hostChannels(XnsHostChannels& channels) override {
        PluginState& s = pluginState;
        EnterCriticalSection(&s.channel.channelLock);
        uint8_t* block = s.channel.channelBlock;
        if (blockWord(block, kBlockCurrentIndex) == kNoCurrentIndex) setBlockWord(block, kBlockCurrentIndex, 0);
        LeaveCriticalSection(&s.channel.channelLock);
        // The names a person knows the channels by: the block's are the stream path's form.
        readHostChannelNames(channels);
    }

private:
    SOCKET socket_;
    // Alive exactly while this connection counts as a reader.
    std::optional<PackReader> reader_;
    uint32_t listed_ = 0;
};

// Sends a reply in its form; false when the connection broke.
bool sendReply(SOCKET socket, const XnsReply& reply) {
    switch (reply.form) {
    case XnsForm::none:
        return true;
    case XnsForm::recordAndListing:
        return sendWhole(socket, reply.first) && sendWhole(socket, reply.second);
    // A record with stream data needs no case of its own, as its first span already covers both.
    default:
        return sendWhole(socket, reply.first);
    }
}

// An open file gives its count back however the connection ends.
struct SessionEnd {
    XnsSession& session;
    XnsEnvironment& environment;
    ~SessionEnd() { endXnsSession(session, environment); }
};

// Waits for the next command in slices, so that a connection that gave way to a newcomer
// ends on Windows too, where a shutdown does not end a blocked receive. False when it gave
// way, or sent nothing for the idle time.
bool awaitCommand(SOCKET socket) {
    const DWORD start = GetTickCount();
    while (!waitReadable(socket, kStopCheckMs)) {
        if (connections().dropped(socket) || GetTickCount() - start >= kXnsIdleTimeoutMs) return false;
    }
    return true;
}

void serveConnection(SOCKET socket) {
    PluginEnvironment environment(socket);
    XnsSession session;
    SessionEnd end{session, environment};
    XnsFramer framer;
    // One byte more than is received keeps the text terminated.
    auto buffer = std::make_unique<char[]>(kXnsReceiveBytes + 1);
    if (!session.ready()) return;
    setTimeout(socket, SO_SNDTIMEO, kXnsSendTimeoutMs);
    setTimeout(socket, SO_RCVTIMEO, kXnsIdleTimeoutMs);
    bool goOn = true;
    while (goOn && awaitCommand(socket)) {
        std::memset(buffer.get(), 0, kXnsReceiveBytes + 1);
        int received = recv(socket, buffer.get(), static_cast<int>(kXnsReceiveBytes), 0);
        if (received <= 0 || !connections().serving(socket)) break;
        goOn = framer.feed(buffer.get(), static_cast<size_t>(received), [&](std::string_view line) {
            XnsReply reply = handleXnsCommand(line, session, environment);
            // Looked at before the reply goes out: a peer that has its reply may take the
            // connection as idle, and a switch-off from then on must wait for its next command.
            bool stay = environment.serverEnabled();
            return sendReply(socket, reply) && stay;
        });
        // A connection with an open file is a stream being served: it never gives way.
        if (!session.fileOpen() && !connections().waiting(socket)) break;
    }
}

void acceptConnections(Listener listener) {
    PluginState& s = pluginState;
    DWORD retry = kXnsAcceptRetryFirstMs;
    auto current = [&] { return s.settings.xnsEnabled == 1 && serverGeneration == listener.generation; };
    while (current()) {
        if (!waitReadable(listener.socket, kStopCheckMs)) continue;
        SOCKET connection = accept(listener.socket, nullptr, nullptr);
        if (!current()) {
            if (connection != INVALID_SOCKET) closeConnection(connection);
            break;
        }
        if (connection == INVALID_SOCKET) {
            Sleep(retry);
            retry = std::min(retry * 2, kXnsAcceptRetryMaxMs);
            continue;
        }
        retry = kXnsAcceptRetryFirstMs;
        const uint32_t peer = peerOf(connection).sin_addr.s_addr;
        // XNS has no refusal to send: a peer that may not connect is closed, nothing read.
        if (!admitsPeerAddress(peer)) {
            ++s.servers.xnsRefused;
            closeConnection(connection);
            continue;
        }
        if (connections().admitWhenWoundDown(connection, peer, kWindDownWaitMs) !=
            ConnectionTable::Admission::admitted) {
            closeConnection(connection);
            continue;
        }
        setOption(connection, IPPROTO_TCP, TCP_NODELAY, 1);
        ++liveConnections;
        HANDLE thread = startServerThread(xnsConnection, parameterOf(connection), THREAD_PRIORITY_TIME_CRITICAL);
        if (thread) {
            CloseHandle(thread);
        } else {
            // Nobody would ever serve or close it.
            --liveConnections;
            connections().release(connection);
            closeConnection(connection);
        }
    }
}

}  // namespace

int xnsConnectionCount() { return liveConnections; }

void switchXnsServer() {
    PluginState& s = pluginState;
    if (s.settings.xnsEnabled == 1) {
        if (s.servers.xnsListenSocket != 0) return;
        int error = 0;
        SOCKET listener = openListener(s.settings.xnsPort, kXnsListenBacklog, &error);
        s.servers.xnsListenError = error;
        if (listener == INVALID_SOCKET) {
            reportListenFailure("XNS", s.settings.xnsPort, error);
            return;
        }
        auto* parameter = new (std::nothrow) Listener{listener, ++serverGeneration};
        s.servers.xnsListenSocket = listener;
        s.servers.xnsAcceptThread = parameter ? startServerThread(xnsAcceptLoop, parameter, THREAD_PRIORITY_NORMAL) : nullptr;
        if (!s.servers.xnsAcceptThread) {
            delete parameter;
            ++serverGeneration;
            s.servers.xnsListenSocket = 0;
            closesocket(listener);
        }
        return;
    }
    s.servers.xnsListenError = 0;
    if (s.servers.xnsListenSocket == 0) return;
    SOCKET listener = s.servers.xnsListenSocket;
    s.servers.xnsListenSocket = 0;
    ++serverGeneration;
    // The accept thread sees the new generation within kStopCheckMs and closes the socket
    // as it leaves. Closed from here, its number could be given to a new socket while that
    // thread is still on its way into accept, which would then take the new socket's
    // connections. Waiting for it frees the port before the switch returns.
    shutdown(listener, SD_BOTH);
    if (s.servers.xnsAcceptThread) {
        WaitForSingleObject(s.servers.xnsAcceptThread, kXnsAcceptStopWaitMs);
        CloseHandle(s.servers.xnsAcceptThread);
    }
    s.servers.xnsAcceptThread = nullptr;
}

DWORD WINAPI xnsAcceptLoop(LPVOID parameter) {
    auto* listener = static_cast<Listener*>(parameter);
    try {
        acceptConnections(*listener);
    } catch (...) {
    }
    // Reached after an exception too. The socket is closed here and nowhere else once this thread
    // runs.
    closesocket(listener->socket);
    delete listener;
    endServerThread();
    return 0;
}

DWORD WINAPI xnsConnection(LPVOID connectedSocket) {
    SOCKET socket = socketOf(connectedSocket);
    try {
        serveConnection(socket);
    } catch (...) {
    }
    connections().release(socket);
    closeConnection(socket);
    --liveConnections;
    endServerThread();
    return 0;
}
