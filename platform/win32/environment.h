// The process environment, which every module of the process shares (unlike the copy a C
// library keeps for getenv, of which each Windows module may have its own).
#pragma once

#include "win32/types.h"

#define ERROR_ENVVAR_NOT_FOUND 203u

// The value's length without the NUL; a buffer too small for it gets nothing and the
// answer is the size it needs, NUL included; 0 with ERROR_ENVVAR_NOT_FOUND when the
// variable is not set.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// Sets the variable for this process and the programs it starts; a NULL value removes it.
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
