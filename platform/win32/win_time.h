// The multimedia timer calls a program makes for its time stamps: timeGetTime and the
// timer resolution requests around it. The time is milliseconds of the host's monotonic
// clock (it wraps after 2^32 ms as on the platform); the host's clock is always finer
// than 1 ms, so a resolution request only counts: every timeBeginPeriod must be matched
// by a timeEndPeriod of the same value.
//
// Any thread.
#pragma once

#include "platform/win32/win_types.h"

using MMRESULT = UINT;

constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// Milliseconds of the monotonic clock.
DWORD timeGetTime();
// TIMERR_NOCANDO for a period of 0 or above 1000 ms.
MMRESULT timeBeginPeriod(UINT period);
// TIMERR_NOCANDO for a period with no timeBeginPeriod left to match.
MMRESULT timeEndPeriod(UINT period);
// Requests of `period` not yet ended (for tests and diagnostics).
UINT KxTimerPeriodRequests(UINT period);
