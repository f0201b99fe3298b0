/*
 * Sets up and tears down FileIoTest. Each test gets a fresh temporary folder for kernel state and
 * registry.db, a kernel started on the virtual clock, the test I/O module with a Plug and Play
 * database entry and one root device whose interface must enumerate, and a program process named
 * client. The helpers open devices and send device control for a process, defaulting to client_,
 * and each process they create is kept in processes_. TearDown ends the tracked processes newest
 * first, stops Plug and Play and unregisters the module before shutting the kernel down, then
 * checks that no process, device object, kernel handle or pool block remains, and deletes the
 * folder.
 */
#include "tests/unit/nt_file_io/file_io_fixture.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/nt/device_interface.h"

namespace kalix::nt::test {

// Length and MaximumLength are in bytes and leave out any terminator: u"abc" gives 6 and 6. Buffer
// points into `text`, so `text` must outlive the result.
UNICODE_STRING Counted(const std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

void FileIoTest::SetUp() {
    std::random_device random;
    // A random suffix gives each run its own folder for kernel and registry state.
    folder_ =
        (std::filesystem::temp_directory_path() / ("kx-nt-file-io-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    std::string error;
    // A failed ASSERT in SetUp ends SetUp early, and gtest then skips the test body.
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
    kalix::registry::RegStatus status;
    std::string message;
    store_ = kalix::registry::Store::Open(folder_ + "/registry.db", status, message);
    ASSERT_NE(store_, nullptr) << message;
    // The store is handed to the kernel here; TearDown detaches it before shutdown, while store_
    // still owns it.
    KxKernelSetRegistryStore(store_.get());
    ResetTestIoWorld();
    KxRegisterDriverModule(&kTestIoModule);
    ASSERT_EQ(KxPnpAddDriverDatabaseEntry("ROOT\\KXTESTIO", "KXTESTIO", kTestIoClass), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpManagerStart(), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpAddRootDevice("ROOT\\KXTESTIO", "0000", &pdo_), STATUS_SUCCESS);
    ASSERT_EQ(KxEnumerateDeviceInterfaces(kTestIoInterface).size(), 1u) << "the test device started";
    client_ = NewProgramProcess("client");
}

void FileIoTest::TearDown() {
    // EndProcess removes its argument from processes_, so the loop ends; taking back() ends
    // processes in reverse order of creation.
    while (!processes_.empty()) {
        EndProcess(processes_.back());
    }
    KxPnpManagerStop();
    KxUnregisterDriverModule(&kTestIoModule);
    EXPECT_EQ(KxActiveProcessCount(), 0u);
    EXPECT_EQ(KxDeviceObjectCount(), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
    KxKernelSetRegistryStore(nullptr);
    // The return value is the number of pool blocks left over.
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::u16string FileIoTest::Link() const {
    const std::vector<std::u16string> links = KxEnumerateDeviceInterfaces(kTestIoInterface);
    // Empty when the device has no interface, for example after it was removed; opening an empty
    // path fails with STATUS_OBJECT_NAME_INVALID.
    return links.empty() ? std::u16string() : links.front();
}

HANDLE FileIoTest::Open(const std::u16string& path, ACCESS_MASK access, NTSTATUS expected,
                        PEPROCESS process) {
    HANDLE file = nullptr;
    const UNICODE_STRING name = Counted(path);
    EXPECT_EQ(KxProcessOpenDevice(process != nullptr ? process : client_, &name, access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &file),
              expected);
    return file;
}

NTSTATUS FileIoTest::Control(HANDLE file, ULONG code, void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information, PEPROCESS process) {
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status = KxProcessDeviceControl(process != nullptr ? process : client_, file, code, input,
                                                   inputLength, output, outputLength, &ioStatus);
    // Zero-initialised, so the check also expects the kernel to fill Status with the returned
    // status.
    EXPECT_EQ(ioStatus.Status, status);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

size_t FileIoTest::ControlsSeen() const {
    return TestIoRecords(IRP_MJ_DEVICE_CONTROL).size();
}

PEPROCESS FileIoTest::NewProgramProcess(const char* name) {
    PEPROCESS process = nullptr;
    EXPECT_EQ(KxCreateProgramProcess(name, &process), STATUS_SUCCESS);
    processes_.push_back(process);
    return process;
}

PEPROCESS FileIoTest::NewEmbeddedProcess(const char* name) {
    PEPROCESS process = nullptr;
    EXPECT_EQ(KxCreateEmbeddedProcess(name, &process), STATUS_SUCCESS);
    processes_.push_back(process);
    return process;
}

void FileIoTest::EndProcess(PEPROCESS process) {
    // A process that already ended, such as one a test terminated, still has its reference
    // released here but is not terminated again.
    if (PsGetProcessExitStatus(process) == STATUS_PENDING) {
        EXPECT_EQ(KxTerminateProcess(process, STATUS_SUCCESS), STATUS_SUCCESS);
    }
    ObDereferenceObject(process);
    processes_.erase(std::remove(processes_.begin(), processes_.end(), process), processes_.end());
    // Clearing client_ keeps later helper calls from using an ended process.
    if (process == client_) {
        client_ = nullptr;
    }
}

} // namespace kalix::nt::test
