// The group dispatcher, the copies of the caller's buffers around it, and the
// caller-memory helpers of the control request protocol.
#include "engine/control/control_internal.h"
#include "platform/nt/user_memory.h"
#include "shared/little_endian.h"

// Step 1 copies up to kControlMaxCodecBytes into data->codec, so tying that limit to
// CODEC_RING_BYTES keeps any accepted request within one ring's capacity; the build fails if
// either value changes alone.
static_assert(kControlMaxCodecBytes == CODEC_RING_BYTES);

namespace {

namespace cr = kalix::control_request;
using kalix::DeviceCommand;
using kalix::RequestGroup;
using kalix::SettingsCommand;

// Each group numbers its commands in its own enum, so a match needs both the group word and the
// command word of the block.
bool Is(const kalix::ControlRequestBlock* block, RequestGroup group, ULONG command) {
    return block->Get(cr::kGroup) == static_cast<ULONG>(group) && block->Get(cr::kCommand) == command;
}

bool IsSettings(const kalix::ControlRequestBlock* block, SettingsCommand command) {
    return Is(block, RequestGroup::Settings, static_cast<ULONG>(command));
}

bool IsDevice(const kalix::ControlRequestBlock* block, DeviceCommand command) {
    return Is(block, RequestGroup::Device, static_cast<ULONG>(command));
}

// The commands that change the engine's streaming state, its settings or the device's
// registers: served one at a time per engine (its control lock). The others read
// shared words, or have narrow locks of their own, and never wait for these.
bool TakesControlLock(const kalix::ControlRequestBlock* block) {
    const ULONG command = block->Get(cr::kCommand);
    // An unknown group or command returns false, so an invalid request reaches ServeGroup without
    // the lock and fails there with STATUS_INVALID_PARAMETER.
    switch (static_cast<RequestGroup>(block->Get(cr::kGroup))) {
    case RequestGroup::Device:
        switch (static_cast<DeviceCommand>(command)) {
        case DeviceCommand::ReadModeRegister:
        case DeviceCommand::WriteModeRegister:
        case DeviceCommand::SetModeFlags:
        case DeviceCommand::WriteFirmwareBlock:
            return true;
        default:
            return false;
        }
    case RequestGroup::StreamingClient:
        switch (static_cast<kalix::StreamingCommand>(command)) {
        case kalix::StreamingCommand::SetStreamSampleRate:
        case kalix::StreamingCommand::SetChannelsActiveMask:
        case kalix::StreamingCommand::SetChannelsActive:
        case kalix::StreamingCommand::ResetStreams:
            return true;
        default:
            return false;
        }
    case RequestGroup::Settings:
        switch (static_cast<SettingsCommand>(command)) {
        case SettingsCommand::GetSettings:
        case SettingsCommand::ApplySettings:
        case SettingsCommand::ApplyAndSaveSettings:
        case SettingsCommand::SetLatency:
        case SettingsCommand::ResyncSampleRate:
        case SettingsCommand::StopStreaming:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

// Routes on the group word only; the group handlers switch on request->command, which
// ControlDispatch has already read from the block.
NTSTATUS ServeGroup(CONTROL_REQUEST* request) {
    switch (static_cast<RequestGroup>(request->block->Get(cr::kGroup))) {
    case RequestGroup::Device:
        return ControlDeviceGroup(request);
    case RequestGroup::StreamingClient:
        return ControlStreamingGroup(request);
    case RequestGroup::Settings:
        return ControlSettingsGroup(request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

NTSTATUS ControlCopyIn(const kalix::ControlRequestBlock* block, CONTROL_CALLER_DATA* data) {
    // Cleared first, so ControlCopyOut writes nothing back unless a handler sets it during this
    // request, including for commands that copy nothing in.
    data->settingsOut = FALSE;
    if (IsSettings(block, SettingsCommand::ApplySettings) ||
        IsSettings(block, SettingsCommand::ApplyAndSaveSettings)) {
        return KxCopyFromUser(&data->settings, CallerPointer(block->Get(cr::kSettingsAddress)),
                              sizeof(data->settings));
    }
    if (IsDevice(block, DeviceCommand::SendCodecBytes)) {
        const ULONG count = block->Get(cr::kByteCount);
        // A zero count reads nothing and never touches the caller's data address.
        if (count == 0) {
            return STATUS_SUCCESS;
        }
        // The bytes must all fit: a codec frame cut short would set the wrong gains.
        if (count > kControlMaxCodecBytes) {
            return STATUS_INVALID_PARAMETER;
        }
        return KxCopyFromUser(data->codec, CallerPointer(block->Get(cr::kDataAddress)), count);
    }
    if (IsDevice(block, DeviceCommand::WriteFirmwareBlock)) {
        // Zeroed before the length check, so a block whose stated length is not exactly 64 still
        // succeeds, with no bytes copied and the handler seeing 64 zero bytes; for example, a
        // length of 32 yields all zeros.
        RtlZeroMemory(data->firmware, sizeof(data->firmware));
        if (block->Get(cr::kFirmwareBlockLength) == sizeof(data->firmware)) {
            return KxCopyFromUser(data->firmware, CallerPointer(block->Get(cr::kFirmwareBlockAddress)),
                                  sizeof(data->firmware));
        }
    }
    // Commands that name no caller buffer fall through to success with nothing copied.
    return STATUS_SUCCESS;
}

NTSTATUS ControlDispatch(const CONTROL_CONTEXT* context, kalix::ControlRequestBlock* block,
                         CONTROL_CALLER_DATA* data) {
    // Fails before any lock is taken or the block is read further.
    if (context->state == nullptr || context->state->engine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CONTROL_REQUEST request{};
    request.context = context;
    request.block = block;
    request.data = data;
    request.state = context->state;
    request.se = context->state->engine;
    request.engine = request.se->engine;
    // The handlers switch on this copy of the command word, taken once from the block before
    // serving.
    request.command = block->Get(cr::kCommand);
    // The lock decision is made once, and the same flag releases it, so lock and unlock stay
    // paired even though the handler writes results into the block.
    const bool locked = TakesControlLock(block);
    if (locked) {
        EngineStateLockControl(request.state);
    }
    const NTSTATUS status = ServeGroup(&request);
    if (locked) {
        EngineStateUnlockControl(request.state);
    }
    return status;
}

NTSTATUS ControlCopyOut(const kalix::ControlRequestBlock* block, const CONTROL_CALLER_DATA* data,
                        NTSTATUS status) {
    // Only the settings record goes back here. A failed status passes through without a write, and
    // a success that never set settingsOut is returned unchanged.
    if (!NT_SUCCESS(status) || data->settingsOut == FALSE) {
        return status;
    }
    // For a successful GetSettings, the record goes to kSettingsAddress; an unwritable address
    // turns the result into the copy's failure status.
    return KxCopyToUser(CallerPointer(block->Get(cr::kSettingsAddress)), &data->settings,
                        sizeof(data->settings));
}

NTSTATUS ControlWriteCallerU64(ULONGLONG address, ULONGLONG value) {
    UCHAR bytes[sizeof(ULONGLONG)];
    // Serialised into a local byte array first, so the caller always receives exactly eight bytes
    // in little-endian order whatever the host order; for example, 0x0102 arrives as 02 01
    // followed by six zero bytes.
    kalix::StoreLittleEndian<uint64_t>(bytes, value);
    return KxCopyToUser(CallerPointer(address), bytes, sizeof(bytes));
}
