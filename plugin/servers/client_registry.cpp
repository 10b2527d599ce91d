/*
 * Keeps the connected clients in a fixed table of slots in the plug-in state, with one mutex
 * around every access. Joining takes the first free slot and hands out a ticket, and leaving with
 * that ticket frees it. RTSP players are found by session number instead, since their leave may
 * come from another connection.
 */
#include "servers/client_registry.h"

#include <cstdio>
#include <mutex>

#include "core/plugin_state.h"
#include "win32/windows.h"

namespace {

using Slot = ClientRegistry::Slot;

// Set while the module's static objects are initialised, so it marks the load and not the first
// request.
const uint64_t loadedAtMs = GetTickCount64();
ClientRegistry& registry() { return pluginState.servers.clients; }

}  // namespace

// The ticket is the slot index plus one, which leaves 0 free to mean a full list: slot 0 gives
// ticket 1.
uint32_t joinClientList(ClientKind kind, const sockaddr_in& peer) {
    // The address is stored in network byte order, so its bytes are already in printing order;
    // only the port needs ntohs.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr);
    std::lock_guard<std::mutex> lock(registry().lock);
    for (size_t i = 0; i < kMaxListedClients; ++i) {
        if (registry().slots[i].used) continue;
        registry().slots[i].used = true;
        ClientRecord& r = registry().slots[i].record;
        r.kind = kind;
        std::snprintf(r.address, sizeof r.address, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], ntohs(peer.sin_port));
        r.sinceMs = GetTickCount64();
        // A reused slot may still hold the session of an earlier player.
        r.session = 0;
        return static_cast<uint32_t>(i + 1);
    }
    return 0;
}

// Ticket 0 is accepted and ignored, so callers need not check for a full list. A ticket may be
// given back only once, as its slot can belong to another client afterwards.
void leaveClientList(uint32_t ticket) {
    if (ticket == 0 || ticket > kMaxListedClients) return;
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().slots[ticket - 1].used = false;
}

// The inner block releases the mutex before joinClientList locks it again; std::mutex is not
// recursive, so holding it across that call would deadlock.
void joinClientListAsSession(const sockaddr_in& peer, uint32_t session) {
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        for (const Slot& slot : registry().slots) {
            if (slot.used && slot.record.kind == ClientKind::rtspPlay && slot.record.session == session) return;
        }
    }
    const uint32_t ticket = joinClientList(ClientKind::rtspPlay, peer);
    if (ticket == 0) return;
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().slots[ticket - 1].record.session = session;
}

void leaveClientListAsSession(uint32_t session) {
    std::lock_guard<std::mutex> lock(registry().lock);
    for (Slot& slot : registry().slots) {
        if (slot.used && slot.record.kind == ClientKind::rtspPlay && slot.record.session == session) {
            slot.used = false;
            return;
        }
    }
}

// Records are packed without gaps and come in slot order, which is not the order of arrival once
// slots are reused.
size_t listClients(ClientRecord* out, size_t capacity) {
    std::lock_guard<std::mutex> lock(registry().lock);
    size_t n = 0;
    for (size_t i = 0; i < kMaxListedClients && n < capacity; ++i) {
        if (registry().slots[i].used) out[n++] = registry().slots[i].record;
    }
    return n;
}

uint64_t pluginLoadedAtMs() { return loadedAtMs; }

sockaddr_in peerOf(SOCKET socket) {
    sockaddr_in peer{};
    int length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) peer = sockaddr_in{};
    return peer;
}
