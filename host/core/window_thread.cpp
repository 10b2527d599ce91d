/*
 * Runs the host window and its message loop on a thread of its own; the constructor waits on a
 * promise for the window handle, and the destructor ends the loop and joins.
 */
#include "window_thread.h"

#include <future>

#include "driver.h"

namespace vistrel {

WindowThread::WindowThread() {
    std::promise<HWND> ready;
    auto made = ready.get_future();
    thread_ = std::thread([&ready] {
        bool told = false;
        try {
            HWND hwnd = createHostWindow();
            ready.set_value(hwnd);
            told = true;
            if (!hwnd) return;
            runMessageLoop();
            destroyHostWindow();
        } catch (...) {
            // A promise takes one value: setting it again would throw out of this handler.
            if (!told) ready.set_value(nullptr);
        }
    });
    window_ = made.get();
    id_ = thread_.get_id();
}

WindowThread::~WindowThread() {
    if (window_) quitMessageLoop();
    if (thread_.joinable()) thread_.join();
}

bool WindowThread::run(const std::function<void()>& fn) {
    if (!window_ || hostWindow() != window_) return false;
    return runOnWindowThread(fn);
}

}  // namespace vistrel
