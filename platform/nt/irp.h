// I/O request packets and the I/O manager's request services.
//
// An IRP carries one IO_STACK_LOCATION per device it may pass through. A fresh IRP
// has no current location (CurrentLocation == StackCount + 1); the sender fills the
// next location (IoGetNextIrpStackLocation) and calls IoCallDriver, which makes that
// location current and calls the device's dispatch routine. Each driver either
// completes the request or fills the location below and passes it on.
//
// Completion (IoCompleteRequest) walks back up the stack. At each location whose
// completion routine was set for the outcome — success (NT_SUCCESS), error, or
// cancel (the IRP was cancelled or carries STATUS_CANCELLED) — the routine runs with
// the device object of the location above it (nullptr at the top) and may:
//  - return STATUS_MORE_PROCESSING_REQUIRED: completion stops there and the IRP
//    belongs to that routine's owner again (it may free, reuse, resubmit or complete
//    it later);
//  - return anything else: completion goes on upwards; a routine must then propagate
//    pending (if (irp->PendingReturned) IoMarkIrpPending(irp)).
// PendingReturned tells each routine whether the location below returned
// STATUS_PENDING (IoMarkIrpPending). When the walk passes the top, an IRP built by
// IoBuildDeviceIoControlRequest/IoBuildSynchronousFsdRequest is finished by the I/O
// manager (output copied for buffered requests, *UserIosb written, UserEvent set, IRP
// freed); an IRP from IoAllocateIrp must have been taken back by its owner's
// STATUS_MORE_PROCESSING_REQUIRED before that, otherwise it is a bugcheck.
//
// Completion routines run on the completer's thread at the completer's IRQL (USB
// transfers complete at DISPATCH_LEVEL on the bus's worker threads); the running
// driver (kernel.h) is the routine's owner while it runs. A routine must return at the
// IRQL it was called at, as must a dispatch routine.
//
// Verifier (each a bugcheck naming the IRP): completing an IRP twice or one that no
// driver holds (MULTIPLE_IRP_COMPLETE_REQUESTS), completing with STATUS_PENDING or
// with a cancel routine still set, using a freed IRP (IoCallDriver, IoCompleteRequest,
// IoCancelIrp, IoReuseIrp, IoFreeIrp — freed IRPs are poisoned), running out of stack
// locations (NO_MORE_IRP_STACK_LOCATIONS), freeing an IRP that a driver still holds.
//
// Fault injection: while the verifier's force-pending option says so (kernel.h),
// IoCallDriver returns STATUS_PENDING whatever the driver returned; the IRP is marked
// pending first, so the caller's completion routine or event still sees it through.
//
// Needs a running kernel.
#pragma once

#include "platform/nt/file_access.h"
#include "platform/nt/object.h"
#include "platform/nt/pnp.h"

// ---- I/O status ----

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// ---- Stack locations ----

// Control bits of a stack location.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_ERROR_RETURNED = 0x02;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

#define KX_POINTER_ALIGNMENT alignas(sizeof(void*))

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            KX_POINTER_ALIGNMENT USHORT FileAttributes;
            USHORT ShareAccess;
            KX_POINTER_ALIGNMENT ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            KX_POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            KX_POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            KX_POINTER_ALIGNMENT ULONG InputBufferLength;
            KX_POINTER_ALIGNMENT ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            KX_POINTER_ALIGNMENT ULONG Length;
        } ReadWriteConfig;
        struct {
            BOOLEAN Lock;
        } SetLock;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            KX_POINTER_ALIGNMENT ULONG LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            KX_POINTER_ALIGNMENT DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            ULONG SystemContext;
            KX_POINTER_ALIGNMENT POWER_STATE_TYPE Type;
            KX_POINTER_ALIGNMENT POWER_STATE State;
            KX_POINTER_ALIGNMENT POWER_ACTION ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject; // set by IoCallDriver for the location it makes current
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(sizeof(IO_STACK_LOCATION) == 72, "stack location layout of 64-bit Windows");

// ---- The IRP ----

// IRP flags.
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_PAGING_IO = 0x00000002;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
constexpr ULONG IRP_READ_OPERATION = 0x00000100;
constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;

// The I/O manager's own bookkeeping in every IRP; drivers do not touch it.
struct KxIrpPrivate {
    ULONG Origin;             // how the IRP came to be (io internal)
    ULONG OutputBufferLength; // caller's output size of a buffered request
    const char* OwnerDriver;  // running driver (kernel.h) when it was allocated
};

struct IRP {
    short Type; // IO_TYPE_IRP while the IRP is alive
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer; // buffered I/O: the kernel copy of the caller's data
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql; // the IRQL to pass to IoReleaseCancelSpinLock in a cancel routine
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine; // changed only through IoSetCancelRoutine/IoCancelIrp
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4]; // free for the driver that currently owns the IRP
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry; // free for the driver that currently owns the IRP (queues)
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    KxIrpPrivate Kx;
};

// Bytes an IRP with `stackSize` locations needs (IoInitializeIrp on own memory).
constexpr USHORT IoSizeOfIrp(CCHAR stackSize) {
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION));
}

// An IRP with `stackSize` (1..127) locations from nonpaged pool (tag "Irp "),
// attributed to the running driver; nullptr when the pool fails. chargeQuota is
// accepted and has no effect. The owner frees it with IoFreeIrp (or, if built by the
// IoBuild* functions, the I/O manager does at completion). IRQL <= DISPATCH_LEVEL.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Prepares caller-owned memory of packetSize >= IoSizeOfIrp(stackSize) as an IRP (the
// caller keeps owning and frees the memory; IoFreeIrp is not for such IRPs).
void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
// Frees an IRP from IoAllocateIrp that no driver holds (never sent, or taken back
// with STATUS_MORE_PROCESSING_REQUIRED). IRQL <= DISPATCH_LEVEL.
void IoFreeIrp(PIRP irp);
// Makes a taken-back IRP fresh for another round: everything as after IoAllocateIrp
// (no current location, no cancel state, no routines), IoStatus.Status = status.
// IRQL <= DISPATCH_LEVEL.
void IoReuseIrp(PIRP irp, NTSTATUS status);

