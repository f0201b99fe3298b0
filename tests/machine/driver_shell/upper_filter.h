// An upper filter for the driver shell tests: a driver above Kalix16Drv's main device
// that reports a device of its own in the bus relations (so the main device finds a
// list there) and, when asked, answers IRP_MN_QUERY_CAPABILITIES itself with the status
// the request has, as a stack that does not support the query would.
//
// The test loads it and attaches it on top of a started device's stack from its own
// thread while no Plug and Play request is in progress; the filter detaches and
// deletes its devices when the stack's removal passes through it.
#pragma once

#include "platform/nt/ntkernel.h"

namespace kalix::driver_shell_test {

struct UpperFilter {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;      // the filter device on top of the stack
    PDEVICE_OBJECT extraDevice = nullptr; // the device it reports in the bus relations
};

// Loads the filter driver (once) and attaches a filter device to the stack of `pdo`.
NTSTATUS AttachUpperFilter(PDEVICE_OBJECT pdo, UpperFilter* filter);
// While set, the filter completes IRP_MN_QUERY_CAPABILITIES without passing it down.
void UpperFilterRefusesCapabilities(const UpperFilter& filter, bool refuse);
// Unloads the filter driver once its devices are gone.
void UnloadUpperFilter(UpperFilter* filter);

} // namespace kalix::driver_shell_test
