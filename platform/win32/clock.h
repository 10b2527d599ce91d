// Tick count and the performance counter.
#pragma once

#include "win32/types.h"

// Milliseconds of a monotonic clock, wrapping at 2^32 (about 49.7 days).
DWORD GetTickCount();
// The same milliseconds in 64 bits, never wrapping.
ULONGLONG GetTickCount64();
// A monotonic counter that starts near 0 when the process starts, so that
// counter * 1,000,000 stays inside 64 bits for months.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second of the performance counter (10 MHz, as current Windows reports).
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// The resolution of the system's timers. Here the waits already keep to the millisecond,
// so a request for 1 ms or coarser is met at once; finer is refused.
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
UINT timeBeginPeriod(UINT uPeriod);
UINT timeEndPeriod(UINT uPeriod);
