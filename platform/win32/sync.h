// Critical sections, semaphores, events and interlocked operations.
#pragma once

#include "win32/handle.h"
#include "win32/types.h"

// Recursive lock living in user memory; storage for the lock object itself.
typedef struct _RTL_CRITICAL_SECTION {
    alignas(16) unsigned char storage[64];
    void* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Prepares the section; it must not be in use.
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Spin count is a tuning hint only and is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Blocks until the section is free; the owner may enter again (recursive).
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Enters without blocking when free or already owned; FALSE otherwise.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// One leave per enter releases it.
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Frees the section's resources; it must be unowned.
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Counting semaphore; initial above maximum or maximum below 1 fails. Names are
// accepted and ignored (no objects shared between processes).
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCSTR lpName);
// Adds lReleaseCount; a release that would pass the maximum fails and adds nothing
// (ERROR_TOO_MANY_POSTS). The previous count goes to lpPreviousCount when given.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Manual-reset events stay set until reset; auto-reset events release one waiter
// and reset themselves. Names are accepted and ignored.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// Sets the event: every waiter of a manual-reset event, one of an auto-reset event.
BOOL SetEvent(HANDLE hEvent);
// Clears the event.
BOOL ResetEvent(HANDLE hEvent);

// Atomic operations on a 32-bit value, each a full barrier; the result is as Win32
// gives it (new value for increment/decrement, old value for the others).
LONG InterlockedIncrement(volatile LONG* Addend);
LONG InterlockedDecrement(volatile LONG* Addend);
LONG InterlockedExchange(volatile LONG* Target, LONG Value);
LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value);
LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand);
