/*
 * Routes message boxes, beeps and window notifications to one replaceable presenter object, with a
 * stderr fallback and a loader for a display-backed one. The presenter is looked up again on each
 * call, so a replacement takes effect from the next call. Exceptions a presenter throws stop at
 * these functions and turn into a failure value or are dropped. openDisplayPresenter only returns
 * what it finds; the caller has to pass it to SetWin32Presenter before anything is drawn with it.
 */
#include "win32/presenter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<Win32Presenter*> gPresenter{nullptr};

Win32Presenter& defaultPresenter() {
    // Allocated and not deleted, so calls made during static destruction at exit still find it.
    static auto* presenter = new Win32Presenter;
    return *presenter;
}

Win32Presenter& presenter() {
    Win32Presenter* installed = gPresenter.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : defaultPresenter();
}

}  // namespace

int Win32Presenter::messageBox(HWND, const char* text, const char* caption, UINT type) {
    std::fprintf(stderr, "[%s] %s\n", caption, text);
    // The mask drops the icon and modality bits: 0x24, a yes/no box with a question icon, leaves 4
    // and answers IDYES.
    switch (type & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
        return IDYES;
    case MB_RETRYCANCEL:
        return IDRETRY;
    default:
        return IDOK;
    }
}

void Win32Presenter::beep(UINT type) { std::fprintf(stderr, "\a(beep 0x%X)\n", type); }

void Win32Presenter::windowShown(HWND, const char*) {}

void Win32Presenter::windowDestroyed(HWND) {}

void Win32Presenter::windowChanged(HWND) {}

Win32Presenter* SetWin32Presenter(Win32Presenter* presenter) {
    return gPresenter.exchange(presenter, std::memory_order_acq_rel);
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    try {
        return presenter().messageBox(hWnd, lpText != nullptr ? lpText : "", lpCaption != nullptr ? lpCaption : "Error",
                                      uType);
    } catch (...) {
        // 0 is none of the button IDs, so a caller can tell a failure from an answer.
        return 0;
    }
}

BOOL MessageBeep(UINT uType) {
    try {
        presenter().beep(uType);
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

namespace win32 {

Win32Presenter* openDisplayPresenter() noexcept {
    try {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return nullptr;
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&openDisplayPresenter), &self) == 0 || self.dli_fname == nullptr)
            return nullptr;
        std::string path = self.dli_fname;
        const size_t slash = path.rfind('/');
        // "/opt/app/libx.so" becomes "/opt/app/" plus the module name; a path without a slash
        // leaves the bare name, which dlopen looks up on its search path.
        path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kDisplayPresenterModule;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return nullptr;
        auto create = reinterpret_cast<CreateDisplayPresenterFn>(dlsym(module, kDisplayPresenterEntry));
        // The module stays loaded even when it finds no display: its libraries do not unload.
        return create != nullptr ? create() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Window notifications, called by the window layer outside its locks.
void presentWindowShown(HWND window, const char* caption) noexcept {
    try {
        presenter().windowShown(window, caption != nullptr ? caption : "");
    } catch (...) {
    }
}

void presentWindowDestroyed(HWND window) noexcept {
    try {
        presenter().windowDestroyed(window);
    } catch (...) {
    }
}

void presentWindowChanged(HWND window) noexcept {
    try {
        presenter().windowChanged(window);
    } catch (...) {
    }
}

}  // namespace win32
