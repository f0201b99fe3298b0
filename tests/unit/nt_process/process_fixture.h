// A started kernel with one embedded process ("client") for each test; at the end
// every process must be gone and nothing left in the pool.
#pragma once

#include "platform/nt/mdl.h"
#include "platform/nt/user_memory.h"
#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {

class ProcessTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // User memory of the client, zeroed, read-write unless told otherwise.
    void* UserAlloc(SIZE_T bytes, ULONG protection = PAGE_READWRITE);
    // A new embedded process the test terminates and releases with EndProcess.
    PEPROCESS NewProcess(const char* name);
    void EndProcess(PEPROCESS process);

    PEPROCESS client_ = nullptr;
};

// A nonpaged block of at least a page with an MDL over [offset, offset + bytes) of it.
struct PoolRange {
    PoolRange(SIZE_T blockBytes, SIZE_T offset, ULONG bytes);
    ~PoolRange();
    PoolRange(const PoolRange&) = delete;
    PoolRange& operator=(const PoolRange&) = delete;

    char* block = nullptr;
    char* kernel = nullptr; // block + offset
    PMDL mdl = nullptr;
};

} // namespace kalix::nt::test
