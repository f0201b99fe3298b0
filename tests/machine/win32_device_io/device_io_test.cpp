// CreateFile, DeviceIoControl and CloseHandle against the test driver: the 128-byte
// block round trip, failures as GetLastError reports them, a device that goes away
// under an open handle, and a program that ends with handles open.
#include <sys/mman.h>

#include <cstring>

#include "tests/machine/win32_device_io/device_io_fixture.h"

namespace kalix::win32::test {
namespace {

using nt::test::kTestIoRead;
using nt::test::TestIoRecords;
using nt::test::TheTestIoWorld;

using DeviceIoTest = MachineIoTest;

TEST_F(DeviceIoTest, TheBlockMakesTheRoundTripThroughTheDriverInTheProgramsProcess) {
    const std::vector<std::u16string> paths = DevicePaths();
    ASSERT_EQ(paths.size(), 1u);
    const HANDLE file = OpenPath(paths[0]);
    // Bytes 0 to 127, which the echo control returns with each byte increased by one, as the loop
    // below checks.
    UCHAR block[128];
    for (int i = 0; i < 128; ++i) {
        block[i] = static_cast<UCHAR>(i);
    }
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(file, kTestIoEcho, block, sizeof block, block, sizeof block, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, 128u);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(block[i], static_cast<UCHAR>(i + 1)) << i;
    }
    // The single recorded control shows the driver ran in the transport's process at PASSIVE_LEVEL
    // and saw the full 128-byte input.
    const std::vector<nt::test::TestIoRecord> controls = TestIoRecords(IRP_MJ_DEVICE_CONTROL);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].process, transport_->Transport().Process());
    EXPECT_EQ(controls[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(controls[0].inputLength, 128u);

    // Closing the only handle produces exactly one cleanup and one close in the driver.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLEANUP).size(), 1u);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLOSE).size(), 1u);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // INVALID_HANDLE_VALUE doubles as the current-process pseudo handle, so closing it succeeds
    // without closing anything.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE)) << "the current-process pseudo handle closes nothing";
}

TEST_F(DeviceIoTest, DriverFailuresReachGetLastErrorAsWindowsReportsThem) {
    const HANDLE file = OpenPath(DevicePaths().at(0));
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    const Case cases[] = {
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_DATA_ERROR, ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KxStatusName(c.status));
        // nextStatus makes the driver complete the next request with this status, so each case
        // checks one NTSTATUS-to-Win32 translation.
        TheTestIoWorld().nextStatus = c.status;
        // Only byte 0 is set to 9, and returned starts at 77, so the checks below catch a failed
        // call that writes data or leaves a byte count.
        UCHAR block[128] = {9};
        DWORD returned = 77;
        SetLastError(0);
        EXPECT_FALSE(
            DeviceIoControl(file, kTestIoEcho, block, sizeof block, block, sizeof block, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(block[0], 9) << "a failed request returns no data";
    }

    // STATUS_BUFFER_OVERFLOW still returns data: the call fails with ERROR_MORE_DATA, yet 128
    // bytes come back and byte 0 becomes 9 + 1 = 10.
    TheTestIoWorld().nextStatus = STATUS_BUFFER_OVERFLOW;
    UCHAR block[128] = {9};
    DWORD returned = 0;
    EXPECT_FALSE(
        DeviceIoControl(file, kTestIoEcho, block, sizeof block, block, sizeof block, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, 128u) << "the data that fitted did come back";
    EXPECT_EQ(block[0], 10);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIoTest, BadCallsFailWithTheirOwnErrorsBeforeTheDriver) {
    const std::u16string path = DevicePaths().at(0);
    const HANDLE file = OpenPath(path);
    // Opened with no access rights, so a request that needs read access is refused on this handle.
    const HANDLE unreadable =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(unreadable, INVALID_HANDLE_VALUE);
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // A read-only anonymous page passed as the output buffer, so the call must fail with
    // ERROR_NOACCESS before anything is written.
    auto* readOnly = static_cast<UCHAR*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    UCHAR block[128] = {};
    DWORD returned = 0;
    // The control count taken here is compared after the loop to show that none of the bad calls
    // reached the driver.
    const size_t before = TestIoRecords(IRP_MJ_DEVICE_CONTROL).size();

    struct Case {
        const char* what;
        HANDLE file;
        DWORD code;
        void* output;
        LPDWORD returned;
        LPOVERLAPPED overlapped;
        DWORD error;
    };
    const Case cases[] = {
        {"read-only output", file, kTestIoEcho, readOnly, &returned, nullptr, ERROR_NOACCESS},
        {"null handle", nullptr, kTestIoEcho, block, &returned, nullptr, ERROR_INVALID_HANDLE},
        {"invalid handle value", INVALID_HANDLE_VALUE, kTestIoEcho, block, &returned, nullptr,
         ERROR_INVALID_HANDLE},
        {"an event", event, kTestIoEcho, block, &returned, nullptr, ERROR_INVALID_HANDLE},
        {"no byte count", file, kTestIoEcho, block, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"read access missing", unreadable, kTestIoRead, block, &returned, nullptr, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(DeviceIoControl(c.file, c.code, block, sizeof block, c.output, sizeof block, c.returned,
                                     c.overlapped));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(TestIoRecords(IRP_MJ_DEVICE_CONTROL).size(), before);

    struct OpenCase {
        const char* what;
        const WCHAR* path;
        DWORD disposition;
        NTSTATUS createStatus;
        DWORD error;
    };
    // Keeps the path up to the interface part, then appends a different instance part, giving a
    // device path no device has.
    const std::u16string otherInstance =
        path.substr(0, path.find(u"#{")) + u"9#{6b2f1a30-5c4d-4e21-9a10-4b5810160001}";
    const OpenCase opens[] = {
        {"unknown device", otherInstance.c_str(), OPEN_EXISTING, STATUS_SUCCESS, ERROR_FILE_NOT_FOUND},
        {"a file on disk", u"C:\\kalix16.xml", OPEN_EXISTING, STATUS_SUCCESS, ERROR_NOT_SUPPORTED},
        {"created, not opened", path.c_str(), CREATE_ALWAYS, STATUS_SUCCESS, ERROR_INVALID_PARAMETER},
        {"no name", nullptr, OPEN_EXISTING, STATUS_SUCCESS, ERROR_INVALID_PARAMETER},
        {"the driver refuses", path.c_str(), OPEN_EXISTING, STATUS_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION},
    };
    for (const OpenCase& c : opens) {
        SCOPED_TRACE(c.what);
        // createStatus makes the driver's create fail with this status; only the last case sets
        // anything other than STATUS_SUCCESS.
        TheTestIoWorld().createStatus = c.createStatus;
        EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    TheTestIoWorld().createStatus = STATUS_SUCCESS;
    munmap(readOnly, 4096);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(unreadable));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIoTest, ADeviceUnpluggedUnderAnOpenHandleFailsRequestsAndStillCloses) {
    const HANDLE file = OpenPath(DevicePaths().at(0));
    // Unplugging removes the device from enumeration, but the open handle stays valid for
    // CloseHandle while its requests fail with ERROR_ACCESS_DENIED.
    machine_->UnplugDevice(0);
    EXPECT_TRUE(DevicePaths().empty());
    UCHAR block[128] = {};
    DWORD returned = 0;
    EXPECT_FALSE(
        DeviceIoControl(file, kTestIoEcho, block, sizeof block, block, sizeof block, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIoTest, AProgramThatEndsWithOpenHandlesHasThemClosed) {
    // The returned handle is not kept; ending the process below must close it on the program's
    // behalf.
    OpenPath(DevicePaths().at(0));
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const PEPROCESS program = transport_->Transport().Process();
    // Ending the process closes its open handles: the driver records one cleanup and one close,
    // and the close runs in the ended program's process.
    transport_->Transport().EndProcess();
    const std::vector<nt::test::TestIoRecord> closes = TestIoRecords(IRP_MJ_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].process, program);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLEANUP).size(), 1u);
    // After EndProcess the program can no longer open the device, and the open fails with
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(CreateFileW(DevicePaths().at(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the program's process has ended";
}

} // namespace
} // namespace kalix::win32::test
