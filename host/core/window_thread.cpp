#include "window_thread.h"

#include <future>

#include "host.h"

namespace vistrel {

WindowThread::WindowThread() {
    std::promise<HWND> ready;
    auto made = ready.get_future();
    thread_ = std::thread([&ready] {
        bool told = false;
        try {
            HWND hwnd = Host::instance().createWindow();
            ready.set_value(hwnd);
            told = true;
            if (!hwnd) return;
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            Host::instance().destroyWindow();
        } catch (...) {
            if (!told) ready.set_value(nullptr);
        }
    });
    window_ = made.get();
    id_ = thread_.get_id();
}

WindowThread::~WindowThread() {
    if (window_) Host::instance().quitLoop();
    if (thread_.joinable()) thread_.join();
}

bool WindowThread::run(const std::function<void()>& fn) {
    if (!window_ || Host::instance().window() != window_) return false;
    return Host::instance().runOnWindowThread(fn);
}

}  // namespace vistrel
