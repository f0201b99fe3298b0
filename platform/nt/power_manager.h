// The power manager: power requests between drivers, device power state records, and
// system sleep and wake of the whole device tree (pnp_manager.h).
//
// A system transition sends IRP_MN_QUERY_POWER and then IRP_MN_SET_POWER with the
// system state to the stack of every started device: leaves first when going to sleep,
// roots first when waking. The power policy owner of each stack (its function driver)
// answers a system request by requesting the matching device request with
// PoRequestPowerIrp, as on Windows; the manager sends no device requests itself.
#pragma once

#include "platform/nt/ntkernel.h"

using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                    PVOID context, PIO_STATUS_BLOCK ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// Builds a power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER with a device power
// state, or IRP_MN_WAIT_WAKE with a system state) and sends it to the top of the stack
// that `deviceObject` belongs to. When the request completes, `completionFunction`
// (optional) runs with the device given here, the minor code, the state, `context` and
// the request's status block, at the IRQL the request completed at; then the request
// is freed. *irp (optional) receives the request (valid until it completes). Returns
// STATUS_PENDING when sent; STATUS_INVALID_PARAMETER_2 for another minor code;
// STATUS_INVALID_PARAMETER_3 for a state outside D0..D3 (S0..S5 for wait-wake);
// STATUS_INSUFFICIENT_RESOURCES when the request cannot be allocated (nothing runs).
// IRQL <= DISPATCH_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);

// Passes a power request to the next driver (IoCallDriver). IRQL <= DISPATCH_LEVEL.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Power requests are not serialised per device here (as on Windows 6.0 and later):
// nothing to start. Any IRQL.
void PoStartNextPowerIrp(PIRP irp);
// Records the device's new power state (SystemPowerState records nothing, as on
// Windows); returns the state recorded before (PowerDeviceD0 for a device never set).
// IRQL <= DISPATCH_LEVEL.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);

// The device state last recorded with PoSetPowerState (PowerDeviceD0 when none).
DEVICE_POWER_STATE KxPoDevicePowerState(PDEVICE_OBJECT deviceObject);

// Puts the tree to sleep (PowerSystemSleeping1..PowerSystemHibernate) or wakes it
// (PowerSystemWorking). A refused query ends a sleep: the devices queried get
// IRP_MN_SET_POWER S0 (roots first) and the refusal is returned. Results otherwise:
// STATUS_SUCCESS (a failed set request is logged, as Windows cannot refuse it);
// STATUS_INVALID_PARAMETER for another state; STATUS_INVALID_DEVICE_STATE when the
// tree is already in that state or the PnP manager does not run. Waits for the whole
// transition. PASSIVE_LEVEL, not from the PnP worker.
NTSTATUS KxPoSetSystemPowerState(SYSTEM_POWER_STATE state);
// The state the tree was last set to (PowerSystemWorking at start).
SYSTEM_POWER_STATE KxPoSystemPowerState();
