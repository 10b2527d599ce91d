/*
 * Keeps windows, built-in controls, dialogs and per-thread message queues in process-wide tables
 * behind one mutex, and tells the presenter what a person should see. A posted message waits in
 * its thread's queue until GetMessageA or PeekMessageA takes it and DispatchMessageA calls the
 * procedure. A message sent from another thread goes into that thread's sent list while the sender
 * waits, still answering messages sent to itself. A person's input is stored under a ticket and
 * posted, so the window's own thread acts on it. Window procedures and presenter calls start
 * without the mutex, because they can come back into this code.
 */
#include "win32/window.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win32/clock.h"
#include "win32/handle.h"
#include "win32/presenter.h"
#include "win32/text.h"
#include "win32/thread.h"

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Window handles are never reused, so a stale HWND is simply not a window.
constexpr uintptr_t kFirstWindowHandle = 0x10000;
constexpr uintptr_t kWindowHandleStep = 2;
constexpr ATOM kFirstClassAtom = 0xC000;
constexpr int kMaxDialogItems = 1024;
constexpr size_t kMaxComboItems = 32767;
// Longest text WM_GETTEXT brings back from another thread.
constexpr size_t kMaxMarshalledText = 1u << 20;
constexpr int kDialogIntChars = 64;
constexpr int kDefaultProgressMax = 100;
constexpr int kDefaultProgressStep = 10;
constexpr LRESULT kButtonPushedState = 0x0004;
// Carries a person's input to the window's thread (wParam: its ticket); never reaches a
// window procedure.
constexpr UINT kMsgUserInput = 0x03FE;

// custom is a class registered by the program; the others are built in and, apart from dialog,
// handled by controlProc.
enum class Kind { custom, dialog, staticText, edit, button, comboBox, progress };

struct ComboItem {
    std::string text;
    LONG_PTR data = 0;
};

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    Kind kind = Kind::custom;
    WNDPROC proc = nullptr;
    DLGPROC dialogProc = nullptr;
    std::string className;
    std::string text;
    std::string fontName;
    WORD pointSize = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    HWND parent = nullptr;  // of a child window
    HWND owner = nullptr;   // of a top-level window
    int id = 0;
    HINSTANCE instance = nullptr;
    // Set when destroyTree begins, so a WM_DESTROY handler that destroys the window again does not
    // start a second round.
    bool destroying = false;
    bool dialogUnits = false;  // a dialog from a template and its controls
    std::vector<HWND> children;  // creation order
    // Control state.
    UINT check = BST_UNCHECKED;
    bool pushed = false;
    int rangeMin = 0, rangeMax = kDefaultProgressMax, position = 0, step = kDefaultProgressStep;
    std::vector<ComboItem> items;
    // Index into items, or CB_ERR (-1) for none; inserts and deletes shift it so that it stays
    // with the same item.
    int selection = CB_ERR;
    WPARAM textLimit = 0;

    bool topLevel() const { return (style & WS_CHILD) == 0; }
};

struct Queue;

// A message sent from another thread; input text and WM_GETTEXT's buffer are
// copied, so nothing points into the sender's memory once it has given up.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::string textIn;
    std::vector<char> textOut;
    LRESULT result = 0;
    bool done = false;
    // Set together with done when the receiving thread ends before answering; the sender then
    // reports an error instead of a result.
    bool failed = false;
    std::shared_ptr<Queue> sender;
};

struct Queue {
    DWORD thread = 0;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // A pending quit is a flag and not a queued message, so it comes after the posted messages and
    // a full queue cannot refuse it.
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    bool waiting = false;  // blocked in GetMessage or in its own SendMessage
    // Last time the thread looked at its queue; hung() measures from here.
    Clock::time_point lastLook = Clock::now();
};

struct ClassInfo {
    std::string name;
    WNDPROC proc;
    HINSTANCE instance;
    ATOM atom;
};

// A person's input waiting for its window's thread.
struct PendingInput {
    HWND hwnd = nullptr;
    DWORD thread = 0;
    UserInput input = UserInput::click;
    std::string text;
    int index = 0;
};

struct User {
    std::mutex mutex;
    // Keyed by ticket; an entry leaves when its input has been handled or dropped, which is how
    // userInputDone knows.
    std::unordered_map<uint64_t, PendingInput> inputs;
    // Starts at 1 because postUserInput returns 0 for failure.
    uint64_t nextTicket = 1;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<ClassInfo> classes;
    uintptr_t nextHandle = kFirstWindowHandle;
    ATOM nextAtom = kFirstClassAtom;
};

// Leaked on purpose: threads may end while static objects are destroyed.
User& user() {
    static auto* state = new User;
    return *state;
}

struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder() {
        // Covers a thread that ends without having called endThreadMessageQueue, which would have
        // emptied the holder.
        if (queue) endThreadMessageQueue();
    }
};
thread_local QueueHolder tQueue;

// The calling thread's queue, made and registered on first use. It takes the user lock, so it must
// not be called with that lock held.
std::shared_ptr<Queue> myQueue() {
    if (!tQueue.queue) {
        auto queue = std::make_shared<Queue>();
        queue->thread = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(user().mutex);
        user().queues[queue->thread] = queue;
        tQueue.queue = queue;
    }
    return tQueue.queue;
}

// User lock held.
std::shared_ptr<Window> findLocked(HWND hwnd) {
    auto it = user().windows.find(reinterpret_cast<uintptr_t>(hwnd));
    // The caller's shared pointer keeps the Window alive even if another thread takes it out of
    // the table afterwards.
    return it == user().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> find(HWND hwnd) {
    std::lock_guard<std::mutex> lock(user().mutex);
    return findLocked(hwnd);
}

// The top-level window that a window belongs to; user lock held.
HWND topLevelOfLocked(HWND hwnd) {
    // Climbs from child to parent until a window without WS_CHILD; an unknown window or a missing
    // parent ends in null.
    for (auto window = findLocked(hwnd); window; window = findLocked(window->parent)) {
        if (window->topLevel()) return window->handle;
    }
    return nullptr;
}

// Tells the presenter that something visible of the window changed; no lock held.
void notifyChanged(HWND hwnd) {
    HWND top;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        top = topLevelOfLocked(hwnd);
    }
    // The mutex is free by now, so the presenter can call viewWindow, which locks it.
    if (top != nullptr) presentWindowChanged(top);
}

std::shared_ptr<Queue> queueOfLocked(DWORD thread) {
    auto it = user().queues.find(thread);
    return it == user().queues.end() ? nullptr : it->second;
}

// Exceptions stop here, so they cannot unwind through the message loop or past a waiting sender.
// The 0 that stands for them keeps its usual meaning for the message: for WM_NCCREATE it makes
// createWindow give up.
LRESULT callProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (proc == nullptr) return 0;
    try {
        return proc(hwnd, message, wParam, lParam);
    } catch (...) {
        std::fprintf(stderr, "window %p: exception in the procedure for message 0x%X\n", static_cast<void*>(hwnd),
                     message);
        return 0;
    }
}

