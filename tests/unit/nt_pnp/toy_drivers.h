// Toy drivers for the Plug and Play manager tests: a bus driver that reports children
// with ids, and a function driver that owns each child's stack, holds pool while
// started, registers a device interface and is the stack's power policy owner.
// Every request they see is written to a shared log, so tests can check order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"

namespace kalix::nt::pnp_test {

inline constexpr GUID kToyInterface = {
    0x54804928, 0x68B8, 0x44E6, {0x9B, 0x30, 0x77, 0x39, 0x96, 0x3A, 0xFC, 0x09}};
inline constexpr GUID kToyClass = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr ULONG kToyFuncTag = KX_TAG("TyFn");
inline constexpr ULONG kToyBusTag = KX_TAG("TyBs");

// One child the bus can report.
struct ToyChildIds {
    std::string deviceId; // "TOY\FUNC_01"
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instanceId; // "1"
};

// What the tests choose and watch; one per test (the fixture resets it).
struct ToyWorld {
    std::mutex lock;
    std::vector<std::string> log;      // "<label> <request>", e.g. "func:1 START", "bus QUERY_STOP"
    std::vector<ToyChildIds> children; // what the bus reports at its start
    std::vector<bool> present;         // per child; an absent child is no longer reported
    bool refuseStop = false;           // function driver refuses query-stop
    bool refuseRemove = false;         // function driver refuses query-remove
    bool refuseSleep = false;          // function driver refuses a sleep query
    bool failStart = false;            // function driver fails its start
    bool failBusStart = false;         // bus driver fails its start
    bool reportTwice = false;          // the bus reports its first child twice
    ULONG releases = 0;                // function driver resource releases (must be one per start)
    std::vector<std::u16string> links; // links the function driver registered

    void Record(const std::string& line);
    std::vector<std::string> Log();
    void ClearLog();
};

ToyWorld& World();

// The modules, registered in the catalogue by the fixture.
extern const KxDriverModule kToyBusModule;  // "ToyBus", service "TOYBUS"
extern const KxDriverModule kToyFuncModule; // "ToyFunc", service "TOYFUNC"

// Unplugs child `index` of the bus: it is no longer reported and the bus asks for its
// relations to be queried again. Call at PASSIVE_LEVEL outside the worker.
void ToyBusUnplug(PDEVICE_OBJECT busPdo, size_t index);

} // namespace kalix::nt::pnp_test
