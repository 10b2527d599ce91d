// Finds a top-level window by its caption and prints where its controls are on the screen,
// one line per control id asked for: "ID LEFT TOP RIGHT BOTTOM", or "ID missing". So a test
// on the Linux side can click a control through the X server where Wine drew it.
// Usage: window_probe CAPTION ID...   (exit 1 when the window is not there)
#include <cstdio>
#include <cstdlib>

#include "win32/windows.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: window_probe CAPTION ID...\n", stderr);
        return 2;
    }
    HWND window = FindWindowA(nullptr, argv[1]);
    if (window == nullptr || !IsWindowVisible(window)) return 1;
    RECT whole{};
    GetWindowRect(window, &whole);
    std::printf("window %ld %ld %ld %ld\n", whole.left, whole.top, whole.right, whole.bottom);
    for (int i = 2; i < argc; ++i) {
        const int id = std::atoi(argv[i]);
        HWND control = GetDlgItem(window, id);
        RECT r{};
        if (control == nullptr || !GetWindowRect(control, &r)) {
            std::printf("%d missing\n", id);
            continue;
        }
        std::printf("%d %ld %ld %ld %ld\n", id, r.left, r.top, r.right, r.bottom);
    }
    std::fflush(stdout);
    return 0;
}
