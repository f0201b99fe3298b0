// The machine: one simulated computer that owns the kernel, the registry store and
// the state folder. Tests and benchmarks build one in-process (embedded); the daemon
// serves one to other processes. One machine per process at a time, because the
// kernel it starts is the process's one kernel.
//
// Boot and Shutdown are called from one controlling thread; nothing else in the
// machine is re-entered from drivers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/driver_module.h"
#include "platform/nt/kernel.h"
#include "platform/registry/registry_store.h"
#include "platform/usb/usb_bus.h"
#include "sim/kalix16_on_bus.h"

namespace kalix::host {

// How the simulated devices complete their transfers.
enum class Pacing {
    RealTime, // at the pace of the sample rate, from absolute deadlines
    Stepped,  // a test completes the next transfer of an endpoint when it says so
    Fast,     // as quickly as the host submits
};

// A driver the machine carries: Plug and Play loads it by its service for devices with
// one of these hardware ids.
struct MachineDriver {
    const KxDriverModule* module = nullptr;
    std::vector<std::string> hardwareIds;
    GUID classGuid{};
};

struct MachineConfig {
    // Created when missing (with its parents); holds registry.db and kernel.log.
    std::string stateFolder;
    int deviceCount = 1;
    ULONG osMajor = 10;
    ULONG osMinor = 0;
    ULONG osBuild = 19045;
    Pacing pacing = Pacing::RealTime;
    KxClockKind clock = KxClockKind::Monotonic;
    bool echoLogToStderr = false;
    // The drivers installed on the machine. A device none of them matches is enumerated
    // without a driver (a test may then build a stack on its PDO itself).
    std::vector<MachineDriver> drivers;
    // Kalix16Asio's module path: when set, boot installs it as an installer would
    // (asio_installation.h), so hosts find it through the registry.
    std::string asioModulePath;
};

// "$XDG_STATE_HOME/kalix16", or "$HOME/.local/state/kalix16" when XDG_STATE_HOME is unset.
std::string DefaultStateFolder();

const char* ToString(Pacing pacing);
// "MAJOR.MINOR[.BUILD]" (as the programs' --windows option takes it) into the config's
// osMajor/osMinor (and osBuild); false, changing nothing, for any other text.
bool ParseWindowsVersion(const std::string& text, MachineConfig& config);

class Machine {
public:
    // Prepares the state folder, opens the registry store, starts the kernel. On
    // failure returns null with `error` naming the folder or file and the cause.
    static std::unique_ptr<Machine> Boot(const MachineConfig& config, std::string& error);

    // Shuts down if the owner did not.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Stops the kernel and reports what drivers left behind; returns the number of
    // pool allocations that were still outstanding (0 = clean). Idempotent.
    SIZE_T Shutdown();

    // Plugs one more simulated Kalix16 into the bus and waits until Plug and Play has
    // enumerated (and, with a driver, started) it; returns its index, or -1 with the
    // reason in the kernel log.
    int PlugDevice();
    // Plugs unplugged device `index` back in: the same unit (flash, firmware, Plug and
    // Play instance, so what is stored per device instance comes back with it), powered
    // up afresh. Waits as PlugDevice does; false with the reason in the kernel log.
    bool PlugDeviceBack(int index);
    // Pulls device `index` out (its transfers fail as "device gone" from then on) and
    // waits until Plug and Play has removed its stack.
    void UnplugDevice(int index);
    // The tree's sleep (S3) and wake (S0); the power manager's status.
    NTSTATUS Sleep();
    NTSTATUS Wake();
    int DeviceCount() const { return static_cast<int>(devices_.size()); }
    sim::Kalix16OnBus& Device(int index) { return *devices_.at(index); }
    KxUsbBus* Bus() { return bus_; }

    const MachineConfig& Config() const { return config_; }
    registry::Store& Registry() { return *registry_; }
    std::string RegistryPath() const;
    std::string KernelLogPath() const;

private:
    Machine(const MachineConfig& config, std::unique_ptr<registry::Store> registry);
    bool StartPlugAndPlay(std::string& error);
    // Lets unplugged devices that Plug and Play has removed give up their place on the
    // bus (thread, PDO) and their playing memory; they stay for PlugDeviceBack.
    void RetireRemovedDevices();

    MachineConfig config_;
    std::unique_ptr<registry::Store> registry_;
    KxUsbBus* bus_ = nullptr;
    std::vector<std::unique_ptr<sim::Kalix16OnBus>> devices_;
    bool running_ = true;
};

} // namespace kalix::host
