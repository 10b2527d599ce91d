// Console control: the terminal's signals reach the handlers as the control events.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/windows.h"

namespace {

using namespace std::chrono_literals;

struct Call {
    int handler;
    DWORD event;
    std::thread::id thread;
};

class Calls {
public:
    void add(int handler, DWORD event) {
        {
            std::lock_guard lock(mutex_);
            list_.push_back({handler, event, std::this_thread::get_id()});
        }
        arrived_.notify_all();
    }
    // The calls, once there are at least n of them (or whatever came within a generous limit).
    std::vector<Call> waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 10s, [&] { return list_.size() >= n; });
        std::vector<Call> taken;
        taken.swap(list_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Call> list_;
};
Calls calls;

constexpr int kPasses = 1, kTakes = 2;
BOOL WINAPI passes(DWORD event) {
    calls.add(kPasses, event);
    return FALSE;
}
BOOL WINAPI takes(DWORD event) {
    calls.add(kTakes, event);
    return TRUE;
}

TEST(ConsoleControl, SignalsReachTheNewestHandlerFirstOnAThreadOfTheirOwn) {
    ASSERT_TRUE(SetConsoleCtrlHandler(takes, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(passes, TRUE));
    const struct {
        int signal;
        DWORD event;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        ASSERT_EQ(kill(getpid(), c.signal), 0);
        auto got = calls.waitFor(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].handler, kPasses) << "the last added comes first";
        EXPECT_EQ(got[1].handler, kTakes) << "a handler that passes hands on to the next";
        for (const Call& call : got) {
            EXPECT_EQ(call.event, c.event);
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
    }

    EXPECT_TRUE(SetConsoleCtrlHandler(passes, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(passes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    auto got = calls.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handler, kTakes);

    // Windows never ends a process for writing to a closed pipe: the write fails.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
    EXPECT_TRUE(SetConsoleCtrlHandler(takes, FALSE));
}

TEST(ConsoleControlDeathTest, TheProcessEndsByTheSignalUnlessAHandlerTakesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int signal;
        PHANDLER_ROUTINE handler;
    } cases[] = {
        {SIGINT, passes},  // no handler takes it: the default handler ends the process
        {SIGTERM, takes},  // a close ends the process once its handler returns
        {SIGHUP, takes},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                SetConsoleCtrlHandler(c.handler, TRUE);
                kill(getpid(), c.signal);
                Sleep(INFINITE);
            },
            testing::KilledBySignal(c.signal), "")
            << c.signal;
    }
}

}  // namespace
