// Pieces shared by the command handlers of the control request protocol.
#pragma once

#include "engine/control/control_dispatch.h"
#include "engine/stream/stream_engine.h"

// One request being served: the block (in the system buffer) and what it reaches.
struct CONTROL_REQUEST {
    const CONTROL_CONTEXT* context;
    kalix::ControlRequestBlock* block;
    CONTROL_CALLER_DATA* data; // the caller's buffers, copied in and to be copied out
    ENGINE_STATE* state;
    STREAM_ENGINE* se;
    ENGINE_CONTEXT* engine;
    ULONG command;
};

// The command handlers of each group; STATUS_INVALID_PARAMETER for a command not served.
NTSTATUS ControlDeviceGroup(CONTROL_REQUEST* request);
NTSTATUS ControlStreamingGroup(CONTROL_REQUEST* request);
NTSTATUS ControlSettingsGroup(CONTROL_REQUEST* request);

// ---- Channel activation (client kind ASIO) ----
// SetChannelsActiveMask (mask bits 0..15 playback, 16..31 capture) and SetChannelsActive
// (one mask per direction): the idle check and the channel operations in the order of
// each command. Writes the result word.
NTSTATUS ControlSetChannelsActiveMask(CONTROL_REQUEST* request);
NTSTATUS ControlSetChannelsActive(CONTROL_REQUEST* request);
// The idle check: when no channel 0..7 of any kind is enabled, flag 1 resets the
// engine's buffers and rate tables, flag 0 clears them and stops streaming; any other
// flag does nothing.
constexpr ULONG CONTROL_IDLE_RESET = 1;
constexpr ULONG CONTROL_IDLE_STOP = 0;
void ControlIdleCheck(CONTROL_REQUEST* request, ULONG flag);
BOOLEAN ControlChannelEnabled(const ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel);
// 1 + the lowest client kind with an enabled channel, or 0.
ULONG ControlActiveClientKind(const ENGINE_CONTEXT* engine);
// Channel 0 of the ASIO kind enabled in either direction and a liveness counter of 9 or less.
BOOLEAN ControlAsioBusy(const ENGINE_CONTEXT* engine);
// Any channel of any client kind enabled.
BOOLEAN ControlAnyChannelEnabled(const ENGINE_CONTEXT* engine);

// ---- Shared buffers and channel buffers ----
NTSTATUS ControlCreateSharedBuffer(CONTROL_REQUEST* request);
NTSTATUS ControlSetChannelBuffer(CONTROL_REQUEST* request);
// Clears every channel buffer entry of `state`'s engine that points into the buffer.
void ControlDetachSharedBuffer(ENGINE_STATE* state, const SHARED_BUFFER_RECORD* record);

// ---- Status block mappings and events ----
// Map (switch 1) or unmap through `slot`; the results at 24 and 32.
NTSTATUS ControlMapStatusBlock(CONTROL_REQUEST* request, ULONG slot);
// Registers the handle in `slot`; a null handle drops the caller's own registration.
NTSTATUS ControlRegisterEvent(CONTROL_REQUEST* request, ULONG slot, ULONGLONG handle);

// ---- Caller memory ----
// Writes a little-endian u64 to a caller address (STATUS_ACCESS_VIOLATION when not writable).
NTSTATUS ControlWriteCallerU64(ULONGLONG address, ULONGLONG value);
// The caller address as a pointer (it is only ever handed to the checked copies).
inline void* CallerPointer(ULONGLONG address) {
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(address));
}
