// Overlapped requests of a daemon client (DeviceControlOverlapped, daemon_wire.h).
//
// How the kernel reaches a pending request's buffers: by bounce. The client library
// copies the caller's input (and, for the direct methods, the output's present bytes) into
// the request message after checking them in its own memory; the daemon keeps that copy
// as the request's buffers for the IRP's whole life (KX_IO_CALLER_BUFFERS: the driver's
// MDL locks the daemon's copy) and sends the driver's output back with the Reply or with
// ControlDone, which the client library copies into the caller's buffer. So nothing in
// the daemon ever reads or writes a client's memory for these requests, a request that
// ends after its client died touches nothing but the daemon's copy, and a client that
// freed its buffer early gets STATUS_ACCESS_VIOLATION from its own checked copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/daemon/remote_process.h"
#include "platform/nt/process_io.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::host::daemon {

// Submits the overlapped request `request` of the client whose process is `process`;
// its ControlDone goes to `outbox`. STATUS_PENDING, or the request's final status with
// *information and *output (what goes back after the Reply); STATUS_INVALID_PARAMETER for
// a malformed message or METHOD_NEITHER (the client library sends those synchronously).
// PASSIVE_LEVEL, on the thread serving the client.
NTSTATUS SubmitOverlapped(PEPROCESS process, const std::shared_ptr<RemoteOutbox>& outbox,
                          const wire::DaemonReceived& request, uint64_t* information,
                          std::vector<uint8_t>* output);

} // namespace kalix::host::daemon
