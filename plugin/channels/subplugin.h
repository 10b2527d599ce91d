// The channel-list subplugin beside the plug-in (Zelvan/ch_*.so), and the calls into it.
#pragma once

#include <cstdint>

struct ChannelList;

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
