// What the kalix16 tool reads from a started device through the driver, as any program
// does: it opens the device's engine interface, asks QueryDriverVersion, maps the status
// block (MapStatusBlockB), copies the level meters, unmaps and closes again. Nothing is
// left registered with the driver when it returns.
//
// Uses the process's kernel transport (the daemon's, or an embedded machine's in tests).
// Any thread; one call at a time per device, since the status block mapping slot it uses
// is one per device.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kalix::tool {

struct DeviceReport {
    uint32_t driverMajor = 0;
    uint32_t driverMinor = 0;
    std::array<uint8_t, 16> inputLevels{}; // peak 0..127 per input port
    std::array<uint8_t, 8> outputLevels{}; // peak 0..127 per output port
};

// `interfaceLink` is the kernel link "\??\..." the machine reports for the device. False
// with *error naming the step that failed and the Win32 error.
bool ReadDeviceReport(const std::string& interfaceLink, DeviceReport* report, std::string* error);

} // namespace kalix::tool
