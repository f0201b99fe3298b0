// The child devices of the main device (Kalix16Drv as a bus driver): creation at start,
// retirement when a restart replaces them, deletion, and the Plug and Play and power
// requests that reach a child.
//
// Contexts: PASSIVE_LEVEL, Plug and Play and power paths, which the PnP manager
// serialises for Plug and Play; a forwarded child request completes on whatever thread
// and IRQL (<= DISPATCH_LEVEL) the parent's stack completes it.
#pragma once

#include "engine/driver/device_extension.h"

// Creates the child with index 1 and appends it to the child list.
// STATUS_INSUFFICIENT_RESOURCES when the list is full; IoCreateDevice's failure as is.
NTSTATUS KalixCreateChildDevice(MAIN_DEVICE_EXTENSION* extension);
// Moves every listed child to the retired children and empties the list (a start
// creates a new child 1; the old ones are no longer reported).
void KalixRetireChildren(MAIN_DEVICE_EXTENSION* extension);
// Main device removal: deletes every listed and retired child.
void KalixDeleteChildren(MAIN_DEVICE_EXTENSION* extension);

// The child's Plug and Play and power requests (after the child flag chose them).
NTSTATUS KalixChildDevicePnp(CHILD_DEVICE_EXTENSION* child, PIRP irp);
NTSTATUS KalixChildDevicePower(CHILD_DEVICE_EXTENSION* child, PIRP irp);
// IRP_MN_QUERY_ID: the child's identity strings in paged pool (tag Qel3), each ending
// in two zero characters. Sets Information and returns the status to complete with.
NTSTATUS KalixAnswerChildId(const CHILD_DEVICE_EXTENSION* child, PIRP irp);
// Sends a copy of the child's request to the top of the main device's stack and
// completes the child's request with the answer. Returns STATUS_PENDING (or the
// child's own status when no request could be allocated; the request is then
// completed).
NTSTATUS KalixForwardChildRequestToParent(CHILD_DEVICE_EXTENSION* child, PIRP irp);
