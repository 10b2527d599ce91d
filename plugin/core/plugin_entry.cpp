/*
 * Brings the plug-in up and down at the host's call and keeps count of the running server threads.
 * Start-up loads the settings first, because they decide whether the broadcast and the servers
 * start by themselves. Closing takes out the host's filters, then switches the servers off, and
 * frees buffers only once the thread count is back at zero. All of this works on the one shared
 * state object, whose locks are made when the library loads.
 */
#include "core/plugin_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broadcast/broadcast_control.h"
#include "broadcast/broadcast_sessions.h"
#include "broadcast/remux.h"
#include "channels/subplugin.h"
#include "core/intake.h"
#include "core/module_path.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/settings_store.h"
#include "dialog/settings_dialog.h"
#include "servers/http_server.h"
#include "servers/xns_server.h"

// Must stay above stateLocks: objects in one source file are constructed in order, and that
// constructor sets up locks inside this one.
PluginState pluginState;

namespace {

constexpr const char* kHostCoreModule = "Vistrel.dll";
constexpr const char* kOwnModule = "Orbicast.dll";
constexpr uint32_t kMajorVersionShift = 24;
constexpr uint32_t kCoreV5 = 5;
constexpr WORD kSocketsVersion = 0x0002;  // 2.0

// The locks exist from library load, so a close without an init, or a second init,
// finds them ready.
struct StateLocks {
    StateLocks() {
        InitializeCriticalSection(&pluginState.intake.consumerLock);
        InitializeCriticalSection(&pluginState.channel.channelLock);
        InitializeCriticalSection(&pluginState.fanout.slotLock);
        InitializeCriticalSection(&pluginState.servers.serverThreadLock);
        // Manual-reset and set from the start, so waitServerThreads returns at once when no server
        // thread was ever started.
        pluginState.servers.serverThreadsIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    }
} stateLocks;

void buildSettingsPath() {
    PluginState& s = pluginState;
    char path[kSettingsPathChars] = {};
    GetModuleFileNameA(GetModuleHandleA(kHostCoreModule), path, sizeof path);
    path[sizeof path - 1] = 0;
    const size_t folder = folderLength(path);
    // For C:\TV\Vistrel.dll the folder length is 6, so the settings file name is put after C:\TV\.
    // Without a separator the length is 0 and the file name stands alone.
    std::snprintf(s.settings.settingsPath, sizeof s.settings.settingsPath, "%.*s%s", static_cast<int>(folder), path, kSettingsFileName);
}

void freeBuffer(uint8_t*& buffer) {
    std::free(buffer);
    buffer = nullptr;
}

}  // namespace

struct PluginInfo {
    uint8_t bytes[kPluginInfoBytes];
};

HANDLE startServerThread(LPTHREAD_START_ROUTINE routine, void* parameter, int priority) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.servers.serverThreadLock);
    // Counted before the thread exists, so a thread that ends quickly cannot count itself out
    // first, and waitServerThreads cannot miss one about to start. A failed creation takes the
    // count back.
    if (s.servers.serverThreads++ == 0) ResetEvent(s.servers.serverThreadsIdle);
    LeaveCriticalSection(&s.servers.serverThreadLock);
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    if (!thread) {
        endServerThread();
        return nullptr;
    }
    SetThreadPriority(thread, priority);
    return thread;
}

void endServerThread() {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.servers.serverThreadLock);
    // Set under the same lock as the count, so a thread starting at this moment cannot have its
    // reset undone by a late set.
    if (--s.servers.serverThreads == 0) SetEvent(s.servers.serverThreadsIdle);
    LeaveCriticalSection(&s.servers.serverThreadLock);
}

void waitServerThreads() { WaitForSingleObject(pluginState.servers.serverThreadsIdle, INFINITE); }

extern "C" uint32_t DVBAPI DVBPLGGetInfo(PluginInfo* info) {
    if (!info) return 1;
    uint8_t* b = info->bytes;
    const uint32_t words[3] = {0x101, 0xC042, 0};
    // Writes each word low byte first whatever the machine's order: 0xC042 becomes 42 C0 00 00 in
    // bytes 4 to 7.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    // The name and two NULs.
    static_assert(sizeof orbicast::kProductVersionName + 1 == kPluginInfoBytes - 12);
    std::memset(b + 12, 0, kPluginInfoBytes - 12);
    std::memcpy(b + 12, orbicast::kProductVersionName, sizeof orbicast::kProductVersionName);
    return 1;
}

extern "C" uint32_t DVBAPI DVBPLGInit(uint32_t, HWND hostWindow, uint32_t) {
    PluginState& s = pluginState;
    s.host.hostWindow = hostWindow;
    buildSettingsPath();
    loadSettings();
    // The major version sits in the top byte: 0x05010000 shifted right by 24 gives 5, which counts
    // as V5.
    s.host.hostCoreV5 = (DVBGetCoreVer(0) >> kMajorVersionShift) >= kCoreV5;
    openFanout(s.fanout);
    s.intake.listener = settingsDialogListener();
    WSADATA data;
    WSAStartup(kSocketsVersion, &data);
    openBroadcastSessions();
    s.host.dialogWindow = nullptr;
    s.host.ownModule = GetModuleHandleA(kOwnModule);
    buildCrcTable();
    // Events can arrive from here on, so the fan-out and the listener that eventCallback uses are
    // set up above.
    s.host.eventFilter = DVBAddFilter(kFilterEvents, eventCallback, 1, 0, 0, 0);
    if (s.settings.alwaysBroadcast == 1) toggleBroadcast();
    if (s.settings.xnsEnabled == 1) switchXnsServer();
    s.catalogue.subpluginLoaded = loadSubplugin();
    if (s.settings.httpEnabled == 1) switchHttpServer();
    return 1;
}

extern "C" uint32_t DVBAPI DVBPLGCall(uint32_t, uint32_t) {
    PluginState& s = pluginState;
    if (s.host.dialogWindow) return 1;
    s.host.dialogWindow = openSettingsDialog();
    return 1;
}

extern "C" uint32_t DVBAPI DVBPLGClose(uint32_t) {
    PluginState& s = pluginState;
    s.settings.xnsEnabled = 0;
    s.settings.httpEnabled = 0;

    EnterCriticalSection(&s.intake.consumerLock);
    // Done here even if consumers are still counted. Clearing the flag under consumerLock keeps
    // stopIntake from deleting the same filter again when the last consumer leaves.
    if (s.intake.packFilterRegistered) {
        DVBDelFilter(s.intake.packFilter);
        s.intake.packFilterRegistered = false;
    }
    LeaveCriticalSection(&s.intake.consumerLock);
    DVBDelFilter(s.host.eventFilter);
    s.host.eventFilter = 0;

    // With both flags cleared, the servers switch themselves off.
    switchXnsServer();
    switchHttpServer();
    if (s.catalogue.subpluginLoaded) unloadSubplugin();
    closeBroadcastSessions();
    WSACleanup();
    waitServerThreads();

    freeBuffer(s.broadcast.payloadBuffer);
    closeFanout(s.fanout);
    return 1;
}
