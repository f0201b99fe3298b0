/*
 * Thin forwarders that pass each group 1 mode-register or firmware-block request straight to the
 * USB device layer's matching operation and return its status unchanged, adding no checks or
 * locking of their own.
 */
#include "engine/control/control_device_usb.h"

#include "engine/usb/usb_device.h"

NTSTATUS ControlReadModeRegister(USB_DEVICE_CONTEXT* usb, UCHAR* value) {
    return ReadModeRegister(usb, value);
}

NTSTATUS ControlWriteModeRegister(USB_DEVICE_CONTEXT* usb, UCHAR value) {
    return WriteModeRegister(usb, value);
}

NTSTATUS ControlSetModeFlags(USB_DEVICE_CONTEXT* usb, UCHAR flags) {
    return SetModeFlagsOp(usb, flags);
}

NTSTATUS ControlWriteFirmwareBlock(USB_DEVICE_CONTEXT* usb, ULONG length, const UCHAR* data, ULONG number) {
    return WriteFirmwareBlockOp(usb, length, data, number);
}
