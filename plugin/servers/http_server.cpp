#include "servers/http_server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "servers/http_handler.h"
#include "servers/listen_socket.h"
#include "servers/request_parser.h"
#include "servers/rtsp.h"

namespace {

SOCKET socketOf(LPVOID parameter) { return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(parameter)); }
LPVOID parameterOf(SOCKET socket) { return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(socket)); }

void closeConnection(SOCKET socket) {
    shutdown(socket, SD_BOTH);
    closesocket(socket);
}

// The connections whose threads are alive. A connection still waiting for its first
// request costs a thread and gives nothing back, so when the table is full the one that
// has waited longest is dropped for a newcomer; connections being served, and RTSP
// connections waiting for their next request, are never dropped for another.
enum class Stage { free, reading, serving, idle, dropped };

struct ConnectionSlot {
    SOCKET socket = INVALID_SOCKET;
    Stage stage = Stage::free;
    uint64_t admitted = 0;  // order of admission
};

class ConnectionTable {
public:
    ConnectionTable() { InitializeCriticalSection(&lock_); }

    // Takes a connection on, or false when every place is held by a connection being served.
    bool admit(SOCKET socket) {
        EnterCriticalSection(&lock_);
        if (live() >= kMaxConnections) dropOldestReading();
        ConnectionSlot* slot = live() < kMaxConnections ? freeSlot() : nullptr;
        if (slot) *slot = {socket, Stage::reading, ++admissions_};
        LeaveCriticalSection(&lock_);
        return slot != nullptr;
    }

    // Moves a connection to the next stage; false when it was dropped meanwhile.
    bool advance(SOCKET socket, Stage stage) {
        EnterCriticalSection(&lock_);
        ConnectionSlot* slot = slotOf(socket);
        bool kept = slot && slot->stage != Stage::dropped;
        if (kept) slot->stage = stage;
        LeaveCriticalSection(&lock_);
        return kept;
    }

    // Forgets a connection; it is closed only afterwards, so a socket that is shut down
    // here is always still open.
    void release(SOCKET socket) {
        EnterCriticalSection(&lock_);
        if (ConnectionSlot* slot = slotOf(socket)) *slot = {};
        LeaveCriticalSection(&lock_);
    }

    // Whether the connection was dropped; its thread looks while it waits for a request.
    bool dropped(SOCKET socket) {
        EnterCriticalSection(&lock_);
        ConnectionSlot* slot = slotOf(socket);
        bool gone = !slot || slot->stage == Stage::dropped;
        LeaveCriticalSection(&lock_);
        return gone;
    }

    // Ends every connection that is only waiting for a request.
    void dropWaiting() {
        EnterCriticalSection(&lock_);
        for (ConnectionSlot& slot : slots_)
            if (slot.stage == Stage::reading || slot.stage == Stage::idle) drop(slot);
        LeaveCriticalSection(&lock_);
    }

private:
    uint32_t live() const {
        uint32_t n = 0;
        for (const ConnectionSlot& slot : slots_) n += slot.stage != Stage::free && slot.stage != Stage::dropped;
        return n;
    }
    ConnectionSlot* slotOf(SOCKET socket) {
        for (ConnectionSlot& slot : slots_)
            if (slot.stage != Stage::free && slot.socket == socket) return &slot;
        return nullptr;
    }
    ConnectionSlot* freeSlot() {
        for (ConnectionSlot& slot : slots_)
            if (slot.stage == Stage::free) return &slot;
        return nullptr;
    }
    void dropOldestReading() {
        ConnectionSlot* oldest = nullptr;
        for (ConnectionSlot& slot : slots_)
            if (slot.stage == Stage::reading && (!oldest || slot.admitted < oldest->admitted)) oldest = &slot;
        if (oldest) drop(*oldest);
    }
    // Its thread's receive returns at once (or, on Windows, its next look at the table
    // within kStopCheckMs) and finds the connection dropped.
    static void drop(ConnectionSlot& slot) {
        slot.stage = Stage::dropped;
        shutdown(slot.socket, SD_BOTH);
    }

    CRITICAL_SECTION lock_;
    ConnectionSlot slots_[kMaxConnections + kDroppedConnectionRoom];
    uint64_t admissions_ = 0;
};

ConnectionTable& connections() {
    static ConnectionTable table;
    return table;
}

// Receives until the bytes hold a whole request, the buffer is full or the time is up.
// The number of bytes of the request, or 0 when none came whole: nothing at all, a failed
// receive, or the time-out. A peer that ends its side after part of a request has said
// all it will: that part is the request.
size_t receiveRequest(SOCKET socket, char* buffer, size_t& have, DWORD limitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (size_t end = requestEnd(buffer, have)) return end;
        DWORD spent = GetTickCount() - start;
        if (spent >= limitMs) return 0;
        DWORD left = limitMs - spent;
        if (!waitReadable(socket, std::min(left, kStopCheckMs))) {
            if (connections().dropped(socket)) return 0;
            continue;
        }
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&left), sizeof left);
        int received = recv(socket, buffer + have, static_cast<int>(kRequestBytes - have), 0);
        if (received < 0) return 0;
        if (received == 0) return have;
        have += static_cast<size_t>(received);
    }
}

