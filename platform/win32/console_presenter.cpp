/*
 * Shows message boxes and dialogs as text and turns typed lines into answers and control input.
 * handleLine gives a line to the waiting message box if there is one, otherwise to handleCommand,
 * which posts input to the current form and prints the lines that changed. Message boxes from
 * several threads take turns by number, and each waits in modalWait until handleLine stores its
 * answer or the input ends. mutex_ guards the boxes and form records, outMutex_ the output; print
 * may be called with mutex_ held, so it must not take that lock itself.
 */
#include "win32/console_presenter.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "win32/thread.h"

namespace win32 {
namespace {

constexpr const char* kFormHelp =
    "form commands: show, set ID TEXT, click ID, check ID, uncheck ID, select ID N, close";
constexpr DWORD kFormPollMs = 5;
constexpr int kLabelColumn = 30;

struct ButtonName {
    const char* word;
    int id;
};
// The same words are printed as choices and recognized as answers, so an id that buttonsOf returns
// needs an entry here.
constexpr ButtonName kButtonNames[] = {{"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
                                       {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},
                                       {"no", IDNO}};

// The buttons of a box type, first button first.
std::vector<int> buttonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

const char* wordOf(int id) {
    for (const ButtonName& name : kButtonNames)
        if (name.id == id) return name.word;
    return "?";
}

// For MB_YESNOCANCEL this gives "yes | no | cancel".
std::string choices(UINT type) {
    std::string text;
    for (int id : buttonsOf(type)) text += (text.empty() ? "" : " | ") + std::string(wordOf(id));
    return text;
}

// Strips the carriage return too, so lines ending in CR LF compare equal to the plain word.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behavior is undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The words are more than display text: isTickable, valueOf and controlLabel compare them, so a
// changed word must change there as well.
const char* kindName(const ControlView& c) {
    switch (c.kind) {
    case WindowKind::edit:
        return "edit";
    case WindowKind::comboBox:
        return "list";
    case WindowKind::progress:
        return "progress";
    case WindowKind::staticText:
        return "text";
    case WindowKind::button:
        switch (c.style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
            return "checkbox";
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return "radio";
        case BS_GROUPBOX:
            return "group";
        default:
            return "button";
        }
    default:
        return "window";
    }
}

bool isTickable(const ControlView& c) {
    const std::string kind = kindName(c);
    return kind == "checkbox" || kind == "radio";
}

// The state as text, such as "[x]", "30 (0-100)" for a progress bar or "B  entries: 0=A 1=B" for a
// list. The entry numbers are those the select command takes.
std::string valueOf(const ControlView& c) {
    const std::string kind = kindName(c);
    if (kind == "checkbox") return c.check == BST_CHECKED ? "[x]" : c.check == BST_INDETERMINATE ? "[-]" : "[ ]";
    if (kind == "radio") return c.check == BST_CHECKED ? "(*)" : "( )";
    if (kind == "button") return "";
    if (kind == "progress")
        return std::to_string(c.position) + " (" + std::to_string(c.rangeMin) + "-" + std::to_string(c.rangeMax) + ")";
    if (kind == "list") {
        std::string text = c.text.empty() ? "(none)" : c.text;
        text += "  entries:";
        if (c.items.empty()) text += " none";
        for (size_t i = 0; i < c.items.size(); ++i) text += " " + std::to_string(i) + "=" + c.items[i];
        return text;
    }
    return c.text;
}

// One control as one line, in the columns of formatForm's heading. formatChanges compares these
// lines, so what is left out here is not noticed as a change.
std::string lineOf(const WindowView& view, const ControlView& c) {
    char id[16];
    std::snprintf(id, sizeof id, "%4d", c.id);
    std::string line = std::string(id) + "  ";
    std::string kind = kindName(c);
    // Pads to 9 but does not cut; a longer label likewise pushes its value to the right.
    kind.resize(std::max<size_t>(kind.size(), 9), ' ');
    std::string label = controlLabel(view, c);
    if (label.size() < kLabelColumn) label.resize(kLabelColumn, ' ');
    line += kind + " " + label + " " + valueOf(c);
    std::string state;
    if (!c.enabled) state += " disabled";
    if (!c.visible) state += " hidden";
    // Each state begins with a space; substr drops the first, giving "[disabled hidden]".
    if (!state.empty()) line += "   [" + state.substr(1) + "]";
    return line + "\n";
}

// The ranges exclude their lower edge: a control from y 0 to 10 and one that starts at 10 share no
// row.
bool overlapsRow(const ControlView& a, const ControlView& b) { return a.y < b.y + b.cy && b.y < a.y + a.cy; }

// The smallest group box around the control's top left corner, or NULL.
const ControlView* groupOf(const WindowView& view, const ControlView& control) {
    const ControlView* group = nullptr;
    for (const ControlView& other : view.controls) {
        if (&other == &control || other.kind != WindowKind::button || (other.style & BS_TYPEMASK) != BS_GROUPBOX)
            continue;
        // Left and top edges count as inside, right and bottom edges as outside.
        if (control.x < other.x || control.y < other.y || control.x >= other.x + other.cx ||
            control.y >= other.y + other.cy)
            continue;
        // With nested boxes the smaller area is the inner one; of two equal boxes the first stays.
        if (group == nullptr || other.cx * other.cy < group->cx * group->cy) group = &other;
    }
    return group;
}

const ControlView* findControl(const WindowView& view, int id) {
    for (const ControlView& c : view.controls)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace

// Button kinds and a progress bar with text are labelled by their own text. For others it takes
// the nearest static text to the left on the same row and in the same group box, then the group's
// caption, and finally nothing.
std::string controlLabel(const WindowView& view, const ControlView& control) {
    const std::string kind = kindName(control);
    if (kind == "button" || kind == "checkbox" || kind == "radio" || kind == "group" ||
        (kind == "progress" && !control.text.empty()))
        return control.text;
    const ControlView* group = groupOf(view, control);
    const ControlView* best = nullptr;
    for (const ControlView& other : view.controls) {
        // Only static texts without an id serve as labels; those with an id get a line of their
        // own in the form.
        if (other.id != 0 || other.kind != WindowKind::staticText || other.text.empty()) continue;
        if (!overlapsRow(other, control) || other.x + other.cx > control.x || groupOf(view, other) != group) continue;
        // The right edge decides: for a control at x 100, a text that ends at 90 wins over one
        // that ends at 40.
        if (best == nullptr || other.x + other.cx > best->x + best->cx) best = &other;
    }
    if (best != nullptr) return best->text;
    return group != nullptr ? group->text : "";
}

std::string formatForm(const WindowView& view) {
    std::string text = "== " + view.caption + " ==\n";
    text += "  id  kind      label                          value\n";
    for (const ControlView& c : view.controls)
        if (c.id != 0) text += lineOf(view, c);
    return text;
}

// Lists the controls whose printed line differs, matched by window handle, and those that are new.
// Controls that have vanished are not mentioned; without changes the result is empty.
std::string formatChanges(const WindowView& before, const WindowView& after) {
    std::string text;
    for (const ControlView& c : after.controls) {
        if (c.id == 0) continue;
        const ControlView* old = nullptr;
        for (const ControlView& o : before.controls)
            if (o.handle == c.handle) old = &o;
        const std::string line = lineOf(after, c);
        if (old == nullptr || lineOf(before, *old) != line) text += line;
    }
    return text;
}

// Goes through the list from its end and takes the first dialog that has a control with an id.
// Notices have none and are passed over, as are windows that give no view.
HWND ConsoleForms::currentForm() {
    auto windows = visibleTopLevelWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        WindowView view;
        if (!viewWindow(*it, &view) || view.kind != WindowKind::dialog) continue;
        for (const ControlView& c : view.controls)
            if (c.id != 0) return *it;
    }
    return nullptr;
}

// Writes a text in one piece, so output from several threads does not mix, and flushes it so that
// it shows before an answer is awaited.
void ConsoleForms::print(const std::string& text) {
    std::lock_guard<std::mutex> lock(outMutex_);
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

// False means that the line is no form command or no form is open, and the caller may use it
// otherwise. A command that is understood but refused prints the reason and returns true.
bool ConsoleForms::handleCommand(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    word = lower(word);
    static const char* const kWords[] = {"show", "set", "click", "check", "uncheck", "select", "close"};
    if (std::find_if(std::begin(kWords), std::end(kWords), [&](const char* w) { return word == w; }) ==
        std::end(kWords))
        return false;
    HWND form = currentForm();
    WindowView before;
    if (form == nullptr || !viewWindow(form, &before)) return false;
    if (word == "show") {
        print(formatForm(before));
        return true;
    }
    HWND target = form;
    UserInput input = UserInput::close;
    std::string text;
    int index = 0;
    if (word != "close") {
        int id = 0;
        if (!(in >> id)) {
            print(std::string(kFormHelp) + "\n");
            return true;
        }
        const ControlView* control = findControl(before, id);
        if (control == nullptr) {
            print("no control " + std::to_string(id) + " in '" + before.caption + "'\n");
            return true;
        }
        target = control->handle;
        if (word == "set") {
            if (control->kind != WindowKind::edit) {
                print("control " + std::to_string(id) + " is no edit\n");
                return true;
            }
            // Takes the rest of the line with its inner spaces and drops just the one separator:
            // "set 12  ab" sets " ab", and "set 12" empties the field.
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            input = UserInput::text;
        } else if (word == "select") {
            // The order of the tests matters: the number is read only for a list, and its range is
            // checked only once it was read.
            if (control->kind != WindowKind::comboBox || !(in >> index) || index < 0 ||
                index >= static_cast<int>(control->items.size())) {
                print("select needs a list and one of its entry numbers\n");
                return true;
            }
            input = UserInput::choose;
        } else {
            if (control->kind != WindowKind::button) {
                print("control " + std::to_string(id) + " is no button\n");
                return true;
            }
            if (word != "click") {
                if (!isTickable(*control)) {
                    print("control " + std::to_string(id) + " is no check box or radio button\n");
                    return true;
                }
                const bool ticked = control->check == BST_CHECKED;
                // A click would toggle the control, so one already in the wanted state is left
                // alone and its line is shown as confirmation.
                if (ticked == (word == "check")) {
                    print(lineOf(before, *control));
                    return true;
                }
            }
            input = UserInput::click;
        }
        // Checked here because posted input would not tell the person why nothing happened.
        if (!control->enabled) {
            print("control " + std::to_string(id) + " is disabled\n");
            return true;
        }
    }
    const uint64_t ticket = postUserInput(target, input, text, index);
    if (ticket == 0) {
        print("the window does not take input\n");
        return true;
    }
    // The wait has a limit so that a busy window cannot hold up the input; after it, whatever has
    // changed so far is printed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFormCommandWaitMs);
    while (!userInputDone(ticket) && !interrupted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kFormPollMs));
    if (interrupted()) return true;  // the box speaks for itself
    WindowView after;
    if (!viewWindow(form, &after) || !after.visible) {
        // The form may be hidden rather than destroyed, in which case windowDestroyed has said
        // nothing. closeTold keeps the message from appearing twice.
        if (!closeTold(form)) print("'" + before.caption + "' closed\n");
        return true;
    }
    print(formatChanges(before, after));
    return true;
}

// Condition for modalWait, hence the untyped context. Ended input lets every waiting box through,
// since no line will come to move the queue on.
bool ConsolePresenter::myTurn(void* context) {
    auto* box = static_cast<Box*>(context);
    std::lock_guard<std::mutex> lock(box->presenter->mutex_);
    return box->presenter->serving_ == box->turn || box->presenter->inputEnded_;
}

bool ConsolePresenter::answered(void* context) {
    auto* box = static_cast<Box*>(context);
    std::lock_guard<std::mutex> lock(box->presenter->mutex_);
    return box->answer != 0 || box->presenter->inputEnded_;
}

// Each box draws a number and waits until serving_ reaches it: number 5 is shown after number 4
// has finished and raised serving_. The text and choices are printed then, and the call returns
// the chosen button's id.
int ConsolePresenter::messageBox(HWND, const char* text, const char* caption, UINT type) {
    const int first = buttonsOf(type).front();
    Box box;
    box.presenter = this;
    box.type = type;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody can answer any more, so the text is printed and the first button returned without
        // taking a turn.
        if (inputEnded_) {
            print(std::string("[") + caption + "] " + text + "\n");
            return first;
        }
        box.turn = nextTurn_++;
    }
    // Must be called without mutex_, because the condition locks it and the mutex is not
    // recursive.
    modalWait(&ConsolePresenter::myTurn, &box);
    {
        // Shown before it can be answered: a line that comes meanwhile must find the box's
        // text already printed, so its own prompt follows it.
        std::lock_guard<std::mutex> lock(mutex_);
        print(std::string("[") + caption + "] " + text + "\n  answer: " + choices(type) + "\n");
        // Makes the box the target of handleLine. It lives on this call's stack, so box_ must no
        // longer point to it when the call returns.
        if (!inputEnded_) box_ = &box;
    }
    modalWait(&ConsolePresenter::answered, &box);
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer has already cleared box_; this is for a wait that ended because the input did.
    if (box_ == &box) box_ = nullptr;
    ++serving_;
    // No answer, 0, is left only when the input ended; the first button then stands in.
    return box.answer != 0 ? box.answer : first;
}

void ConsolePresenter::beep(UINT) { print("\a"); }

// A dialog with at least one control that has an id is shown as a form and remembered by caption.
// Any other window becomes one line of its caption and static texts.
void ConsolePresenter::windowShown(HWND window, const char* caption) {
    WindowView view;
    if (!viewWindow(window, &view)) return;
    bool form = false;
    for (const ControlView& c : view.controls) form = form || c.id != 0;
    if (form && view.kind == WindowKind::dialog) {
        // Only a form, which the person works, is told closed: a notice that goes by itself
        // (a channel change's) would read like an error.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The caption is kept because windowDestroyed can no longer ask the window for it.
            forms_[window] = caption;
        }
        print(formatForm(view) + kFormHelp + "\n");
        return;
    }
    std::string text = std::string("[") + caption + "]";
    for (const ControlView& c : view.controls)
        if (c.kind == WindowKind::staticText && !c.text.empty()) text += " " + c.text;
    print(text + "\n");
}

// Reports the closing of a form shown earlier, and stays silent for other windows. The handle goes
// to toldClosed_ so that a handleCommand still waiting on this form does not report it again.
void ConsolePresenter::windowDestroyed(HWND window) {
    std::string caption;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = forms_.find(window);
        if (it == forms_.end()) return;
        caption = it->second;
        forms_.erase(it);
        toldClosed_.push_back(window);
    }
    print("'" + caption + "' closed\n");
}