// Text messages on the window's own text; user lock held.
bool textMessageLocked(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const std::string* text = &window.text;
    // A drop-down list reads as its selected item, or as empty text when nothing is selected.
    if (window.kind == Kind::comboBox && (window.style & 0x3) == CBS_DROPDOWNLIST) {
        static const std::string kEmpty;
        text = window.selection >= 0 ? &window.items[static_cast<size_t>(window.selection)].text : &kEmpty;
    }
    switch (message) {
    case WM_SETTEXT:
        window.text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
        *result = TRUE;
        return true;
    case WM_GETTEXT: {
        *result = 0;
        if (lParam == 0 || wParam == 0) return true;
        // Room for the terminator is kept: "hello" into a 4-byte buffer gives "hel" and returns 3.
        size_t n = std::min(text->size(), static_cast<size_t>(wParam) - 1);
        char* buffer = reinterpret_cast<char*>(lParam);
        std::memcpy(buffer, text->data(), n);
        buffer[n] = '\0';
        *result = static_cast<LRESULT>(n);
        return true;
    }
    case WM_GETTEXTLENGTH:
        *result = static_cast<LRESULT>(text->size());
        return true;
    default:
        return false;
    }
}

// A thread blocked in GetMessage or SendMessage is idle, not stuck, so waiting rules it out;
// otherwise it counts as hung once it has not looked at its queue for longer than the threshold.
bool hung(const Queue& queue) {
    return !queue.waiting && Clock::now() - queue.lastLook > std::chrono::milliseconds(kHungThresholdMs);
}

// What a send needs to know about a window, copied out so that the procedure can be called after
// the lock is dropped.
struct Target {
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    std::shared_ptr<Queue> queue;
};

bool findTarget(HWND hwnd, Target* target) {
    std::lock_guard<std::mutex> lock(user().mutex);
    auto window = findLocked(hwnd);
    if (!window) return false;
    target->proc = window->proc;
    target->thread = window->thread;
    target->queue = queueOfLocked(window->thread);
    return true;
}

// Handles the oldest message sent to this thread; user lock held on entry and exit.
void handleOneSent(Queue& me, std::unique_lock<std::mutex>& lock) {
    // Taken off the list before the lock is dropped, so a nested send or message loop inside the
    // procedure does not handle it again.
    std::shared_ptr<SentMessage> message = me.sent.front();
    me.sent.pop_front();
    lock.unlock();
    Target target;
    LRESULT result = 0;
    // The window may have gone since the message was sent; the sender then gets 0 as a normal
    // answer.
    if (findTarget(message->hwnd, &target))
        result = callProc(target.proc, message->hwnd, message->message, message->wParam, message->lParam);
    lock.lock();
    message->result = result;
    // The sender tests done under the same lock, so it also sees the result. If it has timed out,
    // the shared pointer still keeps the message valid here.
    message->done = true;
    if (message->sender) message->sender->cv.notify_all();
    me.lastLook = Clock::now();
}

