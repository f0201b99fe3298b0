// The control request protocol of Kalix16Drv: the group dispatcher that serves the
// 128-byte control request block of every user-mode program, and the release of what a
// process registered through it when that process ends.
//
// Contexts: PASSIVE_LEVEL on the calling thread, attached to the calling process (its
// caller addresses and event handles resolve there), with the driver's client lock held:
// the driver serialises control requests and process ends against each other and
// against the start and stop of its engines, so nothing here takes a lock of its own
// beyond the engine's spin locks around the channel buffer table.
//
// Caller addresses named in the block are reached only through the checked copies of
// the current process (KxCopyFromUser, KxCopyToUser): an address that is not readable or
// writable for the needed length fails the request with STATUS_ACCESS_VIOLATION and
// changes nothing.
#pragma once

#include "engine/state/engine_state.h"
#include "engine/state/shared_buffers.h"
#include "shared/control_request.h"

// What one request may reach.
struct CONTROL_CONTEXT {
    ENGINE_STATE* state;                // the device's; null fails every request
    SHARED_BUFFER_TABLE* sharedBuffers; // the driver's, common to all its devices
    // The engine state of every started device of the driver (the request's own among
    // them): a shared buffer that goes away is first taken out of their channel tables.
    ENGINE_STATE* const* engines;
    ULONG engineCount;
};

// Serves one block in place: STATUS_INVALID_PARAMETER without an engine state, for a
// group other than 1..3 or a command its group does not serve (the block is then
// unchanged); otherwise the command's status, with its results written into the block.
NTSTATUS ControlDispatch(const CONTROL_CONTEXT* context, kalix::ControlRequestBlock* block);

// Process `processId` ends. Called attached to it, for each started device: disables the
// ASIO channels it enabled (the engine goes idle when nothing else is enabled), undoes
// its status block mappings and drops its event registrations.
void ControlReleaseProcessOnDevice(ENGINE_STATE* state, HANDLE processId);
// Then once: takes its shared buffers out of every engine's channel table and frees them.
void ControlReleaseProcessSharedBuffers(const CONTROL_CONTEXT* context, HANDLE processId);
