/*
 * Gives each kernel test an embedded client process and builds PoolRange, a zeroed nonpaged block
 * with a built MDL over part of it. EndProcess terminates a process that is still running, drops
 * the test's reference, and clears client_ when that process is the one ended. This lets TearDown
 * end only a client that is still held, and then check that no process is left active.
 */
#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {

namespace {
constexpr ULONG kTestTag = KX_TAG("TPrc");
}

void ProcessTest::SetUp() {
    KernelTest::SetUp();
    ASSERT_EQ(KxCreateEmbeddedProcess("client", &client_), STATUS_SUCCESS);
}

void ProcessTest::TearDown() {
    if (client_ != nullptr) {
        EndProcess(client_);
    }
    EXPECT_EQ(KxActiveProcessCount(), 0u);
    KernelTest::TearDown();
}

void* ProcessTest::UserAlloc(SIZE_T bytes, ULONG protection) {
    PVOID address = nullptr;
    EXPECT_EQ(KxProcessAllocateUserMemory(client_, bytes, protection, &address), STATUS_SUCCESS);
    return address;
}

PEPROCESS ProcessTest::NewProcess(const char* name) {
    PEPROCESS process = nullptr;
    EXPECT_EQ(KxCreateEmbeddedProcess(name, &process), STATUS_SUCCESS);
    return process;
}

void ProcessTest::EndProcess(PEPROCESS process) {
    // An exit status of STATUS_PENDING marks a process still running. Any other status means it
    // has already been terminated, so only the reference is dropped.
    if (PsGetProcessExitStatus(process) == STATUS_PENDING) {
        EXPECT_EQ(KxTerminateProcess(process, STATUS_SUCCESS), STATUS_SUCCESS);
    }
    ObDereferenceObject(process);
    if (process == client_) {
        client_ = nullptr;
    }
}

PoolRange::PoolRange(SIZE_T blockBytes, SIZE_T offset, ULONG bytes) {
    block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, blockBytes, kTestTag));
    // On failure the remaining fields stay null, so the destructor frees only what was made.
    if (block == nullptr) {
        ADD_FAILURE() << "pool block of " << blockBytes << " bytes";
        return;
    }
    RtlZeroMemory(block, blockBytes);
    kernel = block + offset;
    mdl = IoAllocateMdl(kernel, bytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        ADD_FAILURE() << "IoAllocateMdl";
        return;
    }
    // Building the MDL over nonpaged pool is what gives it a system address and lets it be mapped.
    MmBuildMdlForNonPagedPool(mdl);
}

PoolRange::~PoolRange() {
    if (mdl != nullptr) {
        IoFreeMdl(mdl);
    }
    if (block != nullptr) {
        ExFreePoolWithTag(block, kTestTag);
    }
}

} // namespace kalix::nt::test
