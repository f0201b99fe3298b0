/*
 * Checks a range of user memory, then hands the real work to the process's operations table, which
 * probes, copies, allocates, protects and releases. Probes and copies act on the current process
 * and share CheckRange, which refuses null or wrapping ranges and processes without an operations
 * table before any callback runs; its STATUS_PENDING result means "call the table". The allocation
 * calls take the process explicitly and run at PASSIVE_LEVEL.
 */
#include "platform/nt/user_memory.h"

#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/memory_internal.h"
#include "platform/nt/process_internal.h"

namespace {

// Unsigned addition overflows exactly when the range runs past the top of the address space: on 64
// bits, start 0xFFFFFFFFFFFFFFF0 plus 0x20 wraps to 0x10, which is below start.
bool Wraps(const volatile void* address, SIZE_T bytes) {
    const auto start = reinterpret_cast<ULONG_PTR>(address);
    return start + bytes < start;
}

// The checks every access shares; STATUS_PENDING means "go on to the process".
NTSTATUS CheckRange(const volatile void* address, SIZE_T bytes, const char* service) {
    kalix::nt::RequireKernel(service);
    KxAssertIrqlAtMost(APC_LEVEL, service);
    // A zero length succeeds here for any address, even nullptr, but only after the kernel and
    // IRQL checks above.
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    if (address == nullptr || Wraps(address, bytes) || PsGetCurrentProcess()->operations == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_PENDING;
}

NTSTATUS Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write,
               const char* service) {
    // Alignment is checked before the range, so a misaligned nonempty range reports
    // STATUS_DATATYPE_MISALIGNMENT even when the address is also null. Only powers of two up to 16
    // pass, which keeps the mask below valid.
    if (length != 0 && alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 &&
        alignment != 16) {
        return STATUS_DATATYPE_MISALIGNMENT;
    }
    // For example, address 0x1006 with alignment 4 gives 0x1006 & 3 = 2, so it is misaligned.
    if (length != 0 && (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1)) != 0) {
        return STATUS_DATATYPE_MISALIGNMENT;
    }
    const NTSTATUS status = CheckRange(address, length, service);
    if (status != STATUS_PENDING) {
        return status;
    }
    PEPROCESS process = PsGetCurrentProcess();
    return process->operations->probe(process->context, const_cast<const void*>(address), length, write);
}

bool KnownProtection(ULONG protection) {
    return protection == PAGE_NOACCESS || protection == PAGE_READONLY || protection == PAGE_READWRITE;
}

} // namespace

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe(address, length, alignment, false, "ProbeForRead");
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe(address, length, alignment, true, "ProbeForWrite");
}

NTSTATUS KxCopyFromUser(void* kernelDestination, const void* userSource, SIZE_T bytes) {
    const NTSTATUS status = CheckRange(userSource, bytes, "KxCopyFromUser");
    if (status != STATUS_PENDING) {
        return status;
    }
    PEPROCESS process = PsGetCurrentProcess();
    return process->operations->read(process->context, kernelDestination, userSource, bytes);
}

NTSTATUS KxCopyToUser(void* userDestination, const void* kernelSource, SIZE_T bytes) {
    const NTSTATUS status = CheckRange(userDestination, bytes, "KxCopyToUser");
    if (status != STATUS_PENDING) {
        return status;
    }
    PEPROCESS process = PsGetCurrentProcess();
    return process->operations->write(process->context, userDestination, kernelSource, bytes);
}

NTSTATUS KxProcessAllocateUserMemory(PEPROCESS process, SIZE_T bytes, ULONG protection, PVOID* address) {
    kalix::nt::RequireKernel("KxProcessAllocateUserMemory");
    KxAssertPassive("KxProcessAllocateUserMemory");
    *address = nullptr;
    // *address is cleared first, so every failure leaves nullptr. The callback checks come before
    // the argument checks, so a process without allocations returns STATUS_NOT_SUPPORTED even for
    // 0 bytes.
    if (process->operations == nullptr || process->operations->allocate == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (bytes == 0 || bytes > (SIZE_T{1} << 40) || !KnownProtection(protection)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Rounds up with a mask, which needs kPageSize to be a power of two: with 4096-byte pages,
    // 5000 bytes become (5000 + 4095) & ~4095 = 8192.
    const SIZE_T pageBytes = (bytes + kalix::nt::kPageSize - 1) & ~(kalix::nt::kPageSize - 1);
    return process->operations->allocate(process->context, pageBytes, protection, address);
}

NTSTATUS KxProcessProtectUserMemory(PEPROCESS process, PVOID address, ULONG protection) {
    kalix::nt::RequireKernel("KxProcessProtectUserMemory");
    KxAssertPassive("KxProcessProtectUserMemory");
    if (process->operations == nullptr || process->operations->protect == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!KnownProtection(protection)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Whether address starts an allocation of process is left to the protect callback.
    return process->operations->protect(process->context, address, protection);
}

NTSTATUS KxProcessFreeUserMemory(PEPROCESS process, PVOID address) {
    kalix::nt::RequireKernel("KxProcessFreeUserMemory");
    KxAssertPassive("KxProcessFreeUserMemory");
    if (process->operations == nullptr || process->operations->release == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return process->operations->release(process->context, address);
}
