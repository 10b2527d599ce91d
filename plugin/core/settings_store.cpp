#include "core/settings_store.h"

#include <cstdio>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

uint32_t readInt(const char* key, int fallback) {
    return GetPrivateProfileIntA(kSettingsSection, key, fallback, pluginState.settingsPath);
}

// The field's size bounds the text: a value of 16 characters keeps its first 15, etc.
template <size_t N>
void readText(const char* key, const char* fallback, char (&field)[N], size_t keep) {
    char buffer[N] = {};
    GetPrivateProfileStringA(kSettingsSection, key, fallback, buffer, static_cast<DWORD>(keep + 1),
                             pluginState.settingsPath);
    std::snprintf(field, N, "%s", buffer);
}

void writeText(const char* key, const char* value) {
    WritePrivateProfileStringA(kSettingsSection, key, value, pluginState.settingsPath);
}

void writeNumber(const char* key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    writeText(key, text);
}

}  // namespace

void loadSettings() {
    PluginState& s = pluginState;
    s.protocol = readInt("mcProto", 0) & 1;
    s.streamType = readInt("mcStreamType", 0) & 1;
    s.ttl = readInt("mcTTL", 1) & 0x3F;
    s.audioPid = readInt("AUDIO_PID", orbicast::kDefaultAudioPid) & 0x1FFF;
    s.videoPid = readInt("VIDEO_PID", orbicast::kDefaultVideoPid) & 0x1FFF;
    s.pmtPid = readInt("PMT_PID", orbicast::kDefaultPmtPid) & 0x1FFF;
    s.audioOnly = readInt("AudioOnlyStream", 0) & 1;
    readText("UDPAddress", "127.0.0.1", s.udpAddress, 15);
    readText("UDPPort", "5000", s.udpPort, 5);
    readText("BindAddress", "127.0.0.1", s.bindAddress, 15);
    s.xnsEnabled = readInt("EnableXNS", 0) & 1;
    s.httpEnabled = readInt("EnableHTTP", 1) & 1;
    s.alwaysBroadcast = readInt("AlwaysBroadcast", 1) & 1;
    s.xnsPort = readInt("XNS_PORT", 1400) & 0xFFFF;
    s.httpPort = readInt("HTTP_PORT", 8000) & 0xFFFF;
}

void saveSettings() {
    const PluginState& s = pluginState;
    writeText("BindAddress", s.bindAddress);
    writeText("UDPAddress", s.udpAddress);
    writeText("UDPPort", s.udpPort);
    writeNumber("mcTTL", s.ttl);
    writeNumber("mcProto", s.protocol ? 1 : 0);
    writeNumber("mcStreamType", s.streamType ? 1 : 0);
    writeNumber("AUDIO_PID", s.audioPid);
    writeNumber("VIDEO_PID", s.videoPid);
    writeNumber("PMT_PID", s.pmtPid);
    writeNumber("AudioOnlyStream", s.audioOnly ? 1 : 0);
    writeNumber("EnableXNS", s.xnsEnabled ? 1 : 0);
    writeNumber("EnableHTTP", s.httpEnabled ? 1 : 0);
    writeNumber("AlwaysBroadcast", s.alwaysBroadcast ? 1 : 0);
    writeNumber("XNS_PORT", s.xnsPort);
    writeNumber("HTTP_PORT", s.httpPort);
}
