// The channel-list subplugin beside the plug-in (Zelvan/ch_*.so), and the calls into it.
#pragma once

#include <cstdint>

#include "win32/windows.h"

struct ChannelList;

// Channel-list subplugin entry points; arguments and results are 32-bit.
typedef uint32_t (*IsConnectedFn)();
typedef uint32_t (*GetFavListFn)(ChannelList* list, uint32_t zero);
typedef uint32_t (*GetChListFn)(uint32_t favId, ChannelList* list, uint32_t p, uint32_t sort, uint32_t offset);
typedef uint32_t (*SubpluginFn)();

// The accepted subplugin and its entry points.
struct SubpluginState {
    int32_t subpluginLoaded = 0;
    HMODULE subpluginModule = nullptr;
    IsConnectedFn IsConnected = nullptr;
    GetFavListFn GetFavList = nullptr;
    GetChListFn GetChList = nullptr;
    SubpluginFn GetChInfo = nullptr;
    SubpluginFn FillTpInfo = nullptr;
};

constexpr uint32_t kModulePathChars = 512;

// Accepts the first subplugin in the Zelvan folder beside the plug-in whose IsConnected
// says it can serve lists; 1 when one was accepted.
int32_t loadSubplugin();
// The same search beside the module at this path.
int32_t loadSubpluginBeside(const char* modulePath);
// Frees the accepted subplugin once no call into it is under way.
void unloadSubplugin();

// The list calls, one at a time, since nothing says a subplugin tolerates concurrent
// calls. A subplugin without the export gives an empty list and success; without a
// subplugin the result is 0. On return the count never exceeds the room in a list.
uint32_t subpluginFavList(ChannelList* list);
uint32_t subpluginChannelList(uint32_t favId, ChannelList* list, uint32_t p, uint32_t sort, uint32_t offset);
