// What a program of the receiver needs besides the API: on Windows its windows are the
// desktop's, and the console carries only the program's own commands.
#pragma once

#include <string>

#include "win32/windows.h"

namespace win32 {

struct ProgramWindows {
    bool drawn = false;
    std::string where;
};
// Windows always draws them; the console has no forms to offer.
ProgramWindows openProgramWindows(bool consoleOnly);
bool windowsTakeLine(const std::string& line);
void consoleInputEnded();
bool consoleBoxWaiting();
// The newest visible dialog of the calling thread, or NULL.
HWND newestDialog();
void showDialogAgain(HWND dialog);
// The system's message for the calling thread's last failed LoadLibraryA.
const char* lastLoaderError() noexcept;

}  // namespace win32
