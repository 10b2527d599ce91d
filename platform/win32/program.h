// What a program of the receiver needs besides the API: where its windows reach the person
// and the console lines that belong to them. Natively the windows are drawn on a display or
// worked at the console; on Windows they are the desktop's.
#pragma once

#include <string>

#include "win32/windows.h"

namespace win32 {

struct ProgramWindows {
    bool drawn = false;  // windows are drawn for the person to see
    std::string where;   // for the program's first lines
};
// Chooses where windows are shown: the console when asked or when no display can be opened.
ProgramWindows openProgramWindows(bool consoleOnly);
// A console line meant for the windows (a waiting box's answer, a form command): taken,
// true; false when it is the program's own.
bool windowsTakeLine(const std::string& line);
// No more console lines will come: nothing may wait for one.
void consoleInputEnded();
// A message box waits for its answer at the console.
bool consoleBoxWaiting();
// The newest open dialog of the program, or NULL.
HWND newestDialog();
// Brings an open dialog to the person again.
void showDialogAgain(HWND dialog);

}  // namespace win32
