/*
 * Sends every bugcheck entry point to Report, which lets one thread claim the report, builds a
 * text with the code's name, the description, the running driver, thread, IRQL, four parameters
 * and a backtrace, then writes it to stderr and the kernel log and aborts. A second bugcheck from
 * the reporting thread aborts at once. Bugchecks from other threads park until the first report
 * ends the process.
 */
#include "platform/nt/bugcheck.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"

namespace {

// Identity of the thread that claimed the report; zero means no bugcheck has started, so the first
// compare-exchange from zero wins.
std::atomic<ULONG_PTR> g_bugCheckingThread{0};

// Captures up to 32 return addresses and renders one indented line per frame, to sit under the
// report's Backtrace heading.
std::string Backtrace() {
    void* frames[32];
    const int count = backtrace(frames, 32);
    std::string text;
    char** symbols = backtrace_symbols(frames, count);
    // Skip this function and the bugcheck routine itself.
    for (int i = 2; i < count; ++i) {
        text += "\n***   ";
        // backtrace_symbols can return null, so the raw frame address is printed instead.
        if (symbols != nullptr) {
            text += symbols[i];
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            text += address;
        }
    }
    // The symbol array is one malloc block owned here; freeing a null result does nothing.
    std::free(symbols);
    return text;
}

[[noreturn]] void Report(ULONG code, const char* where, const std::string& what, ULONG_PTR p1, ULONG_PTR p2,
                         ULONG_PTR p3, ULONG_PTR p4) {
    const ULONG_PTR self = kalix::nt::CurrentThreadIdentity();
    ULONG_PTR expected = 0;
    if (!g_bugCheckingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            std::abort(); // the report itself failed; stop at once
        }
        for (;;) {
            pause(); // another thread is reporting; the process ends with it
        }
    }
    const char* driver = KxRunningDriver();
    // Each fixed-format piece is rendered into this buffer; snprintf truncates rather than
    // overflows, and the longest name with its header stays far below 160 bytes.
    char line[160];
    std::snprintf(line, sizeof line, "*** BUGCHECK 0x%08X %s\n", code, KxBugCheckName(code));
    std::string report(line);
    report += "*** What: " + what + "\n";
    report += std::string("*** Where: ") + (where != nullptr ? where : "(unknown)") + "\n";
    report += std::string("*** Driver: ") + (driver != nullptr ? driver : "none (kernel)");
    std::snprintf(line, sizeof line, ", thread %ld, %s\n", kalix::nt::CurrentOsThreadId(),
                  KxIrqlName(KeGetCurrentIrql()));
    report += line;
    std::snprintf(line, sizeof line, "*** Parameters: 0x%llx 0x%llx 0x%llx 0x%llx",
                  static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                  static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
    report += line;
    report += "\n*** Backtrace:";
    report += Backtrace();
    report += "\n";
    // stderr is written and flushed before the kernel log is touched, so the text is already out
    // whatever the log call does.
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    kalix::nt::LogTextFromBugCheck(report);
    std::abort();
}

} // namespace

void KxBugCheck(ULONG code, const char* where, const char* what, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
                ULONG_PTR p4) {
    // A null description is reported as empty text.
    Report(code, where, what != nullptr ? what : "", p1, p2, p3, p4);
}

void KxBugCheckFormat(ULONG code, const char* where, const char* whatFormat, ...) {
    va_list args;
    va_start(args, whatFormat);
    va_list copy;
    va_copy(copy, args);
    // A va_list can be walked only once, so the length is measured on a copy and the original is
    // kept for the real write.
    const int length = std::vsnprintf(nullptr, 0, whatFormat, copy);
    va_end(copy);
    std::string what(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // The size + 1 limit lets vsnprintf put its terminator in the slot std::string keeps after
        // the last character. For "freed %d times" with 2, length is 13 and all 13 characters land
        // in what. A negative length from an encoding error leaves the description empty.
        std::vsnprintf(what.data(), what.size() + 1, whatFormat, args);
    }
    va_end(args);
    Report(code, where, what, 0, 0, 0, 0);
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    // Fixed where and what texts mark the bugcheck as requested by the driver, unlike the
    // KxBugCheck reports.
    Report(code, "KeBugCheckEx", "the driver called KeBugCheckEx", p1, p2, p3, p4);
}

void KeBugCheck(ULONG code) {
    Report(code, "KeBugCheck", "the driver called KeBugCheck", 0, 0, 0, 0);
}

const char* KxBugCheckName(ULONG code) {
    // Each case mirrors a constant in bugcheck.h; a code added there without a case here prints as
    // UNKNOWN_BUGCHECK.
    switch (code) {
    case IRQL_NOT_GREATER_OR_EQUAL:
        return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL:
        return "IRQL_NOT_LESS_OR_EQUAL";
    case MAXIMUM_WAIT_OBJECTS_EXCEEDED:
        return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case SPIN_LOCK_ALREADY_OWNED:
        return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED:
        return "SPIN_LOCK_NOT_OWNED";
    case REFERENCE_BY_POINTER:
        return "REFERENCE_BY_POINTER";
    case NO_MORE_IRP_STACK_LOCATIONS:
        return "NO_MORE_IRP_STACK_LOCATIONS";
    case MULTIPLE_IRP_COMPLETE_REQUESTS:
        return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case IRQL_GT_ZERO_AT_SYSTEM_SERVICE:
        return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
    case SYSTEM_THREAD_EXCEPTION_NOT_HANDLED:
        return "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED";
    case INVALID_KERNEL_HANDLE:
        return "INVALID_KERNEL_HANDLE";
    case DRIVER_POWER_STATE_FAILURE:
        return "DRIVER_POWER_STATE_FAILURE";
    case BAD_POOL_CALLER:
        return "BAD_POOL_CALLER";
    case DRIVER_VERIFIER_DETECTED_VIOLATION:
        return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case DRIVER_VERIFIER_IOMANAGER_VIOLATION:
        return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case PNP_DETECTED_FATAL_ERROR:
        return "PNP_DETECTED_FATAL_ERROR";
    case DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS:
        return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL:
        return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case MANUALLY_INITIATED_CRASH:
        return "MANUALLY_INITIATED_CRASH";
    default:
        return "UNKNOWN_BUGCHECK";
    }
}
