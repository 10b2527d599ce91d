// The settings dialog.
#pragma once

#include "win32/windows.h"

// Reads, corrects and applies every field of the dialog; 1 when all were valid.
int applyDialog(HWND dialog);
// The dialog from the "mcSetup" template, owned by the host's window.
HWND openSettingsDialog();
