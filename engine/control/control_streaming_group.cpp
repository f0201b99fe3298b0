// Group 2: the streaming client (client kind ASIO).
#include "engine/control/control_internal.h"
#include "engine/core/engine_periods.h"
#include "shared/shared_access.h"

namespace {

namespace cr = kalix::control_request;
using kalix::StreamingCommand;

} // namespace

// Dispatches the streaming client's commands by request->command. Each case reads its arguments
// from the request block, and any value outside the listed commands returns
// STATUS_INVALID_PARAMETER.
NTSTATUS ControlStreamingGroup(CONTROL_REQUEST* request) {
    kalix::ControlRequestBlock* block = request->block;
    switch (static_cast<StreamingCommand>(request->command)) {
    case StreamingCommand::SetPeriodEvent:
        // Registers in the EngineEventPeriod slot; a handle of 0 releases the calling process's
        // registration instead (see ControlRegisterEvent).
        return ControlRegisterEvent(request, EngineEventPeriod, block->Get(cr::kPeriodEvent));
    case StreamingCommand::SetStreamSampleRate: {
        const ULONG rate = block->Get(cr::kSampleRate);
        // lastRateRequest is zeroed before the change is tried, and the command reports success
        // whatever EngineSetSampleRate returns.
        kalix::StoreShared(request->state->statusBlock->lastRateRequest, 0u);
        // An unsupported rate leaves the engine at its rate: callers read the outcome back.
        (void)EngineSetSampleRate(request->se, rate);
        return STATUS_SUCCESS;
    }
    case StreamingCommand::SetChannelBuffer:
        return ControlSetChannelBuffer(request);
    case StreamingCommand::SetChannelsActiveMask:
        return ControlSetChannelsActiveMask(request);
    case StreamingCommand::CreateSharedBuffer:
        return ControlCreateSharedBuffer(request);
    case StreamingCommand::SetChannelsActive:
        return ControlSetChannelsActive(request);
    case StreamingCommand::ResetStreams:
        // The switch value goes to EngineResetOrStop as sent, and the command reports success
        // whatever it does.
        EngineResetOrStop(request->se, block->Get(cr::kSwitch));
        return STATUS_SUCCESS;
    case StreamingCommand::QueryAsioBusy:
        // kResult is always 1 or 0 here.
        block->Set(cr::kResult, ControlAsioBusy(request->engine) ? 1u : 0u);
        return STATUS_SUCCESS;
    case StreamingCommand::SubmitOutputHalf: {
        const ULONG half = block->Get(cr::kHalfIndex);
        const ULONG handOver = block->Get(cr::kHandOverSwitch);
        return SubmitAsioOutputHalf(request->engine, half, handOver);
    }
    case StreamingCommand::ReadErrorFlag:
        // The value EngineStateTakePendingError returns is written to kResult, and the command
        // always succeeds.
        block->Set(cr::kResult, EngineStateTakePendingError(request->state));
        return STATUS_SUCCESS;
    case StreamingCommand::MapStatusBlock:
        // Slot A is this group's mapping slot; any map switch other than 1 unmaps the caller's own
        // mapping.
        return ControlMapStatusBlock(request, EngineMappingSlotA);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
