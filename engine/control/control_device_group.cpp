// Group 1: driver identity and version, device registers, codec bytes, firmware blocks
// and the unload of the audio driver's service.
#include "engine/control/control_device_usb.h"
#include "engine/control/control_internal.h"
#include "platform/nt/driver_module.h"
#include "shared/device_interface.h"

namespace {

namespace cr = kalix::control_request;
using kalix::DeviceCommand;

// Reported by QueryChannelCounts; fixed, not read from the device.
constexpr ULONG kChannelCountInputs = 16;
constexpr ULONG kChannelCountOutputs = 8;

// ZwUnloadDriver takes the service's registry key path, not a file name.
const WCHAR kAudioServicePath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KALIX16WDM_01";

void UnloadAudioService() {
    UNICODE_STRING path;
    // Initialised from the constant path, so the string needs no freeing.
    RtlInitUnicodeString(&path, kAudioServicePath);
    // Not loaded, or still serving its device: either way there is nothing to report.
    (void)ZwUnloadDriver(&path);
}

// The bytes (copied in) must all fit: a codec frame cut short would set the wrong gains.
// Senders take the ring's single writer place in turn.
NTSTATUS SendCodec(CONTROL_REQUEST* request) {
    const ULONG count = request->block->Get(cr::kByteCount);
    // An empty send succeeds without taking the writer lock.
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    // The lock is held from the room check through the send, so no other sender can use up the
    // room in between.
    EngineStateLockCodecWriter(request->state);
    const int32_t room = kalix::RingWriteAvailable(&request->engine->m_CodecRingBuffer);
    // A room of zero or less, or fewer free bytes than requested, sends nothing at all.
    const bool fits = room > 0 && count <= static_cast<ULONG>(room);
    const ULONG sent = fits ? SendWholeCodecBytes(request->se, request->data->codec, count) : 0;
    EngineStateUnlockCodecWriter(request->state);
    // A send cut short fails too, even though some bytes already went out.
    return fits && sent == count ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS WriteFirmware(CONTROL_REQUEST* request) {
    const ULONG length = request->block->Get(cr::kFirmwareBlockLength);
    const ULONG number = request->block->Get(cr::kFirmwareBlockNumber);
    const NTSTATUS written =
        ControlWriteFirmwareBlock(request->se->usb, length, request->data->firmware, number);
    // The write's outcome goes into the block as 1 or 0; the request itself always succeeds.
    request->block->Set(cr::kFirmwareSuccess, NT_SUCCESS(written) ? 1u : 0u);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ControlDeviceGroup(CONTROL_REQUEST* request) {
    kalix::ControlRequestBlock* block = request->block;
    // Commands not listed fail with STATUS_INVALID_PARAMETER; Ignored4 and Ignored5 succeed doing
    // nothing.
    switch (static_cast<DeviceCommand>(request->command)) {
    case DeviceCommand::QueryInterfaceVersion:
        block->Set(cr::kVersionMajor, kalix::kInterfaceVersionMajor);
        block->Set(cr::kVersionMinor, kalix::kInterfaceVersionMinor);
        return STATUS_SUCCESS;
    case DeviceCommand::Ignored4:
    case DeviceCommand::Ignored5:
        return STATUS_SUCCESS;
    case DeviceCommand::QueryChannelCounts:
        block->Set(cr::kInputChannelCount, kChannelCountInputs);
        block->Set(cr::kOutputChannelCount, kChannelCountOutputs);
        return STATUS_SUCCESS;
    case DeviceCommand::QueryDriverVersion:
        block->Set(cr::kVersionMajor, kalix::kDriverVersionMajor);
        block->Set(cr::kVersionMinor, kalix::kDriverVersionMinor);
        return STATUS_SUCCESS;
    case DeviceCommand::UnloadAudioService:
        UnloadAudioService();
        return STATUS_SUCCESS;
    case DeviceCommand::SendCodecBytes:
        return SendCodec(request);
    case DeviceCommand::ReadModeRegister: {
        // Starts at 0, so the block gets a defined byte even if the read leaves the value
        // untouched.
        UCHAR value = 0;
        (void)ControlReadModeRegister(request->se->usb, &value);
        block->Set(cr::kRegisterByte, value);
        return STATUS_SUCCESS;
    }
    case DeviceCommand::WriteModeRegister:
        (void)ControlWriteModeRegister(request->se->usb, static_cast<UCHAR>(block->Get(cr::kRegisterByte)));
        return STATUS_SUCCESS;
    case DeviceCommand::SetModeFlags:
        (void)ControlSetModeFlags(request->se->usb, static_cast<UCHAR>(block->Get(cr::kRegisterByte)));
        return STATUS_SUCCESS;
    case DeviceCommand::WriteFirmwareBlock:
        return WriteFirmware(request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
