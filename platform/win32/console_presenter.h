// Windows and message boxes at a text console, for a program without a display. A dialog
// is printed as a form (every control with an id: id, kind, label, value, state) and the
// person works it with typed commands; message boxes are printed and answered by a line.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/presenter.h"
#include "win32/window.h"

namespace win32 {

// How long a form command waits for the window's thread before the console goes on.
constexpr DWORD kFormCommandWaitMs = 10000;

// The form of a window: a header with its caption and one line per control with an id.
std::string formatForm(const WindowView& view);
// The lines of the form that differ between two views of the same window.
std::string formatChanges(const WindowView& before, const WindowView& after);
// The caption of a label-like control: its own text for buttons and the progress bar,
// else the nearest label on its left in the same row, else the group box around it.
std::string controlLabel(const WindowView& view, const ControlView& control);

// The form commands; works the newest visible dialog that has controls with ids, through
// postUserInput, so it serves every presenter.
class ConsoleForms {
public:
    explicit ConsoleForms(std::FILE* out = stdout) : out_(out) {}
    virtual ~ConsoleForms() = default;
    // Runs the line when it is a form command and a form is open; false otherwise.
    bool handleCommand(const std::string& line);
    // The newest open form, or NULL.
    static HWND currentForm();
    void print(const std::string& text);

protected:
    // Whether the console should stop waiting for the window's thread (a box waits).
    virtual bool interrupted() { return false; }
    // Whether the close of the form has been told already (by the presenter that showed it).
    virtual bool closeTold(HWND) { return false; }

private:
    std::FILE* out_;
    std::mutex outMutex_;
};

class ConsolePresenter : public Win32Presenter, public ConsoleForms {
public:
    explicit ConsolePresenter(std::FILE* out = stdout) : ConsoleForms(out) {}

    int messageBox(HWND owner, const char* text, const char* caption, UINT type) override;
    void beep(UINT type) override;
    void windowShown(HWND window, const char* caption) override;
    void windowDestroyed(HWND window) override;

    // A line typed at the console: the answer to a waiting message box, or a form command.
    // False when it is neither, so the program takes it as its own command; "quit" and
    // "exit" close a waiting box (as its close button would) and go to the program too.
    bool handleLine(const std::string& line);
    // No more lines will come: waiting and later boxes take their first button.
    void inputEnded();
    bool boxWaiting();

protected:
    bool interrupted() override { return boxWaiting(); }
    bool closeTold(HWND window) override;

private:
    struct Box {
        ConsolePresenter* presenter = nullptr;
        UINT type = 0;
        uint64_t turn = 0;
        int answer = 0;
    };
    static bool myTurn(void* box);
    static bool answered(void* box);

    std::mutex mutex_;
    std::map<HWND, std::string> forms_;    // shown windows and their captions
    std::vector<HWND> toldClosed_;         // forms whose close was printed
    Box* box_ = nullptr;                   // the box that waits for its answer
    uint64_t nextTurn_ = 0, serving_ = 0;  // boxes come one at a time
    bool inputEnded_ = false;
};

}  // namespace win32