LRESULT CALLBACK controlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK dialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// SendMessage and SendMessageTimeout; *ok is false on failure or time-out.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout, bool* ok) {
    *ok = false;
    Target target;
    if (!findTarget(hwnd, &target)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Built-in controls run on the caller's thread, even for another thread's window: controlProc
    // locks the table itself, so no thread switch is needed. A click on such a control still
    // reaches the parent's thread, through the SendMessageA in controlMessage.
    if (target.proc == controlProc || target.thread == GetCurrentThreadId()) {
        *ok = true;
        return callProc(target.proc, hwnd, message, wParam, lParam);
    }
    if (!target.queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    if (message == WM_SETTEXT && lParam != 0) {
        sent->textIn = reinterpret_cast<const char*>(lParam);
        sent->lParam = reinterpret_cast<LPARAM>(sent->textIn.c_str());
    } else if (message == WM_GETTEXT && lParam != 0) {
        // The size a caller names may be huge, so the copy stops at 1 MiB. The extra byte keeps
        // textOut from being empty, so size() - 1 below cannot wrap when wParam is 0.
        size_t room = std::min(static_cast<size_t>(wParam), kMaxMarshalledText);
        sent->textOut.assign(room + 1, '\0');
        sent->wParam = room;
        sent->lParam = reinterpret_cast<LPARAM>(sent->textOut.data());
    }
    // Must come before the lock below, since myQueue takes it too. The answer also arrives through
    // this queue's condition variable.
    std::shared_ptr<Queue> me = myQueue();
    sent->sender = me;
    const bool timed = timeout != INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timed ? timeout : 0);

    std::unique_lock<std::mutex> lock(user().mutex);
    // Checked under the lock that endThreadMessageQueue holds when it clears alive, so a message
    // cannot be added to a queue that nobody will empty.
    if (!target.queue->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if ((flags & SMTO_ABORTIFHUNG) && hung(*target.queue)) {
        SetLastError(ERROR_TIMEOUT);
        return 0;
    }
    target.queue->sent.push_back(sent);
    target.queue->cv.notify_all();
    while (!sent->done) {
        // While it waits, this thread answers messages sent to it. Without that, two threads that
        // send to each other would block for good.
        if (!me->sent.empty()) {
            handleOneSent(*me, lock);
            continue;
        }
        if (timed && Clock::now() >= deadline) {
            auto& pending = target.queue->sent;
            // Removes the message if the receiver has not started on it. If it has, the receiver's
            // shared pointer keeps the message alive, and its late answer is ignored.
            pending.erase(std::remove(pending.begin(), pending.end(), sent), pending.end());
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        me->waiting = true;
        if (timed)
            me->cv.wait_until(lock, deadline);
        else
            me->cv.wait(lock);
        me->waiting = false;
        me->lastLook = Clock::now();
    }
    lock.unlock();
    if (sent->failed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (message == WM_GETTEXT && lParam != 0 && wParam > 0) {
        // Three limits guard the copy: what the procedure claims to have written, the bytes in
        // textOut, and the caller's buffer less its terminator. With a result of 10 and wParam 6,
        // 5 characters and a zero are written.
        size_t n =
            std::min(std::min(static_cast<size_t>(sent->result < 0 ? 0 : sent->result), sent->textOut.size() - 1),
                     static_cast<size_t>(wParam) - 1);
        std::memcpy(reinterpret_cast<char*>(lParam), sent->textOut.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
    }
    *ok = true;
    return sent->result;
}

bool matches(const MSG& message, HWND filter, UINT low, UINT high) {
    // A filter of -1 asks for thread messages, those without a window; null lets messages for
    // windows and for the thread through.
    if (filter == reinterpret_cast<HWND>(-1)) {
        if (message.hwnd != nullptr) return false;
    } else if (filter != nullptr && message.hwnd != filter) {
        return false;
    }
    return (low == 0 && high == 0) || (message.message >= low && message.message <= high);
}

MSG makeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

// 1: a message, 0: WM_QUIT, -1: nothing (only when not waiting).
int takeMessage(MSG* out, HWND filter, UINT low, UINT high, bool wait, bool remove) {
    std::shared_ptr<Queue> me = myQueue();
    std::unique_lock<std::mutex> lock(user().mutex);
    for (;;) {
        me->lastLook = Clock::now();
        // Sent messages go first and are handled here rather than returned; the loop then starts
        // again, because the procedure may have posted, sent or quit.
        if (!me->sent.empty()) {
            handleOneSent(*me, lock);
            continue;
        }
        // The oldest match wins; messages the filter passes over keep their place in the queue.
        for (auto it = me->posted.begin(); it != me->posted.end(); ++it) {
            if (!matches(*it, filter, low, high)) continue;
            *out = *it;
            if (remove) me->posted.erase(it);
            return out->message == WM_QUIT ? 0 : 1;
        }
        // Reached when no posted message matches. The filter does not apply to quit, and without
        // remove the flag stays for the next call.
        if (me->quit) {
            *out = makeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(me->quitCode), 0);
            if (remove) me->quit = false;
            return 0;
        }
        if (!wait) return -1;
        // The wait ends for posted and sent messages alike; whatever woke it, the loop looks at
        // the lists afresh.
        me->waiting = true;
        me->cv.wait(lock);
        me->waiting = false;
    }
}

bool postLocked(const std::shared_ptr<Queue>& queue, const MSG& message) {
    if (!queue || !queue->alive) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    if (queue->posted.size() >= kMaxPostedMessages) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    queue->posted.push_back(message);
    queue->cv.notify_all();
    return true;
}

bool builtinKind(LPCSTR className, Kind* kind) {
    if (className == nullptr || IS_INTRESOURCE(className)) return false;
    struct Builtin {
        const char* name;
        Kind kind;
    };
    static const Builtin kBuiltins[] = {{"STATIC", Kind::staticText},      {"EDIT", Kind::edit},
                                        {"BUTTON", Kind::button},          {"COMBOBOX", Kind::comboBox},
                                        {PROGRESS_CLASSA, Kind::progress}, {"#32770", Kind::dialog}};
    for (const Builtin& builtin : kBuiltins) {
        if (equalNoCase(className, builtin.name)) {
            *kind = builtin.kind;
            return true;
        }
    }
    return false;
}

struct CreateRequest {
    Kind kind = Kind::custom;
    WNDPROC proc = nullptr;
    std::string className;
    LPCSTR text = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    HWND parent = nullptr;
    HMENU menu = nullptr;
    HINSTANCE instance = nullptr;
    LPVOID param = nullptr;
};

void showWindow(HWND hwnd, bool show, bool* wasVisible);

HWND createWindow(const CreateRequest& request) {
    auto window = std::make_shared<Window>();
    window->thread = GetCurrentThreadId();
    window->kind = request.kind;
    window->proc = request.proc;
    window->className = request.className;
    window->text = request.text != nullptr ? request.text : "";
    window->style = request.style & ~WS_VISIBLE;  // shown below, so the presenter hears of it
    window->exStyle = request.exStyle;
    window->x = request.x;
    window->y = request.y;
    window->cx = request.cx;
    window->cy = request.cy;
    window->instance = request.instance;
    const bool child = (request.style & WS_CHILD) != 0;
    // For a child, the menu argument carries the control id.
    if (child) window->id = static_cast<int>(reinterpret_cast<intptr_t>(request.menu));
    // Makes sure the window's thread has a queue, so that other threads can post and send to it.
    // Done before the lock, which myQueue takes itself.
    myQueue();
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        // A message-only parent is treated as no parent, so such a window becomes an unowned
        // top-level window; together with WS_CHILD it is refused below.
        HWND parent = request.parent == HWND_MESSAGE ? nullptr : request.parent;
        std::shared_ptr<Window> parentWindow;
        if (parent != nullptr) {
            parentWindow = findLocked(parent);
            if (!parentWindow) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        } else if (child) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        window->handle = reinterpret_cast<HWND>(user().nextHandle);
        user().nextHandle += kWindowHandleStep;
        if (child) {
            window->parent = parent;
            parentWindow->children.push_back(window->handle);
        } else if (parentWindow) {
            auto ownerWindow = parentWindow;  // the owner is always a top-level window
            while (!ownerWindow->topLevel()) {
                auto up = findLocked(ownerWindow->parent);
                if (!up) break;
                ownerWindow = up;
            }
            window->owner = ownerWindow->handle;
        }
        // In the table before WM_NCCREATE and WM_CREATE are sent, because the procedure may
        // already use the handle.
        user().windows[reinterpret_cast<uintptr_t>(window->handle)] = window;
    }
    HWND hwnd = window->handle;
    if (request.kind == Kind::custom) {
        // The structure lists height before width and y before x, unlike the arguments of
        // CreateWindowExA.
        CREATESTRUCTA create{request.param,
                             request.instance,
                             request.menu,
                             request.parent,
                             request.cy,
                             request.cx,
                             request.y,
                             request.x,
                             static_cast<LONG>(request.style),
                             request.text,
                             window->className.c_str(),
                             request.exStyle};
        // Either step may refuse: 0 from WM_NCCREATE or -1 from WM_CREATE. The window is already
        // in the table then, so it is taken down like a finished one, and its procedure gets
        // WM_DESTROY and WM_NCDESTROY.
        if (callProc(window->proc, hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0 ||
            callProc(window->proc, hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
            DestroyWindow(hwnd);
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    // Checked again because the procedure may have destroyed the window during creation.
    if ((request.style & WS_VISIBLE) && IsWindow(hwnd)) {
        bool was;
        showWindow(hwnd, true, &was);
    }
    return hwnd;
}

void showWindow(HWND hwnd, bool show, bool* wasVisible) {
    std::string caption;
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (!window) {
            *wasVisible = false;
            return;
        }
        *wasVisible = (window->style & WS_VISIBLE) != 0;
        if (show)
            window->style |= WS_VISIBLE;
        else
            window->style &= ~WS_VISIBLE;
        // The presenter hears of a top-level window being shown just when it goes from hidden to
        // visible; showing it twice adds nothing. A child's change reaches it through
        // notifyChanged, as a change of its top-level window.
        notify = show && !*wasVisible && window->topLevel();
        if (notify) caption = window->text;
    }
    if (notify) presentWindowShown(hwnd, caption.c_str());
    if (show != *wasVisible) notifyChanged(hwnd);
}

// Destroys the window and what hangs from it; owner-thread checks done by the caller.
void destroyTree(HWND hwnd) {
    std::vector<HWND> children;
    std::vector<HWND> owned;
    WNDPROC proc;
    bool topLevel;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (!window || window->destroying) return;
        window->destroying = true;
        window->style &= ~WS_VISIBLE;
        // The lists are copied because the procedures below can add and remove windows while the
        // lock is free; a handle that is gone by its turn is skipped at the top.
        children = window->children;
        for (const auto& [key, other] : user().windows) {
            // An owned window of another thread is left, as a window is destroyed on the thread
            // that made it.
            if (other->owner == hwnd && other->thread == window->thread) owned.push_back(other->handle);
        }
        proc = window->proc;
        topLevel = window->topLevel();
    }
    // WM_DESTROY reaches a window before its children are taken down, WM_NCDESTROY after they are
    // gone; the handle stays valid until both have returned.
    callProc(proc, hwnd, WM_DESTROY, 0, 0);
    for (HWND childWindow : children) destroyTree(childWindow);
    for (HWND ownedWindow : owned) destroyTree(ownedWindow);
    callProc(proc, hwnd, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (window) {
            if (auto parent = findLocked(window->parent)) {
                auto& list = parent->children;
                list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
            }
            user().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
        }
    }
    if (topLevel) presentWindowDestroyed(hwnd);
}

// Clears the other radio buttons in the clicked one's group. A group starts at a sibling with
// WS_GROUP and runs up to the next one, in creation order. For A (WS_GROUP), B, C, D (WS_GROUP)
// and a click on B, the walk goes back to A, clears A and C, and stops at D. Siblings that are not
// auto radio buttons keep their state.
void uncheckRadioGroupLocked(const Window& button) {
    auto parent = findLocked(button.parent);
    if (!parent) return;
    const auto& siblings = parent->children;
    auto self = std::find(siblings.begin(), siblings.end(), button.handle);
    if (self == siblings.end()) return;
    auto first = self;
    while (first != siblings.begin()) {
        auto window = findLocked(*first);
        if (window && (window->style & WS_GROUP)) break;
        --first;
    }
    for (auto it = first; it != siblings.end(); ++it) {
        auto window = findLocked(*it);
        if (!window) continue;
        if (it != first && it != self && (window->style & WS_GROUP)) break;
        if (it != self && window->kind == Kind::button && (window->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            window->check = BST_UNCHECKED;
    }
}

LRESULT progressMessageLocked(Window& bar, UINT message, WPARAM wParam, LPARAM lParam) {
    auto clamp = [&bar] {
        // std::clamp needs an upper limit that is not below the lower one, so a reversed range
        // such as 50 to 10 holds the position at 50.
        bar.position = std::clamp(bar.position, bar.rangeMin, std::max(bar.rangeMin, bar.rangeMax));
    };
    LRESULT previous = bar.position;
    switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        LRESULT old = MAKELONG(bar.rangeMin, bar.rangeMax);
        if (message == PBM_SETRANGE) {
            // The packed form holds the limits as signed 16-bit halves; the cast through SHORT
            // keeps negative limits negative.
            bar.rangeMin = static_cast<SHORT>(LOWORD(lParam));
            bar.rangeMax = static_cast<SHORT>(HIWORD(lParam));
        } else {
            bar.rangeMin = static_cast<int>(wParam);
            bar.rangeMax = static_cast<int>(lParam);
        }
        clamp();
        return old;
    }
    case PBM_SETPOS:
        bar.position = static_cast<int>(wParam);
        clamp();
        return previous;
    case PBM_DELTAPOS:
        bar.position += static_cast<int>(wParam);
        clamp();
        return previous;
    case PBM_SETSTEP: {
        LRESULT old = bar.step;
        bar.step = static_cast<int>(wParam);
        return old;
    }
    case PBM_STEPIT:
        bar.position += bar.step;
        // Going past the end starts over with the overshoot: in 0 to 100, position 95 with step 10
        // reaches 105 and becomes 5.
        if (bar.position > bar.rangeMax) bar.position = bar.rangeMin + (bar.position - bar.rangeMax);
        clamp();
        return previous;
    case PBM_GETRANGE:
        return wParam ? bar.rangeMin : bar.rangeMax;
    case PBM_GETPOS:
        return bar.position;
    default:
        return 0;
    }
}

LRESULT comboMessageLocked(Window& combo, UINT message, WPARAM wParam, LPARAM lParam) {
    const int count = static_cast<int>(combo.items.size());
    auto validIndex = [count](WPARAM index) {
        return static_cast<intptr_t>(index) >= 0 && static_cast<int>(index) < count;
    };
    switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        if (combo.items.size() >= kMaxComboItems) return CB_ERRSPACE;
        ComboItem item{lParam != 0 ? reinterpret_cast<const char*>(lParam) : "", 0};
        size_t at = combo.items.size();
        // Index -1 appends, and CB_INSERTSTRING does not sort even with CBS_SORT.
        if (message == CB_INSERTSTRING && static_cast<intptr_t>(wParam) != -1) {
            if (static_cast<intptr_t>(wParam) < 0 || static_cast<int>(wParam) > count) return CB_ERR;
            at = static_cast<size_t>(wParam);
        } else if (message == CB_ADDSTRING && (combo.style & CBS_SORT)) {
            // Passes over items that compare less or equal, ignoring case, so an equal string
            // lands after the ones already there. The list is expected to be in order already.
            at = 0;
            while (at < combo.items.size() && strcasecmp(combo.items[at].text.c_str(), item.text.c_str()) <= 0) ++at;
        }
        combo.items.insert(combo.items.begin() + static_cast<ptrdiff_t>(at), std::move(item));
        // Keeps the same item selected: with selection 2, an insert at 1 moves it to 3. With no
        // selection, the -1 is below the insert position and stays.
        if (combo.selection >= static_cast<int>(at)) ++combo.selection;
        return static_cast<LRESULT>(at);
    }
    case CB_DELETESTRING:
        if (!validIndex(wParam)) return CB_ERR;
        combo.items.erase(combo.items.begin() + static_cast<ptrdiff_t>(wParam));
        // Deleting the selected item leaves no selection; deleting one before it moves the index
        // down by one.
        if (combo.selection == static_cast<int>(wParam))
            combo.selection = CB_ERR;
        else if (combo.selection > static_cast<int>(wParam))
            --combo.selection;
        return static_cast<LRESULT>(combo.items.size());
    case CB_RESETCONTENT:
        combo.items.clear();
        combo.selection = CB_ERR;
        return TRUE;
    case CB_GETCOUNT:
        return count;
    case CB_GETCURSEL:
        return combo.selection;
    case CB_SETCURSEL:
        // An index out of range, -1 among them, clears the selection and returns CB_ERR even
        // though the clearing took effect.
        if (!validIndex(wParam)) {
            combo.selection = CB_ERR;
            return CB_ERR;
        }
        combo.selection = static_cast<int>(wParam);
        return combo.selection;
    case CB_GETLBTEXTLEN:
        return validIndex(wParam) ? static_cast<LRESULT>(combo.items[wParam].text.size()) : CB_ERR;
    case CB_GETLBTEXT: {
        // As on Windows, the buffer must hold CB_GETLBTEXTLEN + 1 bytes.
        if (!validIndex(wParam) || lParam == 0) return CB_ERR;
        const std::string& text = combo.items[wParam].text;
        std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
        return static_cast<LRESULT>(text.size());
    }
    case CB_GETITEMDATA:
        return validIndex(wParam) ? combo.items[wParam].data : CB_ERR;
    case CB_SETITEMDATA:
        if (!validIndex(wParam)) return CB_ERR;
        combo.items[wParam].data = lParam;
        return TRUE;
    case CB_FINDSTRINGEXACT: {
        if (lParam == 0 || count == 0) return CB_ERR;
        const char* wanted = reinterpret_cast<const char*>(lParam);
        // The search starts after the given index and wraps round to end on it. With 4 items and
        // wParam 2 the order is 3, 0, 1, 2; with an index out of range it is 0, 1, 2, 3.
        int start =
            static_cast<intptr_t>(wParam) < 0 || static_cast<int>(wParam) >= count ? -1 : static_cast<int>(wParam);
        for (int k = 1; k <= count; ++k) {
            int index = (start + k) % count;
            if (equalNoCase(combo.items[static_cast<size_t>(index)].text, wanted)) return index;
        }
        return CB_ERR;
    }
    default:
        return 0;
    }
}

// Messages that change what a control shows.
bool changesControl(UINT message) {
    switch (message) {
    case WM_SETTEXT:
    case BM_SETCHECK:
    case BM_SETSTATE:
    case BM_SETSTYLE:
    case BM_CLICK:
    case PBM_SETRANGE:
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT:
    case PBM_SETRANGE32:
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
    case CB_DELETESTRING:
    case CB_RESETCONTENT:
    case CB_SETCURSEL:
        return true;
    default:
        return false;
    }
}

LRESULT controlMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT CALLBACK controlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = controlMessage(hwnd, message, wParam, lParam);
    // notifyChanged needs the mutex, which controlMessage has given back by now. After BM_CLICK
    // the parent may have destroyed the control; the lookup then finds no window and nothing is
    // presented.
    if (changesControl(message)) notifyChanged(hwnd);
    return result;
}

LRESULT controlMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lock(user().mutex);
    auto control = findLocked(hwnd);
    if (!control) return 0;
    LRESULT result = 0;
    if (textMessageLocked(*control, message, wParam, lParam, &result)) return result;
    switch (control->kind) {
    case Kind::button:
        switch (message) {
        case BM_GETCHECK:
            return control->check;
        case BM_SETCHECK:
            control->check = static_cast<UINT>(wParam) & (BST_CHECKED | BST_INDETERMINATE);
            return 0;
        case BM_GETSTATE:
            return control->check | (control->pushed ? kButtonPushedState : 0);
        case BM_SETSTATE:
            control->pushed = wParam != 0;
            return 0;
        case BM_SETSTYLE:
            // Replaces the low 16 bits, which hold the button type, and keeps the window bits
            // above them, such as WS_VISIBLE and WS_DISABLED.
            control->style = (control->style & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFFu);
            return 0;
        case BM_CLICK: {
            if (control->style & WS_DISABLED) return 0;  // a disabled button takes no clicks
            switch (control->style & BS_TYPEMASK) {
            case BS_AUTOCHECKBOX:
                control->check = control->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
                break;
            case BS_AUTO3STATE:
                // Goes round from unchecked 0 to checked 1, indeterminate 2 and back to 0.
                control->check = (control->check + 1) % 3;
                break;
            case BS_AUTORADIOBUTTON:
                control->check = BST_CHECKED;
                uncheckRadioGroupLocked(*control);
                break;
            default:
                break;
            }
            HWND parent = control->parent;
            int id = control->id;
            // The parent's procedure may call back into this code or run on another thread, so the
            // send must not hold the mutex. What it needs was copied before the unlock.
            lock.unlock();
            if (parent != nullptr)
                SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
            return 0;
        }
        default:
            return 0;
        }
    case Kind::edit:
        if (message == EM_LIMITTEXT) control->textLimit = wParam;
        return 0;
    case Kind::progress:
        return progressMessageLocked(*control, message, wParam, lParam);
    case Kind::comboBox:
        return comboMessageLocked(*control, message, wParam, lParam);
    default:
        return 0;
    }
}

