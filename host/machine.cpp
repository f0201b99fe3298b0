#include "host/machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace kalix::host {

namespace {

bool PrepareStateFolder(const std::string& folder, std::string& error) {
    namespace fs = std::filesystem;
    if (folder.empty()) {
        error = "no state folder given";
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot create state folder " + folder + ": " + ec.message();
        return false;
    }
    if (!fs::is_directory(folder, ec)) {
        error = "state folder " + folder + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "state folder " + folder + " is not readable and writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string DefaultStateFolder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/kalix16";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/state/kalix16";
}

const char* ToString(Pacing pacing) {
    switch (pacing) {
    case Pacing::RealTime:
        return "real time";
    case Pacing::Stepped:
        return "stepped";
    case Pacing::Fast:
        return "fast";
    }
    return "unknown";
}

std::unique_ptr<Machine> Machine::Boot(const MachineConfig& config, std::string& error) {
    if (config.deviceCount < 0 || config.deviceCount > 8) {
        error = "number of devices must be 0 to 8";
        return nullptr;
    }
    if (!PrepareStateFolder(config.stateFolder, error)) {
        return nullptr;
    }
    registry::RegStatus status = registry::RegStatus::Ok;
    std::string message;
    auto store = registry::Store::Open(config.stateFolder + "/registry.db", status, message);
    if (!store) {
        error = message;
        return nullptr;
    }

    KxKernelConfig kernel;
    kernel.stateFolder = config.stateFolder;
    kernel.osMajor = config.osMajor;
    kernel.osMinor = config.osMinor;
    kernel.osBuild = config.osBuild;
    kernel.clock = config.clock;
    kernel.echoLogToStderr = config.echoLogToStderr;
    if (!NT_SUCCESS(KxKernelStart(kernel, error))) {
        return nullptr;
    }
    KxKernelSetRegistryStore(store.get());
    std::unique_ptr<Machine> machine(new Machine(config, std::move(store)));
    KxKernelLog("machine: booted Windows " + std::to_string(config.osMajor) + "." +
                std::to_string(config.osMinor) + " build " + std::to_string(config.osBuild) +
                ", state folder " + config.stateFolder + ", pacing " + ToString(config.pacing));
    KxKernelLog("machine: registry store " + machine->RegistryPath());
    return machine;
}

Machine::Machine(const MachineConfig& config, std::unique_ptr<registry::Store> registry)
    : config_(config), registry_(std::move(registry)) {}

Machine::~Machine() { Shutdown(); }

SIZE_T Machine::Shutdown() {
    if (!running_) {
        return 0;
    }
    running_ = false;
    KxKernelLog("machine: shutting down");
    SIZE_T outstanding = KxKernelShutdown();
    return outstanding;
}

std::string Machine::RegistryPath() const { return config_.stateFolder + "/registry.db"; }

std::string Machine::KernelLogPath() const { return config_.stateFolder + "/kernel.log"; }

} // namespace kalix::host
