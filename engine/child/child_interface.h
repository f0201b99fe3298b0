// The interfaces Kalix16Drv serves to the driver on its child device: the direct-call
// interface (reference counting on the main device, one entry function with a command
// number and a parameter block) and the standard bus interface with the driver's one
// static DMA adapter.
//
// Contexts:
// - ChildAnswerQueryInterface: PASSIVE_LEVEL, the child's IRP_MN_QUERY_INTERFACE
//   (Plug and Play requests are serialised by the PnP manager).
// - The reference functions handed out in the interface are the main device's own
//   (CHILD_INTERFACE_SOURCE): the driver's, not this unit's.
// - The entry function: IRQL <= DISPATCH_LEVEL from the child driver, except the
//   commands that talk to the device or start a thread (EnableStreamChannels,
//   DisableStreamChannels, SetSampleRateFromChild, ReapplySettings), which need
//   PASSIVE_LEVEL. Results only in the parameter block. No lock of its own: table
//   entries are single stores, everything else goes through the engine's operations.
// - DMA adapter operations: IRQL <= DISPATCH_LEVEL; the adapter and its one slot are
//   shared by every child of the driver and guarded by the adapter's own spin lock.
// - DirectCallWaitForReapply: PASSIVE_LEVEL, the main device's stop paths, not
//   concurrently with a ReapplySettings command.
//
// Memory: allocations through the DMA adapter are nonpaged pool of the driver's pool
// type, tagged Qe11 (common buffers) and Qe22 (map registers).
#pragma once

#include "engine/state/engine_state.h"
#include "shared/direct_call_interface.h"

// Answers the child's IRP_MN_QUERY_INTERFACE when the type is one of ours: *answered is
// TRUE and the result is the status to complete the request with. For any other type
// *answered is FALSE (the caller forwards the request to the parent's stack) and the
// result is meaningless.
// - Direct-call interface type: a Size below 56 fails with STATUS_INVALID_PARAMETER; a
//   Version of 0 returns the status the request already has; otherwise the 56 bytes are
//   filled (Context and reference functions those of `main`, EntryContext its engine
//   state object, child index 1), one interface reference is taken and the result is STATUS_SUCCESS. No
//   interface buffer fails with STATUS_INVALID_PARAMETER; a main device without an
//   engine state object (not started) with STATUS_DEVICE_NOT_READY. Only success takes
//   a reference.
// - GUID_BUS_INTERFACE_STANDARD: with an interface buffer of at least 64 bytes it is
//   filled (Context the child device object, reference functions that do nothing,
//   GetDmaAdapter; the other members null); STATUS_SUCCESS, also without a buffer. A
//   smaller buffer fails with STATUS_INVALID_PARAMETER.
// - A request without an interface type, or to a device that is not a child, fails
//   with STATUS_INVALID_PARAMETER.
// `main` is what the driver knows of the child's main device; null for a device that is
// not a child (or has no parent), which fails with STATUS_INVALID_PARAMETER.
struct CHILD_INTERFACE_SOURCE {
    PVOID context;             // the direct-call interface's Context (the main device's extension)
    ENGINE_STATE* engineState; // null while the main device is not started
    // The main device's interface reference counting, handed out in the interface.
    kalix::InterfaceReferenceFunction interfaceReference;
    kalix::InterfaceReferenceFunction interfaceDereference;
};
NTSTATUS ChildAnswerQueryInterface(PDEVICE_OBJECT child, PIRP irp, const CHILD_INTERFACE_SOURCE* main,
                                   BOOLEAN* answered);

// The entry function handed out in the direct-call interface; `engineState` is the
// ENGINE_STATE whose engine is a STREAM_ENGINE. Commands as numbered in
// kalix::DirectCallCommand. Stream commands (SetStreamBuffers, EnableStreamChannels,
// DisableStreamChannels, SetStreamRings) whose direction, stream or channel range
// (stream channel numbers above 15) falls outside the engine's tables, and a nonzero
// SetStreamBuffers base with a stride of 0 or above 2^31 - 1, do nothing at all.
// Without an engine state, QueryCurrentRate answers the fallback, QueryLatency 0 and
// the constant queries their constants; everything else does nothing.
void DirectCallEntry(void* engineState, uint32_t command, kalix::DirectCallParameters* parameters);

// Waits until a running settings re-apply thread has ended and releases its thread
// object. Null is ignored.
void DirectCallWaitForReapply(ENGINE_STATE* state);