// The dialog's own procedure first; what it leaves goes to the default handling.
LRESULT CALLBACK dialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DLGPROC dialogProc = nullptr;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (!window) return 0;
        dialogProc = window->dialogProc;
    }
    if (dialogProc != nullptr) {
        INT_PTR handled = 0;
        try {
            // handled stays 0 if the procedure throws, so the message then gets the default
            // handling.
            handled = dialogProc(hwnd, message, wParam, lParam);
        } catch (...) {
            std::fprintf(stderr, "dialog %p: exception in the dialog procedure for message 0x%X\n",
                         static_cast<void*>(hwnd), message);
        }
        if (handled != 0) {
            if (message == WM_INITDIALOG) return handled;
            return 0;  // DWLP_MSGRESULT, which nothing here sets
        }
    }
    // An unhandled close becomes a press of Cancel and leaves the decision to the dialog
    // procedure; DefWindowProcA would destroy the window outright. It is posted, so the sender of
    // WM_CLOSE does not wait for the dialog's answer.
    if (message == WM_CLOSE) {
        PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

WindowKind viewKind(Kind kind) {
    switch (kind) {
    case Kind::dialog:
        return WindowKind::dialog;
    case Kind::staticText:
        return WindowKind::staticText;
    case Kind::edit:
        return WindowKind::edit;
    case Kind::button:
        return WindowKind::button;
    case Kind::comboBox:
        return WindowKind::comboBox;
    case Kind::progress:
        return WindowKind::progress;
    default:
        return WindowKind::custom;
    }
}

// Does on the window's thread what the platform does for a person's input.
void handleUserInput(uint64_t ticket) {
    PendingInput input;
    Kind kind;
    bool enabled;
    HWND parent;
    int id;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto pending = user().inputs.find(ticket);
        if (pending == user().inputs.end()) return;
        // Copied, because the entry must stay in the table until the work is done: userInputDone
        // takes a missing ticket as finished.
        input = pending->second;
        auto window = findLocked(input.hwnd);
        if (!window) {
            // Input for a window that is gone counts as done, so nobody waits for it.
            user().inputs.erase(pending);
            return;
        }
        kind = window->kind;
        enabled = (window->style & WS_DISABLED) == 0;
        parent = window->parent;
        id = window->id;
    }
    const LPARAM self = reinterpret_cast<LPARAM>(input.hwnd);
    switch (input.input) {
    case UserInput::click:
        // Goes through BM_CLICK, so a person's click changes check marks and tells the parent just
        // as the program's own click does.
        if (kind == Kind::button && enabled) SendMessageA(input.hwnd, BM_CLICK, 0, 0);
        break;
    case UserInput::text:
        if (kind == Kind::edit && enabled) {
            SendMessageA(input.hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(input.text.c_str()));
            // WM_SETTEXT alone does not tell the parent, so EN_CHANGE is sent here by hand once
            // the text is in place.
            if (parent != nullptr) SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), self);
        }
        break;
    // The count is checked before CB_SETCURSEL, since an index out of range would clear the
    // present selection.
    case UserInput::choose:
        // A person can only choose an entry that is there.
        if (kind == Kind::comboBox && enabled && input.index >= 0 &&
            input.index < SendMessageA(input.hwnd, CB_GETCOUNT, 0, 0) &&
            SendMessageA(input.hwnd, CB_SETCURSEL, static_cast<WPARAM>(input.index), 0) != CB_ERR && parent != nullptr)
            SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), self);
        break;
    case UserInput::close:
        SendMessageA(input.hwnd, WM_CLOSE, 0, 0);
        break;
    }
    std::lock_guard<std::mutex> lock(user().mutex);
    // Erased after the sends have returned, so the ticket counts as done when the parent has
    // already reacted.
    user().inputs.erase(ticket);
}

}  // namespace

