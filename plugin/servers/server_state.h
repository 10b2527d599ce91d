// What the network servers share: their listening sockets and accept threads, the count of
// their threads that close waits for, and who is connected.
#pragma once

#include <atomic>
#include <cstdint>

#include "servers/client_registry.h"
#include "win32/windows.h"
#include "win32/winsock.h"

struct ServerState {
    // Accept and connection threads still running; the plug-in closes only at zero.
    std::atomic<LONG> serverThreads{0};  // changes under serverThreadLock
    CRITICAL_SECTION serverThreadLock;
    HANDLE serverThreadsIdle = nullptr;
    std::atomic<SOCKET> httpListenSocket = 0;
    HANDLE httpAcceptThread = nullptr;
    SOCKET xnsListenSocket = 0;
    HANDLE xnsAcceptThread = nullptr;
    // Why each server does not listen although switched on (a Windows Sockets error), 0
    // while it listens or is off.
    std::atomic<int> httpListenError{0};
    std::atomic<int> xnsListenError{0};
    // XNS connections alive; and the listener's generation, told to every accept thread so
    // one that outlives its server never serves the next.
    std::atomic<int> xnsConnections{0};
    std::atomic<uint32_t> xnsGeneration{0};
    // Connections refused because AllowedClients does not name their peer, per protocol.
    std::atomic<uint32_t> httpRefused{0};
    std::atomic<uint32_t> rtspRefused{0};
    std::atomic<uint32_t> xnsRefused{0};
    // Threads answering such connections, bounded so that a flood costs no more.
    std::atomic<uint32_t> forbiddenAnswers{0};
    // Who is connected, for the status document.
    ClientRegistry clients;
};
