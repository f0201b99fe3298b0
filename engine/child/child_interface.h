// The interfaces Kalix16Drv serves to the driver on its child device: the direct-call
// interface (reference counting on the main device, one entry function with a command
// number and a parameter block) and the standard bus interface with the driver's one
// static DMA adapter.
//
// Contexts:
// - ChildAnswerQueryInterface: PASSIVE_LEVEL, the child's IRP_MN_QUERY_INTERFACE
//   (Plug and Play requests are serialised by the PnP manager).
// - The entry function: PASSIVE_LEVEL or DISPATCH_LEVEL from the child driver; results
//   only in the parameter block.
// - DirectCallWaitForReapply: PASSIVE_LEVEL, the main device's stop paths.
#pragma once

#include "engine/driver/device_extension.h"
#include "shared/direct_call_interface.h"

// Answers the child's IRP_MN_QUERY_INTERFACE when the type is one of ours: *answered is
// TRUE and the result is the status to complete the request with. For any other type
// *answered is FALSE (the caller forwards the request to the parent's stack) and the
// result is meaningless.
NTSTATUS ChildAnswerQueryInterface(PDEVICE_OBJECT child, PIRP irp, BOOLEAN* answered);

// The entry function handed out in the direct-call interface.
void DirectCallEntry(void* engineState, uint32_t command, kalix::DirectCallParameters* parameters);

// Waits until a running settings re-apply thread has ended and releases it. Null is ignored.
void DirectCallWaitForReapply(ENGINE_STATE* state);
