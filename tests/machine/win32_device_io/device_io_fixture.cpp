/*
 * Gives each test a fresh booted machine and routes the test program's Win32 calls to it. SetUp
 * makes a temporary state folder, resets the shared test-driver state, boots the machine with the
 * test driver bound to the simulated devices, and then installs the embedded transport. TearDown
 * undoes these steps in reverse order: it drops the transport, shuts the machine down while
 * requiring that no pool blocks remain, and removes the folder. DevicePaths and OpenPath are the
 * SetupAPI and CreateFileW sequences that most tests start with.
 */
#include "tests/machine/win32_device_io/device_io_fixture.h"

#include <stdlib.h>

#include <filesystem>

namespace kalix::win32::test {

void MachineIoTest::SetUp() {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the folder
    // it created.
    char pattern[] = "/tmp/kx-win32-io-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Clears driver records and statuses left by an earlier test before the new machine loads the
    // driver.
    nt::test::ResetTestIoWorld();
    host::MachineConfig config;
    config.stateFolder = folder_;
    config.deviceCount = DeviceCount();
    config.pacing = host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    // Binds the test driver module to devices with this hardware ID, under the test class.
    config.drivers.push_back(
        host::MachineDriver{&nt::test::kTestIoModule, {"USB\\VID_4B58&PID_0016"}, nt::test::kTestIoClass});
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    // Installed only after the machine has booted; until it exists, Win32 calls in this process
    // have no machine to reach.
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "win32-device-io-test");
}

void MachineIoTest::TearDown() {
    // The transport is dropped before Shutdown, the reverse of SetUp's order, so the leak count is
    // taken after it is gone.
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::u16string> MachineIoTest::DevicePaths() {
    std::vector<std::u16string> paths;
    const HDEVINFO set =
        SetupDiGetClassDevsW(&kTestIoInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // On failure the test is marked failed but continues, and the caller gets an empty list.
    if (set == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "SetupDiGetClassDevsW: " << GetLastError();
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The loop stops at the first failed enumeration, normally ERROR_NO_MORE_ITEMS past the last
    // device; data is reused for each index.
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, index, &data);
         ++index) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // A failed detail call stops the listing, and the paths gathered so far are returned.
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            ADD_FAILURE() << "SetupDiGetDeviceInterfaceDetailW: " << GetLastError();
            break;
        }
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE MachineIoTest::OpenPath(const std::u16string& path) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // EXPECT rather than ASSERT, so a failed open returns INVALID_HANDLE_VALUE to the caller
    // instead of leaving the helper.
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "CreateFileW: " << GetLastError();
    return file;
}

} // namespace kalix::win32::test
