// Device control for a process: the system buffer filled and emptied through the
// caller's checked copies, caller buffers that cannot be reached, access and methods.
#include <sys/mman.h>

#include <array>
#include <cstring>

#include "tests/unit/nt_file_io/file_io_fixture.h"

namespace kalix::nt::test {
namespace {

using DeviceControlTest = FileIoTest;

// Two host pages: the first read-write, the second with `secondProtection`.
struct TwoPages {
    // Maps 8192 bytes as two 4096-byte pages. It fills both with 0x11 before protecting the second
    // page, since writing to a PROT_NONE page would fault.
    explicit TwoPages(int secondProtection) {
        memory = static_cast<UCHAR*>(
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(memory, 0x11, 8192);
        mprotect(memory + 4096, 4096, secondProtection);
    }
    ~TwoPages() { munmap(memory, 8192); }
    UCHAR* memory;
};

TEST_F(DeviceControlTest, BufferedRequestGoesThroughTheSystemBufferInTheCallersContext) {
    const HANDLE file = Open(Link());
    UCHAR input[4] = {1, 2, 3, 4}; // the program's own stack
    UCHAR output[8];
    // 0xEE marks output bytes beyond what the driver reports, so the test can see that only
    // Information bytes are copied back.
    std::memset(output, 0xEE, sizeof output);
    // The driver reports 6 bytes, so of the 8 output bytes the last two keep 0xEE.
    TheTestIoWorld().nextInformation = 6;
    ULONG_PTR information = 0;
    ASSERT_EQ(Control(file, kTestIoEcho, input, sizeof input, output, sizeof output, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 6u);

    const std::vector<TestIoRecord> controls = TestIoRecords(IRP_MJ_DEVICE_CONTROL);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].process, client_);
    EXPECT_EQ(controls[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(controls[0].mode, UserMode);
    EXPECT_EQ(controls[0].inputLength, 4u);
    EXPECT_EQ(controls[0].outputLength, 8u);
    // The system buffer is as large as the larger of the two lengths, 8 bytes: the 4 input bytes
    // followed by zeros.
    EXPECT_EQ(controls[0].systemBuffer, (std::vector<UCHAR>{1, 2, 3, 4, 0, 0, 0, 0})) << "the rest is zeroed";
    // The echo adds 1 to each system-buffer byte: {1,2,3,4,0,0,0,0} becomes {2,3,4,5,1,1,1,1}, and
    // only the first 6 bytes return.
    const std::array<UCHAR, 8> expected = {2, 3, 4, 5, 1, 1, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(output, expected.data(), sizeof output), 0) << "Information bytes come back";
    // The driver's change lives only in the system buffer; the caller's input is not written.
    EXPECT_EQ(std::memcmp(input, "\x01\x02\x03\x04", 4), 0);
}

TEST_F(DeviceControlTest, CallerBuffersThatCannotBeReachedFailBeforeTheDriverSeesAnything) {
    const HANDLE file = Open(Link());
    PVOID noAccess = nullptr;
    PVOID readOnly = nullptr;
    PVOID released = nullptr;
    ASSERT_EQ(KxProcessAllocateUserMemory(client_, 4096, PAGE_NOACCESS, &noAccess), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessAllocateUserMemory(client_, 4096, PAGE_READONLY, &readOnly), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessAllocateUserMemory(client_, 4096, PAGE_READWRITE, &released), STATUS_SUCCESS);
    // Allocating and then freeing gives an address that was once valid and is now released.
    ASSERT_EQ(KxProcessFreeUserMemory(client_, released), STATUS_SUCCESS);
    TwoPages edge(PROT_NONE);
    UCHAR input[16] = {7};
    UCHAR output[16] = {};

    // A second, embedded process with its own handle. The host stack buffers that serve the
    // program process are expected not to count as its memory.
    PEPROCESS embedded = NewEmbeddedProcess("embedded");
    const HANDLE embeddedFile = Open(Link(), GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS, embedded);

    struct Case {
        const char* what;
        PEPROCESS process;
        HANDLE file;
        void* input;
        ULONG inputLength;
        void* output;
        ULONG outputLength;
    };
    const Case cases[] = {
        {"null input with a length", client_, file, nullptr, 4, output, 16},
        {"null output with a length", client_, file, input, 16, nullptr, 4},
        {"input without access", client_, file, noAccess, 16, output, 16},
        {"output read-only", client_, file, input, 16, readOnly, 16},
        {"input released", client_, file, released, 16, output, 16},
        {"input running into an inaccessible page", client_, file, edge.memory + 4096 - 8, 16, output, 16},
        {"output running into an inaccessible page", client_, file, input, 16, edge.memory + 4096 - 8, 16},
        {"program memory is not an embedded process's", embedded, embeddedFile, input, 16, output, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting at 99 makes it visible that a refused request sets Information to 0.
        ULONG_PTR information = 99;
        EXPECT_EQ(Control(c.file, kTestIoEcho, c.input, c.inputLength, c.output, c.outputLength, &information,
                          c.process),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(ControlsSeen(), 0u);
    }
    // No case wrote into `output`, not even a partial copy.
    EXPECT_EQ(output[0], 0);
    // The last byte before the protected page keeps 0x11, so even the 8 reachable bytes of the
    // edge output were not written.
    EXPECT_EQ(edge.memory[4095], 0x11);
}

TEST_F(DeviceControlTest, OutputComesBackUnlessTheRequestFails) {
    const HANDLE file = Open(Link());
    struct Case {
        NTSTATUS status;
        bool copied;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, true},
        {STATUS_BUFFER_OVERFLOW, true}, // a warning still carries data
        {STATUS_INVALID_PARAMETER, false},
        {STATUS_UNSUCCESSFUL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KxStatusName(c.status));
        // The driver completes the next request with this status.
        TheTestIoWorld().nextStatus = c.status;
        UCHAR block[8] = {5, 5, 5, 5, 5, 5, 5, 5};
        ULONG_PTR information = 0;
        // The block is both input and output: each 5 is echoed as 6 but copied back only for the
        // success status and the warning.
        EXPECT_EQ(Control(file, kTestIoEcho, block, sizeof block, block, sizeof block, &information),
                  c.status);
        EXPECT_EQ(information, sizeof block) << "the driver's Information is reported either way";
        EXPECT_EQ(block[0], c.copied ? 6 : 5);
    }
}

TEST_F(DeviceControlTest, AccessMethodsAndHandlesAreCheckedBeforeTheDriver) {
    const HANDLE noAccess = Open(Link(), 0);
    const HANDLE readable = Open(Link(), GENERIC_READ);
    HANDLE event = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &event), STATUS_SUCCESS);
    const HANDLE closed = Open(Link());
    ASSERT_EQ(KxProcessClose(client_, closed), STATUS_SUCCESS);
    // Drops the records left by the opens above; each case then counts device controls relative to
    // `before`.
    ResetTestIoWorld();

    UCHAR block[8] = {};
    struct Case {
        const char* what;
        HANDLE file;
        ULONG code;
        NTSTATUS expected;
        bool reachesDriver;
    };
    const Case cases[] = {
        {"any access needs none", noAccess, kTestIoEcho, STATUS_SUCCESS, true},
        {"read access missing", noAccess, kTestIoRead, STATUS_ACCESS_DENIED, false},
        {"read access granted", readable, kTestIoRead, STATUS_SUCCESS, true},
        {"direct method (this driver does not serve it)", readable, kTestIoDirect,
         STATUS_INVALID_DEVICE_REQUEST, true},
        {"an event handle", event, kTestIoEcho, STATUS_OBJECT_TYPE_MISMATCH, false},
        {"a closed handle", closed, kTestIoEcho, STATUS_INVALID_HANDLE, false},
        {"null handle", nullptr, kTestIoEcho, STATUS_INVALID_HANDLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = ControlsSeen();
        EXPECT_EQ(Control(c.file, c.code, block, sizeof block, block, sizeof block), c.expected);
        // Requests refused before the driver add no device-control record.
        EXPECT_EQ(ControlsSeen(), before + (c.reachesDriver ? 1 : 0));
    }
}

TEST_F(DeviceControlTest, NeitherMethodLeavesTheCallersMemoryToTheDriver) {
    const HANDLE file = Open(Link());
    char input[4] = {'a', 'b', 'c', 'd'};
    char output[4] = {};
    ULONG_PTR information = 0;
    ASSERT_EQ(Control(file, kTestIoNeither, input, sizeof input, output, sizeof output, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(std::memcmp(output, "abcd", 4), 0);
    // With the neither method no system buffer is made; the driver reads and writes the caller's
    // memory itself.
    EXPECT_TRUE(TestIoRecords(IRP_MJ_DEVICE_CONTROL)[0].systemBuffer.empty());

    PVOID readOnly = nullptr;
    ASSERT_EQ(KxProcessAllocateUserMemory(client_, 4096, PAGE_READONLY, &readOnly), STATUS_SUCCESS);
    EXPECT_EQ(Control(file, kTestIoNeither, input, sizeof input, readOnly, sizeof output),
              STATUS_ACCESS_VIOLATION);
    // Two records: the first request and this one, which the driver received and failed when it
    // reached the read-only page.
    EXPECT_EQ(ControlsSeen(), 2u) << "the driver found the bad address itself";
}

} // namespace
} // namespace kalix::nt::test