// ---- Stack location helpers (any IRQL) ----

// Bugcheck NO_MORE_IRP_STACK_LOCATIONS for `irp`.
[[noreturn]] void KxIrpOutOfStackLocations(PIRP irp, const char* where);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    if (irp->CurrentLocation <= 1) {
        KxIrpOutOfStackLocations(irp, "IoGetNextIrpStackLocation");
    }
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Gives the current location to the next driver unchanged (no completion routine of
// the caller's can be set then).
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    if (irp->CurrentLocation <= 1) {
        KxIrpOutOfStackLocations(irp, "IoSetNextIrpStackLocation");
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
// Copies the current location to the next one, without its completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
// Sets the routine run when the next location completes, for the chosen outcomes.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (onError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (onCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}
// Records that the current driver returns STATUS_PENDING for this IRP. Above the top
// location (an owner's routine with no location of its own) there is nobody to tell:
// nothing is written.
inline void IoMarkIrpPending(PIRP irp) {
    if (irp->CurrentLocation <= irp->StackCount) {
        IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    }
}

// ---- Sending and completing ----

// Makes the next location current (its DeviceObject = deviceObject) and calls the
// device's dispatch routine for its MajorFunction, with the device's driver as the
// running driver. Returns what the dispatch routine returned (or STATUS_PENDING under
// forced pending). IRQL <= DISPATCH_LEVEL.
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
#define IofCallDriver IoCallDriver

// Completes the request held at the current location (header above). The status is in
// irp->IoStatus; priorityBoost has no effect. IRQL <= DISPATCH_LEVEL.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IofCompleteRequest IoCompleteRequest

// ---- Cancellation ----
//
// A driver that holds an IRP for a while (a queue) sets a cancel routine; before it
// completes the IRP itself it clears the routine with IoSetCancelRoutine(irp,
// nullptr): a nullptr result means IoCancelIrp already took the routine, which will
// complete the IRP, so the driver must leave it alone.

// Atomically exchanges the IRP's cancel routine; returns the previous one. Any IRQL.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}
// Sets Cancel and, if a cancel routine is set, takes it and calls it with the cancel
// spin lock held and CancelIrql set; the routine releases the lock
// (IoReleaseCancelSpinLock(irp->CancelIrql)) and completes the IRP. Returns TRUE when
// a routine was called. IRQL <= DISPATCH_LEVEL.
BOOLEAN IoCancelIrp(PIRP irp);
// Reads irp->Cancel safely against a concurrent IoCancelIrp. Any IRQL.
inline BOOLEAN KxIrpCancelled(PIRP irp) {
    return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE);
}

// The system-wide cancel spin lock. IRQL <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL.
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// ---- Building requests ----

// A device-control request (IRP_MJ_DEVICE_CONTROL, or IRP_MJ_INTERNAL_DEVICE_CONTROL
// when `internal`) for the stack of `deviceObject`, ready to send with IoCallDriver.
// Buffers by the code's method: METHOD_BUFFERED copies the input into a system buffer
// and copies IoStatus.Information bytes back to `outputBuffer` at completion (an
// Information larger than outputLength is a bugcheck); METHOD_NEITHER passes
// `inputBuffer` as Type3InputBuffer and `outputBuffer` as UserBuffer. The direct
// methods need MDLs, which this kernel does not build: nullptr. When the request
// completes the I/O manager writes *ioStatus, sets `event` (if any) and frees the IRP;
// the caller neither frees nor reuses it. nullptr when the pool fails. IRQL <=
// DISPATCH_LEVEL (the caller waits at PASSIVE_LEVEL).
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus);

// A synchronous request of majorFunction IRP_MJ_READ, IRP_MJ_WRITE (with `buffer`,
// `length`, `startingOffset`), IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN, IRP_MJ_PNP or
// IRP_MJ_POWER (no buffer), finished by the I/O manager like the request above.
// Reads and writes to a DO_BUFFERED_IO device go through a system buffer; to a
// DO_DIRECT_IO device they need an MDL: nullptr. Other major functions: nullptr.
// IRQL <= DISPATCH_LEVEL.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatus);

// An IRP_MJ_PNP request with minor code `minor` for the stack whose top is
// `deviceObject`: IoAllocateIrp(deviceObject->StackSize), next location filled,
// IoStatus.Status = STATUS_NOT_SUPPORTED and Information 0, as the PnP manager sends
// them. The caller fills the minor code's parameters, sends it (KxCallDriverAndWait
// suits) and frees it with IoFreeIrp. nullptr when the pool fails. IRQL <=
// DISPATCH_LEVEL.
PIRP KxBuildPnpIrp(PDEVICE_OBJECT deviceObject, UCHAR minor);

// Sends the IRP's next location (already filled: IoCopyCurrentIrpStackLocationToNext
// to forward a request, or by a builder) to `deviceObject` with a completion routine
// of its own that takes the IRP back (STATUS_MORE_PROCESSING_REQUIRED), waits until
// the lower drivers complete it, and returns irp->IoStatus.Status. The IRP is the
// caller's again: it completes a forwarded IRP or frees its own. A dispatch routine
// that returns without completing the IRP and without STATUS_PENDING is a bugcheck.
// PASSIVE_LEVEL.
NTSTATUS KxCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp);
