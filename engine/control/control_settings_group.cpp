// Group 3: the settings record, latency, streaming control and notification events.
#include "engine/control/control_internal.h"
#include "engine/core/settings_persistence.h"
#include "engine/stream/stream_device.h"
#include "shared/shared_access.h"

namespace {

namespace cr = kalix::control_request;
using kalix::SettingsCommand;

// The latency that GetLatency reports while no status block is mapped.
constexpr ULONG kLatencyWithoutStatusBlock = 128;
// Both bounds are inclusive: 32 and 1024 are accepted, while 31 or 1025 fail.
constexpr ULONG kMinimumLatency = 32;
constexpr ULONG kMaximumLatency = 1024;

// The record is written to the caller's address after the request (ControlCopyOut).
NTSTATUS GetSettings(CONTROL_REQUEST* request) {
    // While streaming runs the device is not asked and the record keeps the bytes it has.
    (void)StreamUsbReadVersion(request->se->usb);
    RtlCopyMemory(&request->data->settings, &request->engine->settings, sizeof(kalix::SettingsRecord));
    // ControlCopyOut writes the record to the caller only after ControlDispatch has released the
    // control lock.
    request->data->settingsOut = TRUE;
    return STATUS_SUCCESS;
}

// The record was copied in before the request (ControlCopyIn).
NTSTATUS ApplySettings(CONTROL_REQUEST* request, bool saveAgain) {
    const NTSTATUS status = EngineApplySettings(request->se, &request->data->settings);
    // The record is saved only after the apply succeeds, and from engine->settings as applied
    // rather than from the caller's copy. A failed save is ignored, so the status stays the
    // apply's.
    if (NT_SUCCESS(status) && saveAgain) {
        ENGINE_CONTEXT* engine = request->engine;
        (void)SaveSettingsRecord(engine->physicalDeviceObject, &engine->settings,
                                 sizeof(kalix::SettingsRecord));
    }
    return status;
}

// The engine is dimensioned for 32..1024 frames per period.
NTSTATUS SetLatency(CONTROL_REQUEST* request) {
    const ULONG frames = request->block->Get(cr::kLatency);
    const ULONG force = request->block->Get(cr::kForce);
    if (frames < kMinimumLatency || frames > kMaximumLatency) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without force, any enabled channel of any client kind blocks the change; for example, 256
    // frames with force 0 and one channel enabled fail, while the same request with force 1 sets
    // the latency.
    if (force == 0 && ControlAnyChannelEnabled(request->engine)) {
        return STATUS_INVALID_PARAMETER;
    }
    EngineSetLatency(request->se, frames);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ControlSettingsGroup(CONTROL_REQUEST* request) {
    kalix::ControlRequestBlock* block = request->block;
    switch (static_cast<SettingsCommand>(request->command)) {
    case SettingsCommand::GetSettings:
        return GetSettings(request);
    case SettingsCommand::ApplySettings:
        return ApplySettings(request, false);
    case SettingsCommand::MapStatusBlockB:
        return ControlMapStatusBlock(request, EngineMappingSlotB);
    case SettingsCommand::SetLatency:
        return SetLatency(request);
    case SettingsCommand::GetLatency: {
        // Takes no control lock (not listed by TakesControlLock); it reads the shared latency word
        // of the mapped status block.
        const kalix::StatusBlock* status = request->state->statusBlock;
        block->Set(cr::kLatency,
                   status == nullptr ? kLatencyWithoutStatusBlock : kalix::LoadShared(status->latency));
        return STATUS_SUCCESS;
    }
    // These succeed with no effect and leave the block unchanged.
    case SettingsCommand::Ignored6:
    case SettingsCommand::Ignored17:
    case SettingsCommand::Ignored18:
    case SettingsCommand::Ignored19:
    case SettingsCommand::Ignored20:
        return STATUS_SUCCESS;
    case SettingsCommand::SetPanelEvent:
        return ControlRegisterEvent(request, EngineEventPanel, block->Get(cr::kEventHandle));
    case SettingsCommand::ResyncSampleRate:
        (void)EngineResyncRate(request->se);
        return STATUS_SUCCESS;
    case SettingsCommand::ApplyAndSaveSettings:
        return ApplySettings(request, true);
    case SettingsCommand::QueryActiveClientKind:
        // Writes 0 when no channel is enabled, otherwise 1 plus the lowest client kind with one
        // enabled.
        block->Set(cr::kActiveClientKind, ControlActiveClientKind(request->engine));
        return STATUS_SUCCESS;
    case SettingsCommand::SetRemovalEvent:
        return ControlRegisterEvent(request, EngineEventRemoval, block->Get(cr::kEventHandle));
    case SettingsCommand::StopStreaming:
        (void)EngineStop(request->se);
        return STATUS_SUCCESS;
    default:
        // The block is left unchanged for any command this group does not serve.
        return STATUS_INVALID_PARAMETER;
    }
}
