// Kernel time. Every reading comes from the kernel clock chosen at start
// (kernel.h): the real monotonic clock, or a virtual clock that only moves when
// something advances it (a test, or a delay/stall under it). Interrupt time starts
// at 0 when the kernel starts; system time is interrupt time plus the boot time.
//
// Units: interrupt and system time in 100 ns; the performance counter runs at
// KX_PERFORMANCE_FREQUENCY (10 MHz).
//
// Needs a running kernel.
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

constexpr LONGLONG KX_PERFORMANCE_FREQUENCY = 10'000'000;

// Any IRQL. `frequency` (optional) receives the counter frequency.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// Any IRQL. 100 ns units since kernel start.
ULONGLONG KeQueryInterruptTime();
// Any IRQL. 100 ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);

// Any IRQL. Real clock: busy-waits; virtual clock: advances it by `microseconds`
// (expiring the timed waits it passes) and returns.
void KeStallExecutionProcessor(ULONG microseconds);
// IRQL <= APC_LEVEL. interval: negative = relative (100 ns), positive = absolute
// system time, zero = yield. Real clock: sleeps; virtual clock: advances it to the
// end of the interval and returns. Returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
