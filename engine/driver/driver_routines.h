// The routines DriverEntry installs in Kalix16Drv's driver object. Each dispatch
// routine serves both kinds of device and tells them apart by the extension's child
// flag (IsChildDevice).
//
// Contexts: AddDevice, IRP_MJ_PNP and DriverUnload at PASSIVE_LEVEL from the Plug and
// Play manager, one at a time; IRP_MJ_POWER at PASSIVE_LEVEL (the main device is power
// pageable); create, close, cleanup and device control at PASSIVE_LEVEL in the caller's
// thread; system control at PASSIVE_LEVEL.
#pragma once

#include "platform/nt/ntkernel.h"

// Pool tag of the Plug and Play and power answers and records: identity strings,
// relations lists, power contexts.
inline constexpr ULONG kKalixPnpTag = KX_TAG("Qel3");

NTSTATUS KalixAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
void KalixDriverUnload(PDRIVER_OBJECT driver);
// Does nothing; registered at driver entry and after each AddDevice.
void KalixReinitialize(PDRIVER_OBJECT driver, PVOID context, ULONG count);

NTSTATUS KalixDispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS KalixDispatchPower(PDEVICE_OBJECT device, PIRP irp);
// Main device: counts open handles, completes with success.
NTSTATUS KalixDispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS KalixDispatchClose(PDEVICE_OBJECT device, PIRP irp);
// Main device: the control requests of user-mode programs, under the remove lock.
NTSTATUS KalixDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
// IRP_MJ_SYSTEM_CONTROL and IRP_MJ_CLEANUP: passed down the main device's stack.
NTSTATUS KalixDispatchPassDown(PDEVICE_OBJECT device, PIRP irp);
