// The Win32 API from the Windows SDK's own headers, under the name the product includes.
#pragma once

// Windows Sockets 2 first: <windows.h> alone would bring in the old winsock.h, which
// clashes with it.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include "win32/sdk_compat.h"
