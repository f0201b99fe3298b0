// Bugchecks: the end of the system. A bugcheck writes a report to stderr and to the
// kernel log (when a kernel runs) and aborts the process:
//
//   *** BUGCHECK 0x000000C2 BAD_POOL_CALLER
//   *** What: pool block freed twice (tag 'Qel5', 64 bytes, allocated by Kalix16Drv)
//   *** Where: ExFreePoolWithTag
//   *** Driver: Kalix16Drv, thread 0x..., IRQL DISPATCH_LEVEL
//   *** Parameters: 0x7 0x... 0x... 0x...
//   *** Backtrace: ...
//
// The verifier checks of every service end here. Any IRQL, any thread, with or
// without a running kernel.
#pragma once

#include "platform/nt/ntdef.h"

constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x09;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG MAXIMUM_WAIT_OBJECTS_EXCEEDED = 0x0C;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
constexpr ULONG REFERENCE_BY_POINTER = 0x18;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG IRQL_GT_ZERO_AT_SYSTEM_SERVICE = 0x4A;
constexpr ULONG SYSTEM_THREAD_EXCEPTION_NOT_HANDLED = 0x7E;
constexpr ULONG INVALID_KERNEL_HANDLE = 0x93;
constexpr ULONG DRIVER_POWER_STATE_FAILURE = 0x9F;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
constexpr ULONG DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9;
constexpr ULONG PNP_DETECTED_FATAL_ERROR = 0xCA;
constexpr ULONG DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS = 0xCE;
constexpr ULONG DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0xD1;
constexpr ULONG MANUALLY_INITIATED_CRASH = 0xE2;

// Called by driver code. The report says the driver asked for it.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR parameter1, ULONG_PTR parameter2, ULONG_PTR parameter3,
                               ULONG_PTR parameter4);
[[noreturn]] void KeBugCheck(ULONG code);

// Called by the substitute's own checks: `where` is the service that detected the
// fault, `what` says what is wrong in words.
[[noreturn]] void KxBugCheck(ULONG code, const char* where, const char* what, ULONG_PTR parameter1 = 0,
                             ULONG_PTR parameter2 = 0, ULONG_PTR parameter3 = 0, ULONG_PTR parameter4 = 0);
// The same with `what` given as a printf format and its arguments.
[[noreturn]] void KxBugCheckFormat(ULONG code, const char* where, const char* whatFormat, ...)
    __attribute__((format(printf, 3, 4)));

// The symbolic name of a bugcheck code ("BAD_POOL_CALLER"), or "UNKNOWN_BUGCHECK".
const char* KxBugCheckName(ULONG code);
