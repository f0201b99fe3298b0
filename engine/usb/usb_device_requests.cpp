/*
 * Holds the device-specific requests, built on SendControlRequest and ReadControlData, and none of
 * them is allowed during a firmware update. Because UsbCallSync refuses while streams run,
 * WriteModeRegister stops them itself, while the other requests fail in that state. Reads copy
 * into the caller's output only after a full-length reply.
 */
#include "engine/usb/usb_requests_internal.h"

NTSTATUS ReadModeRegister(PUSB_DEVICE_CONTEXT Device, UCHAR* Value) {
    UCHAR value = 0;
    const NTSTATUS status = ReadControlData(Device, URB_FUNCTION_VENDOR_DEVICE, KX_REQUEST_MODE_REGISTER, 0,
                                            0, &value, sizeof(value), FALSE);
    if (!NT_SUCCESS(status)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    *Value = value;
    return STATUS_SUCCESS;
}

NTSTATUS WriteModeRegister(PUSB_DEVICE_CONTEXT Device, UCHAR Value) {
    if (Device->StreamingRunning) {
        // StopStreaming must clear StreamingRunning; otherwise UsbCallSync refuses the write
        // below.
        Device->Streams->StopStreaming(Device->StreamContext);
    }
    // The register value sits in the low byte of wValue, so 0xB2 gives 0xFFB2.
    const NTSTATUS status = SendControlRequest(
        Device, URB_FUNCTION_VENDOR_DEVICE, FALSE, KX_REQUEST_MODE_REGISTER,
        static_cast<USHORT>(KX_MODE_REGISTER_WRITE_BASE | Value), 0, nullptr, 0, FALSE, nullptr);
    if (!NT_SUCCESS(status)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    UCHAR readBack = 0;
    // The read-back's result does not change the return; success depends only on the write.
    ReadModeRegister(Device, &readBack);
    return STATUS_SUCCESS;
}

NTSTATUS SelectDeviceMode(PUSB_DEVICE_CONTEXT Device, UCHAR Mode) {
    // For example, mode 9 becomes 0, giving wValue 0x0348, and mode 3 gives 0x034B.
    const UCHAR x = Mode > KX_SELECT_MODE_MAX ? 0 : Mode;
    // The status is dropped, so a refused or failed request still reports success.
    SendControlRequest(Device, URB_FUNCTION_VENDOR_DEVICE, FALSE, KX_REQUEST_SELECT_MODE,
                       static_cast<USHORT>(KX_SELECT_MODE_BASE + x), KX_SELECT_MODE_INDEX, nullptr, 0, FALSE,
                       nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS ReadDeviceVersion(PUSB_DEVICE_CONTEXT Device, UCHAR Version[KX_VERSION_BYTES], BOOLEAN Fallback) {
    UCHAR reply[KX_VERSION_BYTES] = {};
    const NTSTATUS status = ReadControlData(Device, URB_FUNCTION_VENDOR_DEVICE, KX_REQUEST_VERSION, 0, 0,
                                            reply, sizeof(reply), FALSE);
    if (!NT_SUCCESS(status)) {
        if (Fallback) {
            // The fallback copy is whatever the last full reply left in VersionBytes.
            std::memcpy(Version, Device->VersionBytes, KX_VERSION_BYTES);
        }
        return STATUS_DEVICE_DATA_ERROR;
    }
    std::memcpy(Device->VersionBytes, reply, KX_VERSION_BYTES);
    std::memcpy(Version, reply, KX_VERSION_BYTES);
    // The settings record is optional, and the version is still returned without it.
    if (Device->Settings != nullptr) {
        Device->Settings->firmwareRevision = reply[0];
        Device->Settings->firmwareMajor = reply[1];
        Device->Settings->firmwareMinor = reply[2];
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadDeviceRate(PUSB_DEVICE_CONTEXT Device, ULONG* Rate) {
    UCHAR bytes[KX_SAMPLING_FREQUENCY_BYTES] = {};
    const NTSTATUS status = ReadControlData(Device, URB_FUNCTION_CLASS_INTERFACE, KX_AUDIO_GET_CUR,
                                            KX_SAMPLING_FREQUENCY_CONTROL, 0, bytes, sizeof(bytes), FALSE);
    // On success the three bytes are combined little-endian, so 0x44, 0xAC, 0x00 give 0x00AC44,
    // which is 44100.
    if (!NT_SUCCESS(status)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    *Rate =
        static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16;
    return STATUS_SUCCESS;
}
