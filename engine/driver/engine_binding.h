// How the driver shell starts and ends the engine of a device: the engine state object
// with the streaming engine on the device's stack, the child's period callbacks and the
// client period event hooked to the engine's periods.
//
// Contexts: PASSIVE_LEVEL, Plug and Play paths of the main device (start, stop, surprise
// removal, removal), which the PnP manager serialises.
#pragma once

#include "engine/driver/device_extension.h"

struct STREAM_ENGINE;

// Device start: creates the engine state object, whose engine configures the device,
// loads the settings and starts streaming. STATUS_INSUFFICIENT_RESOURCES when anything
// fails (nothing then remains and *state is null).
NTSTATUS EngineBindingCreate(MAIN_DEVICE_EXTENSION* extension, POOL_TYPE poolType, ULONG mappingPriorityFlags,
                             ENGINE_STATE** state);
// Device stop, surprise removal or removal: the stop notification (settings saved,
// removal event signalled), a running settings re-apply waited for, then the state object
// destroyed (streams stopped, engine torn down). Null is ignored.
void EngineBindingRelease(ENGINE_STATE* state);

// The streaming engine Kalix16Drv started on the stack of `pdo`, or null (not ours, or
// not started). For the module's exports and for tests that drive the engine itself.
// PASSIVE_LEVEL, on the thread that plugs and unplugs devices.
STREAM_ENGINE* EngineBindingFindEngine(PDEVICE_OBJECT pdo);
