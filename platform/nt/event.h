// Dispatcher objects, events and waits.
//
// Every waitable object starts with a DISPATCHER_HEADER: events, thread objects
// (thread.h) and any later waitable kernel object. An object is signalled while its
// SignalState is positive. A satisfied wait on a synchronization event resets it (it
// releases one waiter per signal); notification events stay signalled and release
// every waiter until reset; a thread object is signalled when the thread has ended.
//
// Waits and time: timeouts are read against the kernel clock (time.h). Under the
// virtual clock a timed wait ends with STATUS_TIMEOUT only when virtual time passes
// its deadline (a test advancing the clock, or a delay or stall on another thread);
// it never depends on the wall clock.
//
// IRQL: KeSetEvent/KeResetEvent/KeClearEvent/KeReadStateEvent at <= DISPATCH_LEVEL.
// Waits at <= APC_LEVEL; at DISPATCH_LEVEL only with a zero timeout (a poll) — a
// null or nonzero timeout there is a bugcheck (IRQL_NOT_LESS_OR_EQUAL). Waiting on or
// setting something that was never initialised as a dispatcher object is a bugcheck
// (DRIVER_VERIFIER_DETECTED_VIOLATION). Waits need a running kernel.
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

// Object kinds in DISPATCHER_HEADER::Type.
enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    ThreadObject = 6,
};

struct DISPATCHER_HEADER {
    UCHAR Type; // KOBJECTS
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead; // wait blocks of the threads waiting on the object
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

enum KWAIT_REASON {
    Executive = 0,
    FreePage = 1,
    PageIn = 2,
    PoolAllocation = 3,
    DelayExecution = 4,
    Suspended = 5,
    UserRequest = 6,
};

enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Caller-supplied wait block storage of KeWaitForMultipleObjects (more than
// THREAD_WAIT_OBJECTS objects need one per object).
struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;
    PVOID Object;
    USHORT WaitKey;
    UCHAR WaitType;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;
constexpr KPRIORITY IO_SOUND_INCREMENT = 8;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Signals the event and releases waiters; returns the previous signal state.
// `wait` (the caller will wait right after) has no effect here.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Makes the event non-signalled; KeResetEvent returns the previous signal state.
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
// Releases the waiters a signal would release, then leaves the event non-signalled.
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

// ---- Signal hooks: waking a waiter outside this kernel (a daemon client's eventfd) ----
// A hook runs after every KeSetEvent and KePulseEvent of its event, once the event's
// waiters are released, on the signalling thread at its IRQL (up to DISPATCH_LEVEL)
// and outside the dispatcher lock. It must not block, allocate, wait, change hooks or
// signal an event that has a hook. An event has at most one hook; re-initialising or
// freeing an event with a hook is the hook owner's fault (clear it first).
using KX_EVENT_SIGNAL_HOOK = void(PVOID context);
using PKX_EVENT_SIGNAL_HOOK = KX_EVENT_SIGNAL_HOOK*;
// STATUS_INVALID_PARAMETER for a null hook, STATUS_OBJECT_NAME_COLLISION when the event
// already has one. PASSIVE_LEVEL.
NTSTATUS KxSetEventSignalHook(PRKEVENT event, PKX_EVENT_SIGNAL_HOOK hook, PVOID context);
// Removes the hook (nothing when there is none). When it returns the hook is not
// running and is not called again. PASSIVE_LEVEL, not from inside the hook.
void KxClearEventSignalHook(PRKEVENT event);

// Waits until `object` (a dispatcher object) is signalled.
// timeout: nullptr = forever; negative = relative, in 100 ns units; positive =
// absolute system time (time.h); zero = test and return.
// Returns STATUS_SUCCESS or STATUS_TIMEOUT. reason/mode/alertable are accepted and
// have no further effect (no APCs are delivered here).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
// WaitAny: STATUS_WAIT_0 + index of the object that satisfied the wait; WaitAll:
// STATUS_SUCCESS once all are signalled at the same time (all are then consumed
// together); STATUS_TIMEOUT. count is 1..MAXIMUM_WAIT_OBJECTS (a bugcheck otherwise);
// more than THREAD_WAIT_OBJECTS objects need waitBlocks, as on Windows.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlocks);
