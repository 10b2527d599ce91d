// Console control: the handlers a console process gives Ctrl-C, Ctrl-Break and the close
// of its console.
//
// The terminal's signals arrive as these events: SIGINT as CTRL_C_EVENT, SIGQUIT as
// CTRL_BREAK_EVENT, SIGHUP and SIGTERM as CTRL_CLOSE_EVENT. Where the process ends, it
// ends by that signal, so a parent sees what ended it.
#pragma once

#include "win32/types.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD dwCtrlType);

// Adds a handler (the last added is called first, each on a new thread, until one returns
// TRUE; when none does, the process ends; after CTRL_CLOSE_EVENT it ends once the handler
// returns) or removes one (FALSE with ERROR_INVALID_PARAMETER when it was not added). NULL
// with TRUE ignores Ctrl-C, with FALSE heeds it again. From the first call on, as Windows
// never stops or ends a process for its console or a pipe, a read of the terminal from
// the background and a write to a closed pipe fail instead, and the calling thread and
// those it starts later leave these signals to the handlers' own thread.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// A text for the debugger. With no debugger to take it, the stand-in writes it to standard
// error as it is, so a receiver at the console shows it.
void OutputDebugStringA(LPCSTR lpOutputString);
