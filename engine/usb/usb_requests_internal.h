// Helpers shared by the request files of this folder: per-call URBs and control requests.
// PASSIVE_LEVEL, like everything in usb_device.h.
#pragma once

#include "engine/usb/usb_device.h"

// A zeroed URB of `Size` bytes from the context's pool (ENGINE_BUFFER_TAG), or nullptr.
PURB AllocateUrb(PUSB_DEVICE_CONTEXT Device, ULONG Size);
void FreeUrb(PURB Urb);

// One vendor or class control request (`Function` = URB_FUNCTION_VENDOR_* or
// URB_FUNCTION_CLASS_*, which names the recipient) through UsbCallSync. `DeviceToHost`
// selects the direction. *Transferred (optional) receives the bytes moved.
NTSTATUS SendControlRequest(PUSB_DEVICE_CONTEXT Device, USHORT Function, BOOLEAN DeviceToHost, UCHAR Request,
                            USHORT Value, USHORT Index, PVOID Buffer, ULONG Length, BOOLEAN AllowDuringUpdate,
                            ULONG* Transferred);

// The same for an IN request that must deliver exactly `Length` bytes: a short answer
// counts as a failure (STATUS_DEVICE_DATA_ERROR).
NTSTATUS ReadControlData(PUSB_DEVICE_CONTEXT Device, USHORT Function, UCHAR Request, USHORT Value,
                         USHORT Index, PVOID Buffer, ULONG Length, BOOLEAN AllowDuringUpdate);
