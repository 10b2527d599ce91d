/*
 * Moves the settings between pluginState and one section of an INI file through the Windows
 * private-profile calls. Loading masks each number to its field's width and bounds each text;
 * saving sends every field through one Writer, which remembers the first error. Both directions
 * use settingsPath, so it must be filled in before either runs.
 */
#include "core/settings_store.h"

#include <cstdio>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "win32/windows.h"

namespace {

uint32_t readInt(const char* key, int fallback) {
    return GetPrivateProfileIntA(kSettingsSection, key, fallback, pluginState.settings.settingsPath);
}

// The field's size bounds the text: a value of 16 characters keeps its first 15, etc.
template <size_t N>
void readText(const char* key, const char* fallback, char (&field)[N], size_t keep) {
    char buffer[N] = {};
    // The size passed counts the NUL: keep 15 allows 16 bytes, which fits the 17-byte address
    // fields. Keep must stay below N, or the call could write past buffer.
    GetPrivateProfileStringA(kSettingsSection, key, fallback, buffer, static_cast<DWORD>(keep + 1),
                             pluginState.settings.settingsPath);
    std::snprintf(field, N, "%s", buffer);
}

// The first refusal's error, kept so that the writes after it are not tried.
struct Writer {
    uint32_t error = 0;
    void text(const char* key, const char* value) {
        if (error != 0) return;
        if (!WritePrivateProfileStringA(kSettingsSection, key, value, pluginState.settings.settingsPath)) {
            error = GetLastError();
            // Zero means success to text() and to the caller, so a refusal without a code still
            // needs a nonzero one.
            if (error == 0) error = ERROR_WRITE_FAULT;
        }
    }
    void number(const char* key, uint32_t value) {
        // The largest uint32_t has 10 digits, so 16 bytes always hold it with its NUL.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%u", value);
        text(key, buffer);
    }
};

}  // namespace

void loadSettings() {
    PluginState& s = pluginState;
    s.settings.protocol = readInt("mcProto", 0) & 1;
    s.settings.streamType = readInt("mcStreamType", 0) & 1;
    // The masks wrap rather than clamp: a stored 64 becomes 0 and 65 becomes 1. PIDs likewise keep
    // their low 13 bits, so 8192 becomes 0.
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

// A failure leaves the file mixed: if mcTTL is refused, the three texts before it are already new
// and the later keys keep their old values.
uint32_t saveSettings() {
    const PluginState& s = pluginState;
    Writer w;
    w.text("BindAddress", s.settings.bindAddress);
    w.text("UDPAddress", s.settings.udpAddress);
    w.text("UDPPort", s.settings.udpPort);
    w.number("mcTTL", s.settings.ttl);
    w.number("mcProto", s.settings.protocol ? 1 : 0);
    w.number("mcStreamType", s.settings.streamType ? 1 : 0);
    w.number("AUDIO_PID", s.settings.audioPid);
    w.number("VIDEO_PID", s.settings.videoPid);
    w.number("PMT_PID", s.settings.pmtPid);
    w.number("AudioOnlyStream", s.settings.audioOnly ? 1 : 0);
    w.number("EnableXNS", s.settings.xnsEnabled ? 1 : 0);
    w.number("EnableHTTP", s.settings.httpEnabled ? 1 : 0);
    w.number("AlwaysBroadcast", s.settings.alwaysBroadcast ? 1 : 0);
    w.number("XNS_PORT", s.settings.xnsPort);
    w.number("HTTP_PORT", s.settings.httpPort);
    return w.error;
}
