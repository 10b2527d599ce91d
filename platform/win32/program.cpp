/*
 * Picks where the program's windows are shown, a display or the console, and passes console lines,
 * the end of input and dialog requests on to one console presenter, made on first use and shared
 * by these functions.
 */
#include "win32/program.h"

#include <cstdlib>

#include "win32/console_presenter.h"

namespace win32 {
namespace {

ConsolePresenter& console() {
    static ConsolePresenter presenter;
    return presenter;
}

}  // namespace

ProgramWindows openProgramWindows(bool consoleOnly) {
    Win32Presenter* display = consoleOnly ? nullptr : openDisplayPresenter();
    SetWin32Presenter(display != nullptr ? display : &console());
    if (display == nullptr) return {false, "windows at the console"};
    const char* name = std::getenv("DISPLAY");
    return {true, std::string("windows on display ") + (name != nullptr ? name : "")};
}

bool windowsTakeLine(const std::string& line) { return console().handleLine(line); }

void consoleInputEnded() { console().inputEnded(); }

bool consoleBoxWaiting() { return console().boxWaiting(); }

HWND newestDialog() { return ConsoleForms::currentForm(); }

void showDialogAgain(HWND dialog) {
    // Acts just on the form that ConsoleForms holds as current; another handle or null does
    // nothing.
    if (dialog != nullptr && dialog == ConsoleForms::currentForm()) console().handleCommand("show");
}

}  // namespace win32
