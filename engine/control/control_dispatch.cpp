// The group dispatcher and the caller-memory helpers of the control request protocol.
#include "engine/control/control_internal.h"
#include "platform/nt/user_memory.h"
#include "shared/little_endian.h"

NTSTATUS ControlDispatch(const CONTROL_CONTEXT* context, kalix::ControlRequestBlock* block) {
    if (context->state == nullptr || context->state->engine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CONTROL_REQUEST request{};
    request.context = context;
    request.block = block;
    request.state = context->state;
    request.se = context->state->engine;
    request.engine = request.se->engine;
    request.command = block->Get(kalix::control_request::kCommand);
    switch (static_cast<kalix::RequestGroup>(block->Get(kalix::control_request::kGroup))) {
    case kalix::RequestGroup::Device:
        return ControlDeviceGroup(&request);
    case kalix::RequestGroup::StreamingClient:
        return ControlStreamingGroup(&request);
    case kalix::RequestGroup::Settings:
        return ControlSettingsGroup(&request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ControlWriteCallerU64(ULONGLONG address, ULONGLONG value) {
    UCHAR bytes[sizeof(ULONGLONG)];
    kalix::StoreLittleEndian<uint64_t>(bytes, value);
    return KxCopyToUser(CallerPointer(address), bytes, sizeof(bytes));
}
