// Kalix16Wdm as a loadable driver module: the machine registers it in the driver
// catalogue, and Plug and Play loads it on the child device QEL\KALIX16_01 of a started
// Kalix16Drv (service KALIX16WDM_01, the service the engine's UnloadAudioService names).
#pragma once

#include "platform/nt/driver_module.h"

// {"Kalix16Wdm", "KALIX16WDM_01", DriverEntry}.
extern const KxDriverModule kKalix16WdmModule;

// The hardware id Kalix16Wdm is installed for.
inline constexpr const char* kKalix16WdmHardwareId = "QEL\\KALIX16_01";
