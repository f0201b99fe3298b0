/*
 * Keeps interrupt time, counted in 100 ns ticks since ClockStart, either from the steady clock or
 * from a virtual counter that moves only when a thread stalls, delays or advances it. System time
 * is bootSystemTime plus interrupt time. NT timeouts become absolute interrupt-time deadlines that
 * waiters compare with ClockNow or turn into steady-clock time points. ClockStart must run before
 * anything else here, since it sets the start point, boot time and clock kind the rest reads.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>

#include "platform/nt/bugcheck.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/time.h"

namespace {

// System time of interrupt time 0 under the virtual clock: 2024-01-01 00:00 UTC.
constexpr LONGLONG kVirtualBootSystemTime = 133'485'408'000'000'000;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpochSystemTime = 116'444'736'000'000'000;

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

} // namespace

namespace kalix::nt {

void ClockStart(Kernel& kernel) {
    kernel.virtualClock = kernel.config.clock == KxClockKind::Virtual;
    // A restart of the kernel begins virtual time again at zero.
    kernel.virtualNow.store(0);
    kernel.start = std::chrono::steady_clock::now();
    if (kernel.virtualClock) {
        kernel.bootSystemTime = kVirtualBootSystemTime;
    } else {
        // Wall time is read once at start; with the monotonic clock, later system times follow the
        // steady clock and ignore wall-clock adjustments.
        const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
        kernel.bootSystemTime =
            kUnixEpochSystemTime + std::chrono::duration_cast<Ticks>(sinceUnixEpoch).count();
    }
}

ULONGLONG ClockNow() {
    Kernel& kernel = RequireKernel("the kernel clock");
    if (kernel.virtualClock) {
        // Acquire pairs with the release store in AdvanceVirtualClockTo, so a thread that sees the
        // new time also sees what the advancing thread wrote before it.
        return kernel.virtualNow.load(std::memory_order_acquire);
    }
    // Real ticks since start; duration_cast truncates to whole 100 ns ticks.
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now() - kernel.start).count());
}

// Follows the NT convention: negative is relative, zero is a poll, positive is an absolute system
// time. The result is an interrupt-time deadline, UINT64_MAX when it would overflow.
ULONGLONG DeadlineFromTimeout(const LARGE_INTEGER& timeout, bool& poll) {
    poll = timeout.QuadPart == 0;
    const ULONGLONG now = ClockNow();
    if (timeout.QuadPart < 0) {
        // -INT64_MIN does not exist; treat it as the longest relative wait.
        const ULONGLONG relative = timeout.QuadPart == INT64_MIN ? static_cast<ULONGLONG>(INT64_MAX)
                                                                 : static_cast<ULONGLONG>(-timeout.QuadPart);
        // Saturating add: 1 s relative (-10'000'000) at now 5 gives 10'000'005, while a huge
        // relative wait pins at UINT64_MAX.
        return relative > UINT64_MAX - now ? UINT64_MAX : now + relative;
    }
    // Reaching this line means ClockNow has already passed RequireKernel, so the kernel pointer is
    // read directly.
    const LONGLONG boot = g_kernel.load()->bootSystemTime;
    // Absolute times at or before boot, and the zero poll timeout, give deadline 0, which has
    // already passed.
    return timeout.QuadPart <= boot ? 0 : static_cast<ULONGLONG>(timeout.QuadPart - boot);
}

std::chrono::steady_clock::time_point SteadyTimeOf(ULONGLONG interruptTime) {
    // Far deadlines are capped (callers re-check the clock when they wake) so the
    // steady clock's nanosecond count cannot overflow.
    constexpr ULONGLONG kCap = 100ull * 365 * 86400 * 10'000'000;
    const Ticks ticks(static_cast<LONGLONG>(std::min(interruptTime, kCap)));
    return g_kernel.load()->start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ticks);
}

// Time only moves forward: a target at or behind the current time leaves it unchanged, but waits
// are still expired at the current time. The store and the expiry happen under the dispatcher
// lock, so no waiter can queue between them.
void AdvanceVirtualClockTo(ULONGLONG target) {
    Kernel& kernel = *g_kernel.load();
    std::lock_guard lock(DispatcherLock());
    if (target > kernel.virtualNow.load(std::memory_order_relaxed)) {
        kernel.virtualNow.store(target, std::memory_order_release);
    }
    ExpireTimedWaitsLocked(kernel.virtualNow.load(std::memory_order_relaxed));
}

} // namespace kalix::nt

using kalix::nt::ClockNow;
using kalix::nt::Kernel;
using kalix::nt::RequireKernel;

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    RequireKernel("KeQueryPerformanceCounter");
    if (frequency != nullptr) {
        frequency->QuadPart = KX_PERFORMANCE_FREQUENCY;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(ClockNow()); // 100 ns ticks are 10 MHz counts
    return counter;
}

ULONGLONG KeQueryInterruptTime() {
    RequireKernel("KeQueryInterruptTime");
    return ClockNow();
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    const Kernel& kernel = RequireKernel("KeQuerySystemTime");
    // currentTime must be non-null; it is written without a check.
    currentTime->QuadPart = kernel.bootSystemTime + static_cast<LONGLONG>(ClockNow());
}

void KeStallExecutionProcessor(ULONG microseconds) {
    const Kernel& kernel = RequireKernel("KeStallExecutionProcessor");
    // Widened before multiplying so the largest ULONG of microseconds, times 10, cannot overflow
    // 32 bits.
    const ULONGLONG end = ClockNow() + ULONGLONG{microseconds} * 10;
    if (kernel.virtualClock) {
        // Under the virtual clock a stall costs no real time: it moves the clock past the stall
        // and returns.
        kalix::nt::AdvanceVirtualClockTo(end);
        return;
    }
    // Busy-waits on the real clock; the pause hint only eases the spin on x86.
    while (ClockNow() < end) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    (void)mode;
    (void)alertable;
    const Kernel& kernel = RequireKernel("KeDelayExecutionThread");
    KxAssertIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    bool poll = false;
    const ULONGLONG end = kalix::nt::DeadlineFromTimeout(*interval, poll);
    // A zero interval only yields the processor on the real clock and does nothing on the virtual
    // one.
    if (poll) {
        if (!kernel.virtualClock) {
            std::this_thread::yield();
        }
        return STATUS_SUCCESS;
    }
    if (kernel.virtualClock) {
        // The delaying thread itself moves virtual time to its deadline, expiring any waits due by
        // then.
        kalix::nt::AdvanceVirtualClockTo(end);
    } else {
        // A deadline already passed, such as 0, returns at once.
        std::this_thread::sleep_until(kalix::nt::SteadyTimeOf(end));
    }
    return STATUS_SUCCESS;
}

KxClockKind KxKernelClockKind() {
    return RequireKernel("KxKernelClockKind").config.clock;
}

void KxVirtualClockAdvance(ULONGLONG hundredNanoseconds) {
    const Kernel& kernel = RequireKernel("KxVirtualClockAdvance");
    if (!kernel.virtualClock) {
        KxBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KxVirtualClockAdvance",
                   "the virtual clock was advanced but the kernel runs on the monotonic clock");
    }
    const ULONGLONG now = ClockNow();
    // Saturating add, as in DeadlineFromTimeout.
    kalix::nt::AdvanceVirtualClockTo(hundredNanoseconds > UINT64_MAX - now ? UINT64_MAX
                                                                           : now + hundredNanoseconds);
}
