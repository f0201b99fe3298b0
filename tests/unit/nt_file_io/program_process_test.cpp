// Program processes: this program's memory is the process's user memory, as far as the
// host lets it be read and written; copies are whole or nothing; an ended process
// reaches nothing.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "platform/nt/mdl.h"
#include "tests/unit/nt_file_io/file_io_fixture.h"

namespace kalix::nt::test {
namespace {

using ProgramProcessTest = FileIoTest;

// Static storage, so the data segment is tried as well as stack and heap.
UCHAR g_global[64];

// One status for each of the four kinds of access a range gets.
struct Access {
    NTSTATUS probeRead;
    NTSTATUS probeWrite;
    NTSTATUS read;
    NTSTATUS write;
};

// Runs in the process's context. The copy back writes the bytes just read, so memory that can be
// written keeps its contents.
Access Try(PEPROCESS process, void* address, SIZE_T bytes) {
    KxProcessContextScope context(process);
    std::vector<UCHAR> scratch(bytes);
    Access access{};
    // Probes return a status here and are expected to fail the same way as the copies.
    access.probeRead = ProbeForRead(address, bytes, 1);
    access.probeWrite = ProbeForWrite(address, bytes, 1);
    access.read = KxCopyFromUser(scratch.data(), address, bytes);
    access.write = KxCopyToUser(address, scratch.data(), bytes); // what was read goes back
    return access;
}

TEST_F(ProgramProcessTest, ProgramMemoryIsUserMemoryAsFarAsTheHostAllowsIt) {
    UCHAR stack[64] = {};
    std::vector<UCHAR> heap(64);
    auto* readOnly = static_cast<UCHAR*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto* none = static_cast<UCHAR*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Mapped and then unmapped to get an address with nothing behind it.
    auto* gone =
        static_cast<UCHAR*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(gone, 4096);
    auto* edge =
        static_cast<UCHAR*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The second page of the two has no access, so a range can cross from usable into unusable
    // memory.
    mprotect(edge + 4096, 4096, PROT_NONE);

    constexpr NTSTATUS ok = STATUS_SUCCESS;
    constexpr NTSTATUS av = STATUS_ACCESS_VIOLATION;
    struct Case {
        const char* what;
        void* address;
        SIZE_T bytes;
        Access expected;
    };
    // The edge range has 8 good bytes and 8 bad ones, and every access fails, so a partly valid
    // range counts as invalid. A length of 0 checks nothing, even at null.
    const Case cases[] = {
        {"stack", stack, sizeof stack, {ok, ok, ok, ok}},
        {"heap", heap.data(), heap.size(), {ok, ok, ok, ok}},
        {"global", g_global, sizeof g_global, {ok, ok, ok, ok}},
        {"read-only page", readOnly, 64, {ok, av, ok, av}},
        {"page without access", none, 64, {av, av, av, av}},
        {"unmapped page", gone, 64, {av, av, av, av}},
        {"range running into a page without access", edge + 4096 - 8, 16, {av, av, av, av}},
        {"null", nullptr, 1, {av, av, av, av}},
        {"nothing at null", nullptr, 0, {ok, ok, ok, ok}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Access access = Try(client_, c.address, c.bytes);
        EXPECT_EQ(access.probeRead, c.expected.probeRead);
        EXPECT_EQ(access.probeWrite, c.expected.probeWrite);
        EXPECT_EQ(access.read, c.expected.read);
        EXPECT_EQ(access.write, c.expected.write);
    }
    munmap(readOnly, 4096);
    munmap(none, 4096);
    munmap(edge, 8192);
}

TEST_F(ProgramProcessTest, AWriteTheHostRefusesHalfwayChangesNothing) {
    auto* pages =
        static_cast<UCHAR*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(pages, 0x11, 8192);
    // The second page is made read-only, so the write below crosses from writable into read-only
    // memory.
    mprotect(pages + 4096, 4096, PROT_READ);
    UCHAR data[16];
    std::memset(data, 0x22, sizeof data);
    {
        KxProcessContextScope context(client_);
        // Writes 16 bytes starting 8 before the boundary: the first 8 are writable and the last 8
        // are not.
        EXPECT_EQ(KxCopyToUser(pages + 4096 - 8, data, sizeof data), STATUS_ACCESS_VIOLATION);
    }
    for (int i = 0; i < 16; ++i) {
        // The 8 writable bytes still hold 0x11, so nothing was written before the refusal.
        EXPECT_EQ(pages[4096 - 8 + i], 0x11) << i;
    }
    munmap(pages, 8192);
}

TEST_F(ProgramProcessTest, MappingsAreASecondViewAndAnEndedProcessReachesNothing) {
    PEPROCESS program = NewProgramProcess("program");
    constexpr ULONG kTag = KX_TAG("TPpm");
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8192, kTag));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, 8192);
    // Describes 200 bytes starting 100 bytes into the block.
    PMDL mdl = IoAllocateMdl(block + 100, 200, FALSE, FALSE, nullptr);
    // The block is non-paged pool, so the MDL's page list can be filled in without locking.
    MmBuildMdlForNonPagedPool(mdl);
    UCHAR* view = nullptr;
    UCHAR local[8] = {};
    PVOID allocation = nullptr;
    ASSERT_EQ(KxProcessAllocateUserMemory(program, 4096, PAGE_READWRITE, &allocation), STATUS_SUCCESS);
    {
        KxProcessContextScope context(program);
        // A user-mode mapping made in the program's context, so the view is program memory.
        view = static_cast<UCHAR*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
        ASSERT_NE(view, nullptr);
        EXPECT_NE(view, block + 100) << "the user address differs from the kernel one";
        block[100] = 0x5A;
        // view[0] is block[100], since the MDL starts at that offset: both addresses reach the
        // same bytes.
        EXPECT_EQ(view[0], 0x5A) << "the program sees what the kernel wrote";
        view[1] = 0xA5;
        EXPECT_EQ(block[101], 0xA5);
        // The view counts as user memory of the program, so the checked copy accepts it.
        EXPECT_EQ(KxCopyFromUser(local, view, 2), STATUS_SUCCESS);
        // Unmapped while still in the program's context, before the process is ended.
        MmUnmapLockedPages(view, mdl);
    }
    ASSERT_EQ(KxTerminateProcess(program, STATUS_SUCCESS), STATUS_SUCCESS);
    // local lives on this program's stack, which is still there, but the ended process reaches
    // nothing.
    const Access stack = Try(program, local, sizeof local);
    EXPECT_EQ(stack.read, STATUS_ACCESS_VIOLATION) << "program memory still exists, the process does not";
    EXPECT_EQ(stack.probeWrite, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(KxProcessAllocateUserMemory(program, 4096, PAGE_READWRITE, &allocation),
              STATUS_PROCESS_IS_TERMINATING);
    EndProcess(program);
    // The MDL is freed before the block it describes.
    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, kTag);
}

} // namespace
} // namespace kalix::nt::test
