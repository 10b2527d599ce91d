#include "win32/clock.h"

#include <chrono>

namespace {

// Performance-counter ticks per second: 100 ns units.
constexpr LONGLONG kPerformanceFrequency = 10000000;

using Clock = std::chrono::steady_clock;

// A local static, so a reading taken while other globals are still being initialized finds the
// start time set.
Clock::time_point processStart() {
    static const Clock::time_point start = Clock::now();
    return start;
}

// Starts the counter with the program rather than at its first reading.
const Clock::time_point kStartAtLoad = processStart();

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) return FALSE;
    auto elapsed = Clock::now() - processStart();
    // Rounds down to whole ticks: 1,234 ns give 12.
    lpPerformanceCount->QuadPart =
        std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, kPerformanceFrequency>>>(elapsed)
            .count();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) return FALSE;
    lpFrequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

UINT timeBeginPeriod(UINT uPeriod) { return uPeriod >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }

UINT timeEndPeriod(UINT uPeriod) { return uPeriod >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }
