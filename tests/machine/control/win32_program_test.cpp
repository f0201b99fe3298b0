// The protocol as a program uses it: SetupAPI finds the device interface, CreateFileW
// opens it, DeviceIoControl carries the block from the program's own memory.
#include <cstring>

#include "host/embedded_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_user_errors.h"
#include "tests/machine/control/control_fixture.h"

namespace kalix::control_test {
namespace {

// Returns the device path of the first present interface of the device interface class, or an
// empty string on any failure. The first detail call passes no buffer only to learn the required
// size, so its failure is expected and ignored.
std::u16string FirstDevicePath() {
    const HDEVINFO set =
        SetupDiGetClassDevsW(&kDeviceInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::u16string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kDeviceInterfaceClass, 0, &data)) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize must be the fixed structure size, not the buffer's size, or SetupAPI rejects the
        // second call.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            path = detail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

// Opens the device by path as any program would, then sends a version query, a settings read and a
// refused request through DeviceIoControl. The same buffer serves for input and output.
TEST_F(ControlTest, AProgramFindsOpensAndAsksTheDriverThroughWin32) {
    host::EmbeddedTransportScope transport(nullptr, "control panel");
    const std::u16string path = FirstDevicePath();
    ASSERT_FALSE(path.empty());
    const HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    // Presetting 255 makes the driver's answer of 1.0 visible; fields left unchanged would fail
    // the checks.
    block.Set(cr::kVersionMajor, 255);
    block.Set(cr::kVersionMinor, 255);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device, kControlRequestCode, block.bytes, sizeof block.bytes, block.bytes,
                                sizeof block.bytes, &returned, nullptr));
    // The driver reports all 128 bytes of the block written back.
    EXPECT_EQ(returned, 128u);
    EXPECT_EQ(block.Get(cr::kVersionMajor), 1u);
    EXPECT_EQ(block.Get(cr::kVersionMinor), 0u);

    SettingsRecord record{};
    block = NewControlRequest(SettingsCommand::GetSettings);
    // The record lies on the program's own stack, so the driver copies straight into the caller's
    // memory.
    block.Set(cr::kSettingsAddress, Address(&record));
    ASSERT_TRUE(DeviceIoControl(device, kControlRequestCode, block.bytes, sizeof block.bytes, block.bytes,
                                sizeof block.bytes, &returned, nullptr));
    EXPECT_EQ(std::memcmp(&record, &Engine()->settings, sizeof record), 0);

    block = NewControlRequest(StreamingCommand::ReadErrorFlag);
    block.Set(cr::kGroup, 4);
    // Group 4 is refused: DeviceIoControl returns FALSE, and the status reaches the program as
    // ERROR_INVALID_PARAMETER through GetLastError.
    EXPECT_FALSE(DeviceIoControl(device, kControlRequestCode, block.bytes, sizeof block.bytes, block.bytes,
                                 sizeof block.bytes, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(device));
}

} // namespace
} // namespace kalix::control_test
