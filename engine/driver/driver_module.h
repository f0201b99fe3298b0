// Kalix16Drv as a loadable driver module: the machine registers it in the driver
// catalogue, and Plug and Play loads it for the devices whose hardware id the driver
// database maps to its service.
#pragma once

#include "platform/nt/driver_module.h"

// {"Kalix16Drv", "KALIX16DRV", DriverEntry}.
extern const KxDriverModule kKalix16DrvModule;
