#include "dialog/settings_dialog.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "broadcast/broadcast_control.h"
#include "broadcast/broadcast_lock.h"
#include "core/plugin_state.h"
#include "dialog/bandwidth_meter.h"
#include "core/settings_store.h"
#include "servers/http_server.h"
#include "servers/access_list.h"
#include "servers/listen_socket.h"
#include "servers/xns_server.h"
#include "win32/winsock.h"

namespace {

constexpr int64_t kUdpPortMin = 1024;
constexpr int64_t kUdpPortMax = 65530;
constexpr const char* kUdpPortDefault = "5000";
constexpr int64_t kTtlMax = 63;
constexpr int64_t kAudioPidMin = 33;
constexpr int64_t kAudioPidMax = 8189;
constexpr int64_t kPidMax = 8190;
constexpr int64_t kPmtPidMin = 32;
constexpr int64_t kPortMin = 1;
constexpr int64_t kPortMax = 65535;
constexpr uint32_t kXnsPortDefault = 1400;
constexpr uint32_t kHttpPortDefault = 8000;
// Longest entry text of the NIC list taken into bindAddress (a dotted IPv4 address is 15).
constexpr int kListTextChars = 63;
constexpr int64_t kDecimalBase = 10;

// The dialog went away while it was being read: nothing more is read or reported.
const char* const kGone = "";

// The number at the start of an edit's text: blanks and a sign first, then digits up
// to the first other character; no digits read as 0.
int64_t leadingNumber(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    // The edits are read with at most 9 characters, so this never overflows.
    for (; *p >= '0' && *p <= '9'; ++p) value = value * kDecimalBase + (*p - '0');
    return negative ? -value : value;
}

// At most chars characters of the control; false when it is gone.
bool readText(HWND dialog, int id, char* out, int chars) {
    out[0] = '\0';
    HWND item = GetDlgItem(dialog, id);
    if (item == nullptr) return false;
    GetWindowTextA(item, out, chars + 1);
    return true;
}

bool readNumber(HWND dialog, int id, int64_t* value) {
    char text[kNumberChars + 1];
    if (!readText(dialog, id, text, kNumberChars)) return false;
    *value = leadingNumber(text);
    return true;
}

// BST_CHECKED, or -1 when the box is gone.
int readCheck(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    if (item == nullptr) return -1;
    return SendMessageA(item, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

void showNumber(HWND dialog, int id, uint32_t value) { SetDlgItemInt(dialog, id, value, FALSE); }

// Copies as much of the text as the field holds, with its NUL.
template <size_t N>
void setText(char (&field)[N], const char* text) {
    const size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// A PID read from its control and corrected as the rule says; false when it is gone.
template <typename Valid, typename Correct>
bool readPid(HWND dialog, int id, uint32_t* field, Valid valid, Correct correct) {
    int64_t value;
    if (!readNumber(dialog, id, &value)) return false;
    const bool ok = valid(value);
    *field = ok ? static_cast<uint32_t>(value) : correct();
    if (!ok) showNumber(dialog, id, *field);
    return true;
}

// The first IPv4 address of a host name or dotted text, as dotted text; false when there is
// none. Nothing is kept between calls, which come from several threads.
bool lookUpAddress(const char* name, char (&dotted)[kAddressFieldBytes]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (const addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
        setText(dotted, text);
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

bool holdsLineEnd(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// The steps of applyDialog, into v; nullptr when every field was valid, else the message of
// the first invalid one (or kGone). Only the controls are touched here: what was read is
// stored afterwards, all together.
const char* applyFields(HWND dialog, SettingsValues& v) {
    // First, as it never fails: the list is in force whatever a later field holds.
    char clients[kAllowedClientsBytes];
    if (!readText(dialog, kIdAllowedClients, clients, kAllowedClientsBytes - 1)) return kGone;
    // A line end (a paste) separates entries as a blank does; kept, the file would cut it.
    for (char* c = clients; *c; ++c)
        if (*c == '\r' || *c == '\n') *c = ' ';
    setText(v.allowedClients, clients);

    char port[kUdpPortChars + 1];
    if (!readText(dialog, kIdUdpPort, port, kUdpPortChars)) return kGone;
    const int64_t udpPort = leadingNumber(port);
    if (udpPort < kUdpPortMin || udpPort > kUdpPortMax || udpPort % 2 != 0) {
        setText(v.udpPort, kUdpPortDefault);
        SetDlgItemTextA(dialog, kIdUdpPort, kUdpPortDefault);
        return kUdpPortError;
    }
    // Kept as plain digits: the broadcast reads the port from the first character on.
    std::snprintf(v.udpPort, sizeof v.udpPort, "%d", static_cast<int>(udpPort));

    char address[kAddressChars + 1];
    if (!readText(dialog, kIdAddress, address, kAddressChars)) return kGone;
    // No address holds a line end; kept, it would reach the replies that name the
    // destination and the settings file.
    if (holdsLineEnd(address)) return kAddressError;
    char dotted[kAddressFieldBytes];
    if (!lookUpAddress(address, dotted)) {
        setText(v.udpAddress, address);
        return kAddressError;
    }
    setText(v.udpAddress, dotted);
    SetDlgItemTextA(dialog, kIdAddress, v.udpAddress);

    int64_t ttl;
    if (!readNumber(dialog, kIdTtl, &ttl)) return kGone;
    if (ttl < 0 || ttl > kTtlMax) {
        ttl = kTtlMax;
        showNumber(dialog, kIdTtl, static_cast<uint32_t>(ttl));
    }
    v.ttl = static_cast<uint8_t>(ttl);

    const int udp = readCheck(dialog, kIdUdp);
    const int elementary = readCheck(dialog, kIdElementary);
    if (udp < 0 || elementary < 0) return kGone;
    v.protocol = udp == 1 ? 0 : 1;
    v.streamType = elementary == 1 ? 0 : 1;

    if (!readPid(
            dialog, kIdAudioPid, &v.audioPid, [](int64_t p) { return p >= kAudioPidMin && p <= kAudioPidMax; },
            [] { return static_cast<uint32_t>(kAudioPidMin); }))
        return kGone;
    if (!readPid(
            dialog, kIdVideoPid, &v.videoPid,
            [&v](int64_t p) { return p >= kAudioPidMin && p <= kPidMax && p != v.audioPid; },
            [&v] { return v.audioPid + 1; }))
        return kGone;
    if (!readPid(
            dialog, kIdPmtPid, &v.pmtPid,
            [&v](int64_t p) { return p >= kPmtPidMin && p <= kPidMax && p != v.audioPid && p != v.videoPid; },
            [&v] { return std::min(v.audioPid, v.videoPid) - 1; }))
        return kGone;

    const int audioOnly = readCheck(dialog, kIdAudioOnly);
    const int xns = readCheck(dialog, kIdXns);
    const int http = readCheck(dialog, kIdHttp);
    if (audioOnly < 0 || xns < 0 || http < 0) return kGone;
    v.audioOnly = audioOnly;
    v.xnsEnabled = xns;
    v.httpEnabled = http;

    HWND list = GetDlgItem(dialog, kIdNicList);
    if (list == nullptr) return kGone;
    const LRESULT selected = SendMessageA(list, CB_GETCURSEL, 0, 0);
    if (selected != CB_ERR) {
        const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
        char entry[kListTextChars + 1];
        if (length >= 0 && length <= kListTextChars &&
            SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(entry)) >= 0)
            setText(v.bindAddress, entry);
    }

    int64_t xnsPort, httpPort;
    if (!readNumber(dialog, kIdXnsPort, &xnsPort) || !readNumber(dialog, kIdHttpPort, &httpPort)) return kGone;
    auto validPort = [](int64_t p) { return p >= kPortMin && p <= kPortMax; };
    v.xnsPort = static_cast<uint32_t>(xnsPort);
    // An HTTP port out of range never takes effect, not even while an XNS error keeps it
    // unchecked: the server would listen on the number cut to 16 bits.
    if (validPort(httpPort)) v.httpPort = static_cast<uint32_t>(httpPort);
    if (!validPort(xnsPort)) {
        v.xnsPort = kXnsPortDefault;
        showNumber(dialog, kIdXnsPort, v.xnsPort);
        return kXnsPortError;
    }
    if (!validPort(httpPort)) {
        v.httpPort = kHttpPortDefault;
        showNumber(dialog, kIdHttpPort, v.httpPort);
        return kHttpPortError;
    }
    if (v.xnsPort == v.httpPort) {
        v.xnsPort = kXnsPortDefault;
        v.httpPort = kHttpPortDefault;
        showNumber(dialog, kIdXnsPort, v.xnsPort);
        showNumber(dialog, kIdHttpPort, v.httpPort);
        return kSamePortsError;
    }
    return nullptr;
}

void showBroadcastState(HWND dialog) {
    SetDlgItemTextA(dialog, kIdBroadcastButton,
                    pluginState.intake.broadcastActive ? kStopBroadcastText : kStartBroadcastText);
}

bool isChecked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

const char* reasonOf(uint32_t error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return "access is denied (is the file or its folder read-only?)";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
        return "its folder does not exist";
    case ERROR_SHARING_VIOLATION:
        return "another program has the file open";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "the disk is full";
    default:
        return nullptr;
    }
}

void reportSaveFailure(HWND dialog, uint32_t error) {
    char text[kSettingsPathChars + 160];
    const char* reason = reasonOf(error);
    if (reason)
        std::snprintf(text, sizeof text, kSaveError, pluginState.settings.settingsPath, reason);
    else
        std::snprintf(text, sizeof text, kSaveErrorCode, pluginState.settings.settingsPath,
                      static_cast<unsigned>(error));
    MessageBoxA(dialog, text, kErrorCaption, MB_OK | MB_ICONERROR);
}

// A server switched on that cannot listen is switched off again, its box unticked, and the
// person who ticked it told why.
void reportListening(HWND dialog, int box, const char* server, std::atomic<int32_t>& enabled, uint32_t port,
                     const std::atomic<int>& error) {
    if (enabled != 1 || error == 0) return;
    const std::string why = listenFailureText(port, error);
    enabled = 0;
    CheckDlgButton(dialog, box, BST_UNCHECKED);
    char text[160];
    std::snprintf(text, sizeof text, kListenError, server, why.c_str());
    MessageBoxA(dialog, text, kErrorCaption, MB_OK | MB_ICONERROR);
}

// Names the entries of the list that are ignored, if any.
void reportMalformedClients(HWND dialog, const char* text) {
    const AccessList list = parseAccessList(text);
    if (list.malformed.empty()) return;
    std::string message = std::string(kMalformedClients) + malformedEntriesText(list) + ".";
    if (list.entries.empty()) message += kNoClientAllowed;
    MessageBoxA(dialog, message.c_str(), kAccessCaption, MB_OK | MB_ICONWARNING);
}

void closeDialog(HWND dialog) {
    // Cleared first, so that other threads stop reaching for a window about to go.
    if (pluginState.host.dialogWindow == dialog) pluginState.host.dialogWindow = nullptr;
    DestroyWindow(dialog);
}

void initDialog(HWND dialog) {
    const PluginState& s = pluginState;
    const SettingsValues v = settingsSnapshot();
    CheckRadioButton(dialog, kIdElementary, kIdTransport, kIdElementary + (v.streamType == 0 ? 0 : 1));
    CheckRadioButton(dialog, kIdUdp, kIdRtp, kIdUdp + (v.protocol == 0 ? 0 : 1));
    showBroadcastState(dialog);
    SetDlgItemTextA(dialog, kIdAddress, v.udpAddress);
    SetDlgItemTextA(dialog, kIdUdpPort, v.udpPort);
    showNumber(dialog, kIdTtl, v.ttl);
    showNumber(dialog, kIdAudioPid, v.audioPid);
    showNumber(dialog, kIdVideoPid, v.videoPid);
    showNumber(dialog, kIdPmtPid, v.pmtPid);
    SendDlgItemMessageA(dialog, kIdMeterBar, PBM_SETPOS, 0, 0);
    SetDlgItemTextA(dialog, kIdMeterText, "0");
    CheckDlgButton(dialog, kIdAudioOnly, v.audioOnly ? BST_CHECKED : BST_UNCHECKED);
    // A box is ticked for a server that runs: one switched on that cannot listen shows unticked.
    const bool xnsRuns = v.xnsEnabled && s.servers.xnsListenError == 0;
    const bool httpRuns = v.httpEnabled && s.servers.httpListenError == 0;
    CheckDlgButton(dialog, kIdXns, xnsRuns ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, kIdHttp, httpRuns ? BST_CHECKED : BST_UNCHECKED);
    if (v.alwaysBroadcast) {
        CheckDlgButton(dialog, kIdAlwaysBroadcast, BST_CHECKED);
        EnableWindow(GetDlgItem(dialog, kIdBroadcastButton), FALSE);
    }
    showNumber(dialog, kIdXnsPort, v.xnsPort);
    showNumber(dialog, kIdHttpPort, v.httpPort);
    SendDlgItemMessageA(dialog, kIdAllowedClients, EM_LIMITTEXT, kAllowedClientsBytes - 1, 0);
    SetDlgItemTextA(dialog, kIdAllowedClients, v.allowedClients);
    fillNicList(dialog);
}

void command(HWND dialog, int id) {
    PluginState& s = pluginState;
    switch (id) {
    case kIdOk:
        if (applyDialog(dialog) == 1) {
            // A save that fails keeps the dialog open and says why; what was applied stays.
            if (const uint32_t error = saveSettings()) {
                reportSaveFailure(dialog, error);
            } else {
                // Saved as written, the ignored entries named, so the person can mend them.
                reportMalformedClients(dialog, settingsSnapshot().allowedClients);
                closeDialog(dialog);
            }
        }
        break;
    case kIdCancel:
        closeDialog(dialog);
        break;
    case kIdBroadcastButton:
        toggleBroadcast();
        showBroadcastState(dialog);
        break;
    case kIdAlwaysBroadcast: {
        const bool ticked = isChecked(dialog, kIdAlwaysBroadcast);
        s.settings.alwaysBroadcast = ticked ? 1 : 0;
        EnableWindow(GetDlgItem(dialog, kIdBroadcastButton), ticked ? FALSE : TRUE);
        if (ticked != (s.intake.broadcastActive != 0)) {
            toggleBroadcast();
            showBroadcastState(dialog);
        }
        break;
    }
    case kIdAudioOnly:
        s.settings.audioOnly = isChecked(dialog, kIdAudioOnly) ? 1 : 0;
        break;
    case kIdXns:
        s.settings.xnsEnabled = isChecked(dialog, kIdXns) ? 1 : 0;
        applyDialog(dialog);
        switchXnsServer();
        reportListening(dialog, kIdXns, kXnsServerName, s.settings.xnsEnabled, s.settings.xnsPort,
                        s.servers.xnsListenError);
        break;
    case kIdHttp:
        s.settings.httpEnabled = isChecked(dialog, kIdHttp) ? 1 : 0;
        applyDialog(dialog);
        switchHttpServer();
        reportListening(dialog, kIdHttp, kHttpServerName, s.settings.httpEnabled, s.settings.httpPort,
                        s.servers.httpListenError);
        break;
    default:
        break;
    }
}

// What the intake tells the dialog while it is open.
bool dialogShowing() { return pluginState.host.dialogWindow.load() != nullptr; }
void dialogBandwidth(uint32_t kbps) { showBandwidth(pluginState.host.dialogWindow, kbps); }
void dialogMeterReset() { clearBandwidth(pluginState.host.dialogWindow); }
// An invalid field gets its message box.
void dialogSettingsWanted() {
    if (HWND dialog = pluginState.host.dialogWindow) applyDialog(dialog);
}
void dialogHostClosing() {
    if (HWND dialog = pluginState.host.dialogWindow.exchange(nullptr)) DestroyWindow(dialog);
}

}  // namespace

IntakeListener settingsDialogListener() {
    IntakeListener listener;
    listener.showing = dialogShowing;
    listener.bandwidth = dialogBandwidth;
    listener.reset = dialogMeterReset;
    listener.settingsWanted = dialogSettingsWanted;
    listener.windowsClosing = dialogHostClosing;
    return listener;
}

int applyDialog(HWND dialog) {
    if (dialog == nullptr) return 0;
    // Read without a lock held: on Windows, reading a control from another thread waits for
    // the dialog's thread, which may itself be applying.
    const SettingsValues before = settingsSnapshot();
    SettingsValues after = before;
    const char* error = applyFields(dialog, after);
    {
        // The delivery thread reads the PIDs together under the broadcast lock.
        BroadcastLockHold held;
        storeSettingChanges(before, after);
        pluginState.broadcast.payloadSize = std::min(pluginState.broadcast.maxMessageSize, kPayloadCap);
    }
    // What was stored is in force, also when a later field was invalid: on the wire too.
    if (error != kGone) applyBroadcastSettings();
    if (error == nullptr) return 1;
    if (error != kGone) MessageBoxA(dialog, error, kErrorCaption, MB_OK | MB_ICONERROR);
    return 0;
}

void fillNicList(HWND dialog) {
    HWND list = GetDlgItem(dialog, kIdNicList);
    if (list == nullptr) return;
    SendMessageA(list, CB_RESETCONTENT, 0, 0);
    char name[kHostNameBytes + 1] = {};
    if (gethostname(name, kHostNameBytes) != 0) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return;
    const SettingsValues before = settingsSnapshot();
    const uint32_t wanted = inet_addr(before.bindAddress);
    int selected = -1;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
        // The system may name an address once for each kind of socket.
        if (SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text)) >= 0)
            continue;
        const LRESULT at = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        if (at < 0) continue;
        if (selected < 0 || address.s_addr == wanted) selected = static_cast<int>(at);
    }
    freeaddrinfo(found);
    if (selected < 0) return;
    SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    char entry[kListTextChars + 1];
    const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
    if (length >= 0 && length <= kListTextChars &&
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(entry)) >= 0) {
        SettingsValues after = before;
        setText(after.bindAddress, entry);
        storeSettingChanges(before, after);
    }
}

INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        initDialog(dialog);
        return 1;
    case WM_COMMAND:
        command(dialog, LOWORD(wParam));
        return 1;
    case WM_CLOSE:
        closeDialog(dialog);
        return 1;
    default:
        return 0;
    }
}

HWND openSettingsDialog() {
    // The meter is a common control, whose class the host need not have registered.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND dialog =
        CreateDialogParamA(pluginState.host.ownModule, IDD_SETUP, pluginState.host.hostWindow, settingsDialogProc, 0);
    if (!dialog) return nullptr;
    ShowWindow(dialog, SW_SHOW);
    // Once the dialog is up, so that the box has it to stand on and its field to mend.
    reportMalformedClients(dialog, settingsSnapshot().allowedClients);
    return dialog;
}
