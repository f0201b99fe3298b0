/*
 * Boots and tears down one simulated computer. Boot checks the config, prepares the state folder,
 * opens the registry store in it, optionally installs the ASIO driver, starts the kernel and hands
 * it the store, then builds the Machine, starts Plug and Play with the configured drivers, creates
 * the USB bus and plugs in the requested devices. Every failure after the kernel is up goes
 * through Shutdown, which stops Plug and Play, drops the devices, then the bus, then shuts the
 * kernel down. The plug and unplug methods end with KxPnpFlush, so they return once Plug and Play
 * has caught up, and removed devices stay in devices_ so their indexes keep pointing at the same
 * unit.
 */
#include "host/machine.h"

#include "host/asio_installation.h"

#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace kalix::host {

namespace {

// Fails with a message in `error` for an empty path, a path that cannot be created, one that
// exists as something other than a folder, or one the process cannot read, write and enter; an
// existing usable folder passes unchanged.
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
    // The same error_code is reused; is_directory is what rejects a path that already exists as a
    // plain file.
    if (!fs::is_directory(folder, ec)) {
        error = "state folder " + folder + " is not a folder";
        return false;
    }
    // errno here is the one access set, so the message gives the permission cause.
    if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "state folder " + folder + " is not readable and writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Stepped and Fast map one to one; RealTime, and any value outside the three, becomes
// KxUsbPacing::RealTime.
KxUsbPacing ToUsbPacing(Pacing pacing) {
    switch (pacing) {
    case Pacing::Stepped:
        return KxUsbPacing::Stepped;
    case Pacing::Fast:
        return KxUsbPacing::Fast;
    case Pacing::RealTime:
        break;
    }
    return KxUsbPacing::RealTime;
}

} // namespace

