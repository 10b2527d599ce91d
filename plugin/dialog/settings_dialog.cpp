#include "dialog/settings_dialog.h"

#include "core/plugin_state.h"

int applyDialog(HWND) { return 1; }

HWND openSettingsDialog() {
    HWND dialog = CreateDialogParamA(pluginState.ownModule, "mcSetup", pluginState.hostWindow, nullptr, 0);
    if (dialog) ShowWindow(dialog, SW_SHOW);
    return dialog;
}
