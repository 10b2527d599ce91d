#include "servers/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "servers/access_list.h"
#include "servers/busy_reply.h"
#include "servers/client_registry.h"
#include "servers/connection_table.h"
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

// The connections whose threads are alive.
ConnectionTable& connections() {
    static ConnectionTable table(kMaxConnections, kMaxConnectionsPerPeer, kDroppedConnectionRoom,
                                 kRefusedConnectionRoom);
    return table;
}

// Receives until the bytes hold a whole request, the buffer is full or the time is up.
// The number of bytes of the request, or 0 when none came whole: nothing at all, a failed
// receive, the time-out, or the connection dropped from its table (one outside the table:
// the server switched off). A peer that ends its side after part of a request has said
// all it will: that part is the request.
size_t receiveRequest(SOCKET socket, char* buffer, size_t& have, DWORD limitMs, bool inTable = true) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (size_t end = requestEnd(buffer, have)) return end;
        DWORD spent = GetTickCount() - start;
        if (spent >= limitMs) return 0;
        DWORD left = limitMs - spent;
        if (!waitReadable(socket, std::min(left, kStopCheckMs))) {
            if (inTable ? connections().dropped(socket) : pluginState.settings.httpEnabled != 1) return 0;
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
        if (end == 0 || !connections().serving(socket)) return;
        if (handleRequest(c.buffer, end, sink) != RequestKind::rtsp) return;
        have -= end;
        std::memmove(c.buffer, c.buffer + end, have);
        std::memset(c.buffer + have, 0, kRequestBytes - have);
        // A session playing over the connection: its packets go out until it ends.
        if (rtspInterleaving(c.rtsp) && !serveInterleaved(socket, c.buffer, have, c.rtsp, sink)) return;
        // RTSP clients send their next request on the same connection, and a keep-alive
        // only every half minute. A wait that outlasts the time-out of the connection's
        // sessions closes it, and so ends them.
        if (!connections().waiting(socket)) return;
        limit = rtspWaitMs(c.rtsp, kRtspIdleMs);
    }
}

// Answers a connection refused for want of room, in its request's protocol when the
// request comes in time.
void answerBusy(SOCKET socket, DWORD waitMs) {
    char reply[kBusyReplyBytes];
    size_t length = 0;
    if (char* request = waitMs ? static_cast<char*>(std::calloc(kRequestBytes + 1, 1)) : nullptr) {
        size_t have = 0;
        size_t end = receiveRequest(socket, request, have, waitMs);
        length = writeBusyReply(request, end, reply, sizeof reply);
        std::free(request);
    } else {
        length = writeBusyReply("", 0, reply, sizeof reply);
    }
    send(socket, reply, static_cast<int>(length), 0);
}

void refuseConnection(SOCKET socket) {
    answerBusy(socket, kBusyRequestWaitMs);
    connections().release(socket);
    closeConnection(socket);
}

// Answers a peer that may not connect "403 Forbidden" in its request's protocol, and counts
// it there. A fresh socket's send buffer takes the short answer whole, so the send never waits.
void answerForbidden(SOCKET socket, DWORD waitMs) {
    char reply[kForbiddenReplyBytes];
    size_t length = 0;
    bool rtsp = false;
    if (char* request = waitMs ? static_cast<char*>(std::calloc(kRequestBytes + 1, 1)) : nullptr) {
        size_t have = 0;
        const size_t end = receiveRequest(socket, request, have, waitMs, false);
        length = writeForbiddenReply(request, end, reply, sizeof reply, &rtsp);
        std::free(request);
    } else {
        length = writeForbiddenReply("", 0, reply, sizeof reply, &rtsp);
    }
    ++(rtsp ? pluginState.servers.rtspRefused : pluginState.servers.httpRefused);
    send(socket, reply, static_cast<int>(length), 0);
}

// Outside the connection table: such a peer takes no client's place. Its request is
// waited for on a short-lived thread of a bounded few; beyond them it is answered at once.
void refuseForbidden(SOCKET socket) {
    std::atomic<uint32_t>& answering = pluginState.servers.forbiddenAnswers;
    if (++answering <= kForbiddenAnswerRoom) {
        if (HANDLE thread = startServerThread(httpForbidden, parameterOf(socket), THREAD_PRIORITY_NORMAL)) {
            CloseHandle(thread);
            return;
        }
    }
    --answering;
    answerForbidden(socket, 0);
    closeConnection(socket);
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
        const uint32_t peer = peerOf(connection).sin_addr.s_addr;
        if (!admitsPeerAddress(peer)) {
            refuseForbidden(connection);
            continue;
        }
        const ConnectionTable::Admission admission = connections().admitWhenWoundDown(connection, peer, kWindDownWaitMs);
        // Over every bound: answered busy at once, and the loop goes on accepting.
        if (admission == ConnectionTable::Admission::noRoom) {
            answerBusy(connection, 0);
            closeConnection(connection);
            continue;
        }
        const bool admitted = admission == ConnectionTable::Admission::admitted;
        HANDLE thread = startServerThread(admitted ? httpConnection : httpRefusal, parameterOf(connection),
                                          admitted ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_NORMAL);
        // Nobody would ever serve or close it.
        if (!thread) {
            answerBusy(connection, 0);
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

DWORD WINAPI httpRefusal(LPVOID connectedSocket) {
    try {
        refuseConnection(socketOf(connectedSocket));
    } catch (...) {
    }
    endServerThread();
    return 0;
}

DWORD WINAPI httpForbidden(LPVOID connectedSocket) {
    const SOCKET socket = socketOf(connectedSocket);
    try {
        answerForbidden(socket, kForbiddenRequestWaitMs);
    } catch (...) {
    }
    closeConnection(socket);
    --pluginState.servers.forbiddenAnswers;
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
