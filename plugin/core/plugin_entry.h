// The four exports the host calls, and the bookkeeping of the plug-in's server threads
// that lets the plug-in close only once all of them have ended.
#pragma once

#include <cstdint>

#include "core/host_interface.h"
#include "win32/windows.h"

struct PluginInfo;

extern "C" {
uint32_t DVBAPI DVBPLGGetInfo(PluginInfo* info);
uint32_t DVBAPI DVBPLGInit(uint32_t reserved, HWND hostWindow, uint32_t reserved2);
uint32_t DVBAPI DVBPLGCall(uint32_t reserved, uint32_t reserved2);
uint32_t DVBAPI DVBPLGClose(uint32_t reserved);
}

constexpr size_t kPluginInfoBytes = 26;

// Starts a server thread that counts until it calls endServerThread as its last act;
// nullptr (and nothing counted) when no thread could be started.
HANDLE startServerThread(LPTHREAD_START_ROUTINE routine, void* parameter, int priority);
void endServerThread();
// Waits until no server thread is running.
void waitServerThreads();
