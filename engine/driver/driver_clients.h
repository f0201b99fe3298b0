// What Kalix16Drv keeps for its user-mode clients across devices: the list of its main
// devices with the engine state each publishes, the shared buffer table common to them,
// and the references that keep an engine state alive while a control request or an
// ending process uses it.
//
// No lock is held around a control request. The list lock (a spin lock) guards only the
// list, the published engine states and their reference counts: a request takes a
// reference on the engine states it may reach and drops it when done; a device stop
// first withdraws its engine state (no new reference is handed out) and then waits until
// the last reference is dropped before it releases the engine. The narrow locks of the
// rest (shared buffer table, mapping slots, event slots, engine control, codec writer,
// process-end release) are documented where they are declared.
//
// Contexts: PASSIVE_LEVEL. KalixClientsInitialize runs in DriverEntry before any device
// exists, KalixClientsShutdown in DriverUnload after the last one went. The process
// notify routine (registered by KalixClientsInitialize) runs attached to the ending
// process.
#pragma once

#include "engine/control/control_dispatch.h"
#include "engine/driver/device_extension.h"

constexpr ULONG KALIX_MAX_MAIN_DEVICES = 16;

// Empty list and table, process notify routine registered (its status).
NTSTATUS KalixClientsInitialize();
// Removes the notify routine and releases the shared buffers left (each unmapped in
// the process that made it).
void KalixClientsShutdown();

// AddDevice and removal. STATUS_INSUFFICIENT_RESOURCES when the list is full.
NTSTATUS KalixClientsAddDevice(MAIN_DEVICE_EXTENSION* extension);
void KalixClientsRemoveDevice(MAIN_DEVICE_EXTENSION* extension);

// Device start: makes `state` the device's engine state for requests (it was null).
void KalixClientsPublishEngine(MAIN_DEVICE_EXTENSION* extension, ENGINE_STATE* state);
// Device stop or removal: withdraws the device's engine state and returns it once no
// request or ending process holds a reference on it any more (null when none).
ENGINE_STATE* KalixClientsWithdrawEngine(MAIN_DEVICE_EXTENSION* extension);

// The context of a control request on `extension` (null for an ending process): a
// reference on the engine state of every device that has one, in `engines` (which must
// hold KALIX_MAX_MAIN_DEVICES entries), the request's own (or null) in context->state.
// Every such context is ended with KalixClientsEndContext.
void KalixClientsBeginContext(MAIN_DEVICE_EXTENSION* extension, ENGINE_STATE** engines,
                              CONTROL_CONTEXT* context);
void KalixClientsEndContext(CONTROL_CONTEXT* context);
