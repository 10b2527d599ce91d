#include "servers/http_server.h"

#include <cstdlib>

#include "core/plugin_entry.h"
#include "core/plugin_state.h"
#include "servers/http_request.h"

namespace {

void setOption(SOCKET socket, int level, int name, int32_t value) {
    setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

SOCKET socketOf(LPVOID parameter) { return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(parameter)); }
LPVOID parameterOf(SOCKET socket) { return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(socket)); }

void closeConnection(SOCKET socket) {
    shutdown(socket, SD_BOTH);
    closesocket(socket);
}

// Closes the connection and frees its buffer however the request ends.
struct Connection {
    SOCKET socket;
    char* buffer;
    ~Connection() {
        closeConnection(socket);
        std::free(buffer);
    }
};

void serveConnection(SOCKET socket) {
    // One byte more than is received keeps the request text terminated.
    Connection c{socket, static_cast<char*>(std::calloc(kRequestBytes + 1, 1))};
    if (!c.buffer) return;
    int received = recv(socket, c.buffer, static_cast<int>(kRequestBytes), 0);
    if (received > 0) handleRequest(c.buffer, socket);
}

void acceptConnections(SOCKET listenSocket) {
    PluginState& s = pluginState;
    DWORD retry = kAcceptRetryFirstMs;
    // A loop that finds its socket replaced by a newer server leaves it to that server.
    while (s.httpEnabled == 1 && s.httpListenSocket == listenSocket) {
        SOCKET connection = accept(listenSocket, nullptr, nullptr);
        if (s.httpEnabled != 1 || s.httpListenSocket != listenSocket) {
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
        HANDLE thread = startServerThread(httpConnection, parameterOf(connection), THREAD_PRIORITY_TIME_CRITICAL);
        // Nobody would ever serve or close it.
        if (!thread)
            closeConnection(connection);
        else
            CloseHandle(thread);
    }
}

}  // namespace

void switchHttpServer() {
    PluginState& s = pluginState;
    if (s.httpEnabled == 1) {
        if (s.httpListenSocket != 0) return;
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET) return;
        setOption(listener, SOL_SOCKET, SO_REUSEADDR, 1);
        setOption(listener, IPPROTO_TCP, TCP_NODELAY, 1);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(s.httpPort));
        // A socket that could not be bound is never put to listening, where POSIX would
        // quietly give it a port of its own: its accepts fail, as on the platform.
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            listen(listener, kListenBacklog);
        s.httpListenSocket = listener;
        s.httpAcceptThread = startServerThread(httpAcceptLoop, parameterOf(listener), THREAD_PRIORITY_NORMAL);
        if (!s.httpAcceptThread) {
            s.httpListenSocket = 0;
            closesocket(listener);
        }
        return;
    }
    if (s.httpListenSocket == 0) return;
    SOCKET listener = s.httpListenSocket;
    s.httpListenSocket = 0;
    shutdown(listener, SD_BOTH);
    closesocket(listener);
    if (s.httpAcceptThread) CloseHandle(s.httpAcceptThread);
    s.httpAcceptThread = nullptr;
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
