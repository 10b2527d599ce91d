/*
 * Opens listening TCP sockets and waits on sockets with a time limit. A step that fails in
 * openListener puts its Windows Sockets error in *error and returns INVALID_SOCKET; that number
 * can then go to reportListenFailure, which has listenFailureText word it and sends the line to
 * the debugger output. No state is kept between calls, and the caller owns a returned socket and
 * must close it.
 */
#include "servers/listen_socket.h"

#include "win32/windows.h"

void setOption(SOCKET socket, int level, int name, int32_t value) {
    setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

SOCKET openListener(uint32_t port, int backlog, int* error) {
    *error = 0;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    // Exclusive use has to be set before bind, which is the call that claims the port.
    setOption(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    setOption(listener, IPPROTO_TCP, TCP_NODELAY, 1);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0) {
        *error = WSAGetLastError();
        // Closed only after the error was read, since another socket call may replace the thread's
        // last error.
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

bool waitReadable(SOCKET socket, DWORD ms) {
    fd_set readable{};
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    // Splits milliseconds into seconds and microseconds: 1250 becomes 1 s and 250000 us.
    timeval wait = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    // An error counts as readable: the call that follows meets it and says what it is.
    return select(0, &readable, nullptr, nullptr, &wait) != 0;
}

std::string listenFailureText(uint32_t port, int error) {
    std::string text = "port " + std::to_string(port);
    switch (error) {
    case WSAEADDRINUSE:
        return text + " is in use by another program";
    case WSAEACCES:
        return text + " may not be used (access denied)";
    case WSAEADDRNOTAVAIL:
        return text + " is not available here";
    default:
        return text + " cannot be listened on (error " + std::to_string(error) + ")";
    }
}

void reportListenFailure(const char* server, uint32_t port, int error) {
    const std::string line = std::string("Orbicast: the ") + server + " server does not listen: " +
                             listenFailureText(port, error) + "\n";
    OutputDebugStringA(line.c_str());
}