std::string DefaultStateFolder() {
    // An empty XDG_STATE_HOME counts as unset; with HOME also unset the folder is relative,
    // "./.local/state/kalix16".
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

bool ParseWindowsVersion(const std::string& text, MachineConfig& config) {
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    // The first pattern accepts only "MAJOR.MINOR" with nothing after it: for "10.0.19045" it
    // returns 2 but %n stores 4, not 10, so the three-part pattern is tried next and gives 10, 0,
    // 19045.
    bool parsed = std::sscanf(text.c_str(), "%u.%u%n", &major, &minor, &used) == 2 &&
                  static_cast<size_t>(used) == text.size();
    bool withBuild = false;
    if (!parsed) {
        used = 0;
        parsed = std::sscanf(text.c_str(), "%u.%u.%u%n", &major, &minor, &build, &used) == 3 &&
                 static_cast<size_t>(used) == text.size();
        withBuild = parsed;
    }
    // %u itself skips leading spaces and takes a sign, so text containing '+', '-' or a space is
    // rejected here; config is written only after every check has passed.
    if (!parsed || text.find_first_of("+- ") != std::string::npos) {
        return false;
    }
    config.osMajor = major;
    config.osMinor = minor;
    if (withBuild) {
        config.osBuild = build;
    }
    return true;
}

std::unique_ptr<Machine> Machine::Boot(const MachineConfig& config, std::string& error) {
    // Checked first, before any folder is created or any kernel state exists.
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

    // Runs against the store before the kernel starts, and a failure here only drops the store.
    if (!config.asioModulePath.empty() && !InstallAsioDriver(*store, config.asioModulePath, error)) {
        return nullptr;
    }

    KxKernelConfig kernel;
    kernel.stateFolder = config.stateFolder;
    kernel.osMajor = config.osMajor;
    kernel.osMinor = config.osMinor;
    kernel.osBuild = config.osBuild;
    kernel.clock = config.clock;
    kernel.echoLogToStderr = config.echoLogToStderr;
    // From here on each failure must end in Shutdown, because the kernel is running; earlier
    // failures just drop the store.
    if (!NT_SUCCESS(KxKernelStart(kernel, error))) {
        return nullptr;
    }
    // The store stays owned by the Machine, which outlives the kernel: the destructor runs
    // Shutdown before registry_ is destroyed.
    KxKernelSetRegistryStore(store.get());
    std::unique_ptr<Machine> machine(new Machine(config, std::move(store)));
    if (!machine->StartPlugAndPlay(error)) {
        machine->Shutdown();
        return nullptr;
    }
    KxKernelLog("machine: booted Windows " + std::to_string(config.osMajor) + "." +
                std::to_string(config.osMinor) + " build " + std::to_string(config.osBuild) +
                ", state folder " + config.stateFolder + ", pacing " + ToString(config.pacing));
    KxKernelLog("machine: registry store " + machine->RegistryPath());

    // The bus is created after Plug and Play is running and before any device, since PlugDevice
    // needs bus_.
    NTSTATUS busStatus = KxUsbBusCreate(ToUsbPacing(config.pacing), &machine->bus_);
    if (!NT_SUCCESS(busStatus)) {
        error = "cannot create the USB bus: " + std::string(KxStatusName(busStatus));
        machine->Shutdown();
        return nullptr;
    }
    for (int i = 0; i < config.deviceCount; ++i) {
        // Each plug waits for enumeration, so device i is fully started before device i+1 is
        // plugged.
        if (machine->PlugDevice() < 0) {
            error = "cannot plug simulated Kalix16 #" + std::to_string(i) + " (see the kernel log)";
            machine->Shutdown();
            return nullptr;
        }
    }
    return machine;
}

Machine::Machine(const MachineConfig& config, std::unique_ptr<registry::Store> registry)
    : config_(config), registry_(std::move(registry)) {}

Machine::~Machine() {
    Shutdown();
}

// A device is retired at most once, and only after it is both unplugged and removed by Plug and
// Play; retired devices stay in devices_ for PlugDeviceBack.
void Machine::RetireRemovedDevices() {
    // Plug and Play removes an unplugged device on its worker (at once, or once the last
    // handle to it is closed); what it finished by now can go.
    KxPnpFlush();
    for (const std::unique_ptr<sim::Kalix16OnBus>& device : devices_) {
        if (!device->Connected() && !device->Retired()) {
            device->Retire();
        }
    }
}

int Machine::PlugDevice() {
    // Retiring first lets removed devices give up their place on the bus before the new one takes
    // one.
    RetireRemovedDevices();
    NTSTATUS status = STATUS_SUCCESS;
    auto device = sim::Kalix16OnBus::Plug(bus_, &status);
    if (!device) {
        KxKernelLog("machine: plugging a simulated Kalix16 failed: " + std::string(KxStatusName(status)));
        return -1;
    }
    devices_.push_back(std::move(device));
    KxPnpFlush();
    // The new device is last in devices_, so its index is the count minus one, e.g. 2 after two
    // earlier plugs.
    int index = DeviceCount() - 1;
    KxKernelLog("machine: simulated Kalix16 #" + std::to_string(index) + " plugged in");
    return index;
}

bool Machine::PlugDeviceBack(int index) {
    RetireRemovedDevices();
    // at() throws std::out_of_range for an index never returned by PlugDevice.
    const NTSTATUS status = devices_.at(index)->PlugBack();
    if (!NT_SUCCESS(status)) {
        KxKernelLog("machine: plugging simulated Kalix16 #" + std::to_string(index) +
                    " back in failed: " + std::string(KxStatusName(status)));
        return false;
    }
    KxPnpFlush();
    KxKernelLog("machine: simulated Kalix16 #" + std::to_string(index) + " plugged back in");
    return true;
}

// Unplug first, then RetireRemovedDevices flushes Plug and Play, so this returns only after the
// stack is removed and the device retired if removal finished.
void Machine::UnplugDevice(int index) {
    devices_.at(index)->Unplug();
    RetireRemovedDevices();
    KxKernelLog("machine: simulated Kalix16 #" + std::to_string(index) + " unplugged");
}

SIZE_T Machine::Shutdown() {
    // running_ starts true and is cleared once, so repeated calls, including the destructor after
    // Boot's own Shutdown on failure, return 0 without touching the kernel again.
    if (!running_) {
        return 0;
    }
    running_ = false;
    KxKernelLog("machine: shutting down");
    // Plug and Play removes every stack first (drivers stop their devices while the
    // devices still answer); then the devices go, then their bus, and all before the
    // kernel that accounts for them.
    KxPnpManagerStop();
    devices_.clear();
    if (bus_ != nullptr) {
        KxUsbBusDestroy(bus_);
        bus_ = nullptr;
    }
    // KxKernelShutdown's count of outstanding pool allocations is passed through to the caller
    // unchanged.
    SIZE_T outstanding = KxKernelShutdown();
    return outstanding;
}

bool Machine::StartPlugAndPlay(std::string& error) {
    NTSTATUS status = KxPnpManagerStart();
    if (!NT_SUCCESS(status)) {
        error = "cannot start Plug and Play: " + std::string(KxStatusName(status));
        return false;
    }
    // Each module is registered before its hardware ids are added; the first failing entry stops
    // the loop and Boot then shuts the machine down.
    for (const MachineDriver& driver : config_.drivers) {
        KxRegisterDriverModule(driver.module);
        for (const std::string& id : driver.hardwareIds) {
            status = KxPnpAddDriverDatabaseEntry(id.c_str(), driver.module->serviceName, driver.classGuid);
            if (!NT_SUCCESS(status)) {
                error = "cannot install " + std::string(driver.module->name) + " for " + id + ": " +
                        KxStatusName(status);
                return false;
            }
        }
    }
    return true;
}

NTSTATUS Machine::Sleep() {
    KxKernelLog("machine: going to sleep (S3)");
    return KxPoSetSystemPowerState(PowerSystemSleeping3);
}

NTSTATUS Machine::Wake() {
    KxKernelLog("machine: waking up (S0)");
    return KxPoSetSystemPowerState(PowerSystemWorking);
}

// Builds the same path Boot opened the store at, so the two must stay in step.
std::string Machine::RegistryPath() const {
    return config_.stateFolder + "/registry.db";
}

std::string Machine::KernelLogPath() const {
    return config_.stateFolder + "/kernel.log";
}

} // namespace kalix::host
