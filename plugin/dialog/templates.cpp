/*
 * Describes two dialogs as constant data: rows of controls, and for each dialog a record that
 * holds its title, position, size, font and style and points to its rows. Nothing runs here; a
 * reader of the data walks the rows by the count in the record. The control ids are plain numbers
 * in the rows and must stay equal to the IDC_ values of resource.h, or a lookup by id misses its
 * control.
 */
#include "dialog/templates.h"

#include "core/orbicast_constants.h"

namespace {

constexpr const char* kFont = "MS SANS SERIF";
// A child control without WS_VISIBLE is created hidden, so the flag is part of the base that the
// other styles build on.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// ES_AUTOHSCROLL lets an edit take more text than fits its width; without it typing stops at the
// right border.
constexpr DWORD kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kEditRight = kEdit | ES_RIGHT;
constexpr DWORD kGroup = kChild | BS_GROUPBOX;
constexpr DWORD kLabel = kChild | SS_LEFT;
constexpr DWORD kCheck = kChild | WS_TABSTOP | BS_AUTOCHECKBOX;
// WS_GROUP opens a radio group that runs to the next control with that flag, and choosing one
// automatic radio button clears the others of its group. kRadio leaves the flag out and so joins
// the group before it.
constexpr DWORD kRadioFirst = kChild | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON;
constexpr DWORD kRadio = kChild | BS_AUTORADIOBUTTON;
constexpr DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;

// A row is class, text, id, x, y, width, height and style, with id 0 for controls that are not
// looked up. Row order is the Tab order and also forms the radio groups: 30 and 31 are one pair,
// 20 and 21 the next, so a row moved between them can break the choice.
const DialogItemTemplate kSetupItems[] = {
    {"BUTTON", "Network Settings", 0, 4, 7, 121, 69, kGroup},
    {"STATIC", "Address", 0, 7, 19, 31, 10, kLabel},
    {"STATIC", "UDP/RTP Port", 0, 7, 33, 49, 9, kLabel},
    {"EDIT", "127.0.0.1", 10, 39, 17, 82, 12, kEdit},
    {"EDIT", "5000", 11, 58, 31, 25, 12, kEditRight},
    {"STATIC", "TTL", 0, 88, 33, 15, 9, kLabel},
    {"EDIT", "1", 12, 105, 31, 15, 12, kEditRight},
    {"STATIC", "XNS Port", 0, 8, 47, 32, 9, kLabel},
    {"EDIT", "1400", 13, 58, 45, 25, 12, kEditRight},
    {"STATIC", "HTTP Port", 0, 7, 60, 38, 9, kLabel},
    {"EDIT", "8000", 14, 58, 59, 25, 12, kEditRight},
    {"BUTTON", "Stream Type", 0, 131, 7, 89, 35, kGroup},
    {"BUTTON", "MPEG2 - ES", 30, 136, 15, 60, 14, kRadioFirst},
    {"BUTTON", "MPEG2 - TS", 31, 136, 25, 60, 14, kRadio},
    {"BUTTON", "Network Protocol", 0, 228, 7, 69, 59, kGroup},
    {"BUTTON", "UDP", 20, 233, 16, 34, 14, kRadioFirst},
    {"BUTTON", "RTP", 21, 233, 27, 34, 14, kRadio},
    {"BUTTON", "XNS", 61, 233, 39, 60, 12, kCheck},
    {"BUTTON", "HTTP/RTSP", 62, 233, 49, 60, 14, kCheck},
    {"BUTTON", "PID's (only for MPEG2-TS)", 0, 4, 79, 121, 53, kGroup},
    {"STATIC", "Audio PID", 0, 15, 90, 55, 10, kLabel},
    {"STATIC", "Video PID", 0, 15, 104, 55, 10, kLabel},
    {"STATIC", "PMT PID", 0, 15, 118, 55, 10, kLabel},
    {"EDIT", "33", 40, 76, 88, 25, 12, kEditRight},
    {"EDIT", "34", 41, 76, 102, 25, 12, kEditRight},
    {"EDIT", "32", 42, 76, 116, 25, 12, kEditRight},
    {"BUTTON", "Bandwidth Utilization", 0, 131, 79, 166, 26, kGroup},
    {PROGRESS_CLASSA, "Bandwidth", 50, 135, 90, 112, 9, kChild | WS_BORDER},
    {"STATIC", "0", 51, 248, 90, 25, 9, kChild | SS_RIGHT},
    {"STATIC", "kBps", 0, 276, 90, 18, 10, kLabel},
    {"BUTTON", "Limitation", 0, 131, 107, 166, 25, kGroup},
    {"BUTTON", "Send audio stream only", 60, 135, 115, 106, 14, kCheck},
    {"BUTTON", "NIC selection (only for multicast)", 0, 4, 134, 203, 52, kGroup},
    {"COMBOBOX", "", 70, 8, 145, 193, 53, kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST},
    {"STATIC",
     "NOTE: For sending unicasts and broadcasts used routing table, please select proper "
     "Time-To-Live (TTL)",
     0, 9, 164, 192, 21, kLabel},
    {"BUTTON", "", 0, 212, 134, 85, 52, kGroup},
    {"STATIC", "NOTE: Typed address can be any valid IP address (see IANA), computer name or FQDN", 0, 215, 141, 76, 41,
     kLabel},
    {"BUTTON", "Always Broadcast", 33, 7, 188, 81, 14, kCheck},
    {"BUTTON", "START BROADCAST", 3, 93, 189, 89, 14, kPush},
    {"BUTTON", "OK", 1, 190, 189, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {"BUTTON", "Cancel", 2, 246, 189, 50, 14, kPush},
};

const DialogItemTemplate kChannelChangeItems[] = {
    {"STATIC", "Orbicast channel change", 0, 1, 1, 121, 10, kChild | SS_CENTER},
};

}  // namespace

// The item count follows from the array, so a new row needs no second edit. It must fit the 301 by
// 207 dialog units: the rightmost boxes end at 131 + 166 = 297 and the lowest buttons at 189 + 14
// = 203.
const DialogTemplate setupTemplate = {orbicast::kProductVersionName,
                                      31,
                                      32,
                                      301,
                                      207,
                                      kFont,
                                      8,
                                      WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                      kSetupItems,
                                      static_cast<int>(sizeof kSetupItems / sizeof kSetupItems[0])};

// The last value is the item count, written by hand, so it has to change with the rows. Without
// WS_SYSMENU the caption has no close button.
const DialogTemplate channelChangeTemplate = {
    "Orbicast", 31, 32, 124, 13, kFont, 8, WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME, kChannelChangeItems, 1};
