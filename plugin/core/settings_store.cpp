/*
 * Moves settings between the "Orbicast" section of the settings file and the process-wide record
 * in pluginState. At load, values pass from the file through the read helpers, which bound them,
 * into the live fields. Later changes arrive as two snapshots, and only the differences between
 * them are stored; a save takes its own snapshot and writes it key by key. One critical section
 * guards the text fields and keeps groups of fields consistent, and it is taken only around copies
 * in memory, so no file access happens while it is held. The settings path must be set before
 * anything is loaded or saved.
 */
#include "core/settings_store.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/module_path.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "win32/windows.h"

namespace {

// Holds the settings lock for the enclosing scope, so early returns release it too. Copying is
// deleted because a second destructor would leave the critical section once too often.
class SettingsHold {
public:
    SettingsHold() { EnterCriticalSection(&pluginState.settings.lock); }
    ~SettingsHold() { LeaveCriticalSection(&pluginState.settings.lock); }
    SettingsHold(const SettingsHold&) = delete;
    SettingsHold& operator=(const SettingsHold&) = delete;
};

uint32_t readInt(const char* key, int fallback) {
    return GetPrivateProfileIntA(kSettingsSection, key, fallback, pluginState.settings.settingsPath);
}

// The field's size bounds the text: a value of 16 characters keeps its first 15, etc.
template <size_t N>
void readText(const char* key, const char* fallback, char (&field)[N], size_t keep) {
    char buffer[N] = {};
    // The size passed counts the terminator, so keep = 15 asks for 16 bytes and yields at most 15
    // characters; keep must stay below N. The read goes to a local buffer so that the lock is not
    // held during file access.
    GetPrivateProfileStringA(kSettingsSection, key, fallback, buffer, static_cast<DWORD>(keep + 1),
                             pluginState.settings.settingsPath);
    SettingsHold held;
    std::snprintf(field, N, "%s", buffer);
}

template <size_t N>
void copyText(char (&to)[N], const char (&from)[N]) {
    std::memcpy(to, from, N);
    // Whatever the source holds, the copy ends within its array.
    to[N - 1] = '\0';
}

// Compares only up to the terminator, so bytes left behind it by a longer earlier text do not
// count as a change.
template <size_t N>
void storeText(char (&to)[N], const char (&before)[N], const char (&after)[N]) {
    if (std::strncmp(before, after, N) != 0) copyText(to, after);
}

template <typename Atomic, typename Value>
void storeNumber(Atomic& to, Value before, Value after) {
    if (before != after) to = after;
}

// The first refusal's error, kept so that the writes after it are not tried.
struct Writer {
    uint32_t error = 0;
    void text(const char* key, const char* value) {
        if (error != 0) return;
        // The system writes a line end or a key's '=' as given, and a later read would find
        // another key there: the value goes up to its first line end, and a key may hold neither.
        if (std::strpbrk(key, "=\r\n") != nullptr) {
            error = ERROR_INVALID_PARAMETER;
            return;
        }
        // As long as the longest field: a cut here would write another list of clients.
        const std::string line(value, std::strcspn(value, "\r\n"));
        if (!WritePrivateProfileStringA(kSettingsSection, key, line.c_str(), pluginState.settings.settingsPath)) {
            error = GetLastError();
            // An error of 0 means success to saveSettings' caller, so a refused write without a
            // code still needs a nonzero one.
            if (error == 0) error = ERROR_WRITE_FAULT;
        }
    }
    void number(const char* key, uint32_t value) {
        // The largest value, 4294967295, takes ten digits and a terminator.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%u", value);
        text(key, buffer);
    }
};

// Ours: the settings file's name, ".tmp-" and six letters or digits.
bool isSaveFile(const char* name) {
    static constexpr char kInfix[] = ".tmp-";
    constexpr size_t kSuffixChars = 6;
    const size_t base = std::strlen(kSettingsFileName);
    const size_t infix = sizeof kInfix - 1;
    // With the length settled first, the offsets used below all lie inside the name.
    if (std::strlen(name) != base + infix + kSuffixChars) return false;
    if (std::strncmp(name, kSettingsFileName, base) != 0 || std::strncmp(name + base, kInfix, infix) != 0) return false;
    // The cast matters because isalnum is undefined for negative char values.
    for (const char* p = name + base + infix; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Joins the two halves into one count of 100-nanosecond units, so times can be subtracted and
// compared.
uint64_t unitsOf(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

// The lock spans all the fields because storeSettingChanges stores under it too, so a change of
// several fields is seen whole or not at all. A field missing here would be saved with its
// SettingsValues default.
SettingsValues settingsSnapshot() {
    const Settings& s = pluginState.settings;
    SettingsValues v;
    SettingsHold held;
    v.protocol = s.protocol;
    v.streamType = s.streamType;
    v.ttl = s.ttl;
    v.audioPid = s.audioPid;
    v.videoPid = s.videoPid;
    v.pmtPid = s.pmtPid;
    v.audioOnly = s.audioOnly;
    copyText(v.udpAddress, s.udpAddress);
    copyText(v.udpPort, s.udpPort);
    copyText(v.bindAddress, s.bindAddress);
    v.xnsEnabled = s.xnsEnabled;
    v.httpEnabled = s.httpEnabled;
    v.alwaysBroadcast = s.alwaysBroadcast;
    v.xnsPort = s.xnsPort;
    v.httpPort = s.httpPort;
    copyText(v.allowedClients, s.allowedClients);
    return v;
}

void allowedClientsText(char (&out)[kAllowedClientsBytes]) {
    SettingsHold held;
    copyText(out, pluginState.settings.allowedClients);
}

void keepWholeEntries(char* text, size_t capacity) {
    if (capacity == 0 || std::strlen(text) < capacity) return;
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    size_t end = capacity - 1;
    // The kept part ends an entry when a separator comes next.
    if (!separator(text[end]))
        while (end > 0 && !separator(text[end - 1])) --end;
    text[end] = '\0';
}

// `before` is the snapshot the edit started from, not the live value. If ttl is 1 in both
// snapshots while another thread has stored 5, the 5 stays.
void storeSettingChanges(const SettingsValues& before, const SettingsValues& after) {
    Settings& s = pluginState.settings;
    SettingsHold held;
    storeNumber(s.protocol, before.protocol, after.protocol);
    storeNumber(s.streamType, before.streamType, after.streamType);
    storeNumber(s.ttl, before.ttl, after.ttl);
    storeNumber(s.audioPid, before.audioPid, after.audioPid);
    storeNumber(s.videoPid, before.videoPid, after.videoPid);
    storeNumber(s.pmtPid, before.pmtPid, after.pmtPid);
    storeNumber(s.audioOnly, before.audioOnly, after.audioOnly);
    storeText(s.udpAddress, before.udpAddress, after.udpAddress);
    storeText(s.udpPort, before.udpPort, after.udpPort);
    storeText(s.bindAddress, before.bindAddress, after.bindAddress);
    storeNumber(s.xnsEnabled, before.xnsEnabled, after.xnsEnabled);
    storeNumber(s.httpEnabled, before.httpEnabled, after.httpEnabled);
    storeNumber(s.alwaysBroadcast, before.alwaysBroadcast, after.alwaysBroadcast);
    storeNumber(s.xnsPort, before.xnsPort, after.xnsPort);
    storeNumber(s.httpPort, before.httpPort, after.httpPort);
    storeText(s.allowedClients, before.allowedClients, after.allowedClients);
}

void removeStaleSaveFiles() {
    const char* path = pluginState.settings.settingsPath;
    const size_t folder = folderLength(path);
    char pattern[kSettingsPathChars + 16];
    std::snprintf(pattern, sizeof pattern, "%.*s%s.tmp-*", static_cast<int>(folder), path, kSettingsFileName);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    constexpr uint64_t kUnitsPerSecond = 10000000;
    // Ten seconds are 100,000,000 units: a file last written 12 seconds ago lies before this limit
    // and goes, one written 4 seconds ago stays.
    const uint64_t newest = unitsOf(now) - uint64_t{kStaleSaveFileSeconds} * kUnitsPerSecond;
    do {
        // The search pattern accepts any ending, so isSaveFile makes the real decision. In this
        // do-while, continue still runs FindNextFileA.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !isSaveFile(found.cFileName)) continue;
        // A younger one may be a save in progress, of another program in the same folder.
        if (unitsOf(found.ftLastWriteTime) > newest) continue;
        char file[kSettingsPathChars + 16];
        std::snprintf(file, sizeof file, "%.*s%s", static_cast<int>(folder), path, found.cFileName);
        DeleteFileA(file);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

void loadSettings() {
    removeStaleSaveFiles();
    Settings& s = pluginState.settings;
    s.protocol = readInt("mcProto", 0) & 1;
    s.streamType = readInt("mcStreamType", 0) & 1;
    // The masks wrap a value that is too large rather than clamp it: a TTL of 65 becomes 1, and a
    // port of 70000 becomes 4464.
    s.ttl = static_cast<uint8_t>(readInt("mcTTL", 1) & 0x3F);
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
    // One character more than the field holds shows a value that was longer.
    char clients[kAllowedClientsBytes + 1] = {};
    // Up to 1024 characters can arrive here. A value of 1023 passes whole, while one of 1024 or
    // more reaches the capacity and is cut to whole entries.
    GetPrivateProfileStringA(kSettingsSection, "AllowedClients", "", clients, sizeof clients, s.settingsPath);
    keepWholeEntries(clients, kAllowedClientsBytes);
    const size_t length = strnlen(clients, sizeof s.allowedClients - 1);
    SettingsHold held;
    std::memcpy(s.allowedClients, clients, length);
    s.allowedClients[length] = '\0';
}

// Works from a snapshot, so other threads can change settings during the slow file writes. After a
// refusal, keys already written keep their new values.
uint32_t saveSettings() {
    const SettingsValues v = settingsSnapshot();
    Writer w;
    w.text("BindAddress", v.bindAddress);
    w.text("UDPAddress", v.udpAddress);
    w.text("UDPPort", v.udpPort);
    w.number("mcTTL", v.ttl);
    // Flags are written as 0 or 1 because loading keeps only the lowest bit: a stored 2 would read
    // back as 0.
    w.number("mcProto", v.protocol ? 1 : 0);
    w.number("mcStreamType", v.streamType ? 1 : 0);
    w.number("AUDIO_PID", v.audioPid);
    w.number("VIDEO_PID", v.videoPid);
    w.number("PMT_PID", v.pmtPid);
    w.number("AudioOnlyStream", v.audioOnly ? 1 : 0);
    w.number("EnableXNS", v.xnsEnabled ? 1 : 0);
    w.number("EnableHTTP", v.httpEnabled ? 1 : 0);
    w.number("AlwaysBroadcast", v.alwaysBroadcast ? 1 : 0);
    w.number("XNS_PORT", v.xnsPort);
    w.number("HTTP_PORT", v.httpPort);
    w.text("AllowedClients", v.allowedClients);
    return w.error;
}
