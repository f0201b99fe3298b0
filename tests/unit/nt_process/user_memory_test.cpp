// Checked access to user memory: whole range or nothing, never a fault in the kernel.
#include <cstring>
#include <vector>

#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

using UserMemoryTest = ProcessTest;

// Sets the allocation sizes and the edge offsets below, so the two-page writable region spans 8192
// bytes and its last byte is at offset 8191.
constexpr SIZE_T kPage = 4096;

// A range to copy from or to, and what each direction must answer.
struct RangeCase {
    const char* what;
    char* address;
    SIZE_T bytes;
    // Expected from both KxCopyFromUser and ProbeForRead, so a copy and a probe of the same range
    // must agree.
    NTSTATUS read;
    // Expected from both KxCopyToUser and ProbeForWrite, so a copy and a probe of the same range
    // must agree.
    NTSTATUS write;
};

TEST_F(UserMemoryTest, CopiesCheckTheWholeRangeAndNeverCopyPart) {
    auto* writable = static_cast<char*>(UserAlloc(2 * kPage));
    auto* readOnly = static_cast<char*>(UserAlloc(kPage));
    auto* noAccess = static_cast<char*>(UserAlloc(kPage, PAGE_NOACCESS));
    auto* freed = static_cast<char*>(UserAlloc(kPage));
    std::memset(readOnly, 0x5A, kPage);
    ASSERT_EQ(KxProcessProtectUserMemory(client_, readOnly, PAGE_READONLY), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessFreeUserMemory(client_, freed), STATUS_SUCCESS);
    char kernelBlock[64] = {};

    // A zero-byte range succeeds even at null, while four bytes at null fail. "wraps around"
    // starts 8 bytes below the top of the address space and asks for 16, so its end overflows.
    // "wraps from a valid start" overflows through its size alone.
    const RangeCase cases[] = {
        {"whole region", writable, 2 * kPage, STATUS_SUCCESS, STATUS_SUCCESS},
        {"last byte", writable + 2 * kPage - 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        {"empty at null", nullptr, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {"null", nullptr, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"past the region end", writable + 2 * kPage - 4, 8, STATUS_ACCESS_VIOLATION,
         STATUS_ACCESS_VIOLATION},
        {"starts at the region end", writable + 2 * kPage, 1, STATUS_ACCESS_VIOLATION,
         STATUS_ACCESS_VIOLATION},
        {"read-only", readOnly, 16, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"no access", noAccess, 16, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"freed", freed, 16, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"kernel memory", kernelBlock, sizeof kernelBlock, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"wraps around", reinterpret_cast<char*>(~ULONG_PTR{0} - 7), 16, STATUS_ACCESS_VIOLATION,
         STATUS_ACCESS_VIOLATION},
        {"wraps from a valid start", writable, ~SIZE_T{0}, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
    };
    // Every copy and probe in the loop runs as the client process, which owns all four regions.
    KxProcessContextScope context(client_);
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Ranges that wrap fail before any byte moves, so the kernel buffers need not be that large.
        std::vector<char> in(2 * kPage, 0x11);
        // The write source is kept separate from the read target, so a read and a write in the
        // same case cannot hide each other's effect.
        const std::vector<char> out(2 * kPage, 0x77);
        // Snapshot of the writable region before this case's copies, used to prove that a refused
        // write left no bytes behind.
        const std::vector<char> before(writable, writable + 2 * kPage);
        EXPECT_EQ(KxCopyFromUser(in.data(), c.address, c.bytes), c.read);
        EXPECT_EQ(KxCopyToUser(c.address, out.data(), c.bytes), c.write);
        EXPECT_EQ(ProbeForRead(c.address, c.bytes, 1), c.read);
        EXPECT_EQ(ProbeForWrite(c.address, c.bytes, 1), c.write);
        // A refused read must leave every byte of the kernel buffer at 0x11, not just the first
        // few.
        if (c.read != STATUS_SUCCESS) {
            EXPECT_EQ(in, std::vector<char>(2 * kPage, 0x11)) << "a failed read changed the kernel buffer";
        }
        if (c.write != STATUS_SUCCESS) {
            EXPECT_EQ(std::vector<char>(writable, writable + 2 * kPage), before)
                << "a failed write copied part";
        }
        // A successful KxCopyToUser fills the writable region with 0x77, so it is zeroed again to
        // give the next case a clean snapshot.
        std::memset(writable, 0, 2 * kPage);
    }
    // The read-only page and the kernel block were targets of refused writes, so their first bytes
    // must keep the values they had before the loop.
    EXPECT_EQ(readOnly[0], 0x5A);
    EXPECT_EQ(kernelBlock[0], 0);
}

TEST_F(UserMemoryTest, CopiesMoveTheBytes) {
    auto* user = static_cast<char*>(UserAlloc(100));
    EXPECT_EQ(user[99], 0) << "user memory starts zeroed";
    KxProcessContextScope context(client_);
    const char text[] = "caller's request block";
    // Writes at offset 10 with the terminator included (sizeof text), so EXPECT_STREQ can read the
    // copied string straight from user memory.
    ASSERT_EQ(KxCopyToUser(user + 10, text, sizeof text), STATUS_SUCCESS);
    EXPECT_STREQ(user + 10, text);
    char back[sizeof text] = {};
    ASSERT_EQ(KxCopyFromUser(back, user + 10, sizeof back), STATUS_SUCCESS);
    EXPECT_STREQ(back, text);
}

// The alignment must divide the address. For example, user+4 is not a multiple of 8, while user+8
// is. A zero-length range skips the check, and an alignment of 3 is refused.
TEST_F(UserMemoryTest, ProbesCheckAlignmentOfNonEmptyRanges) {
    auto* user = static_cast<char*>(UserAlloc(64));
    KxProcessContextScope context(client_);
    EXPECT_EQ(ProbeForRead(user + 4, 8, 8), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ProbeForWrite(user + 2, 8, 4), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ProbeForRead(user + 8, 8, 8), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForRead(user + 1, 0, 8), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForRead(user, 8, 3), STATUS_DATATYPE_MISALIGNMENT) << "not a power of two";
}

TEST_F(UserMemoryTest, OnlyTheCurrentProcessMemoryIsReachable) {
    auto* user = static_cast<char*>(UserAlloc(64));
    char buffer[8];
    // No context scope is open here, so the copy runs outside the client and is refused even
    // though the address is valid in the client.
    EXPECT_EQ(KxCopyFromUser(buffer, user, sizeof buffer), STATUS_ACCESS_VIOLATION) << "system process";
    PEPROCESS other = NewProcess("other");
    {
        KxProcessContextScope context(other);
        EXPECT_EQ(KxCopyFromUser(buffer, user, sizeof buffer), STATUS_ACCESS_VIOLATION);
    }
    {
        KxProcessContextScope context(client_);
        EXPECT_EQ(KxCopyFromUser(buffer, user, sizeof buffer), STATUS_SUCCESS);
    }
    EndProcess(other);
}

TEST_F(UserMemoryTest, AllocationRequestsAreChecked) {
    // Starts at a non-null value so the check after a refused request shows the output was cleared
    // to null.
    PVOID address = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(KxProcessAllocateUserMemory(client_, 0, PAGE_READWRITE, &address), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(address, nullptr);
    // A protection value of 0x40 is refused, while PAGE_READWRITE and PAGE_READONLY are accepted
    // elsewhere in this file.
    EXPECT_EQ(KxProcessAllocateUserMemory(client_, 16, 0x40, &address), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KxProcessAllocateUserMemory(PsInitialSystemProcess, 16, PAGE_READWRITE, &address),
              STATUS_NOT_SUPPORTED);
    auto* user = static_cast<char*>(UserAlloc(64));
    // Protect and free both need the exact start of an allocation: an address 8 bytes inside is
    // refused, and a second free of the same start is refused too.
    EXPECT_EQ(KxProcessProtectUserMemory(client_, user + 8, PAGE_READONLY), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KxProcessFreeUserMemory(client_, user + 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KxProcessFreeUserMemory(client_, user), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessFreeUserMemory(client_, user), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace kalix::nt::test
