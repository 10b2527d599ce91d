/*
 * Finds a channel-list DLL in a folder beside the plug-in, keeps the entry points of the first one
 * that reports itself connected, and forwards list requests to it. loadSubplugin turns the
 * plug-in's own file name into a folder search, and accept stores the module and its exports in
 * pluginState.catalogue. The two list calls and unloadSubplugin share one lock, so the pointers
 * cannot be cleared, nor the DLL freed, in the middle of a list call.
 */
#include "channels/subplugin.h"

#include <cstdio>
#include <cstring>

#include "channels/channel_list.h"
#include "core/module_path.h"
#include "core/plugin_state.h"

namespace {

constexpr const char* kSubpluginFolder = "Zelvan\\";
constexpr const char* kSubpluginPattern = "ch_*.dll";

// Serialises every call into the subplugin and its unloading.
struct CallLock {
    CRITICAL_SECTION section;
    CallLock() { InitializeCriticalSection(&section); }
};

// Built on first use, so the critical section is initialised before it is entered, whatever order
// static objects are constructed in.
CRITICAL_SECTION& callLock() {
    static CallLock lock;
    return lock.section;
}

template <typename T>
T exportOf(HMODULE module, const char* name) {
    // Through void(*)(): the export's real type is the subplugin contract's, not FARPROC's.
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool accept(HMODULE module) {
    auto isConnected = exportOf<IsConnectedFn>(module, "IsConnected");
    if (!isConnected || isConnected() == 0) return false;
    PluginState& s = pluginState;
    // IsConnected is asked before anything is stored, so a refused module leaves the catalogue
    // untouched and the caller can free it. The other exports may be missing: they are stored as
    // null and tested at each list call.
    EnterCriticalSection(&callLock());
    s.catalogue.IsConnected = isConnected;
    s.catalogue.GetFavList = exportOf<GetFavListFn>(module, "GetFavList");
    s.catalogue.GetChInfo = exportOf<SubpluginFn>(module, "GetChInfo");
    s.catalogue.GetChList = exportOf<GetChListFn>(module, "GetChList");
    s.catalogue.FillTpInfo = exportOf<SubpluginFn>(module, "FillTpInfo");
    s.catalogue.subpluginModule = module;
    LeaveCriticalSection(&callLock());
    return true;
}

void holdCount(ChannelList* list) { list->count = static_cast<int32_t>(listEntryCount(*list)); }

}  // namespace

int32_t loadSubpluginBeside(const char* modulePath) {
    char pattern[kModulePathChars];
    const size_t folder = folderLength(modulePath);
    int n = std::snprintf(pattern, sizeof pattern, "%.*s%s%s", static_cast<int>(folder), modulePath, kSubpluginFolder,
                          kSubpluginPattern);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return 0;
    const size_t subfolder = folder + std::strlen(kSubpluginFolder);

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int32_t accepted = 0;
    do {
        char path[kModulePathChars];
        n = std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(subfolder), pattern, found.cFileName);
        // Here continue goes on to FindNextFileA, so a name too long for the buffer, or a DLL that
        // does not load, costs that one file and not the search.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        HMODULE module = LoadLibraryA(path);
        if (!module) continue;
        if (accept(module)) {
            accepted = 1;
            break;
        }
        FreeLibrary(module);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return accepted;
}

int32_t loadSubplugin() {
    char path[kModulePathChars] = {};
    DWORD n = GetModuleFileNameA(pluginState.host.ownModule, path, sizeof path);
    // A result equal to the buffer size means the name was cut short, and its folder could be the
    // wrong one.
    if (n == 0 || n >= sizeof path) return 0;
    return loadSubpluginBeside(path);
}

void unloadSubplugin() {
    PluginState& s = pluginState;
    EnterCriticalSection(&callLock());
    HMODULE module = s.catalogue.subpluginModule;
    s.catalogue.subpluginModule = nullptr;
    s.catalogue.IsConnected = nullptr;
    s.catalogue.GetFavList = nullptr;
    s.catalogue.GetChInfo = nullptr;
    s.catalogue.GetChList = nullptr;
    s.catalogue.FillTpInfo = nullptr;
    s.catalogue.subpluginLoaded = 0;
    // Freed while the lock is still held: a list call in progress finishes first, and a later one
    // finds no module and returns 0.
    if (module) FreeLibrary(module);
    LeaveCriticalSection(&callLock());
}

uint32_t subpluginFavList(ChannelList* list) {
    PluginState& s = pluginState;
    EnterCriticalSection(&callLock());
    uint32_t result = 0;
    list->count = 0;
    if (s.catalogue.subpluginModule) {
        result = 1;
        if (s.catalogue.GetFavList) result = s.catalogue.GetFavList(list, 0);
    }
    // The count is rewritten after the DLL has had the list, so the caller does not see the raw
    // value it left.
    holdCount(list);
    LeaveCriticalSection(&callLock());
    return result;
}

uint32_t subpluginChannelList(uint32_t favId, ChannelList* list, uint32_t p, uint32_t sort, uint32_t offset) {
    PluginState& s = pluginState;
    EnterCriticalSection(&callLock());
    uint32_t result = 0;
    list->count = 0;
    if (s.catalogue.subpluginModule) {
        result = 1;
        if (s.catalogue.GetChList) result = s.catalogue.GetChList(favId, list, p, sort, offset);
    }
    holdCount(list);
    LeaveCriticalSection(&callLock());
    return result;
}