// Fills a snapshot of a window and its direct children under one lock, so the parts fit together.
// *view is written at the very end; on an unknown window or a failed allocation it stays as it
// was.
bool viewWindow(HWND hwnd, WindowView* view) {
    if (view == nullptr) return false;
    try {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (!window) return false;
        WindowView v;
        v.handle = window->handle;
        v.owner = window->owner;
        v.kind = viewKind(window->kind);
        v.caption = window->text;
        v.style = window->style;
        v.exStyle = window->exStyle;
        v.dialogUnits = window->dialogUnits;
        v.x = window->x;
        v.y = window->y;
        v.cx = window->cx;
        v.cy = window->cy;
        v.fontName = window->fontName;
        v.pointSize = window->pointSize;
        v.visible = (window->style & WS_VISIBLE) != 0;
        v.enabled = (window->style & WS_DISABLED) == 0;
        for (HWND child : window->children) {
            auto control = findLocked(child);
            if (!control) continue;
            ControlView c;
            c.handle = control->handle;
            c.id = control->id;
            c.kind = viewKind(control->kind);
            c.className = control->className;
            c.text = control->text;
            if (control->kind == Kind::comboBox && (control->style & 0x3) == CBS_DROPDOWNLIST)
                c.text = control->selection >= 0 ? control->items[static_cast<size_t>(control->selection)].text : "";
            c.style = control->style;
            c.x = control->x;
            c.y = control->y;
            c.cx = control->cx;
            c.cy = control->cy;
            c.enabled = (control->style & WS_DISABLED) == 0;
            c.visible = (control->style & WS_VISIBLE) != 0;
            c.check = control->check;
            c.rangeMin = control->rangeMin;
            c.rangeMax = control->rangeMax;
            c.position = control->position;
            for (const ComboItem& item : control->items) c.items.push_back(item.text);
            c.selection = control->selection;
            // The limit is pointer-sized here and an int in the view, so it is capped at
            // 0x7FFFFFFF instead of wrapping to a negative number.
            c.textLimit = static_cast<int>(std::min<WPARAM>(control->textLimit, 0x7FFFFFFF));
            v.controls.push_back(std::move(c));
        }
        *view = std::move(v);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<HWND> visibleTopLevelWindows() {
    std::vector<HWND> result;
    try {
        std::lock_guard<std::mutex> lock(user().mutex);
        for (const auto& [key, window] : user().windows) {
            if (window->topLevel() && (window->style & WS_VISIBLE) && !window->destroying)
                result.push_back(window->handle);
        }
    } catch (...) {
        return {};
    }
    // Handles grow with every window made, so this is the order of creation.
    std::sort(result.begin(), result.end(),
              [](HWND a, HWND b) { return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b); });
    return result;
}

uint64_t postUserInput(HWND hwnd, UserInput input, const std::string& text, int index) {
    try {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = findLocked(hwnd);
        if (!window) return 0;
        const uint64_t ticket = user().nextTicket++;
        // Stored before the post and under the same lock, so the window's thread finds the entry
        // when the message comes. A failed post takes it out again, and 0 tells the caller that
        // nothing is under way.
        user().inputs[ticket] = PendingInput{hwnd, window->thread, input, text, index};
        if (!postLocked(queueOfLocked(window->thread), makeMessage(hwnd, kMsgUserInput, ticket, 0))) {
            user().inputs.erase(ticket);
            return 0;
        }
        return ticket;
    } catch (...) {
        return 0;
    }
}

bool userInputDone(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(user().mutex);
    // Also true for 0 and for tickets dropped with their window or thread.
    return user().inputs.find(ticket) == user().inputs.end();
}

// Keeps the thread's messages moving until done says so. done is asked again after each message
// and each pause; a change in its answer wakes nothing, hence the short sleep between looks.
void modalWait(bool (*done)(void*), void* context) {
    constexpr DWORD kModalPollMs = 10;
    bool quit = false;
    int quitCode = 0;
    while (!done(context)) {
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // PM_REMOVE has taken the quit away from the outer message loop, for which it is
                // meant, so it is noted here and posted again when the wait ends.
                quit = true;
                quitCode = static_cast<int>(msg.wParam);
                continue;
            }
            DispatchMessageA(&msg);
            continue;
        }
        Sleep(kModalPollMs);
    }
    if (quit) PostQuitMessage(quitCode);
}

