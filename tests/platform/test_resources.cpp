// A library that carries resources the way the product's libraries do.
#include "win32/windows.h"

namespace {

const Win32VersionInfo kVersion = {
    {1, 2, 3, 4},
    {5, 6, 7, 8},
    0x0409,
    0x04E4,
    {{"FileDescription", "Resource test module"}, {"FileVersion", "1.2"}, {"OriginalFilename", "ResModule.dll"}},
};

// A row gives class, text, id, x, y, width, height and style. The window tests look controls up by
// position as well as by id, for example index 1 for id 11, so inserting or moving a row shifts
// what they check.
const DialogItemTemplate kSetupItems[] = {
    {"EDIT", "127.0.0.1", 10, 39, 17, 82, 12, WS_TABSTOP},
    {"EDIT", " 42", 11, 58, 31, 25, 12, ES_RIGHT | WS_TABSTOP},
    {"BUTTON", "UDP", 20, 233, 16, 34, 14, BS_AUTORADIOBUTTON | WS_GROUP},
    {"BUTTON", "RTP", 21, 233, 27, 34, 14, BS_AUTORADIOBUTTON},
    {"BUTTON", "XNS", 61, 233, 39, 60, 12, BS_AUTOCHECKBOX | WS_GROUP},
    {PROGRESS_CLASSA, "Bandwidth", 50, 135, 90, 112, 9, 0},
    {"STATIC", "0", 51, 248, 90, 25, 9, SS_RIGHT},
    {"COMBOBOX", "", 70, 8, 145, 193, 53, CBS_DROPDOWNLIST},
    {"BUTTON", "OK", IDOK, 190, 189, 50, 14, BS_DEFPUSHBUTTON},
    {"BUTTON", "Cancel", IDCANCEL, 246, 189, 50, 14, BS_PUSHBUTTON},
};
// The item count is computed from the array, ten rows here, so it follows when a row is added.
const DialogTemplate kSetup = {"Test Setup",
                               31,
                               32,
                               301,
                               207,
                               "MS SANS SERIF",
                               8,
                               WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                               kSetupItems,
                               sizeof kSetupItems / sizeof kSetupItems[0]};

const DialogItemTemplate kNoticeItems[] = {
    {"STATIC", "Channel change", 0, 1, 1, 121, 10, SS_CENTER},
};
const DialogTemplate kNotice = {
    "Notice", 31, 32, 124, 13, "MS SANS SERIF", 8, WS_VISIBLE | WS_CAPTION | DS_MODALFRAME, kNoticeItems, 1};

// No window class has this name, so creating the dialog has to fail with
// ERROR_CANNOT_FIND_WND_CLASS.
const DialogItemTemplate kBrokenItems[] = {
    {"NoSuchClass", "", 1, 0, 0, 10, 10, 0},
};
const DialogTemplate kBroken = {"Broken", 0, 0, 10, 10, "MS SANS SERIF", 8, 0, kBrokenItems, 1};

// sizeof includes the terminating zero, so the resource is 14 + 1 = 15 bytes long.
const char kData[] = "resource bytes";

}  // namespace

// The entries hold addresses, so what they point to needs static storage.
WIN32_RESOURCE_TABLE({RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), &kVersion, sizeof kVersion},
                     {RT_DIALOG, "mcSetup", &kSetup, sizeof kSetup}, {RT_DIALOG, "CHCHANGE", &kNotice, sizeof kNotice},
                     {RT_DIALOG, "Broken", &kBroken, sizeof kBroken},
                     {RT_RCDATA, MAKEINTRESOURCEA(7), kData, sizeof kData});

// PlainModuleAnswer adds 1 to this and gives 43, which takes both libraries.
extern "C" __attribute__((visibility("default"))) int ResModuleAnswer() { return 42; }
