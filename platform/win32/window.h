// Message queues, windows, dialogs from templates and the standard controls.
//
// Windows live in memory only: they hold text, position, style, check and
// progress state, and get messages; nothing is drawn. Each window belongs to
// the thread that created it, whose message loop runs its procedure. The
// standard controls (STATIC, EDIT, BUTTON, COMBOBOX, progress bar) keep no
// thread affinity: their messages are handled at once on the calling thread,
// while their notifications to the parent go through SendMessage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/module.h"
#include "win32/types.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SHOWWINDOW 0x0018u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define SC_CLOSE 0xF060u

// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_APPWINDOW 0x00040000u

// Dialog styles.
#define DS_ABSALIGN 0x0001u
#define DS_SYSMODAL 0x0002u
#define DS_3DLOOK 0x0004u
#define DS_FIXEDSYS 0x0008u
#define DS_NOFAILCREATE 0x0010u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_SETFOREGROUND 0x0200u
#define DS_CONTROL 0x0400u
#define DS_CENTER 0x0800u
#define DS_CENTERMOUSE 0x1000u

// Static, edit, button and combo box styles.
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define ES_LEFT 0x0000u
#define ES_CENTER 0x0001u
#define ES_RIGHT 0x0002u
#define ES_AUTOHSCROLL 0x0080u
#define ES_NUMBER 0x2000u
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_TYPEMASK 0x000Fu
#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// Window data indexes.

// Button messages and states.
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0x0000u
#define BST_CHECKED 0x0001u
#define BST_INDETERMINATE 0x0002u
#define BN_CLICKED 0

// Edit messages.
#define EM_LIMITTEXT 0x00C5u
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EN_CHANGE 0x0300

// Combo box messages.
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CB_FINDSTRINGEXACT 0x0158u
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CBN_SELCHANGE 1

// Progress bar.
#define PROGRESS_CLASSA "msctls_progress32"
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)

// Common-control classes a module asks for before it creates such a control.
#define ICC_PROGRESS_CLASS 0x00000020u
typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

// PeekMessage and SendMessageTimeout flags.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u

#define HWND_MESSAGE ((HWND)(intptr_t)-3)
#define CW_USEDEFAULT ((int)0x80000000)

#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))

namespace win32 {
// Posted messages a queue holds before PostMessage fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t kMaxPostedMessages = 10000;
// A thread that has not looked at its queue for this long counts as hung.
constexpr DWORD kHungThresholdMs = 5000;
// Called by a thread made with CreateThread as it ends: destroys its windows and
// fails the messages still sent to it (threads of other origins do this at exit).
void endThreadMessageQueue() noexcept;

// What a presenter shows: a copy of a window's state, taken at one moment.
enum class WindowKind { custom, dialog, staticText, edit, button, comboBox, progress };

struct ControlView {
    HWND handle = nullptr;
    int id = 0;
    WindowKind kind = WindowKind::custom;
    std::string className;
    std::string text;  // of a drop-down list: its selected entry
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    bool enabled = true;
    bool visible = false;  // its own WS_VISIBLE
    UINT check = 0;
    int rangeMin = 0, rangeMax = 0, position = 0;
    std::vector<std::string> items;
    int selection = -1;
    int textLimit = 0;  // 0: none
};

struct WindowView {
    HWND handle = nullptr;
    HWND owner = nullptr;
    WindowKind kind = WindowKind::custom;
    std::string caption;
    DWORD style = 0;
    DWORD exStyle = 0;
    // Dialogs from templates keep dialog units; other windows are in pixels.
    bool dialogUnits = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string fontName;
    WORD pointSize = 0;
    bool visible = false;
    bool enabled = true;
    std::vector<ControlView> controls;  // the direct children, in creation order
};

// A top-level window and its direct children; false when it is not a window.
bool viewWindow(HWND window, WindowView* view);
// The visible top-level windows, oldest first.
std::vector<HWND> visibleTopLevelWindows();

// What a person does to a window. It is queued for the window's own thread and there
// becomes what the platform itself would do: a click is BM_CLICK on the button (an auto
// check box or radio button changes, the parent gets WM_COMMAND with BN_CLICKED); typed
// text replaces an edit's text and the parent gets EN_CHANGE; a choice in a drop-down list
// selects the entry and the parent gets CBN_SELCHANGE; a close sends WM_CLOSE. Input for a
// disabled control is dropped there, as the platform drops it.
enum class UserInput { click, text, choose, close };
// A ticket for the queued input, or 0 when the window's thread cannot take it.
uint64_t postUserInput(HWND window, UserInput input, const std::string& text = {}, int index = 0);
// True once the window's thread has handled (or dropped) the input.
bool userInputDone(uint64_t ticket);
// Waits until done() is true while handling the calling thread's messages, as the modal
// loop of a message box does; a WM_QUIT met on the way is posted again afterwards.
void modalWait(bool (*done)(void*), void* context);
}  // namespace win32

