// System threads and thread objects.
//
// PsCreateSystemThread starts a kernel thread at PASSIVE_LEVEL running `start`,
// attributed to the driver that created it (kernel.h). Its thread object is a
// dispatcher object: it becomes signalled when the thread ends, so a driver waits
// for its thread with KeWaitForSingleObject on the referenced object. The thread
// ends by returning from `start` or with PsTerminateSystemThread; it must end at
// PASSIVE_LEVEL holding no spin lock (a bugcheck otherwise). A system thread still
// running when the kernel shuts down is a bugcheck too.
//
// Every thread that calls into the kernel has a thread object (PsGetCurrentThread);
// threads the kernel did not create get one for their lifetime.
//
// Needs a running kernel. Creation at PASSIVE_LEVEL.
#pragma once

#include "platform/nt/event.h"
#include "platform/nt/handles.h"

struct KTHREAD; // body: DISPATCHER_HEADER first, then the kernel's own fields
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

using KSTART_ROUTINE = void(PVOID context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// *threadHandle receives a kernel handle to the new thread (close it with ZwClose).
// objectAttributes is accepted and ignored; process must be nullptr (the system
// process; STATUS_INVALID_PARAMETER otherwise); clientId, when given, points to a
// CLIENT_ID that receives the thread's identity.
// STATUS_INSUFFICIENT_RESOURCES when the object or the OS thread cannot be made.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, PVOID objectAttributes,
                              HANDLE process, PVOID clientId, PKSTART_ROUTINE start, PVOID context);
// Ends the calling system thread with `exitStatus` (does not return): the thread's
// stack is unwound to its start frame, so no function between may be noexcept. From
// a thread the kernel did not create it returns STATUS_INVALID_PARAMETER, as on
// Windows.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

// The calling thread's object (no reference taken). Any IRQL.
PETHREAD PsGetCurrentThread();
PKTHREAD KeGetCurrentThread();
HANDLE PsGetCurrentThreadId();
BOOLEAN PsIsSystemThread(PETHREAD thread);
// The exit status of an ended thread; STATUS_PENDING while it runs.
NTSTATUS KxThreadExitStatus(PETHREAD thread);

// Priorities are recorded and reported; the host scheduler is not changed.
constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// System threads that have not yet ended (leak checks in tests).
SIZE_T KxSystemThreadsRunning();
