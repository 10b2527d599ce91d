// The plug-in's section of the receiver's settings file.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orbicast_constants.h"
#include "win32/windows.h"

constexpr uint32_t kSettingsPathChars = 512;
constexpr size_t kAddressFieldBytes = 17;
constexpr size_t kPortFieldBytes = 6;
// AllowedClients: about fifty networks. A longer value keeps its whole entries only, so a
// cut never turns one address into another.
constexpr size_t kAllowedClientsBytes = 1024;

// One consistent copy of the settings.
struct SettingsValues {
    int32_t protocol = 0;
    int32_t streamType = 0;
    uint8_t ttl = 1;
    uint32_t audioPid = orbicast::kDefaultAudioPid;
    uint32_t videoPid = orbicast::kDefaultVideoPid;
    uint32_t pmtPid = orbicast::kDefaultPmtPid;
    int32_t audioOnly = 0;
    char udpAddress[kAddressFieldBytes] = "127.0.0.1";
    char udpPort[kPortFieldBytes] = "5000";
    char bindAddress[kAddressFieldBytes] = "127.0.0.1";
    int32_t xnsEnabled = 0;
    int32_t httpEnabled = 1;
    int32_t alwaysBroadcast = 1;
    uint32_t xnsPort = 1400, httpPort = 8000;
    char allowedClients[kAllowedClientsBytes] = "";
};

// The settings, loaded at start-up, changed by the dialog from its own thread and from
// connection threads, and read everywhere. A number alone may be read at any time; the
// texts, and whatever needs several fields that belong together, go through
// settingsSnapshot(). Writers hold the lock (storeSettingChanges).
struct Settings {
    std::atomic<int32_t> protocol{0};    // 0 plain UDP, 1 RTP
    std::atomic<int32_t> streamType{0};  // 0 elementary streams, 1 transport stream
    std::atomic<uint8_t> ttl{1};
    std::atomic<uint32_t> audioPid{orbicast::kDefaultAudioPid};
    std::atomic<uint32_t> videoPid{orbicast::kDefaultVideoPid};
    std::atomic<uint32_t> pmtPid{orbicast::kDefaultPmtPid};
    std::atomic<int32_t> audioOnly{0};
    char udpAddress[kAddressFieldBytes] = "127.0.0.1";
    char udpPort[kPortFieldBytes] = "5000";
    char bindAddress[kAddressFieldBytes] = "127.0.0.1";
    std::atomic<int32_t> xnsEnabled{0};
    std::atomic<int32_t> httpEnabled{1};
    std::atomic<int32_t> alwaysBroadcast{1};
    std::atomic<uint32_t> xnsPort{1400}, httpPort{8000};
    // Who may connect (servers/access_list.h); empty: everyone.
    char allowedClients[kAllowedClientsBytes] = "";
    // Set once at start-up, before any other thread runs.
    char settingsPath[kSettingsPathChars] = "";
    // Held only to copy fields in or out, never across another lock or a call: it comes
    // last after the broadcast lock.
    CRITICAL_SECTION lock;
    Settings() { InitializeCriticalSection(&lock); }
};

constexpr const char* kSettingsSection = "Orbicast";
constexpr const char* kSettingsFileName = "Settings.ini";
// A save that was in progress writes to a temporary beside the file no longer than this.
constexpr uint32_t kStaleSaveFileSeconds = 10;

// The settings as they are at one moment.
SettingsValues settingsSnapshot();
// The AllowedClients text alone, for the servers at each accept.
void allowedClientsText(char (&out)[kAllowedClientsBytes]);
// A text longer than `capacity` - 1 characters is cut to its whole entries (up to a comma
// or blank) within them, never inside one.
void keepWholeEntries(char* text, size_t capacity);
// Stores the fields in which after differs from before, together. Fields nobody changed
// keep what another thread stored meanwhile.
void storeSettingChanges(const SettingsValues& before, const SettingsValues& after);
// The start-up: removes what killed saves left beside the settings file, then reads every
// key into the settings fields; missing keys take their defaults.
void loadSettings();
// Writes every settings field back, each write reaching the file at once. A text that holds
// a line end is written up to it, so no read sees a key it does not hold. Stops at the first
// write the system refuses and gives its error code; 0 when every key was written.
uint32_t saveSettings();
// Removes the temporaries that saves of the settings file leave when they are killed
// (Settings.ini.tmp- and six letters or digits, in its folder), once untouched for
// kStaleSaveFileSeconds; any other file stays.
void removeStaleSaveFiles();