// Answers true once per recorded closing: the entry is removed, so the list does not keep it for a
// later window with the same handle.
bool ConsolePresenter::closeTold(HWND window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(toldClosed_.begin(), toldClosed_.end(), window);
    if (it == toldClosed_.end()) return false;
    toldClosed_.erase(it);
    return true;
}

bool ConsolePresenter::boxWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return box_ != nullptr;
}

// Wakes nobody directly; waiting boxes see the flag when modalWait next tests their condition.
void ConsolePresenter::inputEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    inputEnded_ = true;
}

// False means that the line was not used, or that it was a quit that also answered the open box,
// so the caller still has to act on it.
bool ConsolePresenter::handleLine(const std::string& line) {
    std::string retry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (box_ != nullptr) {
            const std::string word = lower(trim(line));
            const auto buttons = buttonsOf(box_->type);
            if (word == "quit" || word == "exit") {
                // Leaving picks cancel where the box has it and the first button elsewhere: cancel
                // for MB_YESNOCANCEL, yes for MB_YESNO.
                int answer = buttons.front();
                for (int id : buttons)
                    if (id == IDCANCEL) answer = id;
                box_->answer = answer;
                box_ = nullptr;
                return false;
            }
            // An empty line chooses the first button. A word that matches none leaves 0, and the
            // choices are printed again.
            int answer = word.empty() ? buttons.front() : 0;
            for (int id : buttons)
                if (word == wordOf(id)) answer = id;
            if (answer != 0) {
                box_->answer = answer;
                // Cleared with the answer, so the next line cannot overwrite it before the waiting
                // thread wakes.
                box_ = nullptr;
                return true;
            }
            retry = "  answer: " + choices(box_->type) + "\n";
        }
    }
    if (!retry.empty()) {
        print(retry);
        return true;
    }
    // Called after mutex_ is released, because handleCommand may call closeTold, which takes it
    // again.
    return handleCommand(line);
}

}  // namespace win32
