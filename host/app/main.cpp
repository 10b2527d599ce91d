// vistrel-host: a DVB receiver tuned to live television, for the plug-ins in Plugins/.
// The main thread is the window thread; a console thread reads commands, and Ctrl-C,
// Ctrl-Break and the close of the console end the host cleanly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_options.h"
#include "driver.h"
#include "win32/program.h"

namespace {

using namespace vistrel;

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs(("vistrel-host: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The longest path Windows' wide functions take; no program lives deeper.
constexpr std::size_t kMaxPathChars = 32768;

std::filesystem::path programFolder() {
    std::string path(MAX_PATH, '\0');
    while (true) {
        DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::filesystem::current_path();
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path).parent_path();
        }
        if (path.size() >= kMaxPathChars) return std::filesystem::current_path();
        path.resize(path.size() * 2);
    }
}

std::string describe(const TuneReport& r) {
    std::string line = "channel " + std::to_string(r.id) + " '" + r.name + "'";
    return r.playable ? line + " playing" : line + ": nothing to play (" + r.error + ")";
}

void listChannels() {
    auto list = channelList();
    if (list.empty()) say("no channels");
    for (const auto& c : list) {
        say(std::string(c.current ? "* " : "  ") + std::to_string(c.id) + "  " + c.name +
            (c.playable ? "" : "  (cannot play: " + c.error + ")"));
    }
}

// The receiver's main window, the owner of the plug-ins' dialogs; drawn when a display
// shows windows. Its first line follows the tuner.
constexpr int kMainWindowX = 20, kMainWindowY = 20, kMainWindowWidth = 480, kMainWindowHeight = 72;
// The lines end above the place where dialogs open over the window.
constexpr int kMainMargin = 12, kMainTop = 6, kMainLineHeight = 18, kMainLineGap = 2;
HWND mainStatus = nullptr;

void showMainWindow() {
    HWND main = hostWindow();
    MoveWindow(main, kMainWindowX, kMainWindowY, kMainWindowWidth, kMainWindowHeight, FALSE);
    const int width = kMainWindowWidth - 2 * kMainMargin;
    mainStatus = CreateWindowExA(0, "STATIC", "Vistrel receiver", WS_CHILD | WS_VISIBLE, kMainMargin, kMainMargin,
                                 width, kMainLineHeight, main, nullptr, nullptr, nullptr);
    CreateWindowExA(0, "STATIC", "Type settings at the console to open the plug-in's settings.", WS_CHILD | WS_VISIBLE,
                    kMainMargin, kMainMargin + kMainLineHeight + kMainLineGap, width, kMainLineHeight, main, nullptr,
                    nullptr, nullptr);
    ShowWindow(main, SW_SHOW);
}

// Asking the host to end, from whatever thread: the timer, the console or a control handler.
std::mutex quitMutex;
std::condition_variable quitNow;
bool quitting = false;
std::atomic<bool> toldWhy{false};

void quit() {
    win32::consoleInputEnded();  // a box waiting at the console must not hold the exit
    {
        std::lock_guard lock(quitMutex);
        quitting = true;
    }
    quitNow.notify_all();
    quitMessageLoop();
}

bool quitAsked() {
    std::lock_guard lock(quitMutex);
    return quitting;
}

BOOL WINAPI onConsoleControl(DWORD event) {
    try {
        const bool closing = event == CTRL_CLOSE_EVENT;
        if (!toldWhy.exchange(true)) say(closing ? "terminated" : "interrupted");
        quit();
        // The process ends when this returns; the main thread ends it itself once the
        // plug-ins are closed.
        if (closing) Sleep(INFINITE);
    } catch (...) {
    }
    return TRUE;
}

// Handles one console line; false for quit.
bool command(const std::string& line, PluginSet& plugins) {
    std::istringstream in(line);
    std::string word, arg, extra;
    in >> word >> arg >> extra;
    if (word.empty()) return true;
    if (word == "quit" || word == "exit") return false;
    if (word == "settings" && arg.empty()) {
        if (plugins.size() == 0) say("no plug-in to open settings of");
        HWND open = win32::newestDialog();
        plugins.callAll();
        HWND now = win32::newestDialog();
        if (plugins.size() != 0 && now == nullptr) say("no settings dialog is open");
        if (now != nullptr && now == open) win32::showDialogAgain(now);
    } else if (word == "channel" && !arg.empty() && extra.empty()) {
        auto id = parseUnsigned(arg);
        if (!id || !switchChannel(*id)) say("no channel " + arg);
    } else if (word == "channels" && arg.empty()) {
        listChannels();
    } else if (word == "nosignal" && (arg == "on" || arg == "off") && extra.empty()) {
        setNoSignal(arg == "on");
        say(std::string("signal ") + (arg == "on" ? "off" : "on"));
    } else if (word == "help") {
        say("commands: settings, channel ID, channels, nosignal on|off, quit; with a dialog open also show, set ID "
            "TEXT, click ID, check ID, uncheck ID, select ID N, close (see --help)");
    } else {
        say("unknown command '" + line + "' (try help)");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto parsed = parseAppOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!parsed) {
        complain(error);
        std::fputs(kAppUsage, stderr);
        return 2;
    }
    AppOptions options = *parsed;
    if (options.help) {
        std::fputs(kAppUsage, stdout);
        return 0;
    }
    const auto folder = programFolder();
    if (options.host.channelFile.empty()) options.host.channelFile = (folder / "Channels" / "channels.ini").string();
    if (options.pluginFolder.empty()) options.pluginFolder = (folder / "Plugins").string();

    // Before any other thread starts, so that the handlers alone take the console's events.
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    // Windows are drawn on the display when there is one, else worked at the console.
    const win32::ProgramWindows windows = win32::openProgramWindows(options.console);

    if (!createHostWindow()) {
        complain("cannot create the host window");
        return 1;
    }
    if (windows.drawn) showMainWindow();
    say(windows.where);
    setTuneListener([](const TuneReport& r) {
        say(describe(r));
        if (mainStatus != nullptr) SetWindowTextA(mainStatus, ("Vistrel: " + describe(r)).c_str());
    });
    StartResult started = startHost(options.host);
    if (!started.ok) {
        complain(started.error);
        destroyHostWindow();
        return 1;
    }
    for (const auto& w : started.warnings) complain(w);
    say("channel file " + hostChannelFile());

    PluginSet plugins;
    std::vector<std::string> problems;
    plugins.loadFolder(options.pluginFolder, problems);
    for (const auto& p : problems) complain(p);
    if (plugins.size() == 0) say("no plug-in in " + options.pluginFolder + "; running without one");
    for (const auto& p : plugins.plugins()) {
        say("plug-in " + p.name + ": " + (p.fileDescription.empty() ? "(no description)" : p.fileDescription) +
            ", version " + (p.fileVersion.empty() ? "(none)" : p.fileVersion) + " (" + p.path + ")");
    }
    // The plug-ins learn the channel being played before its first pack reaches them, and
    // so begin every run at the same pack, whatever the scheduling.
    holdDelivery(true);
    plugins.initAll(hostWindow());
    sendEvent(kEventChannelData);
    holdDelivery(false);

    std::thread timer;
    if (options.exitAfterSeconds) {
        timer = std::thread([seconds = *options.exitAfterSeconds] {
            try {
                std::unique_lock lock(quitMutex);
                if (!quitNow.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return quitting; })) {
                    lock.unlock();
                    quit();
                }
            } catch (...) {
            }
        });
    }
    // The console thread may block in a read when the host ends; it is left behind.
    std::thread([&plugins] {
        try {
            std::string line;
            std::string next;
            bool haveNext = false;
            bool inputOpen = true;
            while (haveNext || (inputOpen && std::getline(std::cin, line))) {
                if (haveNext) {
                    line = std::move(next);
                    haveNext = false;
                }
                if (win32::windowsTakeLine(line)) continue;
                // A command may show a box (the dialog opening with a warning): while it
                // runs, the lines go to the box, or wait for the command's end.
                bool goOn = true;
                std::atomic<bool> done{false};
                std::thread runner([&] {
                    runOnWindowThread([&] { goOn = command(line, plugins); });
                    done = true;
                });
                while (!done.load()) {
                    if (haveNext || !inputOpen || !win32::consoleBoxWaiting()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    std::string answer;
                    if (!std::getline(std::cin, answer)) {
                        inputOpen = false;
                        win32::consoleInputEnded();
                    } else if (!win32::windowsTakeLine(answer)) {
                        next = std::move(answer);
                        haveNext = true;
                    }
                }
                runner.join();
                if (!goOn) {
                    quit();
                    return;
                }
            }
        } catch (...) {
        }
        win32::consoleInputEnded();
        // End of input is not the end of the host: it runs on until told to quit.
    }).detach();

    say("running; commands: settings, channel ID, channels, nosignal on|off, quit");
    // A quit asked before the window existed found no loop to end.
    if (!quitAsked()) runMessageLoop();

    sendEvent(kEventHostClosesWindows);
    plugins.closeAll();
    stopHost();
    destroyHostWindow();
    say("stopped");

    {
        std::lock_guard lock(quitMutex);
        quitting = true;
    }
    quitNow.notify_all();
    if (timer.joinable()) timer.join();
    // The console thread and a close handler may still wait; nothing is left for them to do.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
