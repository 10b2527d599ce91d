// The settings dialog: a modeless dialog inside the host, its validation and its
// bandwidth meter.
#pragma once

#include "core/intake.h"
#include "win32/windows.h"

// Control ids of "mcSetup".
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdBroadcastButton = 3;
constexpr int kIdAddress = 10;
constexpr int kIdUdpPort = 11;
constexpr int kIdTtl = 12;
constexpr int kIdXnsPort = 13;
constexpr int kIdHttpPort = 14;
constexpr int kIdUdp = 20;
constexpr int kIdRtp = 21;
constexpr int kIdElementary = 30;
constexpr int kIdTransport = 31;
constexpr int kIdAlwaysBroadcast = 33;
constexpr int kIdAudioPid = 40;
constexpr int kIdVideoPid = 41;
constexpr int kIdPmtPid = 42;
constexpr int kIdMeterBar = 50;
constexpr int kIdMeterText = 51;
constexpr int kIdAudioOnly = 60;
constexpr int kIdXns = 61;
constexpr int kIdHttp = 62;
constexpr int kIdNicList = 70;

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
