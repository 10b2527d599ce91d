// The Win32 types come with the SDK's <windows.h>.
#pragma once

#include "win32/windows.h"
