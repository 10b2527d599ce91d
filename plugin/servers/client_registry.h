// Who is connected now, for the status document: each stream client, XNS reader and RTSP
// player from the moment it is admitted until it leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "win32/winsock.h"

enum class ClientKind { httpStream, xnsFile, rtspPlay };

// Room for every client the limits admit at once, and a margin for RTSP players.
constexpr size_t kMaxListedClients = 64;
constexpr size_t kClientAddressChars = 22;  // "255.255.255.255:65535"

struct ClientRecord {
    ClientKind kind = ClientKind::httpStream;
    char address[kClientAddressChars] = "";
    uint64_t sinceMs = 0;  // GetTickCount64 when admitted
    uint32_t session = 0;  // RTSP: the session that played
};

// The list's record, kept with the servers' state.
struct ClientRegistry {
    struct Slot {
        bool used = false;
        ClientRecord record;
    };
    std::mutex lock;
    Slot slots[kMaxListedClients];
};

// A ticket for leaveClientList, or 0 when the list is full (the client is then not shown).
uint32_t joinClientList(ClientKind kind, const sockaddr_in& peer);
void leaveClientList(uint32_t ticket);
// An RTSP player is listed by its session from its PLAY to its TEARDOWN, which may come on
// other connections; a second PLAY of a listed session changes nothing.
void joinClientListAsSession(const sockaddr_in& peer, uint32_t session);
void leaveClientListAsSession(uint32_t session);
// Copies out at most `capacity` records; returns how many.
size_t listClients(ClientRecord* out, size_t capacity);

// GetTickCount64 when the plug-in was loaded.
uint64_t pluginLoadedAtMs();

// The peer of a connected socket, zeroed when it has none.
sockaddr_in peerOf(SOCKET socket);
