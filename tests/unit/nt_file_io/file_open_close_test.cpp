// Opening devices for a process, and the cleanup and close that end a file: on a close,
// at process exit, after a driver's own reference, and on a device that went away.
#include "tests/unit/nt_file_io/file_io_fixture.h"

namespace kalix::nt::test {
namespace {

// Copies each char to one UTF-16 unit, which is correct only for ASCII text.
std::u16string Widen(const char* text) {
    std::u16string wide;
    for (; *text != '\0'; ++text) {
        wide.push_back(static_cast<char16_t>(*text));
    }
    return wide;
}

// Only ASCII letters are changed; used to check that link names match regardless of case.
std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

using FileOpenTest = FileIoTest;

TEST_F(FileOpenTest, OpenSendsCreateToTheTopOfTheStackInTheCallersProcess) {
    const HANDLE file = Open(Link());
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(KxIsKernelHandle(file));
    // A process handle, not a kernel handle, and a multiple of 4.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(file) % 4, 0u);
    EXPECT_EQ(KxProcessHandleCount(client_), 1u);

    const PDEVICE_OBJECT top = IoGetAttachedDevice(pdo_);
    const std::vector<TestIoRecord> creates = TestIoRecords(IRP_MJ_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].process, client_);
    EXPECT_EQ(creates[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(creates[0].mode, UserMode);
    EXPECT_EQ(creates[0].fileName, u"");
    EXPECT_EQ(creates[0].file->Type, IO_TYPE_FILE);
    EXPECT_EQ(creates[0].file->DeviceObject, top);
    // The top device holds one reference per open file: 1 now, 0 after the close.
    EXPECT_EQ(top->ReferenceCount, 1);

    ASSERT_EQ(KxProcessClose(client_, file), STATUS_SUCCESS);
    const std::vector<TestIoRecord> cleanups = TestIoRecords(IRP_MJ_CLEANUP);
    const std::vector<TestIoRecord> closes = TestIoRecords(IRP_MJ_CLOSE);
    ASSERT_EQ(cleanups.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(cleanups[0].file, creates[0].file);
    EXPECT_EQ(closes[0].file, creates[0].file);
    EXPECT_EQ(cleanups[0].process, client_);
    EXPECT_EQ(closes[0].process, client_);
    EXPECT_EQ(top->ReferenceCount, 0);
    EXPECT_EQ(KxProcessHandleCount(client_), 0u);
    // A second close of the same handle fails and sends no second close request.
    EXPECT_EQ(KxProcessClose(client_, file), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLOSE).size(), 1u);
}

TEST_F(FileOpenTest, PathsNameInterfacesAndDevicesAndPassTheRestAsFileName) {
    const std::u16string link = Link();
    PCUNICODE_STRING deviceName = KxDeviceName(IoGetAttachedDevice(pdo_));
    ASSERT_NE(deviceName, nullptr);
    // Length counts bytes, so dividing by sizeof(WCHAR) gives the character count.
    const std::u16string device(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
    struct Case {
        const char* what;
        std::u16string path;
        NTSTATUS expected;
        std::u16string fileName;
    };
    // Anything after a link or device name reaches the driver as the file name, for example link +
    // u"\\pin\\0" gives u"\\pin\\0".
    const Case cases[] = {
        {"interface link", link, STATUS_SUCCESS, u""},
        {"link in another case", Upper(link), STATUS_SUCCESS, u""},
        {"link and more", link + u"\\pin\\0", STATUS_SUCCESS, u"\\pin\\0"},
        {"device name", device, STATUS_SUCCESS, u""},
        {"device name and more", device + u"\\sub", STATUS_SUCCESS, u"\\sub"},
        {"unknown link", Widen("\\??\\ROOT#KXTESTIO#0001#{6b2f1a30-5c4d-4e21-9a10-4b5810160001}"),
         STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"link prefix only", u"\\??\\", STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"unknown device", u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"a file path", u"C:\\file.txt", STATUS_OBJECT_NAME_INVALID, u""},
        {"empty", u"", STATUS_OBJECT_NAME_INVALID, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so the record checks see only that case's open.
        ResetTestIoWorld();
        const HANDLE file = Open(c.path, GENERIC_READ, c.expected);
        // A failed open returns no handle and sends no create request.
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(file, nullptr);
            EXPECT_TRUE(TestIoRecords(IRP_MJ_CREATE).empty());
            continue;
        }
        const std::vector<TestIoRecord> creates = TestIoRecords(IRP_MJ_CREATE);
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].fileName, c.fileName);
        EXPECT_EQ(KxProcessClose(client_, file), STATUS_SUCCESS);
    }
    EXPECT_EQ(KxProcessHandleCount(client_), 0u);
}

TEST_F(FileOpenTest, ARefusedCreateLeavesNoHandleAndGetsNoCleanupOrClose) {
    // The driver refuses the next create with this status.
    TheTestIoWorld().createStatus = STATUS_SHARING_VIOLATION;
    EXPECT_EQ(Open(Link(), GENERIC_READ, STATUS_SHARING_VIOLATION), nullptr);
    EXPECT_EQ(KxProcessHandleCount(client_), 0u);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CREATE).size(), 1u);
    EXPECT_TRUE(TestIoRecords(IRP_MJ_CLEANUP).empty());
    EXPECT_TRUE(TestIoRecords(IRP_MJ_CLOSE).empty());
    // No "File"-tagged pool block is left by the refused open.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("File")), 0u);
}

