// The device register and firmware requests of group 1, over the engine's USB control
// side. Kept apart from the engine headers (both declare the engine buffer tag).
//
// Context: PASSIVE_LEVEL, control requests; the USB context is the streaming engine's.
#pragma once

#include "platform/nt/ntkernel.h"

struct USB_DEVICE_CONTEXT;

// The mode register into *value (left as it is when the device does not answer, as while
// streaming runs). The request's status.
NTSTATUS ControlReadModeRegister(USB_DEVICE_CONTEXT* usb, UCHAR* value);
NTSTATUS ControlWriteModeRegister(USB_DEVICE_CONTEXT* usb, UCHAR value);
NTSTATUS ControlSetModeFlags(USB_DEVICE_CONTEXT* usb, UCHAR flags);
// Block `number` of `length` bytes at `data` (64 readable bytes whatever the length).
NTSTATUS ControlWriteFirmwareBlock(USB_DEVICE_CONTEXT* usb, ULONG length, const UCHAR* data, ULONG number);
