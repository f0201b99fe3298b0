/*
 * Writes one fixed-size firmware block to the device with a vendor control request, then reads the
 * same block back and succeeds only if it matches the caller's data. Any running stream is reset
 * and stopped before the write. FirmwareUpdateRunning is set for every block but
 * KX_FIRMWARE_LAST_BLOCK. The last block clears the flag and rereads the device version, so its
 * caller must send the blocks in order and end with that one.
 */
#include "engine/usb/usb_requests_internal.h"

namespace {

NTSTATUS ReadFirmwareBlock(PUSB_DEVICE_CONTEXT Device, USHORT Block, UCHAR* Buffer) {
    // Value 0 and Index = block number. ReadControlData fails a short answer, and
    // AllowDuringUpdate is TRUE so the read goes through while FirmwareUpdateRunning is set.
    return ReadControlData(Device, URB_FUNCTION_VENDOR_DEVICE, KX_REQUEST_FIRMWARE_BLOCK, 0, Block, Buffer,
                           KX_FIRMWARE_BLOCK_BYTES, TRUE);
}

} // namespace

NTSTATUS WriteFirmwareBlockOp(PUSB_DEVICE_CONTEXT Device, ULONG Length, const UCHAR* Data, ULONG Block) {
    // A wrong length also clears FirmwareUpdateRunning, which ends the update sequence.
    if (Length != KX_FIRMWARE_BLOCK_BYTES) {
        Device->FirmwareUpdateRunning = FALSE;
        return STATUS_UNSUCCESSFUL;
    }
    // The block travels as the 16-bit Index, so 0x10000 is refused rather than truncated to block
    // 0.
    if (Block > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT block = static_cast<USHORT>(Block);
    if (Device->StreamingRunning) {
        Device->Streams->ResetStreamBuffers(Device->StreamContext);
        Device->Streams->StopStreaming(Device->StreamContext);
    }
    if (Block != KX_FIRMWARE_LAST_BLOCK) {
        Device->FirmwareUpdateRunning = TRUE;
    }

    UCHAR readBack[KX_FIRMWARE_BLOCK_BYTES];
    // Only block 0 is preceded by a read that must succeed; its contents are overwritten by the
    // read at 41.
    if (Block == 0 && !NT_SUCCESS(ReadFirmwareBlock(Device, 0, readBack))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The request only reads the block; the copy keeps the caller's buffer out of the URB.
    UCHAR data[KX_FIRMWARE_BLOCK_BYTES];
    std::memcpy(data, Data, sizeof(data));
    if (!NT_SUCCESS(SendControlRequest(Device, URB_FUNCTION_VENDOR_DEVICE, FALSE, KX_REQUEST_FIRMWARE_BLOCK,
                                       0, block, data, sizeof(data), TRUE, nullptr))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The status is kept, not returned at once, so the last block's cleanup runs even when this
    // read fails.
    const NTSTATUS readStatus = ReadFirmwareBlock(Device, block, readBack);
    if (Block == KX_FIRMWARE_LAST_BLOCK) {
        Device->FirmwareUpdateRunning = FALSE;
        UCHAR version[KX_VERSION_BYTES];
        ReadDeviceVersion(Device, version, TRUE);
    }
    if (!NT_SUCCESS(readStatus)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return std::memcmp(readBack, Data, KX_FIRMWARE_BLOCK_BYTES) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
