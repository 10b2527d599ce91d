// The XNS server of Xbox media players: the listener on xnsPort and one thread per
// connection, each running the command handler over its socket.
#pragma once

#include <cstdint>

#include "win32/windows.h"

constexpr int kXnsListenBacklog = 5;
// Connections alive at once. When they are all there, the one that has waited longest for
// its next command without an open file gives way to a newcomer; when none can, the
// newcomer is closed as soon as it is accepted (the protocol has no busy answer).
constexpr int kMaxXnsConnections = 32;
// What one peer address may hold of them: a fair share.
constexpr int kMaxXnsConnectionsPerPeer = kMaxXnsConnections / 4;
// Room for connections that gave way and whose threads are still winding down.
constexpr int kXnsDroppedConnectionRoom = 8;
// A connection that sends no command for this long is closed, with its file open or not: a
// paused player keeps its file, and a reader that does not read holds no other reader up.
constexpr DWORD kXnsIdleTimeoutMs = 120000;
// A reply that cannot be sent in this time ends the connection.
constexpr DWORD kXnsSendTimeoutMs = 15000;
// An accept that fails at once is retried after a pause that grows to the maximum.
constexpr DWORD kXnsAcceptRetryFirstMs = 10;
constexpr DWORD kXnsAcceptRetryMaxMs = 1000;
// How long a switch-off waits for the accept thread to let the port go.
constexpr DWORD kXnsAcceptStopWaitMs = 2000;

// Makes the server match xnsEnabled: listening on xnsPort with its accept thread, or with
// the listening socket closed. Connections end after their next command once it is off.
void switchXnsServer();
// The accept thread.
DWORD WINAPI xnsAcceptLoop(LPVOID listener);
// A connection thread; its parameter is the connected socket.
DWORD WINAPI xnsConnection(LPVOID connectedSocket);
// Connection threads alive now, those winding down included.
int xnsConnectionCount();
