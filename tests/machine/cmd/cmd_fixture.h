// Kalix16Cmd run in-process against an embedded machine: Kalix16Drv on one simulated
// Kalix16 (stepped pacing, virtual clock), the embedded transport installed, and the
// state folder of the machine as this program's (registry snapshots, window station).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/win32/kernel_transport.h"
#include "shared/settings_record.h"

namespace kalix::cmd::test {

struct CmdResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Decides from a control request block whether the request is made to fail.
using RequestFilter = std::function<bool(const uint8_t* block)>;

class CmdMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs Kalix16Cmd with these arguments (the program name is added) and collects
    // what it wrote.
    CmdResult Run(const std::vector<std::u16string>& arguments);

    // The device's settings record as GetSettings returns it (a failure fails the test).
    SettingsRecord DeviceSettings();
    // Applies a record to the device directly, as a starting point.
    void ApplyToDevice(const SettingsRecord& record);
    // Completes OUT transfers until the simulated device has applied `frames` more
    // volume frames than when the step began (at most a bound that no correct engine
    // needs; reaching it fails the test).
    void DeliverVolumeFrames(uint32_t frames);
    uint32_t VolumeFramesApplied();
    uint8_t DeviceGain(unsigned port);
    // The output map the engine plays by (hardware port -> source channel).
    int32_t EngineOutputSource(unsigned port);

    // From now on device-control requests whose block `filter` accepts fail with
    // STATUS_UNSUCCESSFUL without reaching the driver.
    void FailRequests(RequestFilter filter);

    std::string File(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
};

// A request filter matching group/command, and optionally the u32 at offset 12.
RequestFilter Request(uint32_t group, uint32_t command);
RequestFilter RequestWithArgument(uint32_t group, uint32_t command, uint32_t argumentAt12);
RequestFilter AnyOf(std::vector<RequestFilter> filters);

std::u16string Wide(const std::string& text);
// The usage text, line by line as the tool must print it.
extern const char* const kUsage;

} // namespace kalix::cmd::test