// Takes the thread's queue, inputs and windows out of the shared tables. The windows go without
// WM_DESTROY, as no procedure is called here. It empties tQueue at the end, so a second call, from
// ~QueueHolder for example, finds nothing and returns.
void endThreadMessageQueue() noexcept {
    std::shared_ptr<Queue> queue = tQueue.queue;
    if (!queue) return;
    std::vector<HWND> topLevel;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        queue->alive = false;
        for (auto& sent : queue->sent) {
            // Senders blocked in sendMessage wake and report a failure; without this a send with
            // no time-out would wait for good.
            sent->done = true;
            sent->failed = true;
            if (sent->sender) sent->sender->cv.notify_all();
        }
        queue->sent.clear();
        queue->posted.clear();
        // Dropped inputs count as done, so whoever polls userInputDone does not wait for a thread
        // that has ended.
        for (auto it = user().inputs.begin(); it != user().inputs.end();) {
            if (it->second.thread == queue->thread)
                it = user().inputs.erase(it);
            else
                ++it;
        }
        auto registered = user().queues.find(queue->thread);
        // Removes the entry only if it is this very queue, in case another is registered under the
        // id.
        if (registered != user().queues.end() && registered->second == queue) user().queues.erase(registered);
        // Handles are gathered first, because erasing while walking the map would invalidate the
        // iterator in use.
        std::vector<HWND> mine;
        for (const auto& [key, window] : user().windows) {
            if (window->thread == queue->thread) mine.push_back(window->handle);
        }
        for (HWND hwnd : mine) {
            auto window = findLocked(hwnd);
            // The parent may belong to a thread that lives on, so the handle must leave its child
            // list.
            if (auto parent = findLocked(window->parent)) {
                auto& list = parent->children;
                list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
            }
            if (window->topLevel()) topLevel.push_back(hwnd);
            user().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
        }
    }
    for (HWND hwnd : topLevel) presentWindowDestroyed(hwnd);
    tQueue.queue.reset();
}

}  // namespace win32

