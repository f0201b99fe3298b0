// A booted machine (virtual clock, stepped pacing) whose simulated device gets the
// pending-request test driver, reached in either world: through the embedded transport
// (the test program is a process of the machine's kernel), or through kalix16d's server
// running on the machine in this process, with the daemon transport installed (the
// test program is a client of the daemon, its buffers bounced as for any client).
// Helpers for overlapped requests and page-exact buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "tests/support/pending_io_driver.h"

namespace kalix::test {

enum class World { Embedded, Daemon };

class OverlappedIoTest : public ::testing::TestWithParam<World> {
protected:
    OverlappedIoTest();
    ~OverlappedIoTest() override;
    void SetUp() override;
    void TearDown() override;

    // Opens the test driver's device (a failure fails the test).
    HANDLE OpenDevice();
    // An OVERLAPPED with a fresh manual-reset event (closed at TearDown).
    OVERLAPPED NewOverlapped();
    // Sends `code` overlapped and expects it to stay pending.
    void SendPending(HANDLE file, ULONG code, void* output, DWORD outputBytes, OVERLAPPED* overlapped);
    // Whether the event is signalled now.
    static bool Signalled(HANDLE event);

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    // Ends the program's process as its end would (embedded: the process terminates;
    // daemon: the client's connection closes, as when it dies) and waits until the
    // kernel has ended it.
    void EndProgram();

    std::unique_ptr<host::EmbeddedTransportScope> transport_;
    struct DaemonWorld;
    std::unique_ptr<DaemonWorld> daemon_;
    std::vector<HANDLE> events_;
};

// Pages of our own with a chosen protection per page, for page-boundary and bad-address cases.
class Pages {
public:
    explicit Pages(size_t count);
    ~Pages();
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    UCHAR* At(size_t offset) { return base_ + offset; }
    // PROT_READ, PROT_NONE or read-write for page `index`.
    void Protect(size_t index, int protection);

private:
    UCHAR* base_;
    size_t bytes_;
};

} // namespace kalix::test
