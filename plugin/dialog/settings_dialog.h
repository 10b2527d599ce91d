// The settings dialog: a modeless dialog inside the host, its validation and its
// bandwidth meter.
#pragma once

#include "core/intake.h"
#include "resource.h"
#include "win32/windows.h"

// Control ids of "mcSetup".
constexpr int kIdOk = IDOK;
constexpr int kIdCancel = IDCANCEL;
constexpr int kIdBroadcastButton = IDC_BROADCAST;
constexpr int kIdAddress = IDC_ADDRESS;
constexpr int kIdUdpPort = IDC_UDP_PORT;
constexpr int kIdTtl = IDC_TTL;
constexpr int kIdXnsPort = IDC_XNS_PORT;
constexpr int kIdHttpPort = IDC_HTTP_PORT;
constexpr int kIdAllowedClients = IDC_ALLOWED_CLIENTS;
constexpr int kIdUdp = IDC_UDP;
constexpr int kIdRtp = IDC_RTP;
constexpr int kIdElementary = IDC_ELEMENTARY;
constexpr int kIdTransport = IDC_TRANSPORT;
constexpr int kIdAlwaysBroadcast = IDC_ALWAYS_BROADCAST;
constexpr int kIdAudioPid = IDC_AUDIO_PID;
constexpr int kIdVideoPid = IDC_VIDEO_PID;
constexpr int kIdPmtPid = IDC_PMT_PID;
constexpr int kIdMeterBar = IDC_METER_BAR;
constexpr int kIdMeterText = IDC_METER_TEXT;
constexpr int kIdAudioOnly = IDC_AUDIO_ONLY;
constexpr int kIdXns = IDC_XNS;
constexpr int kIdHttp = IDC_HTTP;
constexpr int kIdNicList = IDC_NIC_LIST;

// How many characters of each edit are read.
constexpr int kAddressChars = 16;
constexpr int kUdpPortChars = 5;
constexpr int kNumberChars = 9;
// Longest host name taken for the NIC list.
constexpr int kHostNameBytes = 256;

constexpr const char* kStartBroadcastText = "START BROADCAST";
constexpr const char* kStopBroadcastText = "STOP BROADCAST";
constexpr const char* kErrorCaption = "Error";
constexpr const char* kUdpPortError =
    "Invalid UDP/RTP port. Port must be in range 1024-65530 and even. Recomended value is 5000.";
constexpr const char* kAddressError = "Invalid IP address";
constexpr const char* kXnsPortError = "Invalid XNS port. Port must be in range 1-65535. Recomended value is 1400.";
constexpr const char* kHttpPortError = "Invalid HTTP port. Port must be in range 1-65535. Recomended value is 8000.";
constexpr const char* kSamePortsError = "XNS port and HTTP port can not be the same.";
// When a server that was switched on cannot listen: which, and why.
constexpr const char* kListenError = "The %s server cannot listen: %s.";
constexpr const char* kHttpServerName = "HTTP/RTSP";
constexpr const char* kXnsServerName = "XNS";
// When the allowed clients the dialog shows or saves hold entries that are ignored.
constexpr const char* kAccessCaption = "Allowed clients";
constexpr const char* kMalformedClients =
    "These allowed clients are neither an IPv4 address nor a network (like 192.168.1.0/24) and are "
    "ignored: ";
constexpr const char* kNoClientAllowed = " No computer may connect until one entry is valid.";
// When OK cannot save: the file, and why.
constexpr const char* kSaveError = "The settings could not be saved to %s: %s.";
constexpr const char* kSaveErrorCode = "The settings could not be saved to %s: system error %u.";

// Reads every control into the settings, correcting invalid values in place; 1 when all
// were valid, 0 after a message box for the first invalid one (later fields stay unread).
// Safe from any thread while the dialog is open.
int applyDialog(HWND dialog);
// Fills the NIC list with the computer's IPv4 addresses and selects bindAddress (or the
// first address, which then becomes bindAddress).
void fillNicList(HWND dialog);
// The dialog procedure of "mcSetup".
INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// What the intake reports, shown on the open dialog: its meter, its fields taken when the
// stream starts, and the dialog closed when the host closes its windows.
IntakeListener settingsDialogListener();
// Creates and shows the dialog from the "mcSetup" template, owned by the host's window.
HWND openSettingsDialog();