// Closes the connection and frees its buffer however the request ends; the RTSP sessions
// that belong to it end with it.
struct Connection {
    SOCKET socket;
    char* buffer;
    RtspConnection rtsp;
    ~Connection() {
        rtspConnectionClosed(rtsp);
        connections().release(socket);
        closeConnection(socket);
        std::free(buffer);
    }
};

void serveConnection(SOCKET socket) {
    // One byte more than is received keeps the request text terminated.
    Connection c{socket, static_cast<char*>(std::calloc(kRequestBytes + 1, 1)), newRtspConnection()};
    if (!c.buffer) return;
    size_t have = 0;
    DWORD limit = kRequestTimeoutMs;
    SocketSink sink(socket, &c.rtsp);
    for (;;) {
        // Switched off since the connection came or its last reply: a connection that has
        // not yet been seen waiting by the switch-off ends itself.
        if (pluginState.settings.httpEnabled != 1) return;
        size_t end = receiveRequest(socket, c.buffer, have, limit);
        if (end == 0 || !connections().advance(socket, Stage::serving)) return;
        if (handleRequest(c.buffer, end, sink) != RequestKind::rtsp) return;
        have -= end;
        std::memmove(c.buffer, c.buffer + end, have);
        std::memset(c.buffer + have, 0, kRequestBytes - have);
        // A session playing over the connection: its packets go out until it ends.
        if (rtspInterleaving(c.rtsp) && !serveInterleaved(socket, c.buffer, have, c.rtsp, sink)) return;
        // RTSP clients send their next request on the same connection, and a keep-alive
        // only every half minute. A wait that outlasts the time-out of the connection's
        // sessions closes it, and so ends them.
        if (!connections().advance(socket, Stage::idle)) return;
        limit = rtspWaitMs(c.rtsp, kRtspIdleMs);
    }
}

void acceptConnections(SOCKET listenSocket) {
    PluginState& s = pluginState;
    DWORD retry = kAcceptRetryFirstMs;
    // A loop that finds its socket replaced by a newer server leaves it to that server.
    while (s.settings.httpEnabled == 1 && s.servers.httpListenSocket == listenSocket) {
        SOCKET connection = accept(listenSocket, nullptr, nullptr);
        if (s.settings.httpEnabled != 1 || s.servers.httpListenSocket != listenSocket) {
            if (connection != INVALID_SOCKET) closesocket(connection);
            break;
        }
        if (connection == INVALID_SOCKET) {
            Sleep(retry);
            retry = retry * 2 > kAcceptRetryMaxMs ? kAcceptRetryMaxMs : retry * 2;
            continue;
        }
        retry = kAcceptRetryFirstMs;
        setOption(connection, IPPROTO_TCP, TCP_NODELAY, 1);
        // Over the bound: closed at once, and the loop goes on accepting.
        if (!connections().admit(connection)) {
            closesocket(connection);
            continue;
        }
        HANDLE thread = startServerThread(httpConnection, parameterOf(connection), THREAD_PRIORITY_TIME_CRITICAL);
        // Nobody would ever serve or close it.
        if (!thread) {
            connections().release(connection);
            closeConnection(connection);
        } else {
            CloseHandle(thread);
        }
    }
}

}  // namespace

void switchHttpServer() {
    PluginState& s = pluginState;
    if (s.settings.httpEnabled == 1) {
        if (s.servers.httpListenSocket != 0) return;
        int error = 0;
        SOCKET listener = openListener(s.settings.httpPort, kListenBacklog, &error);
        s.servers.httpListenError = error;
        if (listener == INVALID_SOCKET) {
            reportListenFailure("HTTP", s.settings.httpPort, error);
            return;
        }
        s.servers.httpListenSocket = listener;
        s.servers.httpAcceptThread = startServerThread(httpAcceptLoop, parameterOf(listener), THREAD_PRIORITY_NORMAL);
        if (!s.servers.httpAcceptThread) {
            s.servers.httpListenSocket = 0;
            closesocket(listener);
        }
        return;
    }
    s.servers.httpListenError = 0;
    SOCKET listener = s.servers.httpListenSocket.exchange(0);
    if (listener == 0) return;
    shutdown(listener, SD_BOTH);
    closesocket(listener);
    if (s.servers.httpAcceptThread) CloseHandle(s.servers.httpAcceptThread);
    s.servers.httpAcceptThread = nullptr;
    // A connection that has not sent its request yet would only be closed unanswered at
    // its time-out: close it now, so that switching off (and unloading) never waits for it.
    connections().dropWaiting();
}

DWORD WINAPI httpAcceptLoop(LPVOID listenSocket) {
    try {
        acceptConnections(socketOf(listenSocket));
    } catch (...) {
    }
    endServerThread();
    return 0;
}

DWORD WINAPI httpConnection(LPVOID connectedSocket) {
    try {
        serveConnection(socketOf(connectedSocket));
    } catch (...) {
    }
    endServerThread();
    return 0;
}
