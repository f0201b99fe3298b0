// The kernel itself: one per process at a time ("the system"). The machine (or a
// test) starts it with a configuration, drivers run on it, and shutdown reports what
// they left behind. Kernel services called while no kernel runs are a bugcheck
// naming the service; the IRQL, spin lock, interlocked and Rtl helpers work without
// one.
//
// Start and shutdown are called from one controlling thread at PASSIVE_LEVEL, with
// no driver code running (shutdown: every driver unloaded, every system thread ended).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/debug.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

namespace kalix::registry {
class Store;
}

enum class KxClockKind {
    Monotonic, // the host's monotonic clock: real waits, real delays
    Virtual,   // moves only by KxVirtualClockAdvance, delays and stalls
};

// Fault injection in effect from the start (verifier.h changes it at run time).
struct KxFaultInjection {
    ULONG failNthAllocation = 0; // 0 = off; 1 = the first allocation after start
    std::vector<ULONG> failTags;
    double failProbability = 0.0; // 0 = off
    uint64_t failSeed = 0;
    bool forcePending = false;
};

struct KxKernelConfig {
    // Existing, writable folder for "kernel.log" (the machine's state folder).
    std::string stateFolder;
    // The Windows version the kernel reports (version.h). 5.0 or later.
    ULONG osMajor = 10;
    ULONG osMinor = 0;
    ULONG osBuild = 19045;
    KxClockKind clock = KxClockKind::Monotonic;
    // DbgPrintEx levels up to this one are logged (DPFLTR_ERROR_LEVEL .. DPFLTR_INFO_LEVEL).
    ULONG debugLevel = DPFLTR_INFO_LEVEL;
    // Also copy every log line to stderr.
    bool echoLogToStderr = false;
    // Outstanding pool bytes beyond which allocations fail as out of memory.
    SIZE_T poolLimitBytes = SIZE_T{1} << 30;
    KxFaultInjection faults;
};

// Starts the kernel. STATUS_SUCCESS, or a failure with `error` set to a message that
// names the cause: no state folder given (STATUS_INVALID_PARAMETER), a folder that
// does not exist or is not a folder (STATUS_OBJECT_PATH_NOT_FOUND), one where the
// log cannot be written (STATUS_ACCESS_DENIED), an unsupported Windows version
// (STATUS_NOT_SUPPORTED), a kernel already running (STATUS_UNSUCCESSFUL).
NTSTATUS KxKernelStart(const KxKernelConfig& config, std::string& error);
// Ends the kernel: writes the leak report (outstanding pool per tag and per driver,
// open kernel handles) to the log, releases what was left and returns the number of
// pool allocations that were outstanding (0 = clean). A system thread still running
// is a bugcheck.
SIZE_T KxKernelShutdown();
bool KxKernelRunning();
// The configuration the running kernel was started with.
const KxKernelConfig& KxKernelCurrentConfig();

// The registry store the kernel's registry services use (not owned; the machine keeps
// it alive until shutdown). nullptr when none was handed over.
void KxKernelSetRegistryStore(kalix::registry::Store* store);
kalix::registry::Store* KxKernelRegistryStore();

// ---- Running driver: who the current thread is executing for ----
// The I/O manager sets it around every call into a driver (DriverEntry, dispatch,
// completion routines, unload); system threads inherit their creator's. Pool blocks,
// handles and reports record it. nullptr = the kernel itself.

// A copy of `name` that lives as long as the process (intern once per driver, then
// pass the result to KxSetRunningDriver on the hot path). Any IRQL.
const char* KxInternDriverName(std::string_view name);
// Sets the calling thread's running driver (an interned name or nullptr); returns the
// previous one. Any IRQL, no locking.
const char* KxSetRunningDriver(const char* internedName);
const char* KxRunningDriver();

class KxRunningDriverScope {
public:
    explicit KxRunningDriverScope(const char* internedName) : previous_(KxSetRunningDriver(internedName)) {}
    ~KxRunningDriverScope() { KxSetRunningDriver(previous_); }
    KxRunningDriverScope(const KxRunningDriverScope&) = delete;
    KxRunningDriverScope& operator=(const KxRunningDriverScope&) = delete;

private:
    const char* previous_;
};

// ---- Pool accounting (live blocks) ----
SIZE_T KxPoolOutstanding(ULONG tag);
SIZE_T KxPoolOutstandingForDriver(std::string_view driver);
SIZE_T KxPoolOutstandingTotal();
SIZE_T KxPoolOutstandingBytes();
// Writes the leak report of one driver (per tag) to the log, as at unload; returns
// its outstanding allocations. PASSIVE_LEVEL.
SIZE_T KxPoolReportLeaks(std::string_view driver);

// ---- Kernel log ----
// Lines as printed (DbgPrintEx text, kernel reports), oldest first; the view keeps the
// last 65536 lines, the file keeps all. Any thread.
std::vector<std::string> KxKernelLogLines();
bool KxKernelLogContains(std::string_view text);
// A line from the substitute itself (not a driver's DbgPrint).
void KxKernelLog(const std::string& line);

// ---- Clock ----
KxClockKind KxKernelClockKind();
// Moves the virtual clock forward and ends the timed waits whose deadline it passes
// before returning. Only under the virtual clock (a bugcheck otherwise).
void KxVirtualClockAdvance(ULONGLONG hundredNanoseconds);
// Threads blocked in a kernel wait that is not yet satisfied or expired.
ULONG KxKernelBlockedWaiters();
// Blocks the caller until at least `count` threads are blocked in kernel waits, so a
// test can advance time or signal knowing the waiters are in place. Returns false
// when that has not happened within `safetyTimeoutMs` of real time (a hung test
// fails instead of hanging; it is not a timing assertion).
bool KxKernelWaitForBlockedWaiters(ULONG count, ULONG safetyTimeoutMs = 20000);
