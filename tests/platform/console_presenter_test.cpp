/*
 * Checks how a console presenter turns dialogs and message boxes into text and typed lines back
 * into button results and control messages. Labels and form text are tested on hand-made views,
 * while the other tests print to a temporary file and compare its contents. Message boxes and
 * forms that take input live on a second thread, with the test's own thread playing the person who
 * types through handleLine(), which returns true when a line was taken and false when it is left
 * to the program. Tests that open real dialogs install their presenter globally and put the
 * previous one back before it goes out of scope.
 */
#include "win32/console_presenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "win32/windows.h"

namespace {

using namespace std::chrono_literals;
const std::string kModuleDir = PLATFORM_TEST_MODULE_DIR;

// What the presenter printed.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    // Returns everything printed so far, not just what is new since the last call.
    std::string text() {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) all.append(buffer, n);
        // Back to the end so later output is appended. C also requires a reposition between
        // reading a stream and writing to it.
        std::fseek(file_, 0, SEEK_END);
        return all;
    }

private:
    std::FILE* file_;
};

win32::ControlView make(int id, win32::WindowKind kind, const char* text, int x, int y, int cx, int cy,
                        DWORD style = 0) {
    win32::ControlView c;
    c.id = id;
    c.kind = kind;
    c.text = text;
    c.x = x;
    c.y = y;
    c.cx = cx;
    c.cy = cy;
    c.style = style;
    c.visible = true;
    return c;
}

TEST(ConsoleForm, LabelsComeFromTheControlItsRowOrItsGroup) {
    using K = win32::WindowKind;
    // Positions decide the labels here. Edit 12 at x 105 shares its row with "UDP/RTP Port" at x 7
    // and "TTL" at x 88, and the nearer one on its left wins. The list 70 reaches down to 145 + 53
    // = 198, past its group box's bottom at 134 + 52 = 186, yet still belongs to it, so full
    // containment cannot be the rule.
    win32::WindowView view;
    view.controls = {
        make(0, K::button, "Network Settings", 4, 7, 121, 69, BS_GROUPBOX),
        make(0, K::staticText, "Address", 7, 19, 31, 10),
        make(0, K::staticText, "UDP/RTP Port", 7, 33, 49, 9),
        make(10, K::edit, "127.0.0.1", 39, 17, 82, 12),
        make(11, K::edit, "5000", 58, 31, 25, 12),
        make(0, K::staticText, "TTL", 88, 33, 15, 9),
        make(12, K::edit, "1", 105, 31, 15, 12),
        make(0, K::button, "Bandwidth Utilization", 131, 79, 166, 26, BS_GROUPBOX),
        make(50, K::progress, "Bandwidth", 135, 90, 112, 9),
        make(51, K::staticText, "0", 248, 90, 25, 9),
        make(0, K::button, "NIC selection (only for multicast)", 4, 134, 203, 52, BS_GROUPBOX),
        make(70, K::comboBox, "", 8, 145, 193, 53),
        make(33, K::button, "Always Broadcast", 7, 188, 81, 14, BS_AUTOCHECKBOX),
    };
    // Control 51 has the text "0", but that is a value and not a name, so its label comes from the
    // group box around it. Progress bar 50 and check box 33 are named by their own text.
    const std::vector<std::pair<int, std::string>> expected = {
        {10, "Address"},         {11, "UDP/RTP Port"},          {12, "TTL"},
        {50, "Bandwidth"},       {51, "Bandwidth Utilization"}, {70, "NIC selection (only for multicast)"},
        {33, "Always Broadcast"}};
    for (const auto& [id, label] : expected) {
        for (const auto& c : view.controls) {
            if (c.id == id) {
                EXPECT_EQ(win32::controlLabel(view, c), label) << id;
            }
        }
    }
    const std::string form = win32::formatForm(view);
    EXPECT_NE(form.find("  33  checkbox  Always Broadcast               [ ]\n"), std::string::npos) << form;
    EXPECT_NE(form.find("  70  list      NIC selection (only for multicast) (none)  entries: none\n"),
              std::string::npos)
        << form;
    EXPECT_EQ(form.find("   0  "), std::string::npos) << "controls without ids are no lines of their own";
}

TEST(ConsoleBox, AnsweredByALine) {
    Captured out;
    win32::ConsolePresenter console(out.file());
    // messageBox() blocks its caller until an answer comes, so it runs on another thread while
    // this one types.
    auto answer = std::async(std::launch::async, [&] {
        return console.messageBox(nullptr, "Invalid IP address", "Error", MB_OKCANCEL | MB_ICONERROR);
    });
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!console.boxWaiting() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(console.boxWaiting());
    EXPECT_TRUE(console.handleLine("maybe"));  // not a button: asked again
    EXPECT_TRUE(console.boxWaiting());
    // The leading space and the capital letter must not matter.
    EXPECT_TRUE(console.handleLine(" Cancel"));
    EXPECT_EQ(answer.get(), IDCANCEL);
    // The second answer line is the repeat caused by "maybe"; the valid answer prints nothing
    // more.
    EXPECT_EQ(out.text(), "[Error] Invalid IP address\n  answer: ok | cancel\n  answer: ok | cancel\n");

    auto first = std::async(std::launch::async, [&] { return console.messageBox(nullptr, "?", "Q", MB_YESNO); });
    while (!console.boxWaiting()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(console.handleLine(""));  // Enter takes the first button
    EXPECT_EQ(first.get(), IDYES);
    EXPECT_FALSE(console.handleLine("ok")) << "no box waits and no form is open";

    // With no more input to come, a box must answer itself with its first button. The call below
    // runs on this thread, so waiting for a line would hang the test.
    console.inputEnded();
    EXPECT_EQ(console.messageBox(nullptr, "late", "Error", MB_RETRYCANCEL), IDRETRY);
}

// Control ids in the order their WM_COMMAND messages arrived. It is global because a dialog
// procedure is a plain function with no captures.
std::vector<int> gCommands;

// Records the low word, the control id, whatever the notification code in the high word, so one
// extra notification from a control would show up in the list. IDCANCEL is 2, which is why "click
// 2" closes the form.
INT_PTR CALLBACK formProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    gCommands.push_back(LOWORD(wParam));
    if (LOWORD(wParam) == IDCANCEL) DestroyWindow(dialog);
    return TRUE;
}

