// The plug-in's section of the receiver's settings file.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orbicast_constants.h"

constexpr uint32_t kSettingsPathChars = 512;

// The settings, loaded at start-up and saved by the dialog's OK.
struct Settings {
    std::atomic<int32_t> protocol{0};    // 0 plain UDP, 1 RTP
    std::atomic<int32_t> streamType{0};  // 0 elementary streams, 1 transport stream
    uint8_t ttl = 1;
    uint32_t audioPid = orbicast::kDefaultAudioPid;
    uint32_t videoPid = orbicast::kDefaultVideoPid;
    uint32_t pmtPid = orbicast::kDefaultPmtPid;
    std::atomic<int32_t> audioOnly{0};
    char udpAddress[17] = "127.0.0.1";
    char udpPort[6] = "5000";
    char bindAddress[17] = "127.0.0.1";
    // Run flags of the servers, read by their threads while the window thread sets them.
    std::atomic<int32_t> xnsEnabled{0};
    std::atomic<int32_t> httpEnabled{1};
    int32_t alwaysBroadcast = 1;
    uint32_t xnsPort = 1400, httpPort = 8000;
    char settingsPath[kSettingsPathChars] = "";
};

constexpr const char* kSettingsSection = "Orbicast";
constexpr const char* kSettingsFileName = "Settings.ini";

// Reads every key into the settings fields; missing keys take their defaults.
void loadSettings();
// Writes every settings field back, each write reaching the file at once. Stops at the first
// write the system refuses and gives its error code; 0 when every key was written.
uint32_t saveSettings();
