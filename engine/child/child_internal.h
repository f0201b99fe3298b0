// Pieces shared by the files of the child-driver interface.
#pragma once

#include "engine/child/child_interface.h"
#include "engine/stream/stream_engine.h"

// Fills the standard bus interface for `child` (the caller checked the buffer's size).
// New adapter allocations use `poolType`. PASSIVE_LEVEL.
void ChildFillBusInterface(BUS_INTERFACE_STANDARD* bus, PDEVICE_OBJECT child, POOL_TYPE poolType);

// ReapplySettings: when no re-apply runs, refreshes the firmware bytes of the current
// record and starts the worker that applies a copy of it. PASSIVE_LEVEL.
void ChildReapplySettings(STREAM_ENGINE* se);