using win32::find;
using win32::Kind;
using win32::user;

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) return PostThreadMessageA(GetCurrentThreadId(), Msg, wParam, lParam);
    try {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = win32::findLocked(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        return win32::postLocked(win32::queueOfLocked(window->thread), win32::makeMessage(hWnd, Msg, wParam, lParam))
                   ? TRUE
                   : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    try {
        // The calling thread gets a queue if it has none yet; another thread must have made its
        // own before, or the post fails with ERROR_INVALID_THREAD_ID.
        if (idThread == GetCurrentThreadId()) win32::myQueue();
        std::lock_guard<std::mutex> lock(user().mutex);
        return win32::postLocked(win32::queueOfLocked(idThread), win32::makeMessage(nullptr, Msg, wParam, lParam))
                   ? TRUE
                   : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    bool ok;
    try {
        return win32::sendMessage(hWnd, Msg, wParam, lParam, SMTO_NORMAL, INFINITE, &ok);
    } catch (...) {
        return 0;
    }
}

LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
    bool ok = false;
    LRESULT result = 0;
    try {
        DWORD timeout = uTimeout == INFINITE ? INFINITE - 1 : uTimeout;  // this call always ends
        result = win32::sendMessage(hWnd, Msg, wParam, lParam, fuFlags, timeout, &ok);
    } catch (...) {
        ok = false;
    }
    // On failure *lpdwResult keeps its old value, so callers must look at the return value first.
    if (ok && lpdwResult != nullptr) *lpdwResult = static_cast<DWORD_PTR>(result);
    return ok ? TRUE : 0;
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr || (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1) && !IsWindow(hWnd))) {
        SetLastError(lpMsg == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        // The -1 is nonzero, so a loop that tests for truth goes on; callers must tell it from
        // FALSE, which means quit.
        return -1;
    }
    try {
        return win32::takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true) == 0 ? FALSE : TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr) return FALSE;
    try {
        // WM_QUIT gives 0 from takeMessage and still counts as a message here, unlike in
        // GetMessageA; just -1 means nothing was there.
        return win32::takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, false, (wRemoveMsg & PM_REMOVE) != 0) >= 0
                   ? TRUE
                   : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// No key messages are turned into characters; a person's text arrives whole through