// Message queue ------------------------------------------------------------

// Queues the message for the window's thread and returns; hWnd NULL posts to the
// calling thread.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues a message with no window; the thread must have a queue (ERROR_INVALID_THREAD_ID).
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Same thread: calls the procedure. Other thread: waits until that thread has
// handled it in GetMessage/PeekMessage or while it waits in its own SendMessage;
// messages sent to the waiting thread meanwhile are handled too.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// As SendMessage, but gives up after uTimeout ms (SMTO_ABORTIFHUNG: at once when the
// thread is hung) and returns 0 with ERROR_TIMEOUT; nonzero on success.
LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);
// Handles sent messages while it waits for a posted one; FALSE for WM_QUIT, -1 for a
// bad window filter.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// As GetMessage without waiting; FALSE when nothing matches.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// No keyboard here: nothing to translate.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the procedure of the message's window (or its timer procedure).
LRESULT DispatchMessageA(const MSG* lpMsg);
// GetMessage returns FALSE with this code once the posted messages are done.
void PostQuitMessage(int nExitCode);

// Windows ------------------------------------------------------------------

// Class names compare case-insensitively; a second registration fails.
ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
// Sends WM_NCCREATE and WM_CREATE (-1 from WM_CREATE destroys it and gives NULL). The
// window belongs to the calling thread. hWndParent is the parent of a WS_CHILD window
// (hMenu then is its id) and the owner of any other.
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                     int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread may destroy a window; WM_DESTROY goes to it, then to its
// children and the windows it owns.
BOOL DestroyWindow(HWND hWnd);
// TRUE until the window is destroyed (handles are never reused).
BOOL IsWindow(HWND hWnd);
// FALSE while WS_DISABLED is set.
BOOL IsWindowEnabled(HWND hWnd);
// SW_HIDE hides, any other command shows; a top-level window that becomes visible
// is reported to the presenter. Returns whether it was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Moves and sizes the window (units of its parent; pixels for top-level windows).
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
// Sends WM_SETTEXT (across threads the text is copied for the receiver).
BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString);
// Copies at most nMaxCount-1 characters and a NUL; returns the characters copied.
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
// Sends WM_GETTEXTLENGTH.
int GetWindowTextLengthA(HWND hWnd);
// Returns whether it was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
// The parent of a child window, the owner of a popup window, else NULL.
HWND GetParent(HWND hWnd);
// WM_SETTEXT/WM_GETTEXT/WM_GETTEXTLENGTH on the window's text, WM_CLOSE destroys it.
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Registers the common-control classes of dwICC; TRUE. Here every class is always there,
// but a dialog that holds a progress bar fails on Windows unless this ran first.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);

// Dialogs ------------------------------------------------------------------

// Builds a modeless dialog and its controls from the RT_DIALOG resource
// lpTemplateName of hInstance, owned by hWndParent, sends WM_INITDIALOG(dwInitParam)
// and shows it when the template has WS_VISIBLE. lpDialogFunc may be NULL.
HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam);
// The child control with that id, or NULL (ERROR_CONTROL_ID_NOT_FOUND).
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
// SetWindowText on the control.
BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
// GetWindowText on the control: at most cchMax-1 characters and a NUL.
UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
// The value as decimal text, signed when bSigned.
BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned);
// SendMessage to the control; 0 when there is none.
LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
// BM_SETCHECK on the button (no notification is sent).
BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
// BM_GETCHECK of the button: BST_CHECKED, BST_UNCHECKED or BST_INDETERMINATE.
UINT IsDlgButtonChecked(HWND hDlg, int nIDButton);
// Checks nIDCheckButton and unchecks the other buttons with ids in the range.
BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton);
