// A channel-list subplugin for the loader's tests, built in several variants:
//   SUBPLUGIN_CONNECTED  what IsConnected answers (leave undefined for no IsConnected)
//   SUBPLUGIN_LISTS      1: GetFavList and GetChList are exported
//   SUBPLUGIN_TAG        what SubpluginTag answers, to tell the variants apart
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels/channel_list.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

// Reported beyond the room the caller gives, to see that the plug-in holds it.
constexpr int32_t kOverstatedCount = 5000;

EXPORT uint32_t SubpluginTag() { return SUBPLUGIN_TAG; }

#ifdef SUBPLUGIN_CONNECTED
EXPORT uint32_t IsConnected() { return SUBPLUGIN_CONNECTED; }
#endif

#if SUBPLUGIN_LISTS
EXPORT uint32_t GetFavList(ChannelList* list, uint32_t) {
    list->count = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        list->entries[i].id = i + 1;
        std::snprintf(list->entries[i].name, sizeof list->entries[i].name, "Favourites %u", i + 1);
    }
    return 1;
}

// Fills every entry it may and claims more; favourite list 0 fails.
EXPORT uint32_t GetChList(uint32_t favId, ChannelList* list, uint32_t, uint32_t, uint32_t) {
    if (favId == 0) return 0;
    for (uint32_t i = 0; i < kMaxListEntries; ++i) {
        ChannelEntry& e = list->entries[i];
        e.id = favId * 10000 + i;
        std::snprintf(e.name, sizeof e.name, "Channel %u", i);
    }
    list->count = kOverstatedCount;
    return 1;
}
#endif
