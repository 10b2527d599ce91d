/*
 * Finds and raises the calling thread's dialogs, and turns its last error into text. The console
 * functions give fixed answers: no line is taken and no box waits. newestDialog passes its
 * result's address through the enumeration, and the callback fills it at the first match.
 */
#include "win32/program.h"

#include <cstdio>
#include <cstring>

namespace win32 {
namespace {

constexpr char kDialogClass[] = "#32770";

BOOL CALLBACK takeVisibleDialog(HWND window, LPARAM found) {
    // One byte more than the class name and its NUL, so that a longer name such as #327701 is not
    // cut into a match.
    char name[sizeof kDialogClass + 1] = {};
    if (!IsWindowVisible(window) || GetClassNameA(window, name, sizeof name) == 0 ||
        std::strcmp(name, kDialogClass) != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;  // the enumeration goes from the top of the z-order: the first is the newest
}

}  // namespace

ProgramWindows openProgramWindows(bool consoleOnly) {
    return {true, consoleOnly ? "windows on the desktop (no console forms on Windows)" : "windows on the desktop"};
}

bool windowsTakeLine(const std::string&) { return false; }

void consoleInputEnded() {}

bool consoleBoxWaiting() { return false; }

HWND newestDialog() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), takeVisibleDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

void showDialogAgain(HWND dialog) {
    if (dialog == nullptr) return;
    ShowWindow(dialog, SW_SHOWNORMAL);
    SetForegroundWindow(dialog);
}

const char* lastLoaderError() noexcept {
    thread_local char text[512];
    // Read first, before another call can overwrite it.
    const DWORD error = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    if (n == 0) return std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error)) > 0 ? text : "";
    // Trimming only lowered n, so the text must be ended again here.
    text[n] = '\0';
    return text;
}

}  // namespace win32
