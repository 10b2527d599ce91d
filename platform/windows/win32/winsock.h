// Windows Sockets 2 from the Windows SDK's own headers, with the extensions the product
// uses: name resolution and address text (ws2tcpip.h), WSASendMsg's control messages
// (mswsock.h).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "win32/sdk_compat.h"
