// Message boxes and beeps, shown by a presenter that the program may replace.
#pragma once

#include "win32/types.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Where the user-facing effects of the windowing layer go. The default writes
// message boxes and beeps to stderr and answers each box with its first button.
struct Win32Presenter {
    virtual ~Win32Presenter() = default;
    // Returns the button pressed (IDOK, IDYES, ...).
    virtual int messageBox(HWND owner, const char* text, const char* caption, UINT type);
    virtual void beep(UINT type);
    // A top-level window or dialog became visible / was destroyed.
    virtual void windowShown(HWND window, const char* caption);
    virtual void windowDestroyed(HWND window);
    // Something the person could see changed in the top-level window or one of its
    // controls (text, check, enabled state, list, progress, visibility, position). Called
    // on any thread, outside the window layer's locks; must not wait for other threads.
    virtual void windowChanged(HWND window);
};

// Installs the presenter (NULL: the default) and returns the one it replaces
// (NULL when that was the default). The presenter must outlive its use.
Win32Presenter* SetWin32Presenter(Win32Presenter* presenter);

// Shows the box through the presenter and returns its answer; lpCaption NULL is "Error".
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Plays the sound for the type (0xFFFFFFFF: a simple beep) through the presenter.
BOOL MessageBeep(UINT uType);

namespace win32 {
// The presenter that draws windows on the display named by DISPLAY (GTK 3, from the
// module libwin32_gtk.so beside this library), or NULL when there is no display or the
// module cannot be loaded. It lives until the process ends.
Win32Presenter* openDisplayPresenter() noexcept;
// The module's entry point.
typedef Win32Presenter* (*CreateDisplayPresenterFn)();
constexpr const char* kDisplayPresenterModule = "libwin32_gtk.so";
constexpr const char* kDisplayPresenterEntry = "win32CreateDisplayPresenter";

// Used by the window layer to report shown and destroyed top-level windows.
void presentWindowShown(HWND window, const char* caption) noexcept;
void presentWindowDestroyed(HWND window) noexcept;
void presentWindowChanged(HWND window) noexcept;
}  // namespace win32