TEST_F(FileOpenTest, ProcessExitClosesItsFilesInItsOwnContext) {
    PEPROCESS leaver = NewProgramProcess("leaver");
    Open(Link(), GENERIC_READ, STATUS_SUCCESS, leaver);
    Open(Link(), GENERIC_READ, STATUS_SUCCESS, leaver);
    // Terminating the process closes both its files: two cleanups and two closes, each in its own
    // context.
    ASSERT_EQ(KxTerminateProcess(leaver, STATUS_SUCCESS), STATUS_SUCCESS);
    const std::vector<TestIoRecord> cleanups = TestIoRecords(IRP_MJ_CLEANUP);
    const std::vector<TestIoRecord> closes = TestIoRecords(IRP_MJ_CLOSE);
    ASSERT_EQ(cleanups.size(), 2u);
    ASSERT_EQ(closes.size(), 2u);
    for (const TestIoRecord& record : cleanups) {
        EXPECT_EQ(record.process, leaver);
        EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    }
    for (const TestIoRecord& record : closes) {
        EXPECT_EQ(record.process, leaver);
    }
    // An ended process opens nothing.
    EXPECT_EQ(Open(Link(), GENERIC_READ, STATUS_PROCESS_IS_TERMINATING, leaver), nullptr);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CREATE).size(), 2u);
    // Its exit status is no longer pending, so EndProcess only releases the reference and stops
    // tracking it.
    EndProcess(leaver);
}

TEST_F(FileOpenTest, ADriversOwnReferenceDelaysTheCloseButNotTheCleanup) {
    // The driver keeps its own reference to the next file object, so the handle close sends
    // cleanup, but the close waits until ReleaseKeptFile.
    TheTestIoWorld().keepNextFile = true;
    const HANDLE file = Open(Link());
    ASSERT_EQ(KxProcessClose(client_, file), STATUS_SUCCESS);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLEANUP).size(), 1u);
    EXPECT_TRUE(TestIoRecords(IRP_MJ_CLOSE).empty());
    // FO_CLEANUP_COMPLETE is already set on the kept file object after the cleanup.
    EXPECT_NE(TheTestIoWorld().keptFile->Flags & FO_CLEANUP_COMPLETE, 0u);
    ReleaseKeptFile();
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLOSE).size(), 1u);
    EXPECT_EQ(TestIoRecords(IRP_MJ_CLEANUP).size(), 1u) << "cleanup is sent once";
}

TEST_F(FileOpenTest, AFileOnADeviceThatWentAwayFailsAndClosesWithoutRequests) {
    const std::u16string link = Link();
    const HANDLE file = Open(link);
    ASSERT_EQ(KxPnpRemoveRootDevice(pdo_), STATUS_SUCCESS);
    // The device object is gone, so the fixture must not use pdo_ again.
    pdo_ = nullptr;
    EXPECT_EQ(KxFindLoadedDriver("KXTESTIO"), nullptr) << "the driver unloaded with its last device";
    ResetTestIoWorld();

    UCHAR block[16] = {};
    // The handle outlives the device, and requests on it fail with STATUS_DELETE_PENDING.
    EXPECT_EQ(Control(file, kTestIoEcho, block, sizeof block, block, sizeof block), STATUS_DELETE_PENDING);
    EXPECT_EQ(Open(link, GENERIC_READ, STATUS_OBJECT_NAME_NOT_FOUND), nullptr);
    EXPECT_EQ(KxProcessClose(client_, file), STATUS_SUCCESS);
    // Records were cleared after the removal, so an empty list shows that neither the control nor
    // the close reached a driver.
    EXPECT_TRUE(TheTestIoWorld().records.empty()) << "a deleted device gets no request";
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("File")), 0u);
}

} // namespace
} // namespace kalix::nt::test
