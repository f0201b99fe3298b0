// Completing, passing down and synchronously forwarding requests of Kalix16Drv's
// devices.
//
// Contexts: KalixCompleteRequest and KalixPassDown at IRQL <= DISPATCH_LEVEL;
// KalixForwardAndWait at PASSIVE_LEVEL (it waits), from a dispatch routine that holds
// the request.
#pragma once

#include "platform/nt/ntkernel.h"

// Sets the request's status (Information is left as it is), completes it and returns
// the status.
NTSTATUS KalixCompleteRequest(PIRP irp, NTSTATUS status);
// Gives the current stack location to `lower` unchanged and returns what it returned.
NTSTATUS KalixPassDown(PDEVICE_OBJECT lower, PIRP irp);
// Sends the request to `lower` with a copy of the current stack location, waits until
// the lower drivers completed it and returns its status. The request is the caller's
// again, to complete.
NTSTATUS KalixForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
