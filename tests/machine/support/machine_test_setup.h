// What machine tests do before their machine boots: a fresh state folder of their own
// (so tests can run side by side) and the configuration of a deterministic machine.
#pragma once

#include <string>

#include "host/machine.h"

namespace kalix::machine_test {

// Creates a folder /tmp/kalix16-<purpose>-XXXXXX; empty when it cannot.
std::string MakeStateFolder(const std::string& purpose);
// Removes the folder and all it holds; a failure leaves leftovers in /tmp only.
void RemoveStateFolder(const std::string& folder);
// `devices` Kalix16s with Kalix16Drv installed, stepped pacing on the virtual clock.
host::MachineConfig SteppedMachineConfig(const std::string& folder, int devices = 1);

} // namespace kalix::machine_test
