#include "dialog/bandwidth_meter.h"

#include <cstdio>

#include "dialog/settings_dialog.h"

namespace {

void setMeter(HWND dialog, uint32_t position, uint32_t kbps) {
    if (!dialog) return;
    // The position is posted; the text waits at most a moment, or not at all for a hung thread.
    PostMessageA(GetDlgItem(dialog, kIdMeterBar), PBM_SETPOS, position, 0);
    char text[16];
    std::snprintf(text, sizeof text, "%u", kbps);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, kIdMeterText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, kMeterTextWaitMs, &ignored);
}

}  // namespace

void showBandwidth(HWND dialog, uint32_t kbps) { setMeter(dialog, kbps / kMeterScale + 1, kbps); }

void clearBandwidth(HWND dialog) { setMeter(dialog, 0, 0); }
