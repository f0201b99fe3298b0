/*
 * Boots a machine with stepped pacing, a virtual clock and one simulated device served by the
 * pending-request test driver. It then connects the test program in the world the test parameter
 * picks: an embedded transport scope, or a daemon server listening on a socket in a fresh
 * temporary folder. In the daemon world the server runs on its own thread, and a connected daemon
 * transport is installed as the process's kernel transport. TearDown undoes this in order: it
 * closes the tests' events, drops the transport or the client, stops and joins the server, then
 * checks that the driver holds no requests and the machine's pool is empty. EndProgram ends the
 * test program's process in either world, and Pages gives tests page-aligned memory whose
 * protection can change per page.
 */
#include "tests/machine/overlapped_io/overlapped_io_fixture.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <sys/eventfd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/daemon/daemon_server.h"
#include "platform/win32/daemon_transport.h"

namespace kalix::test {

namespace {
// Must agree with the page size the tests use to place buffers.
constexpr size_t kPage = 4096;
// Bounds waiting for what the daemon does on its own threads (a client's end).
constexpr int kEndGuardTries = 60'000;
} // namespace

// The daemon world's parts. The server runs on runner with the stop descriptor, and client is the
// connection the test program uses.
struct OverlappedIoTest::DaemonWorld {
    explicit DaemonWorld(host::Machine& machine) : server(machine) {}
    host::daemon::DaemonServer server;
    wire::UniqueFd stop{eventfd(0, EFD_CLOEXEC)};
    std::thread runner;
    std::shared_ptr<win32::DaemonTransport> client;
};

OverlappedIoTest::OverlappedIoTest() = default;
OverlappedIoTest::~OverlappedIoTest() = default;

void OverlappedIoTest::SetUp() {
    // mkdtemp replaces the Xs in place, so pattern names the created folder afterwards.
    char pattern[] = "/tmp/kx-overlapped-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Clears the driver's counters and held requests, so counts such as PendingIoCancelled cover
    // only this test.
    ResetPendingIo();
    host::MachineConfig config;
    config.stateFolder = folder_;
    config.deviceCount = 1;
    config.pacing = host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    config.drivers.push_back(
        host::MachineDriver{&kPendingIoModule, {"USB\\VID_4B58&PID_0016"}, kPendingIoClass});
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    // The embedded world returns with daemon_ left null. EndProgram and TearDown use that null to
    // tell the worlds apart.
    if (GetParam() == World::Embedded) {
        transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "overlapped-io-test");
        return;
    }
    daemon_ = std::make_unique<DaemonWorld>(*machine_);
    const std::string socket = folder_ + "/kalix16d.sock";
    ASSERT_TRUE(daemon_->server.Listen(socket, &error)) << error;
    // The thread reaches daemon_ through this, so it must be joined before daemon_ is reset, as
    // TearDown does.
    daemon_->runner = std::thread([this] { daemon_->server.Run(daemon_->stop.Get()); });
    daemon_->client = win32::DaemonTransport::Connect(socket);
    ASSERT_NE(daemon_->client, nullptr);
    // From here the test program's device calls go to the daemon through this client.
    KxSetKernelTransport(daemon_->client);
}

void OverlappedIoTest::EndProgram() {
    // Embedded: ending the process is a direct call on the transport.
    if (daemon_ == nullptr) {
        transport_->Transport().EndProcess();
        return;
    }
    // The installed global shares the client, so it is cleared before the fixture's own reference
    // is dropped. Only then can the connection close.
    KxSetKernelTransport(nullptr);
    daemon_->client.reset();
    // Polls every millisecond, at most 60,000 times, while the daemon ends the process on its own
    // threads.
    for (int i = 0; i < kEndGuardTries && KxActiveProcessCount() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(KxActiveProcessCount(), 0u) << "the daemon did not end the client's process";
}

void OverlappedIoTest::TearDown() {
    // Tests whose process ended clear events_ first, so handles that went with it are not closed
    // here.
    for (HANDLE event : events_) {
        CloseHandle(event);
    }
    transport_.reset();
    if (daemon_ != nullptr) {
        KxSetKernelTransport(nullptr);
        daemon_->client.reset();
        // Asks the loop to stop, waits for its thread, and only then stops the server, so Stop
        // never runs beside Run.
        daemon_->server.RequestStop();
        if (daemon_->runner.joinable()) {
            daemon_->runner.join();
        }
        daemon_->server.Stop();
        daemon_.reset();
    }
    // Checked after the transport and daemon are gone, since ending them must also end any request
    // still held.
    EXPECT_EQ(PendingIoHeld(), 0u) << "requests still held after the program ended";
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(folder_, ignored);
}

HANDLE OverlappedIoTest::OpenDevice() {
    std::vector<std::u16string> links;
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    // Asks the installed transport for the test driver's interface links; the first one is opened.
    EXPECT_TRUE(NT_SUCCESS(transport->EnumerateInterfaces(kPendingIoInterface, &links)));
    if (links.empty()) {
        ADD_FAILURE() << "no device of the test driver";
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = nullptr;
    EXPECT_TRUE(NT_SUCCESS(transport->OpenDevice(links.front(), GENERIC_READ | GENERIC_WRITE, 0, &file)));
    return file;
}

OVERLAPPED OverlappedIoTest::NewOverlapped() {
    OVERLAPPED overlapped{};
    // Created signalled, so a later unsignalled state proves the request reset it.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr); // set: the request must reset it
    EXPECT_NE(overlapped.hEvent, nullptr);
    events_.push_back(overlapped.hEvent);
    return overlapped;
}

void OverlappedIoTest::SendPending(HANDLE file, ULONG code, void* output, DWORD outputBytes,
                                   OVERLAPPED* overlapped) {
    UCHAR input[4] = {1, 2, 3, 4};
    // A null count with an OVERLAPPED; the call must return FALSE with ERROR_IO_PENDING.
    EXPECT_FALSE(DeviceIoControl(file, code, input, sizeof input, output, outputBytes, nullptr, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
}

bool OverlappedIoTest::Signalled(HANDLE event) {
    // A zero timeout only samples the state and never blocks.
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

Pages::Pages(size_t count) : bytes_(count * kPage) {
    void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure base_ is null and the test is marked failed, but construction still completes.
    base_ = memory == MAP_FAILED ? nullptr : static_cast<UCHAR*>(memory);
    if (base_ == nullptr) {
        ADD_FAILURE() << "mmap failed";
    }
}

Pages::~Pages() {
    if (base_ != nullptr) {
        munmap(base_, bytes_);
    }
}

void Pages::Protect(size_t index, int protection) {
    // Protect is a void method, so a failed ASSERT returns from here only, not from the calling
    // test.
    ASSERT_EQ(mprotect(base_ + index * kPage, kPage, protection), 0);
}

} // namespace kalix::test
