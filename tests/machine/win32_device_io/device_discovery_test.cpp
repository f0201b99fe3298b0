// Finding the driver's devices with SetupAPI: the present set, the size query and the
// detail, the ANSI forms, what is refused, and a program without a machine.
#include <cstring>

#include "platform/nt/device_interface.h"
#include "platform/text/utf.h"
#include "tests/machine/win32_device_io/device_io_fixture.h"

namespace kalix::win32::test {
namespace {

// The only flag combination the tests open sets with; the refusal cases below show that dropping
// either flag, or adding DIGCF_ALLCLASSES or DIGCF_DEFAULT, fails with ERROR_INVALID_FLAGS.
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// A class with no devices registered, so enumerating it from a valid set ends at once with
// ERROR_NO_MORE_ITEMS.
constexpr GUID kOtherInterface = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class DeviceDiscoveryTest : public MachineIoTest {
protected:
    // Boots two devices instead of the fixture's one, so enumeration has a second index to check
    // and a third plug has an index to take.
    int DeviceCount() const override { return 2; }
};

// The device paths the kernel's links stand for.
std::vector<std::u16string> ExpectedPaths() {
    std::vector<std::u16string> paths;
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(kTestIoInterface)) {
        paths.push_back(u"\\\\?\\" + link.substr(4));
    }
    return paths;
}

TEST_F(DeviceDiscoveryTest, TheSizeQueryThenTheCallGiveEachPresentDevicesPath) {
    const std::vector<std::u16string> expected = ExpectedPaths();
    ASSERT_EQ(expected.size(), 2u);
    const HDEVINFO set = SetupDiGetClassDevsW(&kTestIoInterface, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // The third device is plugged after the set was made: the links now number three, but the loop
    // and the probe at index 2 show the set still holds only the two devices present at creation.
    ASSERT_EQ(machine_->PlugDevice(), 2);
    EXPECT_EQ(ExpectedPaths().size(), 3u);

    for (DWORD index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, index, &data));
        EXPECT_EQ(data.InterfaceClassGuid, kTestIoInterface);
        EXPECT_EQ(data.Flags, SPINT_ACTIVE);

        // Zeroing the last error first shows that ERROR_INSUFFICIENT_BUFFER is set by this call
        // and not left over from an earlier one.
        DWORD required = 0;
        SetLastError(0);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // The size is the 4-byte cbSize field plus the UTF-16 path and its terminator; for
        // example, a 60-character path needs 4 + 61 * 2 = 126 bytes.
        EXPECT_EQ(required, 4 + (expected[index].size() + 1) * sizeof(WCHAR));

        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize is the fixed structure size, not the buffer size; the detail call checks it
        // separately from the buffer length passed in.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        DWORD again = 0;
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &again, nullptr));
        // Passing a size pointer on the successful call as well shows it reports the same figure
        // the size query gave.
        EXPECT_EQ(again, required);
        EXPECT_EQ(std::u16string(detail->DevicePath), expected[index]);
    }
    SP_DEVICE_INTERFACE_DATA past{};
    past.cbSize = sizeof past;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, 2, &past))
        << "the set holds the devices present when it was made";
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Destroying twice shows a destroyed set is no longer a handle: the second call fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceDiscoveryTest, TheAnsiFormsGiveTheSamePathThatCreateFileAOpens) {
    const std::vector<std::u16string> expected = ExpectedPaths();
    const HDEVINFO set = SetupDiGetClassDevsA(&kTestIoInterface, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, 1, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The ANSI size counts one byte per character, so it is the 4-byte cbSize plus the path length
    // plus one terminator byte.
    EXPECT_EQ(required, 4 + expected[1].size() + 1);
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    // The ANSI path is compared with the lossy UTF-8 conversion of the wide path.
    EXPECT_EQ(std::string(detail->DevicePath), KxUtf16ToUtf8Lossy(expected[1]));
    // The path lives in the test's own buffer, so it stays usable after the set is destroyed and
    // can be passed to CreateFileA.
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));

    const HANDLE file = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceDiscoveryTest, SetupApiRefusesWhatItDoesNotServe) {
    struct ClassDevsCase {
        const char* what;
        const GUID* guid;
        const WCHAR* enumerator;
        DWORD flags;
        DWORD error;
    };
    const ClassDevsCase classDevs[] = {
        {"device setup classes", &kTestIoInterface, nullptr, DIGCF_PRESENT, ERROR_INVALID_FLAGS},
        {"interfaces not present", &kTestIoInterface, nullptr, DIGCF_DEVICEINTERFACE, ERROR_INVALID_FLAGS},
        {"all classes", &kTestIoInterface, nullptr, kPresentInterfaces | DIGCF_ALLCLASSES,
         ERROR_INVALID_FLAGS},
        {"default interface", &kTestIoInterface, nullptr, kPresentInterfaces | DIGCF_DEFAULT,
         ERROR_INVALID_FLAGS},
        {"no class", nullptr, nullptr, kPresentInterfaces, ERROR_INVALID_PARAMETER},
        {"one device", &kTestIoInterface, u"USB\\VID_4B58&PID_0016\\1", kPresentInterfaces,
         ERROR_INVALID_PARAMETER},
    };
    for (const ClassDevsCase& c : classDevs) {
        SCOPED_TRACE(c.what);
        // Each refused combination returns INVALID_HANDLE_VALUE and sets its own error, which the
        // loop checks case by case.
        EXPECT_EQ(SetupDiGetClassDevsW(c.guid, c.enumerator, nullptr, c.flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }

    const HDEVINFO set = SetupDiGetClassDevsW(&kTestIoInterface, nullptr, nullptr, kPresentInterfaces);
    const HDEVINFO other = SetupDiGetClassDevsW(&kTestIoInterface, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    SP_DEVICE_INTERFACE_DATA otherData{};
    otherData.cbSize = sizeof otherData;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, 0, &data));
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(other, nullptr, &kTestIoInterface, 0, &otherData));
    SP_DEVICE_INTERFACE_DATA shortData = data;
    // Eight bytes short of the real structure size, so any call given this copy should refuse it
    // as a wrong user buffer.
    shortData.cbSize = sizeof data - 8;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The address of a plain int stands as an HDEVINFO that never came from SetupDiGetClassDevsW,
    // for the invalid-handle case.
    int notASet = 0;

    struct EnumCase {
        const char* what;
        HDEVINFO set;
        const GUID* guid;
        PSP_DEVINFO_DATA device;
        PSP_DEVICE_INTERFACE_DATA data;
        DWORD error;
    };
    const EnumCase enums[] = {
        {"another class", set, &kOtherInterface, nullptr, &data, ERROR_NO_MORE_ITEMS},
        {"wrong cbSize", set, &kTestIoInterface, nullptr, &shortData, ERROR_INVALID_USER_BUFFER},
        {"no data", set, &kTestIoInterface, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"no class", set, nullptr, nullptr, &data, ERROR_INVALID_PARAMETER},
        {"one device", set, &kTestIoInterface, &device, &data, ERROR_INVALID_PARAMETER},
        {"not a set", &notASet, &kTestIoInterface, nullptr, &data, ERROR_INVALID_HANDLE},
    };
    for (const EnumCase& c : enums) {
        SCOPED_TRACE(c.what);
        // Each case runs on a copy, so a call that writes its output cannot change data or
        // shortData, which the detail cases below still use.
        SP_DEVICE_INTERFACE_DATA* target = c.data;
        SP_DEVICE_INTERFACE_DATA copy{};
        if (target != nullptr) {
            copy = *target;
            target = &copy;
        }
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(c.set, c.device, c.guid, 0, target));
        EXPECT_EQ(GetLastError(), c.error);
    }

    DWORD required = 0;
    // The size query fills required for the buffer shared by all detail cases; its return value is
    // not checked here.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    struct DetailCase {
        const char* what;
        PSP_DEVICE_INTERFACE_DATA data;
        DWORD cbSize;
        bool withBuffer;
        DWORD size;
        PSP_DEVINFO_DATA device;
        DWORD error;
    };
    // In these cases cbSize 8 is accepted and 6 is refused; size 5 is below the fixed part, and
    // required - 2 leaves one UTF-16 character short.
    const DetailCase details[] = {
        {"cbSize of a 32-bit program", &data, 6, true, required, nullptr, ERROR_INVALID_USER_BUFFER},
        {"a size but no buffer", &data, 8, false, required, nullptr, ERROR_INVALID_USER_BUFFER},
        {"a buffer below the fixed part", &data, 8, true, 5, nullptr, ERROR_INVALID_USER_BUFFER},
        {"one character short", &data, 8, true, required - 2, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {"a member of another set", &otherData, 8, true, required, nullptr, ERROR_INVALID_PARAMETER},
        {"wrong data cbSize", &shortData, 8, true, required, nullptr, ERROR_INVALID_USER_BUFFER},
        {"no data", nullptr, 8, true, required, nullptr, ERROR_INVALID_PARAMETER},
        {"device data asked", &data, 8, true, required, &device, ERROR_INVALID_PARAMETER},
    };
    for (const DetailCase& c : details) {
        SCOPED_TRACE(c.what);
        detail->cbSize = c.cbSize;
        // No size pointer is passed, so each failure is judged only by its return value and the
        // last error.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, c.data, c.withBuffer ? detail : nullptr, c.size,
                                                      nullptr, c.device));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
}

// A plain TEST with no fixture, so no machine is booted and no transport is installed; every call
// must fail or come back empty without one.
TEST(NoMachineTest, AProgramWithoutAMachineFindsNoDevice) {
    ASSERT_EQ(KxCurrentKernelTransport(), nullptr);
    const HANDLE file = CreateFileW(u"\\\\?\\USB#VID_4B58&PID_0016#1#{6b2f1a30-5c4d-4e21-9a10-4b5810160001}",
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // With no machine the set is still created and is valid, but it holds nothing, so the first
    // enumeration ends with ERROR_NO_MORE_ITEMS.
    const HDEVINFO set = SetupDiGetClassDevsW(&kTestIoInterface, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestIoInterface, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Even creating an unnamed event needs the machine, so it fails with
    // ERROR_NO_SYSTEM_RESOURCES.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    // A small handle value that was never opened fails to close with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(4)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
} // namespace kalix::win32::test