TEST(ConsoleForm, CommandsWorkTheDialogOnItsThread) {
    Captured out;
    win32::ConsolePresenter console(out.file());
    Win32Presenter* previous = SetWin32Presenter(&console);
    HMODULE module = LoadLibraryA((kModuleDir + "/ResModule.dll").c_str());
    ASSERT_NE(module, nullptr);
    gCommands.clear();

    std::promise<HWND> made;
    std::atomic<bool> stop{false};
    // The dialog is created and pumped on this thread because a window's messages are handled by
    // the thread that created it, and only that thread may destroy it.
    std::thread loop([&] {
        HWND dialog = CreateDialogParamA(module, "mcSetup", nullptr, formProc, 0);
        SendDlgItemMessageA(dialog, 70, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("10.0.0.1"));
        // Published after the list entry is added, so "select 70 0" finds an entry 0.
        made.set_value(dialog);
        MSG msg;
        // PeekMessageA does not block, so the loop notices stop even when no message arrives.
        while (!stop) {
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            std::this_thread::sleep_for(1ms);
        }
    });
    HWND dialog = made.get_future().get();
    EXPECT_NE(out.text().find("== Test Setup ==\n"), std::string::npos) << out.text();
    EXPECT_EQ(win32::ConsoleForms::currentForm(), dialog);

    EXPECT_TRUE(console.handleLine("set 11 5002"));
    // (The test template's controls are not visible ones.)
    EXPECT_NE(out.text().find("  11  edit                                     5002   [hidden]\n"), std::string::npos)
        << out.text();
    EXPECT_TRUE(console.handleLine("check 61"));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_CHECKED);
    EXPECT_TRUE(console.handleLine("check 61"));  // already ticked: no click
    EXPECT_TRUE(console.handleLine("uncheck 61"));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 61), BST_UNCHECKED);
    EXPECT_TRUE(console.handleLine("select 70 0"));
    EXPECT_EQ(SendDlgItemMessageA(dialog, 70, CB_GETCURSEL, 0, 0), 0);
    // The line counts as handled although nothing is selected: the form command was understood,
    // and no second 70 may appear among the commands.
    EXPECT_TRUE(console.handleLine("select 70 5"));  // no such entry
    EXPECT_TRUE(console.handleLine("click 99"));
    EXPECT_NE(out.text().find("no control 99 in 'Test Setup'\n"), std::string::npos);
    EXPECT_FALSE(console.handleLine("channels")) << "not a form command: the program's own";
    EXPECT_TRUE(console.handleLine("click 2"));
    EXPECT_NE(out.text().find("'Test Setup' closed\n"), std::string::npos) << out.text();
    EXPECT_FALSE(IsWindow(dialog));
    // One id for each line that changed or clicked something: set 11, check 61, uncheck 61, select
    // 70 and click 2. The repeated check, the missing entry and the unknown control 99 add
    // nothing.
    const std::vector<int> commands = {11, 61, 61, 70, 2};
    EXPECT_EQ(gCommands, commands);
    EXPECT_FALSE(console.handleLine("show")) << "no form is open";

    // The flag must be set before the join, or the loop would never end; the module is freed after
    // its dialog's thread is gone.
    stop = true;
    loop.join();
    SetWin32Presenter(previous);
    FreeLibrary(module);
}

// A notice (a template with no control to work) shows its text and goes without a word: a
// channel change's notice closing is nothing a person must read about.
TEST(ConsoleForm, ANoticeShowsItsTextAndGoesQuietly) {
    Captured out;
    win32::ConsolePresenter console(out.file());
    Win32Presenter* previous = SetWin32Presenter(&console);
    HMODULE module = LoadLibraryA((kModuleDir + "/ResModule.dll").c_str());
    ASSERT_NE(module, nullptr);
    // No dialog procedure and no second thread are needed, since the notice is created, shown and
    // destroyed right here.
    HWND notice = CreateDialogParamA(module, "CHCHANGE", nullptr, nullptr, 0);
    ASSERT_NE(notice, nullptr);
    ShowWindow(notice, SW_SHOW);
    DestroyWindow(notice);
    // rfind with position 0 matches only at the very start, so nothing may be printed before the
    // notice.
    EXPECT_EQ(out.text().rfind("[Notice]", 0), 0u) << out.text();
    EXPECT_EQ(out.text().find("closed"), std::string::npos) << out.text();
    SetWin32Presenter(previous);
    FreeLibrary(module);
}

}  // namespace