// handleUserInput.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr) return 0;
    if (lpMsg->hwnd == nullptr) return 0;
    // The internal message is turned into work here, which is why a thread has to dispatch its
    // messages for input to take effect.
    if (lpMsg->message == win32::kMsgUserInput) {
        try {
            win32::handleUserInput(static_cast<uint64_t>(lpMsg->wParam));
        } catch (...) {
        }
        return 0;
    }
    win32::Target target;
    if (!win32::findTarget(lpMsg->hwnd, &target)) return 0;
    return win32::callProc(target.proc, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void PostQuitMessage(int nExitCode) {
    auto queue = win32::myQueue();
    std::lock_guard<std::mutex> lock(user().mutex);
    // Needs no wake-up: the queue belongs to the calling thread, which therefore cannot be blocked
    // in GetMessage now.
    queue->quit = true;
    queue->quitCode = nExitCode;
}

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || IS_INTRESOURCE(lpWndClass->lpszClassName) ||
        lpWndClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Kind kind;
    try {
        std::lock_guard<std::mutex> lock(user().mutex);
        // Names are compared without regard to case, and built-in names are taken as well: "edit"
        // is refused because CreateWindowExA would find the built-in EDIT first.
        bool taken = win32::builtinKind(lpWndClass->lpszClassName, &kind);
        for (const auto& known : user().classes)
            taken = taken || win32::equalNoCase(known.name, lpWndClass->lpszClassName);
        if (taken) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
        ATOM atom = user().nextAtom++;
        user().classes.push_back({lpWndClass->lpszClassName, lpWndClass->lpfnWndProc, lpWndClass->hInstance, atom});
        return atom;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                     int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    try {
        win32::CreateRequest request;
        if (win32::builtinKind(lpClassName, &request.kind)) {
            request.proc = request.kind == Kind::dialog ? win32::dialogWindowProc : win32::controlProc;
            request.className = lpClassName;
        } else {
            // This lock ends with the else branch; createWindow takes the same mutex and would
            // block for good if it were still held.
            std::lock_guard<std::mutex> lock(user().mutex);
            for (const auto& known : user().classes) {
                // A class can be given by its atom or by its name. A null name is read as atom 0,
                // while the atoms handed out start at 0xC000, so it ends as not found.
                bool same = IS_INTRESOURCE(lpClassName)
                                ? known.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(lpClassName))
                                : (lpClassName != nullptr && win32::equalNoCase(known.name, lpClassName));
                if (same) {
                    request.proc = known.proc;
                    request.className = known.name;
                    break;
                }
            }
        }
        if (request.proc == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        request.text = lpWindowName;
        request.style = dwStyle;
        request.exStyle = dwExStyle;
        request.x = X;
        request.y = Y;
        request.cx = nWidth;
        request.cy = nHeight;
        request.parent = hWndParent;
        request.menu = hMenu;
        request.instance = hInstance;
        request.param = lpParam;
        return win32::createWindow(request);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL DestroyWindow(HWND hWnd) {
    auto window = find(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Keeps procedures on their own thread: destroyTree calls them directly and not through a
    // queue.
    if (window->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    try {
        win32::destroyTree(hWnd);
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

BOOL IsWindow(HWND hWnd) { return find(hWnd) ? TRUE : FALSE; }

BOOL IsWindowEnabled(HWND hWnd) {
    auto window = find(hWnd);
    return window && (window->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    bool was = false;
    // SW_HIDE hides; the other commands are treated alike and show the window.
    win32::showWindow(hWnd, nCmdShow != SW_HIDE, &was);
    return was ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = win32::findLocked(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        window->x = X;
        window->y = Y;
        window->cx = nWidth;
        window->cy = nHeight;
    }
    win32::notifyChanged(hWnd);
    return TRUE;
}

BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0 ? TRUE : FALSE;
}

int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    // Cleared first, so a failed send leaves an empty string and not old contents.
    lpString[0] = '\0';
    return static_cast<int>(
        SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthA(HWND hWnd) { return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto window = win32::findLocked(hWnd);
        if (!window) return FALSE;
        wasDisabled = (window->style & WS_DISABLED) != 0;
        if (bEnable)
            window->style &= ~WS_DISABLED;
        else
            window->style |= WS_DISABLED;
    }
    // True just when the state changed: enabling a disabled window or disabling an enabled one.
    // Enabling an enabled window compares false with true and tells nobody.
    if (wasDisabled == (bEnable != FALSE)) win32::notifyChanged(hWnd);
    return wasDisabled ? TRUE : FALSE;
}

HWND GetParent(HWND hWnd) {
    auto window = find(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window->topLevel() ? window->owner : window->parent;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_NCCREATE:
        // TRUE lets createWindow go on; the 0 of the default case would make it give up.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        LRESULT result = 0;
        {
            std::lock_guard<std::mutex> lock(user().mutex);
            auto window = win32::findLocked(hWnd);
            if (window) win32::textMessageLocked(*window, Msg, wParam, lParam, &result);
        }
        // Custom windows do not pass through controlProc, so their change of text is reported
        // here, after the lock is free.
        if (Msg == WM_SETTEXT) win32::notifyChanged(hWnd);
        return result;
    }
    default:
        return 0;
    }
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
    HRSRC resource = FindResourceA(hInstance, lpTemplateName, RT_DIALOG);
    if (resource == nullptr) return nullptr;
    if (SizeofResource(hInstance, resource) < sizeof(DialogTemplate)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const auto* dialog = static_cast<const DialogTemplate*>(LockResource(LoadResource(hInstance, resource)));
    if (dialog == nullptr) return nullptr;
    HWND hwnd = nullptr;
    try {
        win32::CreateRequest request;
        request.kind = Kind::dialog;
        request.proc = win32::dialogWindowProc;
        request.className = "#32770";
        request.text = dialog->caption;
        // WS_CHILD is removed so that hWndParent becomes the owner and not the parent. WS_VISIBLE
        // is removed so that the dialog appears after WM_INITDIALOG has filled it, not half built.
        request.style = dialog->style & ~(WS_VISIBLE | WS_CHILD);
        request.x = dialog->x;
        request.y = dialog->y;
        request.cx = dialog->cx;
        request.cy = dialog->cy;
        request.parent = hWndParent;
        request.instance = hInstance;
        hwnd = win32::createWindow(request);
        if (hwnd == nullptr) return nullptr;
        {
            std::lock_guard<std::mutex> lock(user().mutex);
            auto window = win32::findLocked(hwnd);
            // createWindow sends no creation messages to a dialog, so the procedure misses none by
            // being set this late.
            window->dialogProc = lpDialogFunc;
            window->fontName = dialog->fontName != nullptr ? dialog->fontName : "";
            window->pointSize = dialog->pointSize;
            window->dialogUnits = true;
        }
        HWND focus = nullptr;
        HWND first = nullptr;
        const int itemCount = dialog->items != nullptr ? std::clamp(dialog->itemCount, 0, win32::kMaxDialogItems) : 0;
        for (int i = 0; i < itemCount; ++i) {
            const DialogItemTemplate& item = dialog->items[i];
            win32::CreateRequest control;
            // An item of a class the program registered, or a nested #32770, goes through
            // CreateWindowExA instead, which looks the class up.
            if (win32::builtinKind(item.className, &control.kind) && control.kind != Kind::dialog) {
                control.proc = win32::controlProc;
                control.className = item.className;
                control.text = item.text;
                control.style = item.style | WS_CHILD;
                control.x = item.x;
                control.y = item.y;
                control.cx = item.cx;
                control.cy = item.cy;
                control.parent = hwnd;
                control.menu = reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id));
                control.instance = hInstance;
                HWND created = win32::createWindow(control);
                if (created != nullptr && first == nullptr) first = created;
                // The first tab stop among the built-in controls is offered as focus; the first
                // control of either kind stands in when there is none.
                if (created != nullptr && focus == nullptr && (item.style & WS_TABSTOP)) focus = created;
                if (created != nullptr) continue;
            } else {
                HWND created = CreateWindowExA(
                    0, item.className, item.text, item.style | WS_CHILD, item.x, item.y, item.cx, item.cy, hwnd,
                    reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), hInstance, nullptr);
                if (created != nullptr) {
                    if (first == nullptr) first = created;
                    continue;
                }
            }
            // One failed control fails the whole dialog. Destroying it comes first, so the error
            // code set afterwards is the one the caller reads.
            DestroyWindow(hwnd);
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        {
            // The template's items keep its dialog units.
            std::lock_guard<std::mutex> lock(user().mutex);
            // Runs before WM_INITDIALOG, so controls that the procedure adds there keep
            // dialogUnits false.
            if (auto window = win32::findLocked(hwnd)) {
                for (HWND child : window->children) {
                    if (auto control = win32::findLocked(child)) control->dialogUnits = true;
                }
            }
        }
        win32::callProc(win32::dialogWindowProc, hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus ? focus : first),
                        dwInitParam);
        // The procedure may have destroyed the dialog during WM_INITDIALOG, which is why the
        // handle is tested before it is shown and again before it is returned.
        if ((dialog->style & WS_VISIBLE) && IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOW);
        return IsWindow(hwnd) ? hwnd : nullptr;
    } catch (...) {
        if (hwnd != nullptr) DestroyWindow(hwnd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    std::lock_guard<std::mutex> lock(user().mutex);
    auto dialog = win32::findLocked(hDlg);
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND child : dialog->children) {
        auto control = win32::findLocked(child);
        if (control && control->id == nIDDlgItem) return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SetWindowTextA(item, lpString) : FALSE;
}

UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
    // Cleared before the lookup, so that a missing control also gives an empty string.
    if (lpString != nullptr && cchMax > 0) lpString[0] = '\0';
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? static_cast<UINT>(GetWindowTextA(item, lpString, cchMax)) : 0;
}

BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    char text[win32::kDialogIntChars];
    // The same bits read two ways: 0xFFFFFFFF gives -1 when signed and 4294967295 when not.
    if (bSigned)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(uValue));
    else
        std::snprintf(text, sizeof text, "%u", uValue);
    return SetDlgItemTextA(hDlg, nIDDlgItem, text);
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SendMessageA(item, Msg, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (item == nullptr) return FALSE;
    SendMessageA(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    return static_cast<UINT>(SendDlgItemMessageA(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    // The buttons are collected under the lock and the messages sent after it, because
    // SendMessageA locks too. The group is the id range and not WS_GROUP; if nIDCheckButton lies
    // outside it, the whole range ends up unchecked.
    std::vector<std::pair<HWND, int>> buttons;
    {
        std::lock_guard<std::mutex> lock(user().mutex);
        auto dialog = win32::findLocked(hDlg);
        if (!dialog) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        for (HWND child : dialog->children) {
            auto control = win32::findLocked(child);
            if (control && control->id >= nIDFirstButton && control->id <= nIDLastButton)
                buttons.emplace_back(child, control->id);
        }
    }
    for (const auto& [item, id] : buttons)
        SendMessageA(item, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
    return TRUE;
}
