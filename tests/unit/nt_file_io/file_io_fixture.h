// A started kernel (virtual clock) with a registry store, the Plug and Play manager and
// the test I/O driver on one root device, and a program process ("client") that makes
// the requests. At the end every process must be gone and nothing left in the pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/nt/pnp_manager.h"
#include "platform/nt/process_io.h"
#include "platform/nt/program_process.h"
#include "platform/nt/user_memory.h"
#include "platform/registry/registry_store.h"
#include "tests/unit/nt_file_io/test_io_driver.h"

namespace kalix::nt::test {

// A counted view of `text` (which must outlive it).
UNICODE_STRING Counted(const std::u16string& text);

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The kernel link of the test device's interface ("\??\ROOT#KXTESTIO#0000#{...}").
    std::u16string Link() const;
    // Opens `path` for the client; the status must be `expected`.
    HANDLE Open(const std::u16string& path, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                NTSTATUS expected = STATUS_SUCCESS, PEPROCESS process = nullptr);
    // A device-control request of the client; *information when given.
    NTSTATUS Control(HANDLE file, ULONG code, void* input, ULONG inputLength, void* output,
                     ULONG outputLength, ULONG_PTR* information = nullptr, PEPROCESS process = nullptr);
    // Device-control requests the driver saw so far.
    size_t ControlsSeen() const;
    // A new process the test ends with EndProcess (or TearDown does).
    PEPROCESS NewProgramProcess(const char* name);
    PEPROCESS NewEmbeddedProcess(const char* name);
    void EndProcess(PEPROCESS process);

    std::string folder_;
    std::unique_ptr<kalix::registry::Store> store_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PEPROCESS client_ = nullptr;
    std::vector<PEPROCESS> processes_; // all not yet ended, client_ included
};

} // namespace kalix::nt::test
