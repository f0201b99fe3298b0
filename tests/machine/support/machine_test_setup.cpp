/*
 * Gives each machine test its own temporary state folder and a machine configuration that boots
 * the standard drivers with stepped pacing on the virtual clock.
 */
#include "tests/machine/support/machine_test_setup.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "host/standard_drivers.h"

namespace kalix::machine_test {

std::string MakeStateFolder(const std::string& purpose) {
    std::string pattern = "/tmp/kalix16-" + purpose + "-XXXXXX";
    // mkdtemp needs a writable, NUL-terminated copy; it replaces the XXXXXX in place and the name
    // is read back from it.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    return mkdtemp(path.data()) != nullptr ? std::string(path.data()) : std::string();
}

void RemoveStateFolder(const std::string& folder) {
    if (!folder.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove_all(folder, ignored);
    }
}

host::MachineConfig SteppedMachineConfig(const std::string& folder, int devices) {
    host::MachineConfig config;
    config.stateFolder = folder;
    config.deviceCount = devices;
    config.pacing = host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    config.drivers = host::StandardDrivers();
    return config;
}

} // namespace kalix::machine_test
