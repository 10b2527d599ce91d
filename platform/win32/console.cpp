#include "win32/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/handle.h"

namespace {

struct ConsoleSignal {
    int signal;
    DWORD event;
};
constexpr ConsoleSignal kConsoleSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_CLOSE_EVENT},
};

struct ConsoleControl {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;  // in the order they were added
    bool ignoreCtrlC = false;
    bool started = false;
};

// Never destroyed: a handler may still run while the process exits.
ConsoleControl& control() {
    static ConsoleControl* const state = new ConsoleControl;
    return *state;
}

// The write end of the pipe that carries signals from the signal handler to the
// dispatching thread; read in the signal handler, so a lock-free atomic.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

sigset_t consoleSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const ConsoleSignal& s : kConsoleSignals) sigaddset(&set, s.signal);
    return set;
}

DWORD eventOf(int signal) {
    for (const ConsoleSignal& s : kConsoleSignals) {
        if (s.signal == signal) return s.event;
    }
    return CTRL_C_EVENT;
}

// Runs between any two instructions of the program, so it may only call async-signal-safe
// functions and must leave errno as the interrupted code had it.
void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (write(signalPipe.load(), &byte, 1) < 0) {
        // A full pipe already holds more signals than anyone waits for.
    }
    errno = saved;
}

// As the default handler's ExitProcess, by the signal itself.
[[noreturn]] void endBySignal(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // The handlers' thread starts with these signals blocked; still blocked, the raised signal
    // would stay pending instead of ending the process.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    // Reached only if the signal did not end the process; SIGINT, number 2, then gives status 130.
    _exit(128 + signal);
}

void runHandlers(int signal, DWORD event) noexcept {
    std::vector<PHANDLER_ROUTINE> chain;
    try {
        std::lock_guard lock(control().mutex);
        // Works on a copy so that no lock is held during the calls: a handler may itself call
        // SetConsoleCtrlHandler, which takes the same mutex.
        chain = control().handlers;
    } catch (...) {
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        BOOL handled = FALSE;
        try {
            handled = (*it)(event);
        } catch (...) {
        }
        if (!handled) continue;
        // A close event ends the process even when handled; TRUE only spares the remaining
        // handlers.
        if (event == CTRL_CLOSE_EVENT) break;
        return;
    }
    endBySignal(signal);
}

void dispatch(int readEnd) noexcept {
    const sigset_t signals = consoleSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const int signal = byte;
        const DWORD event = eventOf(signal);
        {
            std::lock_guard lock(control().mutex);
            if (event == CTRL_C_EVENT && control().ignoreCtrlC) continue;
        }
        // The handler's thread leaves the signals to this one.
        sigset_t previous;
        // A new thread inherits the mask of its creator, so the signals are blocked before it
        // starts and restored afterwards.
        pthread_sigmask(SIG_BLOCK, &signals, &previous);
        try {
            std::thread(runHandlers, signal, event).detach();
        } catch (...) {
            // Without a new thread the handlers run here, and further signals wait in the pipe
            // until they return.
            runHandlers(signal, event);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

// Once, under the lock: the pipe, the dispatching thread, then the signal actions.
bool start(ConsoleControl& c) {
    if (c.started) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);  // the signal handler never blocks
    try {
        // Started before any signal action changes, so a failure here can close the pipe and leave
        // the process as it was.
        std::thread(dispatch, ends[0]).detach();
    } catch (...) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // Set before the actions are installed, so onSignal finds a valid descriptor from the first
    // signal on.
    signalPipe = ends[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_mask = consoleSignalSet();
    action.sa_flags = SA_RESTART;
    for (const ConsoleSignal& s : kConsoleSignals) sigaction(s.signal, &action, nullptr);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = consoleSignalSet();
    // Affects the calling thread and those it starts later; dispatch unblocks the set for itself.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    c.started = true;
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    try {
        ConsoleControl& c = control();
        std::lock_guard lock(c.mutex);
        if (!start(c)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        if (HandlerRoutine == nullptr) {
            c.ignoreCtrlC = Add != FALSE;
            return TRUE;
        }
        if (Add) {
            c.handlers.push_back(HandlerRoutine);
            return TRUE;
        }
        for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it) {
            if (*it == HandlerRoutine) {
                // A reverse iterator's base lies one past its element, hence the step. With three
                // handlers and a match on the last, base() is the end and next(it).base() is index
                // 2.
                c.handlers.erase(std::next(it).base());
                return TRUE;
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    std::fputs(lpOutputString, stderr);
    std::fflush(stderr);
}
