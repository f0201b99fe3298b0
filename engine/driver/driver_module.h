// Kalix16Drv as a loadable driver module: the machine registers it in the driver
// catalogue, and Plug and Play loads it for the devices whose hardware id the driver
// database maps to its service. Beside its entry point the module exports what the
// machine that carries it may ask of a device's engine.
//
// The exports run at PASSIVE_LEVEL on the thread that also plugs and unplugs devices
// (the machine's controlling thread), so the engine they reach cannot go away under
// them.
#pragma once

#include "platform/nt/driver_module.h"
#include "shared/engine_figures.h"

// {"Kalix16Drv", "KALIX16DRV", DriverEntry}.
extern const KxDriverModule kKalix16DrvModule;

// Fills *figures for the Kalix16Drv device on the stack of `pdo`; FALSE (nothing
// written) when Kalix16Drv has not started an engine there.
BOOLEAN Kalix16DrvQueryEngineFigures(PDEVICE_OBJECT pdo, kalix::EngineFigures* figures);

// Changes the sample rate (0: kept) and then the transfer depth (0: kept) of the engine
// on the stack of `pdo`, as control requests would (both are tried).
// STATUS_NO_SUCH_DEVICE when Kalix16Drv has not started an engine there; otherwise the
// first failing change's status.
NTSTATUS Kalix16DrvSetStreamFormat(PDEVICE_OBJECT pdo, ULONG sampleRate, ULONG irpBuffers);
