/*
 * Tests a Win32-style windowing layer through its message queues, dialogs and modal wait. Many
 * cases start a second thread with its own message loop and create windows there, because a window
 * belongs to the thread that made it. The test thread then posts or sends to those windows, and
 * can run an empty task on the loop as a barrier before it reads what was recorded. Window
 * procedures write to globals that the fixtures set up for each test, and a recording presenter
 * takes the place of the screen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lies above the range that recordingProc logs (WM_USER up to but not including WM_APP), so a task
// can't be mistaken for a recorded message.
constexpr UINT kRunMessage = WM_APP + 1;
const std::string kModuleDir = PLATFORM_TEST_MODULE_DIR;

// A thread that runs a message loop; run() executes a function on it.
class WindowThread {
public:
    // Blocks until the new thread has created its queue and published its id, so a post made right
    // after construction has a queue to land in.
    WindowThread() {
        std::promise<DWORD> id;
        auto ready = id.get_future();
        thread_ = std::thread([this, &id] {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // make the queue before anyone posts
            id.set_value(GetCurrentThreadId());
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                // A task is a thread message with no window, so DispatchMessageA would have no
                // procedure to call; it is run here instead. lParam is the address of the
                // std::function that run() keeps on its stack.
                if (msg.hwnd == nullptr && msg.message == kRunMessage) {
                    (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
                    continue;
                }
                DispatchMessageA(&msg);
            }
        });
        id_ = ready.get();
    }
    // The quit is posted behind tasks already queued, so those still run first. The join must
    // follow, since destroying a joinable std::thread ends the process.
    ~WindowThread() {
        PostThreadMessageA(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DWORD id() const { return id_; }

    // Hands the loop a pointer to a local task and waits until it has run, which keeps the task
    // and what it captured by reference alive. Because the queue is first in, first out, returning
    // also means that earlier posts were handled. Calling it from the loop's own thread would wait
    // forever.
    void run(std::function<void()> fn) {
        std::promise<void> done;
        // Declared as std::function<void()> and not auto, because the loop casts the pointer back
        // to exactly that type.
        std::function<void()> task = [&] {
            fn();
            done.set_value();
        };
        PostThreadMessageA(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task));
        done.get_future().wait();
    }

private:
    std::thread thread_;
    DWORD id_ = 0;
};

// Messages seen by the test window class, with the thread that handled them.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread;
};
// Needed because recordingProc appends on whichever thread owns the window, while the test thread
// reads or clears the list.
std::mutex gSeenMutex;
std::vector<Seen> gSeen;
std::atomic<int> gSleepInProc{0};

// Logs the messages from WM_USER up to WM_APP and answers them with twice wParam, so a sender can
// tell that its reply came from here: 21 gives 42. Other messages, such as those of creation and
// WM_SETTEXT, take the default path and leave no entry.
LRESULT CALLBACK recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER && message < WM_APP) {
        {
            std::lock_guard<std::mutex> lock(gSeenMutex);
            gSeen.push_back({message, wParam, GetCurrentThreadId()});
        }
        // Runs after the lock's scope has closed, so a slow handler does not hold up seen().
        if (gSleepInProc > 0) Sleep(static_cast<DWORD>(gSleepInProc.load()));
        return static_cast<LRESULT>(wParam * 2);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void registerTestClass() {
    // The static initializer registers the class once per process, since registering the same name
    // again would fail. Later fixtures reuse the stored outcome.
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = recordingProc;
        wc.lpszClassName = "RecordingWindow";
        return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
}

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClass();
        gSleepInProc = 0;
        // The lock is held until SetUp returns, also while the loop thread creates the window.
        // Creation must therefore send no message in the recorded range, or recordingProc would
        // wait for this lock and run() would not return.
        std::lock_guard<std::mutex> lock(gSeenMutex);
        gSeen.clear();
        loop.run([this] {
            window = CreateWindowExA(0, "RecordingWindow", "title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        });
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // Only the owner thread may destroy a window, so the call goes through the loop. The loop
        // member is still running here, as it ends with the fixture object.
        loop.run([this] { DestroyWindow(window); });
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(gSeenMutex);
        return gSeen;
    }

    WindowThread loop;
    HWND window = nullptr;
};

TEST_F(Messages, PostedMessagesArriveInOrderOnTheWindowThread) {
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(PostMessageA(window, WM_USER + 1, i, 0));
    loop.run([] {});  // queued behind the posts
    auto messages = seen();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(messages[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(messages[i].thread, loop.id());
    }
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(Messages, CrossThreadSendWaitsUntilTheWindowThreadHandledIt) {
    // The handler sleeps 100 ms, so a send that returned without waiting would fail the lower
    // bound of 95. The reply is 21 * 2 = 42.
    gSleepInProc = 100;
    auto start = Clock::now();
    EXPECT_EQ(SendMessageA(window, WM_USER + 2, 21, 0), 42);
    EXPECT_GE(elapsedMs(start), 95);
    auto messages = seen();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].thread, loop.id());

    char title[3];
    EXPECT_EQ(GetWindowTextA(window, title, sizeof title), 2) << "cut to the buffer across threads";
    EXPECT_STREQ(title, "ti");
    EXPECT_TRUE(SetWindowTextA(window, "other"));
    EXPECT_EQ(GetWindowTextLengthA(window), 5);
}

TEST_F(Messages, WaitingSenderHandlesMessagesSentBackToIt) {
    // The caller owns a window too; the window thread sends to it while the
    // caller waits in its own SendMessage.
    HWND mine = CreateWindowExA(0, "RecordingWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);
    LRESULT inner = 0;
    std::promise<void> sent;
    auto handlerDone = sent.get_future();
    // Queue work on the window thread that sends back to us, then send to it.
    std::thread poster([&] {
        // Started from a separate thread because run() blocks its caller, while the test thread
        // has to stay free to answer the message sent to mine. The reply is 5 * 2 = 10.
        loop.run([&] { inner = SendMessageA(mine, WM_USER + 3, 5, 0); });
        sent.set_value();
    });
    Sleep(20);
    LRESULT outer = 0;
    // Keep sending (and so handling what is sent to us) until the window thread's send is done.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Either thread may be waiting in a send when the other's message arrives, and each must serve
    // it from inside that wait. The 5-second deadline bounds the loop.
    while (handlerDone.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && Clock::now() < deadline) {
        outer = SendMessageA(window, WM_USER + 4, 1, 0);
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        Sleep(1);
    }
    poster.join();
    EXPECT_EQ(inner, 10);
    EXPECT_EQ(outer, 2);
    bool handledHere = false;
    for (const Seen& s : seen())
        handledHere = handledHere || (s.message == WM_USER + 3 && s.thread == GetCurrentThreadId());
    EXPECT_TRUE(handledHere);
    DestroyWindow(mine);
}

TEST_F(Messages, SendMessageTimeoutGivesUp) {
    std::atomic<bool> busy{true};
    std::thread blocker([&] {
        loop.run([&] {
            for (int i = 0; i < 100 && busy; ++i) Sleep(10);  // the window thread does not look at its queue
        });
    });
    Sleep(20);
    DWORD_PTR result = 77;
    auto start = Clock::now();
    EXPECT_EQ(SendMessageTimeoutA(window, WM_USER + 5, 1, 0, SMTO_NORMAL, 50, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The blocker holds on for about 1000 ms, so finishing below 900 shows that the 50 ms timeout
    // ended the wait.
    EXPECT_LT(elapsedMs(start), 900);
    EXPECT_EQ(result, 77u);
    // A text the sender gave up on is never read from its memory later.
    {
        std::string text = "abandoned";
        // The string dies at the end of this block while the window thread is still busy, so a
        // late delivery would use a dead pointer.
        EXPECT_EQ(SendMessageTimeoutA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL, 10,
                                      nullptr),
                  0);
    }
    busy = false;
    blocker.join();
    EXPECT_TRUE(seen().empty()) << "a message not yet begun is withdrawn";
    EXPECT_NE(SendMessageTimeoutA(window, WM_USER + 6, 4, 0, SMTO_ABORTIFHUNG, 1000, &result), 0);
    EXPECT_EQ(result, 8u);
}

TEST_F(Messages, DestroyBelongsToTheOwnerThreadAndQuitEndsTheLoop) {
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(window));

    std::thread quitter([] {
        PostQuitMessage(3);
        PostThreadMessageA(GetCurrentThreadId(), WM_USER + 7, 0, 0);
        MSG msg;
        EXPECT_TRUE(GetMessageA(&msg, nullptr, 0, 0)) << "posted messages come before the quit";
        EXPECT_EQ(msg.message, WM_USER + 7);
        // With the queue empty the quit comes out once: GetMessageA returns 0 and wParam carries
        // the exit code 3. The peek below then finds nothing left.
        EXPECT_FALSE(GetMessageA(&msg, nullptr, 0, 0));
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 3u);
        EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    quitter.join();
}

// Records what the windowing layer shows the user.
struct RecordingPresenter : Win32Presenter {
    // Joins caption and text into one string, as in "Error: Invalid IP address", and answers IDOK
    // at once, so no test waits for a person.
    int messageBox(HWND owner, const char* text, const char* caption, UINT type) override {
        boxes.push_back(std::string(caption) + ": " + text);
        boxOwner = owner;
        boxType = type;
        return IDOK;
    }
    void beep(UINT type) override { beeps.push_back(type); }
    void windowShown(HWND window, const char* caption) override { shown.push_back({window, caption}); }
    void windowDestroyed(HWND window) override { destroyed.push_back(window); }
    // Locked, unlike the other records, because changes are reported by whichever thread made them
    // and may come while a test counts. The other lists are read after the work that fills them
    // has finished.
    void windowChanged(HWND window) override {
        std::lock_guard<std::mutex> lock(changeMutex);
        changed.push_back(window);
    }
    size_t changesOf(HWND window) {
        std::lock_guard<std::mutex> lock(changeMutex);
        return static_cast<size_t>(std::count(changed.begin(), changed.end(), window));
    }

    std::mutex changeMutex;
    std::vector<HWND> changed;
    std::vector<std::string> boxes;
    HWND boxOwner = nullptr;
    UINT boxType = 0;
    std::vector<UINT> beeps;
    std::vector<std::pair<HWND, std::string>> shown;
    std::vector<HWND> destroyed;
};

struct DialogLog {
    HWND dialog = nullptr;
    LPARAM initParam = 0;
    std::vector<std::pair<int, int>> commands;  // control id, notification
};
// setupProc has no parameter for its own data, so it reaches the running test's log through this
// pointer. The fixture must set it before a dialog with that procedure is created.
DialogLog* gDialogLog = nullptr;

// Returns TRUE for what it handled and FALSE to leave the rest to default handling. It destroys
// the dialog itself on close or cancel, because the dialogs here are created without a modal loop
// that would do it.
INT_PTR CALLBACK setupProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        gDialogLog->dialog = dialog;
        gDialogLog->initParam = lParam;
        CheckRadioButton(dialog, 20, 21, 20);
        return TRUE;
    case WM_COMMAND:
        // The low word is the control id, the high word its notification code, so a click on 21 is
        // stored as {21, BN_CLICKED}.
        gDialogLog->commands.push_back({LOWORD(wParam), HIWORD(wParam)});
        if (LOWORD(wParam) == IDCANCEL) DestroyWindow(dialog);
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(dialog);
        return TRUE;
    default:
        return FALSE;
    }
}

class Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        previous = SetWin32Presenter(&presenter);
        module = LoadLibraryA((kModuleDir + "/ResModule.dll").c_str());
        ASSERT_NE(module, nullptr) << win32::lastLoaderError();
        gDialogLog = &log;
    }
    void TearDown() override {
        SetWin32Presenter(previous);
        FreeLibrary(module);
        gDialogLog = nullptr;
    }
    RecordingPresenter presenter;
    Win32Presenter* previous = nullptr;
    HMODULE module = nullptr;
    DialogLog log;
};

TEST_F(Dialog, BuiltFromTheModuleTemplate) {
    WindowThread loop;
    HWND owner = nullptr;
    HWND dialog = nullptr;
    loop.run([&] {
        owner = CreateWindowExA(0, "STATIC", "host", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        dialog = CreateDialogParamA(module, "MCSETUP", owner, setupProc, 1234);
    });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(log.dialog, dialog);
    EXPECT_EQ(log.initParam, 1234);
    EXPECT_EQ(GetParent(dialog), owner);
    ASSERT_EQ(presenter.shown.size(), 1u) << "a visible template is shown once";
    EXPECT_EQ(presenter.shown[0].first, dialog);
    EXPECT_EQ(presenter.shown[0].second, "Test Setup");

    // Controls carry the template's texts and answer from any thread at once.
    char text[32];
    EXPECT_EQ(GetDlgItemTextA(dialog, 10, text, sizeof text), 9u);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(GetDlgItemTextA(dialog, 10, text, 4), 3u);
    EXPECT_STREQ(text, "127");
    HWND edit = GetDlgItem(dialog, 11);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(GetParent(edit), dialog);
    EXPECT_EQ(GetDlgItem(dialog, 999), nullptr);

    // The last argument asks for a signed reading; the same bits unsigned would be 4294967291.
    SetDlgItemInt(dialog, 11, static_cast<UINT>(-5), TRUE);
    EXPECT_EQ(GetDlgItemTextA(dialog, 11, text, sizeof text), 2u);
    EXPECT_STREQ(text, "-5");

    // Radio buttons of one group exclude each other; a click notifies the dialog on its thread.
    EXPECT_EQ(IsDlgButtonChecked(dialog, 20), BST_CHECKED);
    SendDlgItemMessageA(dialog, 21, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 21), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 20), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_UNCHECKED) << "another group";
    SendDlgItemMessageA(dialog, 61, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_CHECKED);
    EnableWindow(GetDlgItem(dialog, 61), FALSE);
    SendDlgItemMessageA(dialog, 61, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_CHECKED) << "a disabled box takes no click";
    // A barrier: log.commands is written on the loop thread without a lock, so the read has to
    // come after that thread's work.
    loop.run([] {});
    const std::vector<std::pair<int, int>> expected = {{21, BN_CLICKED}, {61, BN_CLICKED}};
    EXPECT_EQ(log.commands, expected);

    // Progress bar: range and clamped position; a posted position lands once the loop runs.
    EXPECT_EQ(SendDlgItemMessageA(dialog, 50, PBM_GETPOS, 0, 0), 0);
    // PBM_SETPOS returns the position before the change, here 0, and 150 is cut to the upper limit
    // of 100. With the range widened to 0..200 the same value fits.
    EXPECT_EQ(SendDlgItemMessageA(dialog, 50, PBM_SETPOS, 150, 0), 0);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 50, PBM_GETPOS, 0, 0), 100);
    SendDlgItemMessageA(dialog, 50, PBM_SETRANGE, 0, MAKELPARAM(0, 200));
    PostMessageA(GetDlgItem(dialog, 50), PBM_SETPOS, 150, 0);
    loop.run([] {});
    EXPECT_EQ(SendDlgItemMessageA(dialog, 50, PBM_GETPOS, 0, 0), 150);

    // Drop-down list.
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("10.0.0.1")), 0);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("127.0.0.1")), 1);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_GETLBTEXTLEN, 1, 0), 9);
    char item[16];
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(item)), 9);
    EXPECT_STREQ(item, "127.0.0.1");
    EXPECT_EQ(GetDlgItemTextA(dialog, 70, text, sizeof text), 9u);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_SETCURSEL, 5, 0), CB_ERR);

    // The close request goes to the dialog procedure, which destroys it.
    PostMessageA(dialog, WM_CLOSE, 0, 0);
    loop.run([] {});
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_FALSE(IsWindow(edit)) << "controls go with their dialog";
    ASSERT_EQ(presenter.destroyed.size(), 1u);
    EXPECT_EQ(presenter.destroyed[0], dialog);
    loop.run([&] { DestroyWindow(owner); });
}

TEST_F(Dialog, WithoutProcedureOnTheCallingThread) {
    // A null procedure leaves the dialog to default handling. Without a loop thread the test
    // thread owns it, so it can be destroyed directly.
    HWND notice = CreateDialogParamA(module, "CHCHANGE", nullptr, nullptr, 0);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(presenter.shown.size(), 1u) << "a template with WS_VISIBLE is shown at once";
    ShowWindow(notice, SW_SHOW);
    EXPECT_EQ(presenter.shown.size(), 1u) << "showing a shown window is no news";
    HWND label = GetDlgItem(notice, 0);
    char text[32];
    GetWindowTextA(label, text, sizeof text);
    EXPECT_STREQ(text, "Channel change");
    EXPECT_TRUE(DestroyWindow(notice));
    EXPECT_EQ(presenter.destroyed.size(), 1u);

    // Two different failures: the first name has no template, the second one's template asks for a
    // window class that does not exist. Neither may reach the presenter, so shown stays at 1.
    EXPECT_EQ(CreateDialogParamA(module, "NoSuchDialog", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(CreateDialogParamA(module, "Broken", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_TRUE(presenter.shown.size() == 1u);
}

TEST_F(Dialog, MessageBoxesAndBeepsGoToThePresenter) {
    EXPECT_EQ(MessageBoxA(reinterpret_cast<HWND>(0x10), "Invalid IP address", "Error", MB_OK | MB_ICONERROR), IDOK);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0], "Error: Invalid IP address");
    EXPECT_EQ(presenter.boxType, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(MessageBeep(MB_ICONEXCLAMATION));
    EXPECT_TRUE(MessageBeep(0xFFFFFFFF));
    const std::vector<UINT> beeps = {MB_ICONEXCLAMATION, 0xFFFFFFFF};
    EXPECT_EQ(presenter.beeps, beeps);
}

TEST_F(Dialog, WindowsOfAnEndedThreadAreGone) {
    HWND left = nullptr;
    // The thread returns without destroying its dialog. The lambda captures nothing, as it must
    // convert to a plain function pointer, so the result goes out through the parameter and the
    // module is looked up by name.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID out) -> DWORD {
            *static_cast<HWND*>(out) =
                CreateDialogParamA(GetModuleHandleA("ResModule.dll"), "CHCHANGE", nullptr, nullptr, 0);
            return 0;
        },
        &left, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(IsWindow(left));
    EXPECT_EQ(SendMessageA(left, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_EQ(presenter.destroyed.size(), 1u);
}

// A person's input reaches the dialog on its own thread as the platform's own messages.
TEST_F(Dialog, PersonsInputBecomesThePlatformsMessages) {
    WindowThread loop;
    HWND dialog = nullptr;
    // The template is asked for as "mcSetup" here and as "MCSETUP" above; both find it, since
    // resource names ignore case.
    loop.run([&] { dialog = CreateDialogParamA(module, "mcSetup", nullptr, setupProc, 0); });
    ASSERT_NE(dialog, nullptr);
    HWND list = GetDlgItem(dialog, 70);
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("10.0.0.1"));
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("10.0.0.2"));
    // Posts one input and polls its ticket for up to 5 seconds, so that the effect is in place
    // when the next line checks it. A ticket of 0 means the input was not accepted.
    auto perform = [](HWND target, win32::UserInput input, const std::string& text = {}, int index = 0) {
        const uint64_t ticket = win32::postUserInput(target, input, text, index);
        ASSERT_NE(ticket, 0u);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!win32::userInputDone(ticket) && Clock::now() < end) std::this_thread::yield();
        EXPECT_TRUE(win32::userInputDone(ticket));
    };
    perform(GetDlgItem(dialog, 61), win32::UserInput::click);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_CHECKED);
    perform(GetDlgItem(dialog, 21), win32::UserInput::click);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 21), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 20), BST_UNCHECKED);
    perform(GetDlgItem(dialog, 11), win32::UserInput::text, "5002");
    char text[16];
    GetDlgItemTextA(dialog, 11, text, sizeof text);
    EXPECT_STREQ(text, "5002");
    perform(list, win32::UserInput::choose, {}, 1);
    EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), 1);
    perform(list, win32::UserInput::choose, {}, 7);  // no such entry: nothing
    EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), 1);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    perform(GetDlgItem(dialog, IDOK), win32::UserInput::click);  // dropped, as a disabled button takes no click
    // The choice of index 7 and the click on the disabled button leave no entry, and neither do
    // the two added strings.
    const std::vector<std::pair<int, int>> commands = {
        {61, BN_CLICKED}, {21, BN_CLICKED}, {11, EN_CHANGE}, {70, CBN_SELCHANGE}};
    EXPECT_EQ(log.commands, commands);
    perform(dialog, win32::UserInput::close);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(win32::postUserInput(dialog, win32::UserInput::click), 0u);
}

TEST_F(Dialog, ViewsAndChangeNoticesForThePresenter) {
    WindowThread loop;
    HWND dialog = nullptr;
    loop.run([&] { dialog = CreateDialogParamA(module, "mcSetup", nullptr, setupProc, 0); });
    ASSERT_NE(dialog, nullptr);
    win32::WindowView view;
    ASSERT_TRUE(win32::viewWindow(dialog, &view));
    EXPECT_EQ(view.kind, win32::WindowKind::dialog);
    EXPECT_EQ(view.caption, "Test Setup");
    EXPECT_TRUE(view.dialogUnits);
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(view.fontName, "MS SANS SERIF");
    EXPECT_EQ(view.pointSize, 8);
    EXPECT_EQ(view.cx, 301);
    ASSERT_EQ(view.controls.size(), 10u);
    const win32::ControlView& port = view.controls[1];
    EXPECT_EQ(port.id, 11);
    EXPECT_EQ(port.kind, win32::WindowKind::edit);
    EXPECT_EQ(port.text, " 42");
    EXPECT_EQ(port.x, 58);
    EXPECT_EQ(port.cy, 12);
    EXPECT_EQ(port.style & ES_RIGHT, ES_RIGHT);
    EXPECT_EQ(view.controls[2].check, BST_CHECKED);  // set by WM_INITDIALOG
    EXPECT_EQ(view.controls[5].kind, win32::WindowKind::progress);
    EXPECT_EQ(view.controls[5].rangeMax, 100);
    const auto top = win32::visibleTopLevelWindows();
    EXPECT_NE(std::find(top.begin(), top.end(), dialog), top.end());

    // Each visible change is told, with the top-level window, from whichever thread made it.
    const size_t before = presenter.changesOf(dialog);
    SetDlgItemTextA(dialog, 51, "1234");
    SendDlgItemMessageA(dialog, 50, PBM_SETPOS, 40, 0);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    CheckDlgButton(dialog, 61, BST_CHECKED);
    SendDlgItemMessageA(dialog, 70, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("10.0.0.1"));
    SendDlgItemMessageA(dialog, 70, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(presenter.changesOf(dialog), before + 6);
    char text[8];
    GetDlgItemTextA(dialog, 51, text, sizeof text);  // reading tells nothing
    EXPECT_EQ(presenter.changesOf(dialog), before + 6);
    ASSERT_TRUE(win32::viewWindow(dialog, &view));
    EXPECT_EQ(view.controls[5].position, 40);
    EXPECT_EQ(view.controls[6].text, "1234");
    EXPECT_FALSE(view.controls[8].enabled);
    EXPECT_EQ(view.controls[7].text, "10.0.0.1");  // a drop-down list shows its selection
    loop.run([&] { DestroyWindow(dialog); });
    EXPECT_FALSE(win32::viewWindow(dialog, &view));
}

// A message box's modal wait still serves the thread's messages.
TEST(ModalWait, HandlesSentAndPostedMessagesAndKeepsAQuit) {
    WindowThread loop;
    std::atomic<bool> done{false};
    HWND window = nullptr;
    loop.run(
        [&] { window = CreateWindowExA(0, "STATIC", "w", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr); });
    std::thread waiter;
    loop.run([&] {
        // Quit is requested before the wait begins, so modalWait meets it on the way and has to
        // hold it back until done is set.
        PostQuitMessage(3);
        PostMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("posted"));
        waiter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
        });
        win32::modalWait([](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }, &done);
        char text[16];
        GetWindowTextA(window, text, sizeof text);
        EXPECT_STREQ(text, "posted");
        DestroyWindow(window);
        MSG msg;
        // PM_NOREMOVE leaves the quit queued. Once this task returns, the loop's GetMessageA takes
        // it and the thread ends, so no further run() may follow on this loop.
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));  // the quit met on the way is back
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 3u);
    });
    waiter.join();
}

}  // namespace
