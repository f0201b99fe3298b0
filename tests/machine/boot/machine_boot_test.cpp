/*
 * Tests booting the simulated machine. Boot must create a state folder that does not yet exist,
 * and simulated devices must plug and unplug on the Plug and Play tree. The registry must survive
 * a second boot on the same folder, an unusable state folder must fail with a message naming it,
 * and the Windows version option must parse as specified. Each test owns a temporary folder, which
 * is removed with all its contents when the test ends.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "host/machine.h"
#include "platform/nt/pnp_manager.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's of the pattern in place, so the pattern must be a writable array; path_
// keeps the created folder's name.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/kalix16-boot-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The state folder lies two levels below the temporary folder, so Boot has to create the missing
// parents. The kernel log file is read after Shutdown, so it must still hold the closing line once
// the kernel has stopped.
TEST(MachineBoot, BootsIntoANewStateFolderAndShutsDownClean) {
    TempFolder temp;
    kalix::host::MachineConfig config;
    config.stateFolder = temp.Path() + "/nested/state";
    config.clock = KxClockKind::Virtual;
    std::string error;
    auto machine = kalix::host::Machine::Boot(config, error);
    ASSERT_NE(machine, nullptr) << error;

    EXPECT_TRUE(KxKernelLogContains("machine: booted Windows 10.0 build 19045"));
    ASSERT_EQ(machine->Registry().CreateKey("HKLM\\SOFTWARE\\QEL"), kalix::registry::RegStatus::Ok);
    EXPECT_TRUE(fs::exists(machine->RegistryPath()));

    // Shutdown is expected to return 0, and afterwards the kernel no longer runs.
    EXPECT_EQ(machine->Shutdown(), 0u);
    EXPECT_FALSE(KxKernelRunning());
    std::ifstream log(machine->KernelLogPath());
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("machine: shutting down"), std::string::npos);
}

// Two devices with stepped pacing. The PDOs must differ and both hang below the single root bus
// with no driver bound. After device 1 is unplugged, the bus lists only device 0's PDO. Plugging
// once more brings the bus back to two children.
TEST(MachineBoot, PlugsItsDevicesAndReleasesEverythingAtShutdown) {
    TempFolder temp;
    kalix::host::MachineConfig config;
    config.stateFolder = temp.Path();
    config.deviceCount = 2;
    config.pacing = kalix::host::Pacing::Stepped;
    std::string error;
    auto machine = kalix::host::Machine::Boot(config, error);
    ASSERT_NE(machine, nullptr) << error;
    ASSERT_EQ(machine->DeviceCount(), 2);
    EXPECT_NE(machine->Device(0).Pdo(), machine->Device(1).Pdo());
    EXPECT_TRUE(KxKernelLogContains("machine: simulated Kalix16 #1 plugged in"));

    // Both are on the Plug and Play tree below the bus, without a driver on this machine.
    ASSERT_EQ(KxPnpRootDevices().size(), 1u);
    KxPnpDeviceInfo bus;
    ASSERT_TRUE(KxPnpQueryDevice(KxPnpRootDevices()[0], &bus));
    EXPECT_EQ(bus.service, "usbhub");
    ASSERT_EQ(bus.childPdos.size(), 2u);
    KxPnpDeviceInfo device;
    ASSERT_TRUE(KxPnpQueryDevice(machine->Device(1).Pdo(), &device));
    EXPECT_EQ(device.deviceId, "USB\\VID_4B58&PID_0016");
    EXPECT_EQ(device.state, KxPnpDeviceState::NoDriver);

    machine->UnplugDevice(1);
    EXPECT_TRUE(machine->Device(0).Connected());
    EXPECT_FALSE(machine->Device(1).Connected());
    ASSERT_TRUE(KxPnpQueryDevice(KxPnpRootDevices()[0], &bus));
    EXPECT_EQ(bus.childPdos, std::vector<PDEVICE_OBJECT>{machine->Device(0).Pdo()});
    EXPECT_EQ(machine->PlugDevice(), 2);
    ASSERT_TRUE(KxPnpQueryDevice(KxPnpRootDevices()[0], &bus));
    EXPECT_EQ(bus.childPdos.size(), 2u);
    EXPECT_EQ(machine->Shutdown(), 0u);
}

// The first machine is destroyed at the end of the block, before the second boots on the same
// state folder.
TEST(MachineBoot, RegistryOutlivesARestart) {
    TempFolder temp;
    kalix::host::MachineConfig config;
    config.stateFolder = temp.Path();
    std::string error;
    {
        auto machine = kalix::host::Machine::Boot(config, error);
        ASSERT_NE(machine, nullptr) << error;
        ASSERT_EQ(machine->Registry().CreateKey("HKLM\\SOFTWARE\\QEL"), kalix::registry::RegStatus::Ok);
        ASSERT_EQ(machine->Registry().SetValue("HKLM\\SOFTWARE\\QEL", "Kept", kalix::registry::RegType::Dword,
                                               {1, 2, 3, 4}),
                  kalix::registry::RegStatus::Ok);
    }
    auto machine = kalix::host::Machine::Boot(config, error);
    ASSERT_NE(machine, nullptr) << error;
    kalix::registry::RegValue value;
    // The key and value are queried in lower case, so the lookup must ignore case for both names.
    ASSERT_EQ(machine->Registry().QueryValue("hklm\\software\\qel", "kept", value),
              kalix::registry::RegStatus::Ok);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A plain file stands where a folder is expected, both as the folder itself and as a parent of it.
// Each case is booted on its own and must fail without leaving the kernel running. An empty folder
// gives the fixed message; otherwise the message must contain the given path.
TEST(MachineBoot, UnusableStateFolderGivesAMessageNamingIt) {
    TempFolder temp;
    std::string file = temp.Path() + "/not-a-folder";
    std::ofstream(file) << "x";
    struct Case {
        std::string folder;
        std::string expected;
    } cases[] = {
        {"", "no state folder given"},
        {file, file},
        {file + "/below", file + "/below"},
    };
    for (const Case& c : cases) {
        kalix::host::MachineConfig config;
        config.stateFolder = c.folder;
        std::string error;
        EXPECT_EQ(kalix::host::Machine::Boot(config, error), nullptr) << c.folder;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(KxKernelRunning());
    }
}

} // namespace

// A fresh config defaults to version 10.0 build 19045. Two numbers set major and minor and keep
// the default build, and three numbers set all three. A rejected text leaves the major version at
// its default of 10.
TEST(MachineBoot, WindowsVersionOptionTakesTwoOrThreeNumbersAndNothingElse) {
    struct Case {
        const char* text;
        bool accepted;
        ULONG major, minor, build;
    };
    const Case cases[] = {
        {"6.1", true, 6, 1, 19045}, {"6.1.7601", true, 6, 1, 7601}, {"10.0.22631", true, 10, 0, 22631},
        {"6", false, 0, 0, 0},      {"6.1x", false, 0, 0, 0},       {"6.1.2.3", false, 0, 0, 0},
        {"-6.1", false, 0, 0, 0},   {"6. 1", false, 0, 0, 0},       {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        kalix::host::MachineConfig config;
        ASSERT_EQ(config.osBuild, 19045u);
        EXPECT_EQ(kalix::host::ParseWindowsVersion(c.text, config), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(config.osMajor, c.major) << c.text;
            EXPECT_EQ(config.osMinor, c.minor) << c.text;
            EXPECT_EQ(config.osBuild, c.build) << c.text;
        } else {
            EXPECT_EQ(config.osMajor, 10u) << c.text;
        }
    }
}
