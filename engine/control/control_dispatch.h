// The control request protocol of Kalix16Drv: the group dispatcher that serves the
// 128-byte control request block of every user-mode program, and the release of what a
// process registered through it when that process ends.
//
// Contexts: PASSIVE_LEVEL on the calling thread, attached to the calling process (its
// caller addresses and event handles resolve there). Requests are not serialised: any
// number run at once, from any processes. A request goes through three steps:
// - ControlCopyIn reads every caller buffer the block names into CONTROL_CALLER_DATA,
//   before any engine is reached or any lock taken;
// - ControlDispatch serves the block against the engine states of the context, on
//   which the driver holds references for it; the commands that change the engine's
//   streaming state or talk to the device take the engine's control lock, the codec
//   bytes its codec writer lock, shared buffers the table's lock, mappings and events
//   their own (all declared with the engine state and the table), each only around
//   what it guards;
// - ControlCopyOut writes the results the command produced for the caller's buffers,
//   after the references were dropped.
// Only a new shared buffer's address (written as the buffer is made, so that a caller
// who cannot take it gets no buffer) and the mappings a command makes in the caller's
// process reach the caller from ControlDispatch, and never under a lock.
//
// Caller addresses named in the block are reached only through the checked copies of
// the current process (KxCopyFromUser, KxCopyToUser): an address that is not readable or
// writable for the needed length fails the request with STATUS_ACCESS_VIOLATION and
// changes nothing.
#pragma once

#include "engine/state/engine_state.h"
#include "engine/state/shared_buffers.h"
#include "shared/control_request.h"
#include "shared/settings_record.h"

// What one request may reach.
struct CONTROL_CONTEXT {
    ENGINE_STATE* state;                // the device's; null fails every request
    SHARED_BUFFER_TABLE* sharedBuffers; // the driver's, common to all its devices
    // The engine state of every started device of the driver (the request's own among
    // them): a shared buffer that goes away is first taken out of their channel tables.
    ENGINE_STATE* const* engines;
    ULONG engineCount;
};

// The most codec bytes one request sends (the codec ring's size).
inline constexpr ULONG kControlMaxCodecBytes = 1024;
inline constexpr ULONG kControlFirmwareBlockBytes = 64;

// The caller's buffers of one request, copied in before and out after it is served.
struct CONTROL_CALLER_DATA {
    kalix::SettingsRecord settings; // ApplySettings in, GetSettings out
    UCHAR codec[kControlMaxCodecBytes];
    UCHAR firmware[kControlFirmwareBlockBytes];
    BOOLEAN settingsOut; // write `settings` to the block's settings address
};

// Step 1: STATUS_SUCCESS, or the reason the request fails before it is served
// (STATUS_ACCESS_VIOLATION for an unreadable buffer, STATUS_INVALID_PARAMETER for more
// codec bytes than the ring holds). Reads nothing else.
NTSTATUS ControlCopyIn(const kalix::ControlRequestBlock* block, CONTROL_CALLER_DATA* data);

// Step 2: serves one block in place: STATUS_INVALID_PARAMETER without an engine state,
// for a group other than 1..3 or a command its group does not serve (the block is then
// unchanged); otherwise the command's status, with its results written into the block
// and `data`.
NTSTATUS ControlDispatch(const CONTROL_CONTEXT* context, kalix::ControlRequestBlock* block,
                         CONTROL_CALLER_DATA* data);

// Step 3: writes what step 2 left for the caller's buffers; `status` is step 2's, the
// result the request's (STATUS_ACCESS_VIOLATION when a buffer is not writable).
NTSTATUS ControlCopyOut(const kalix::ControlRequestBlock* block, const CONTROL_CALLER_DATA* data,
                        NTSTATUS status);

// Process `processId` ends. Called attached to it, for each started device: disables the
// ASIO channels it enabled (the engine goes idle when nothing else is enabled), undoes
// its status block mappings and drops its event registrations.
void ControlReleaseProcessOnDevice(ENGINE_STATE* state, HANDLE processId);
// Then once: takes its shared buffers out of every engine's channel table and frees them.
void ControlReleaseProcessSharedBuffers(const CONTROL_CONTEXT* context, HANDLE processId);
