/*
 * Gives the streaming engine its USB control calls over engine/usb. StreamUsbCreate builds a
 * zeroed pool context that carries the engine pointer and a table of the engine's StreamUsb*
 * callbacks. StreamUsbConfigure reads the descriptors before it selects a configuration.
 * StreamUsbDestroy clears the running flag, then releases the configuration and frees the context.
 * The other calls pass rate, mode, alternate and version requests straight to engine/usb, and
 * StreamUsbScanPipes sorts the context's pipes by type and direction.
 */
#include "engine/stream/stream_device.h"

#include "engine/usb/usb_device.h"

namespace {
// One constant table is shared by every context created here; the engine itself travels separately
// in StreamContext.
const USB_STREAM_OPERATIONS kStreamOperations = {
    StreamUsbStop,  StreamUsbResetBuffers, StreamUsbResetStreamState,
    StreamUsbStart, StreamUsbStreamsExist, StreamUsbSaveSettings,
};
} // namespace

USB_DEVICE_CONTEXT* StreamUsbCreate(PDEVICE_OBJECT lowerDevice, POOL_TYPE poolType,
                                    kalix::SettingsRecord* settings, kalix::StatusBlock* status,
                                    STREAM_ENGINE* se) {
    auto* usb = static_cast<USB_DEVICE_CONTEXT*>(
        ExAllocatePoolWithTag(poolType, sizeof(USB_DEVICE_CONTEXT), ENGINE_BUFFER_TAG));
    if (usb == nullptr) {
        return nullptr;
    }
    // Zeroing leaves the pipe count, flags and pipe pointers empty until StreamUsbConfigure fills
    // them.
    RtlZeroMemory(usb, sizeof *usb);
    usb->LowerDevice = lowerDevice;
    usb->PoolType = poolType;
    usb->Settings = settings;
    usb->Status = status;
    usb->Streams = &kStreamOperations;
    usb->StreamContext = se;
    return usb;
}

void StreamUsbDestroy(USB_DEVICE_CONTEXT* usb) {
    if (usb == nullptr) {
        return;
    }
    // Control transfers are refused while this flag is set, so it is cleared first to let the
    // release's request go out.
    usb->StreamingRunning = FALSE;
    UsbReleaseConfiguration(usb);
    ExFreePoolWithTag(usb, ENGINE_BUFFER_TAG);
}

NTSTATUS StreamUsbConfigure(USB_DEVICE_CONTEXT* usb) {
    const NTSTATUS status = UsbReadDescriptors(usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return UsbSelectConfiguration(usb);
}

BOOLEAN StreamUsbFirmwareUpdateRunning(const USB_DEVICE_CONTEXT* usb) {
    return usb->FirmwareUpdateRunning;
}

void StreamUsbSetRunning(USB_DEVICE_CONTEXT* usb, BOOLEAN running) {
    usb->StreamingRunning = running;
}

void StreamUsbScanPipes(const USB_DEVICE_CONTEXT* usb, STREAM_PIPES* pipes) {
    RtlZeroMemory(pipes, sizeof *pipes);
    pipes->pipeCount = usb->PipeCount;
    // Both bounds apply: a PipeCount above USB_MAX_PIPES reads no further, though pipeCount still
    // reports the full count. A later match overwrites an earlier one.
    for (ULONG i = 0; i < usb->PipeCount && i < USB_MAX_PIPES; ++i) {
        const USBD_PIPE_INFORMATION* pipe = usb->Pipes[i];
        if (pipe == nullptr) {
            continue;
        }
        // Bit 7 of a USB endpoint address marks IN. Bulk OUT pipes and pipes of any other type are
        // skipped.
        const bool in = (pipe->EndpointAddress & 0x80) != 0;
        if (pipe->PipeType == UsbdPipeTypeBulk && in) {
            pipes->midiIn = pipe->PipeHandle;
        } else if (pipe->PipeType == UsbdPipeTypeInterrupt && in) {
            pipes->audioIn = pipe->PipeHandle;
        } else if (pipe->PipeType == UsbdPipeTypeInterrupt) {
            pipes->audioOut = pipe->PipeHandle;
        }
    }
}

NTSTATUS StreamUsbResetPipe(USB_DEVICE_CONTEXT* usb, USBD_PIPE_HANDLE pipe) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(usb->PoolType, sizeof(URB), ENGINE_BUFFER_TAG));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildPipeRequest(urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
    const NTSTATUS status = UsbCallSync(usb, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE);
    ExFreePoolWithTag(urb, ENGINE_BUFFER_TAG);
    return status;
}

NTSTATUS StreamUsbSendRate(USB_DEVICE_CONTEXT* usb, ULONG rate) {
    return SendSampleRate(usb, rate);
}

NTSTATUS StreamUsbReadRate(USB_DEVICE_CONTEXT* usb, ULONG* rate) {
    return ReadDeviceRate(usb, rate);
}

NTSTATUS StreamUsbReapplyMode(USB_DEVICE_CONTEXT* usb) {
    ApplyDeviceMode(usb);
    return STATUS_SUCCESS;
}

NTSTATUS StreamUsbReadModeRegister(USB_DEVICE_CONTEXT* usb) {
    UCHAR value = 0;
    return ReadModeRegister(usb, &value);
}

NTSTATUS StreamUsbSelectAlternates(USB_DEVICE_CONTEXT* usb) {
    return SelectStreamingAlternates(usb);
}

NTSTATUS StreamUsbReadVersion(USB_DEVICE_CONTEXT* usb) {
    UCHAR version[KX_VERSION_BYTES] = {};
    return ReadDeviceVersion(usb, version, TRUE);
}
