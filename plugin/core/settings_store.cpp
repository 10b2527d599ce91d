#include "core/settings_store.h"

#include <cstdio>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

uint32_t readInt(const char* key, int fallback) {
    return GetPrivateProfileIntA(kSettingsSection, key, fallback, pluginState.settings.settingsPath);
}

// The field's size bounds the text: a value of 16 characters keeps its first 15, etc.
template <size_t N>
void readText(const char* key, const char* fallback, char (&field)[N], size_t keep) {
    char buffer[N] = {};
    GetPrivateProfileStringA(kSettingsSection, key, fallback, buffer, static_cast<DWORD>(keep + 1),
                             pluginState.settings.settingsPath);
    std::snprintf(field, N, "%s", buffer);
}

void writeText(const char* key, const char* value) {
    WritePrivateProfileStringA(kSettingsSection, key, value, pluginState.settings.settingsPath);
}

void writeNumber(const char* key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    writeText(key, text);
}

}  // namespace

void loadSettings() {
    PluginState& s = pluginState;
    s.settings.protocol = readInt("mcProto", 0) & 1;
    s.settings.streamType = readInt("mcStreamType", 0) & 1;
    s.settings.ttl = readInt("mcTTL", 1) & 0x3F;
    s.settings.audioPid = readInt("AUDIO_PID", orbicast::kDefaultAudioPid) & 0x1FFF;
    s.settings.videoPid = readInt("VIDEO_PID", orbicast::kDefaultVideoPid) & 0x1FFF;
    s.settings.pmtPid = readInt("PMT_PID", orbicast::kDefaultPmtPid) & 0x1FFF;
    s.settings.audioOnly = readInt("AudioOnlyStream", 0) & 1;
    readText("UDPAddress", "127.0.0.1", s.settings.udpAddress, 15);
    readText("UDPPort", "5000", s.settings.udpPort, 5);
    readText("BindAddress", "127.0.0.1", s.settings.bindAddress, 15);
    s.settings.xnsEnabled = readInt("EnableXNS", 0) & 1;
    s.settings.httpEnabled = readInt("EnableHTTP", 1) & 1;
    s.settings.alwaysBroadcast = readInt("AlwaysBroadcast", 1) & 1;
    s.settings.xnsPort = readInt("XNS_PORT", 1400) & 0xFFFF;
    s.settings.httpPort = readInt("HTTP_PORT", 8000) & 0xFFFF;
}

void saveSettings() {
    const PluginState& s = pluginState;
    writeText("BindAddress", s.settings.bindAddress);
    writeText("UDPAddress", s.settings.udpAddress);
    writeText("UDPPort", s.settings.udpPort);
    writeNumber("mcTTL", s.settings.ttl);
    writeNumber("mcProto", s.settings.protocol ? 1 : 0);
    writeNumber("mcStreamType", s.settings.streamType ? 1 : 0);
    writeNumber("AUDIO_PID", s.settings.audioPid);
    writeNumber("VIDEO_PID", s.settings.videoPid);
    writeNumber("PMT_PID", s.settings.pmtPid);
    writeNumber("AudioOnlyStream", s.settings.audioOnly ? 1 : 0);
    writeNumber("EnableXNS", s.settings.xnsEnabled ? 1 : 0);
    writeNumber("EnableHTTP", s.settings.httpEnabled ? 1 : 0);
    writeNumber("AlwaysBroadcast", s.settings.alwaysBroadcast ? 1 : 0);
    writeNumber("XNS_PORT", s.settings.xnsPort);
    writeNumber("HTTP_PORT", s.settings.httpPort);
}
