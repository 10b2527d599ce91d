// The Win32 subset, all but Windows Sockets (win32/winsock.h).
#pragma once

#include "win32/types.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/environment.h"
#include "win32/console.h"
#include "win32/filefind.h"
#include "win32/profile.h"
#include "win32/window.h"
#include "win32/presenter.h"
