// The child's IRP_MN_QUERY_INTERFACE as the driver answers it: the child-driver interface
// (engine/child) told what it needs of the child's main device.
//
// PASSIVE_LEVEL, the child's Plug and Play request. The reference functions handed out
// run at any IRQL <= DISPATCH_LEVEL (interlocked on the main extension's interface
// reference count; a dereference never takes it below zero).
#pragma once

#include "engine/child/child_interface.h"
#include "engine/driver/device_extension.h"

// As ChildAnswerQueryInterface, for `child` one of our child devices (anything else, or
// a child without a parent, fails with STATUS_INVALID_PARAMETER, answered).
NTSTATUS KalixAnswerChildQueryInterface(PDEVICE_OBJECT child, PIRP irp, BOOLEAN* answered);
