// The settings dialog's bandwidth meter: a progress bar and the figure in kbit/s beside it,
// which the intake's reports reach from the host's delivery thread.
#pragma once

#include <cstdint>

#include "win32/windows.h"

// A bar step is this many kbit/s.
constexpr uint32_t kMeterScale = 419;
// The figure's text is given up on after this long when the dialog's thread is busy.
constexpr uint32_t kMeterTextWaitMs = 50;

// Shows the figure from any thread, never waiting long for the dialog's thread.
void showBandwidth(HWND dialog, uint32_t kbps);
// Position 0 and "0".
void clearBandwidth(HWND dialog);
