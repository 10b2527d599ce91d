// What the resource script (orbicast.rc) and the code share: the version, the names of the
// two dialog templates and the control ids of "mcSetup". Plain #defines only, as the
// resource compiler reads them too.
#pragma once

// The version, written once; every text that shows it is built from this.
#define ORBICAST_VERSION_TEXT "0.2"
// File and product version of the version resource (major, minor, build, revision): the
// same version as numbers.
#define ORBICAST_VERSION_NUMBERS 0, 2, 0, 0

// Dialog templates.
#define IDD_SETUP "mcSetup"
#define IDD_CHANNEL_CHANGE "CHCHANGE"

// Controls of "mcSetup"; 1 and 2 are the system's IDOK and IDCANCEL.
#define IDC_BROADCAST 3
#define IDC_ADDRESS 10
#define IDC_UDP_PORT 11
#define IDC_TTL 12
#define IDC_XNS_PORT 13
#define IDC_HTTP_PORT 14
#define IDC_ALLOWED_CLIENTS 15
#define IDC_UDP 20
#define IDC_RTP 21
#define IDC_ELEMENTARY 30
#define IDC_TRANSPORT 31
#define IDC_ALWAYS_BROADCAST 33
#define IDC_AUDIO_PID 40
#define IDC_VIDEO_PID 41
#define IDC_PMT_PID 42
#define IDC_METER_BAR 50
#define IDC_METER_TEXT 51
#define IDC_AUDIO_ONLY 60
#define IDC_XNS 61
#define IDC_HTTP 62
#define IDC_NIC_LIST 70
