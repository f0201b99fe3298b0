// The USB bus: a small bus driver ("usbhub") whose PDOs stand for plugged devices.
//
// Each plugged device gets a PDO that answers
//  - IRP_MJ_INTERNAL_DEVICE_CONTROL: IOCTL_INTERNAL_USB_SUBMIT_URB (usb.h),
//    IOCTL_INTERNAL_USB_RESET_PORT (success while connected) and
//    IOCTL_INTERNAL_USB_GET_PORT_STATUS;
//  - IRP_MJ_PNP: start, query id ("USB\VID_vvvv&PID_pppp"), capabilities (removable,
//    surprise removal OK), target relation, remove; others keep their status;
//  - IRP_MJ_POWER: success.
//
// URBs: get descriptor (device, configuration) and select configuration, select
// interface, reset pipe, vendor and class requests complete before IoCallDriver
// returns. Bulk and interrupt transfers are queued per endpoint and return
// STATUS_PENDING; the device's worker thread completes them in submission order per
// endpoint, at DISPATCH_LEVEL, as the pacing says:
//  - RealTime: each endpoint's n-th transfer is done on the device at anchor + (frames
//    of transfers 1..n) / rate, the anchor set when the endpoint starts (again) after
//    having nothing queued or when its rate changes. The worker sleeps until the next
//    such deadline of any endpoint and then completes every transfer that is due, a
//    transfer being due up to its own duration before its deadline, so that endpoints
//    share wake-ups (usb_pacing.h);
//  - Stepped: only when a test calls KxUsbStepEndpoint;
//  - Fast: without waiting, endpoints in the order of their device-time deadlines.
// IoCancelIrp on a queued transfer completes it (on the worker) with
// STATUS_CANCELLED / USBD_STATUS_CANCELED. After KxUsbUnplug every queued and every
// later request fails with STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE.
//
// Bad URBs fail without reaching the device, the URB status telling why:
// USBD_STATUS_INVALID_URB_FUNCTION (unknown function), USBD_STATUS_INVALID_PARAMETER
// (Length too small for the function, a buffer missing for its length, an MDL or a
// link given, a control transfer above 65535 bytes, select interface without the
// current configuration handle), USBD_STATUS_INVALID_PIPE_HANDLE (not an open pipe of
// this device) — all with STATUS_INVALID_PARAMETER; USBD_STATUS_INTERFACE_NOT_FOUND
// (STATUS_UNSUCCESSFUL) for an interface/alternate the device lacks;
// USBD_STATUS_BUFFER_TOO_SMALL (STATUS_BUFFER_TOO_SMALL) for an interface block
// without room for its pipes. A stall from the device is USBD_STATUS_STALL_PID with
// STATUS_UNSUCCESSFUL; a short IN answer without USBD_SHORT_TRANSFER_OK is
// USBD_STATUS_ERROR_SHORT_TRANSFER. A failed select leaves the configuration and its
// pipes as they were (except a configuration whose alternate the device refuses after
// taking the configuration: then no pipe stays open and the handle is void); a
// successful one closes the pipes it replaces and fails their queued transfers with
// USBD_STATUS_CANCELED.
//
// The bus and device calls below run at PASSIVE_LEVEL from the controlling thread (the
// machine or a test), never from a completion routine. Need a running kernel.
#pragma once

#include "platform/usb/usb_device_model.h"

enum class KxUsbPacing {
    RealTime,
    Stepped,
    Fast,
};

struct KxUsbBus;
struct KxUsbDevice;

// Loads the bus driver. STATUS_IMAGE_ALREADY_LOADED when a bus exists already;
// otherwise the load status.
NTSTATUS KxUsbBusCreate(KxUsbPacing pacing, KxUsbBus** bus);
// Unplugs and deletes every device left and unloads the bus driver. The stacks on its
// PDOs must have been torn down (nothing attached).
void KxUsbBusDestroy(KxUsbBus* bus);
KxUsbPacing KxUsbBusPacing(const KxUsbBus* bus);

// Plugs a device: creates its PDO ("\Device\USBPDO-n"), reads its device descriptor
// through `ops->Control` and starts its worker. `model` must outlive the device.
// STATUS_DEVICE_DATA_ERROR when the descriptor cannot be read; pool or device creation
// failures as they come.
NTSTATUS KxUsbPlug(KxUsbBus* bus, const KxUsbDeviceModelOps* ops, PVOID model, KxUsbDevice** device);
// The same under a given instance number (a unit plugged back in keeps its Plug and Play
// instance); 0 takes the next free one. STATUS_OBJECT_NAME_COLLISION when a device of the
// bus still holds that number.
NTSTATUS KxUsbPlugInstance(KxUsbBus* bus, const KxUsbDeviceModelOps* ops, PVOID model, ULONG instance,
                           KxUsbDevice** device);
PDEVICE_OBJECT KxUsbDevicePdo(const KxUsbDevice* device);
// The device's instance number (its Plug and Play instance id and "USBPDO-n").
ULONG KxUsbDeviceInstance(const KxUsbDevice* device);
// Surprise removal: the device is gone; pending and later requests fail (above). The
// PDO stays until KxUsbDelete. Idempotent.
void KxUsbUnplug(KxUsbDevice* device);
bool KxUsbIsConnected(const KxUsbDevice* device);
// Whether Plug and Play has removed the unplugged device (its PDO is deleted): its
// worker and memory can then go with KxUsbDelete without waiting for the bus's end.
bool KxUsbIsRemoved(const KxUsbDevice* device);
// Unplugs if needed, stops the worker and deletes the PDO (nothing may be attached to
// it any more).
void KxUsbDelete(KxUsbDevice* device);

// Stepped pacing: completes the oldest queued transfer of the endpoint on the worker
// and returns once its completion routine has returned (so a resubmission from it is
// already queued). STATUS_SUCCESS; STATUS_NOT_FOUND when none is queued;
// STATUS_INVALID_DEVICE_STATE under another pacing or after unplug.
NTSTATUS KxUsbStepEndpoint(KxUsbDevice* device, UCHAR endpointAddress);
// Transfers queued on the endpoint now.
ULONG KxUsbQueuedTransfers(KxUsbDevice* device, UCHAR endpointAddress);
// Transfers of the endpoint completed with data so far.
ULONGLONG KxUsbCompletedTransfers(KxUsbDevice* device, UCHAR endpointAddress);
// Real-time pacing: how often the endpoint went without a queued transfer past the
// deadline of its previous one (for OUT the device starved, for IN it had to drop
// data), and for how long in total (100 ns units). Zero under the other pacings.
struct KxUsbEndpointGaps {
    ULONGLONG gaps = 0;
    LONGLONG time100ns = 0;
};
KxUsbEndpointGaps KxUsbEndpointGapStatistics(KxUsbDevice* device, UCHAR endpointAddress);
