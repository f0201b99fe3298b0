// The streaming engine's view of the USB control side: thin calls over engine/usb that
// keep its names apart from the engine core's (both declare the engine buffer tag).
//
// Every call runs at PASSIVE_LEVEL from the engine operations, never from a completion
// routine; the USB device context is created and destroyed with the streaming engine.
#pragma once

#include "platform/nt/ntkernel.h"
#include "platform/usb/usb.h"
#include "shared/settings_record.h"
#include "shared/status_block.h"

struct USB_DEVICE_CONTEXT;
struct STREAM_ENGINE;

// The control side's streaming calls (mode flag changes, firmware update), answered by the
// streaming engine. PASSIVE_LEVEL.
void StreamUsbStop(STREAM_ENGINE* se);
void StreamUsbResetBuffers(STREAM_ENGINE* se);
void StreamUsbResetStreamState(STREAM_ENGINE* se);
NTSTATUS StreamUsbStart(STREAM_ENGINE* se);
BOOLEAN StreamUsbStreamsExist(STREAM_ENGINE* se);
NTSTATUS StreamUsbSaveSettings(STREAM_ENGINE* se);

// The pipes the streams use, found in the current pipe list; a null handle for a pipe
// the list lacks.
struct STREAM_PIPES {
    USBD_PIPE_HANDLE audioOut;
    USBD_PIPE_HANDLE audioIn;
    USBD_PIPE_HANDLE midiIn;
    ULONG pipeCount; // pipes in the list
};

// Pool-allocated, zeroed context over `lowerDevice` whose streaming calls go to the
// functions above with `streamContext`. Null when the pool fails.
USB_DEVICE_CONTEXT* StreamUsbCreate(PDEVICE_OBJECT lowerDevice, POOL_TYPE poolType,
                                    kalix::SettingsRecord* settings, kalix::StatusBlock* status,
                                    STREAM_ENGINE* se);
// Releases the configuration (null configuration selected when one was) and the context.
void StreamUsbDestroy(USB_DEVICE_CONTEXT* usb);
// Device and configuration descriptors, then the configuration.
NTSTATUS StreamUsbConfigure(USB_DEVICE_CONTEXT* usb);

BOOLEAN StreamUsbFirmwareUpdateRunning(const USB_DEVICE_CONTEXT* usb);
// Mirrors the engine's running flag: control transfers are refused while it is set.
void StreamUsbSetRunning(USB_DEVICE_CONTEXT* usb, BOOLEAN running);

// Last bulk IN, last interrupt IN and last interrupt OUT pipe of the list.
void StreamUsbScanPipes(const USB_DEVICE_CONTEXT* usb, STREAM_PIPES* pipes);
NTSTATUS StreamUsbResetPipe(USB_DEVICE_CONTEXT* usb, USBD_PIPE_HANDLE pipe);

NTSTATUS StreamUsbSendRate(USB_DEVICE_CONTEXT* usb, ULONG rate);
NTSTATUS StreamUsbReadRate(USB_DEVICE_CONTEXT* usb, ULONG* rate);
NTSTATUS StreamUsbReapplyMode(USB_DEVICE_CONTEXT* usb);
NTSTATUS StreamUsbReadModeRegister(USB_DEVICE_CONTEXT* usb);
NTSTATUS StreamUsbSelectAlternates(USB_DEVICE_CONTEXT* usb);
NTSTATUS StreamUsbReadVersion(USB_DEVICE_CONTEXT* usb);
