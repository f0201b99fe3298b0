// What Kalix16Drv keeps for its user-mode clients across devices: the list of its main
// devices, the shared buffer table common to them, and the client lock. The lock
// serialises control requests, the release of what an ending process registered, and
// the moments an engine state object comes and goes, so that none of them sees an
// engine, a mapping or a shared buffer half made or half gone.
//
// Contexts: PASSIVE_LEVEL. KalixClientsInitialize runs in DriverEntry before any device
// exists, KalixClientsShutdown in DriverUnload after the last one went. The process
// notify routine (registered by KalixClientsInitialize) runs attached to the ending
// process and takes the lock itself. The lock is not recursive.
#pragma once

#include "engine/control/control_dispatch.h"
#include "engine/driver/device_extension.h"

constexpr ULONG KALIX_MAX_MAIN_DEVICES = 16;

// Empty list and table, lock free, process notify routine registered (its status).
NTSTATUS KalixClientsInitialize();
// Removes the notify routine and releases the shared buffers left (each unmapped in
// the process that made it).
void KalixClientsShutdown();

void KalixClientsLock();
void KalixClientsUnlock();

// AddDevice and removal. STATUS_INSUFFICIENT_RESOURCES when the list is full. Take the
// lock themselves.
NTSTATUS KalixClientsAddDevice(MAIN_DEVICE_EXTENSION* extension);
void KalixClientsRemoveDevice(MAIN_DEVICE_EXTENSION* extension);

// Lock held: the context of a control request on a device whose engine state is `state`
// (null when it has none). `engines` receives the engine states of every device and
// must hold KALIX_MAX_MAIN_DEVICES entries.
void KalixClientsControlContext(ENGINE_STATE* state, ENGINE_STATE** engines, CONTROL_CONTEXT* context);
