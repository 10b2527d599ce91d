// A thread that holds the host window and runs its message loop, for programs and tests
// whose own thread does something else. Part of the driver's C++ side (vistrel_driver).
#pragma once

#include <functional>
#include <thread>

#include "win32/windows.h"

namespace vistrel {

class WindowThread {
public:
    WindowThread();   // returns once the window exists (window() is null when it could not)
    ~WindowThread();  // destroys the window and ends the loop
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // Runs fn on the window thread and returns after it has run; false without a window.
    bool run(const std::function<void()>& fn);
    HWND window() const { return window_; }
    std::thread::id id() const { return id_; }

private:
    std::thread thread_;
    HWND window_ = nullptr;
    std::thread::id id_;
};

}  // namespace vistrel
