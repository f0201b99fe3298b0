// What tests do through the test child driver.
#include <algorithm>

#include "tests/machine/support/test_child_extension.h"

namespace kalix::test_child {

namespace {

// The period callback RegisterCountingCallback installs; its context is the address of the
// device's periodCalls, bumped with an atomic add so it never races the test's read in
// TestChildPeriodCalls.
void CountPeriod(uint32_t, uint32_t, uint64_t context) {
    __atomic_fetch_add(reinterpret_cast<volatile LONGLONG*>(context), 1, __ATOMIC_RELAXED);
}

} // namespace

std::vector<PDEVICE_OBJECT> StartedTestChildren() {
    std::vector<PDEVICE_OBJECT> started;
    // When the driver is not loaded the list stays empty.
    PDRIVER_OBJECT driver = KxFindLoadedDriver(kTestChildService);
    for (PDEVICE_OBJECT device = driver != nullptr ? driver->DeviceObject : nullptr; device != nullptr;
         device = device->NextDevice) {
        // Only devices whose start completed are listed.
        if (__atomic_load_n(&TestChildExtension(device)->started, __ATOMIC_ACQUIRE) != 0) {
            started.push_back(device);
        }
    }
    std::reverse(started.begin(), started.end()); // the driver lists its newest device first
    return started;
}

PDEVICE_OBJECT TestChildPdo(PDEVICE_OBJECT fdo) {
    return TestChildExtension(fdo)->lower;
}

TestChildInterfaces TestChildInterfacesOf(PDEVICE_OBJECT fdo) {
    return TestChildExtension(fdo)->interfaces;
}

void CallTestChildEntry(PDEVICE_OBJECT fdo, DirectCallCommand command, DirectCallParameters* parameters) {
    // The entry function and context are used as the start stored them; they are set only if the
    // direct-call query succeeded.
    const DirectCallInterface& directCall = TestChildExtension(fdo)->interfaces.directCall;
    directCall.EntryFunction(directCall.EntryContext, static_cast<uint32_t>(command), parameters);
}

void RegisterCountingCallback(PDEVICE_OBJECT fdo, uint32_t direction, uint32_t source, uint32_t event) {
    DirectCallParameters parameters{};
    parameters.Set(direct_call::kDirection, direction);
    parameters.Set(direct_call::kCallbackSource, source);
    parameters.Set(direct_call::kCallbackEvent, event);
    // The function and the counter address travel as 64-bit integers in the parameter block.
    parameters.Set(direct_call::kCallbackFunction,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&CountPeriod)));
    parameters.Set(direct_call::kCallbackContext,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&TestChildExtension(fdo)->periodCalls)));
    CallTestChildEntry(fdo, DirectCallCommand::RegisterPeriodCallback, &parameters);
}

ULONGLONG TestChildPeriodCalls(PDEVICE_OBJECT fdo) {
    // A relaxed read is enough: only the count itself is read, and nothing else is ordered by it.
    return static_cast<ULONGLONG>(__atomic_load_n(&TestChildExtension(fdo)->periodCalls, __ATOMIC_RELAXED));
}

void ReleaseTestChildInterface(PDEVICE_OBJECT fdo) {
    TestChildInterfaces& interfaces = TestChildExtension(fdo)->interfaces;
    // holdsDirectCall makes the release happen once; later calls find it false and return without
    // dereferencing again.
    if (!interfaces.holdsDirectCall) {
        return;
    }
    interfaces.holdsDirectCall = false;
    interfaces.directCall.InterfaceDereference(interfaces.directCall.Context);
}

} // namespace kalix::test_child
