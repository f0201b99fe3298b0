// The main device's Plug and Play and power handling: start, release of the device
// resources, removal, bus relations and the power policy.
//
// Contexts: PASSIVE_LEVEL. The Plug and Play handlers run one at a time (the PnP
// manager serialises them) and are called with the remove lock held; KalixRemoveMainDevice
// releases it itself, the others leave that to their caller. The power handler holds the
// remove lock until the power request has finished.
#pragma once

#include "engine/driver/device_extension.h"

// The main device's Plug and Play request (after the child flag chose it).
NTSTATUS KalixMainDevicePnp(MAIN_DEVICE_EXTENSION* extension, PIRP irp);
// IRP_MN_START_DEVICE: the lower stack first, then the engine state object, the device
// interface and child device 1. Completes the request.
NTSTATUS KalixStartMainDevice(MAIN_DEVICE_EXTENSION* extension, PIRP irp);
// Stop, surprise removal and removal: the engine state object (stop notification,
// destruction) and the enabled device interface, each released once however often
// this is called.
void KalixReleaseDeviceResources(MAIN_DEVICE_EXTENSION* extension);
// IRP_MN_REMOVE_DEVICE: drains the remove lock, releases what is left, passes the
// removal down, deletes the children and the device. The extension is gone afterwards.
NTSTATUS KalixRemoveMainDevice(MAIN_DEVICE_EXTENSION* extension, PIRP irp);
// IRP_MN_QUERY_DEVICE_RELATIONS / BusRelations: the children after the entries a
// driver above already listed; passes the request down.
NTSTATUS KalixQueryBusRelations(MAIN_DEVICE_EXTENSION* extension, PIRP irp);
// IRP_MJ_POWER of the main device: IRP_MN_SET_POWER and IRP_MN_QUERY_POWER through the
// power policy (system requests become device requests), the rest passed down.
NTSTATUS KalixMainDevicePower(MAIN_DEVICE_EXTENSION* extension, PIRP irp);
