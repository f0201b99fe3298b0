// Internal to the kernel substitute: the state its services share. Drivers and the
// rest of the system include the public headers (ntbase.h) instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/nt/event.h"
#include "platform/nt/handles.h"
#include "platform/nt/kernel.h"
#include "platform/nt/thread.h"

namespace kalix::registry {
class Store;
}

namespace kalix::nt {

// ---- The kernel object ----
struct Kernel {
    KxKernelConfig config;
    std::FILE* logFile = nullptr;
    kalix::registry::Store* registry = nullptr;
    // Clock: interrupt time is steady time since `start` or the virtual count.
    bool virtualClock = false;
    std::atomic<ULONGLONG> virtualNow{0};
    std::chrono::steady_clock::time_point start;
    LONGLONG bootSystemTime = 0; // 100 ns since 1601 at interrupt time 0
};

extern std::atomic<Kernel*> g_kernel;

// The running kernel, or a bugcheck naming `service` when there is none.
Kernel& RequireKernel(const char* service);

// A cheap identity of the calling OS thread (never 0) for lock ownership.
ULONG_PTR CurrentThreadIdentity();
// The OS thread id for reports.
long CurrentOsThreadId();

// ---- IRQL bookkeeping (irql.cpp) ----
// Per-thread state read on the spin lock hot path; constant-initialised so that
// other files reach it without a TLS wrapper call.
extern constinit thread_local KIRQL t_irql;
extern constinit thread_local ULONG t_spinLocksHeld;
extern constinit thread_local char t_identityMarker;
inline ULONG_PTR FastThreadIdentity() {
    return reinterpret_cast<ULONG_PTR>(&t_identityMarker);
}

// ---- Log (kernel_log.cpp) ----
// Opens "kernel.log" in `folder` for appending; false with `error` set otherwise.
bool LogOpen(Kernel& kernel, const std::string& folder, std::string& error);
void LogClose(Kernel& kernel);
// Appends `text` as one or more lines (split at '\n'); `origin` is the driver or
// "kernel", `level` a label such as "ERROR".
void LogText(const char* origin, const char* level, const std::string& text);
// For the bugcheck path: never blocks on the log lock.
void LogTextFromBugCheck(const std::string& text);

// printf with the kernel's wide conversions (debug.h).
std::string FormatDebugMessage(const char* format, va_list args);

// ---- Clock (clock.cpp) ----
void ClockStart(Kernel& kernel);
ULONGLONG ClockNow(); // interrupt time, 100 ns
// Converts a wait timeout to an interrupt-time deadline; `poll` when it is zero.
ULONGLONG DeadlineFromTimeout(const LARGE_INTEGER& timeout, bool& poll);
std::chrono::steady_clock::time_point SteadyTimeOf(ULONGLONG interruptTime);

// ---- Dispatcher (dispatcher.cpp) ----
std::mutex& DispatcherLock();
// With the dispatcher lock held: releases the waiters `object` can satisfy now.
void SignalObjectLocked(DISPATCHER_HEADER* object);
// With the dispatcher lock held: ends the virtual-clock waits due at `now`.
void ExpireTimedWaitsLocked(ULONGLONG now);
// With the dispatcher lock held: bugchecks when `object` was never initialised as a
// dispatcher object.
void CheckDispatcherObject(const DISPATCHER_HEADER* object, const char* service);
// Moves the virtual clock to `target` (if later) and expires the waits it passes.
void AdvanceVirtualClockTo(ULONGLONG target);

// ---- Pool (pool.cpp) ----
void PoolStart(const KxKernelConfig& config);
// Writes the shutdown leak report (per tag and per driver); returns the number of
// blocks outstanding.
SIZE_T PoolReport();
// Returns every block to the host heap (the kernel is ending).
void PoolRelease();
// Fault injection (fault_injection.cpp), called for every allocation.
void FaultsStart(const KxFaultInjection& faults);
bool FaultChoosesFailure(ULONG tag);

// ---- Objects and handles (handles.cpp) ----
struct ObjectHeader {
    uint64_t magic;
    POBJECT_TYPE type;
    std::atomic<LONG_PTR> references;
    uint32_t permanent; // not counted, never deleted (thread objects of foreign threads)
    uint32_t reserved;
};
static_assert(sizeof(ObjectHeader) % 16 == 0);
constexpr uint64_t kObjectMagic = 0x4B784F626A656374ull; // "KxObject"
void InitPermanentObjectHeader(ObjectHeader* header, POBJECT_TYPE type);
// Writes the report of open kernel handles, closes them; returns how many were open.
SIZE_T HandlesReportAndClose();
void HandlesStart();

// ---- Threads (thread.cpp) ----
// Bugchecks when a system thread still runs; joins the ended ones.
void ThreadsShutdown();

} // namespace kalix::nt

// The thread object body (thread.h keeps it opaque).
struct KTHREAD {
    DISPATCHER_HEADER Header;
    HANDLE ThreadId;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    const char* Driver;
    std::atomic<NTSTATUS> ExitStatus;
    std::atomic<KPRIORITY> Priority;
    bool System;
};
