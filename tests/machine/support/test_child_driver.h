// A test stand-in for the WDM audio driver on Kalix16Drv's child device (tests only).
//
// The module ("Kalix16TestChild", service "KALIX16WDM_01") is loaded by Plug and Play
// on the child's hardware id QEL\KALIX16_01 once the test has added the driver database
// entry (InstallTestChildDriver). AddDevice attaches a function device to the child;
// at start it asks its stack with IRP_MN_QUERY_INTERFACE for the direct-call interface
// (Size 56, Version 1) and then the standard bus interface, and keeps what it got. Like
// the WDM audio driver it never releases the direct-call interface itself: the parent
// drops that reference when the child's removal reaches it. Tests release it explicitly
// with ReleaseTestChildInterface.
//
// Contexts: the functions below run at PASSIVE_LEVEL on the test's thread while no
// Plug and Play request is in progress (after the Kx request that changed the tree has
// returned); `fdo` must be a device StartedTestChildren returned since then.
#pragma once

#include <vector>

#include "platform/nt/dma.h"
#include "platform/nt/ntkernel.h"
#include "shared/direct_call_interface.h"

namespace kalix::test_child {

inline constexpr const char* kTestChildHardwareId = "QEL\\KALIX16_01";
inline constexpr const char* kTestChildService = "KALIX16WDM_01";

extern const KxDriverModule kTestChildModule;

// Registers the module in the driver catalogue and maps kTestChildHardwareId to its
// service. Needs the kernel's registry store. Returns the database entry's status.
NTSTATUS InstallTestChildDriver(const GUID& classGuid);
void UninstallTestChildDriver();

// What the child's start obtained.
struct TestChildInterfaces {
    NTSTATUS directCallStatus = STATUS_PENDING; // STATUS_PENDING: not asked yet
    DirectCallInterface directCall{};
    bool holdsDirectCall = false; // the reference taken by the query is still held
    NTSTATUS busStatus = STATUS_PENDING;
    BUS_INTERFACE_STANDARD bus{};
};

// The test child's function devices whose start succeeded and that have not been
// stopped or removed since, oldest first.
std::vector<PDEVICE_OBJECT> StartedTestChildren();
// The child PDO (Kalix16Drv's child device) under a test child's function device.
PDEVICE_OBJECT TestChildPdo(PDEVICE_OBJECT fdo);
TestChildInterfaces TestChildInterfacesOf(PDEVICE_OBJECT fdo);

// Calls the direct-call interface's entry function (which must have been obtained)
// with its entry context.
void CallTestChildEntry(PDEVICE_OBJECT fdo, DirectCallCommand command, DirectCallParameters* parameters);
// Registers a period callback for entry (direction, source, event) that counts its calls.
void RegisterCountingCallback(PDEVICE_OBJECT fdo, uint32_t direction, uint32_t source, uint32_t event);
// Calls of the counting callbacks of this device so far.
ULONGLONG TestChildPeriodCalls(PDEVICE_OBJECT fdo);
// InterfaceDereference once for the reference the start took; later calls do nothing.
void ReleaseTestChildInterface(PDEVICE_OBJECT fdo);

} // namespace kalix::test_child
