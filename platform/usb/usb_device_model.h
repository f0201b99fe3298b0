// What the bus asks of a device plugged into it: the device's side of the wire.
//
// Only USB requests cross into a model: control transfers on endpoint 0 (standard,
// class and vendor; the bus itself reads the descriptors and sends SET_CONFIGURATION,
// SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT) through Control when a client selects
// a configuration or an interface or resets a pipe) and the data stage of bulk and
// interrupt transfers. A model answers what it does not know with
// USBD_STATUS_STALL_PID. Transfers cancelled or failed by the bus never reach it.
//
// Calls into a model never overlap for one device (the bus serialises them), come from
// the bus's worker thread (data) or the client's thread (control), at PASSIVE_LEVEL or
// DISPATCH_LEVEL: a model must not block on kernel objects or call into the kernel.
#pragma once

#include "platform/usb/usb.h"

// The 8-byte setup packet of a control transfer, fields in host order.
struct KxUsbSetupPacket {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};

// How long the device takes for one transfer: `frames` at `framesPerSecond`. A
// transfer of 0 frames (or a rate of 0) completes as soon as it is its turn.
struct KxUsbTransferPace {
    ULONG frames;
    ULONG framesPerSecond;
};

struct KxUsbDeviceModelOps {
    // A control transfer. `data` holds setup->wLength bytes: the host's bytes for an
    // OUT request, room for the answer for an IN request. The model sets
    // *actualLength (<= wLength) to the bytes it took or returned. Returns
    // USBD_STATUS_SUCCESS or USBD_STATUS_STALL_PID (nothing transferred then).
    USBD_STATUS (*Control)(PVOID model, const KxUsbSetupPacket* setup, PUCHAR data, PULONG actualLength);

    // The data stage of a bulk or interrupt transfer on `endpointAddress` (bit 7 =
    // IN). OUT: `length` bytes to consume. IN: room for `length` bytes, the model
    // sets *actualLength. Returns USBD_STATUS_SUCCESS, or an error (STALL_PID for an
    // endpoint that is not active in the current alternate settings).
    USBD_STATUS(*Transfer)
    (PVOID model, UCHAR endpointAddress, PUCHAR buffer, ULONG length, PULONG actualLength);

    // The device time the next transfer of `length` bytes on the endpoint takes,
    // asked right before Transfer; used by real-time and fast pacing.
    KxUsbTransferPace (*Pace)(PVOID model, UCHAR endpointAddress, ULONG length);
};
