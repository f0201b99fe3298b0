// The kernel substitute in one include: the base services (ntbase.h) and the I/O
// manager — driver and device objects, IRPs, Plug and Play request data, registry
// services and driver modules.
#pragma once

#include "platform/nt/ntbase.h"

#include "platform/nt/device.h"
#include "platform/nt/dma.h"
#include "platform/nt/driver_module.h"
#include "platform/nt/io_file.h"
#include "platform/nt/irp.h"
#include "platform/nt/object.h"
#include "platform/nt/pnp.h"
#include "platform/nt/registry.h"
