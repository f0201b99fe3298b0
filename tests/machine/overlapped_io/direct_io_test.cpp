// Locked user buffers (METHOD_IN_DIRECT / METHOD_OUT_DIRECT): the driver reaches the
// caller's bytes through the MDL at DISPATCH_LEVEL after the call returned, exactly and
// across page boundaries; a buffer that cannot be locked fails before the driver.
#include <sys/mman.h>

#include <vector>

#include "tests/machine/overlapped_io/overlapped_io_fixture.h"

namespace kalix::test {
namespace {

// Must equal the page size that Pages maps per page. Every offset below is placed relative to it
// to land bytes on chosen sides of a page boundary.
constexpr size_t kPage = 4096;

TEST_P(OverlappedIoTest, OutDirectWritesExactBytesAcrossPagesWhilePending) {
    const HANDLE file = OpenDevice();
    Pages pages(3);
    // Fills all three pages with 0xEE, so the bytes just before and just after the request's range
    // can show that the driver wrote nowhere else.
    std::memset(pages.At(0), 0xEE, 3 * kPage);
    // At offset 4096 - 100 the 4197-byte range (100 + 4096 + 1) touches all three pages, so the
    // lock has to describe three pages.
    UCHAR* buffer = pages.At(kPage - 100); // 100 bytes on page 0, a whole page 1, 1 byte on page 2
    const DWORD length = 100 + kPage + 1;
    OVERLAPPED overlapped = NewOverlapped();
    SendPending(file, kPendingOutDirect, buffer, length, &overlapped);
    // The request is still held in the driver, so the caller's bytes still hold the fill.
    EXPECT_EQ(buffer[0], 0xEE);

    // Completes held request 0 with seed 0x30. The loop below expects byte i to be (0x30 + i) cut
    // to a byte, so byte 208 reads 0x00.
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 0x30));
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, length);
    size_t wrong = 0;
    for (DWORD i = 0; i < length; ++i) {
        // Counts mismatches instead of asserting each byte, so a bad range gives one failure
        // rather than up to 4197.
        wrong += buffer[i] != static_cast<UCHAR>(0x30 + i);
    }
    EXPECT_EQ(wrong, 0u);
    // buffer[-1] lies on page 0 and buffer[length] on page 2 (offset 2 * 4096 + 1); both are still
    // inside the mapping.
    EXPECT_EQ(buffer[-1], 0xEE) << "nothing before the range";
    EXPECT_EQ(buffer[length], 0xEE) << "nothing after the range";
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, InDirectLetsTheDriverReadExactBytesAcrossPages) {
    const HANDLE file = OpenDevice();
    Pages pages(2);
    // Seven bytes from offset 4093: three end page 0 and four start page 1.
    UCHAR* buffer = pages.At(kPage - 3);
    const DWORD length = 7;
    for (DWORD i = 0; i < length; ++i) {
        buffer[i] = static_cast<UCHAR>(0xA0 + i);
    }
    OVERLAPPED overlapped = NewOverlapped();
    SendPending(file, kPendingInDirect, buffer, length, &overlapped);
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 0));
    // Starts at 1 so that the check can see the count reset to 0; an in-direct request returns no
    // bytes.
    DWORD bytes = 1;
    ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 0u);
    // The bytes the driver read through the lock, which must equal what the caller wrote.
    EXPECT_EQ(PendingIoDirectInput(), std::vector<UCHAR>(buffer, buffer + length));
    EXPECT_EQ(buffer[0], 0xA0) << "read access leaves the bytes alone";
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, SynchronousDirectRequestWritesInPlace) {
    const HANDLE file = OpenDevice();
    Pages pages(2);
    // The kCompleteNow input makes the driver finish the request at once instead of holding it.
    UCHAR input[1] = {kCompleteNow};
    // Sixteen bytes from offset 4088 cross into page 1 by eight bytes.
    UCHAR* buffer = pages.At(kPage - 8);
    DWORD bytes = 0;
    // A null OVERLAPPED makes the call synchronous; the driver's writes must already be in place
    // when it returns.
    ASSERT_TRUE(DeviceIoControl(file, kPendingOutDirect, input, sizeof input, buffer, 16, &bytes, nullptr));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[15], 15);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, BuffersThatCannotBeLockedFailBeforeTheDriver) {
    const HANDLE file = OpenDevice();
    Pages pages(3);
    // Page 0 stays read-write, page 1 becomes read-only and page 2 has no access. Each case below
    // either starts on a bad page or crosses into one partway through.
    pages.Protect(1, PROT_READ);
    pages.Protect(2, PROT_NONE);
    const struct Case {
        const char* what;
        ULONG code;
        UCHAR* output;
        DWORD length;
    } cases[] = {
        {"out-direct into a read-only page", kPendingOutDirect, pages.At(kPage + 16), 16},
        {"out-direct running into a read-only page", kPendingOutDirect, pages.At(kPage - 8), 16},
        {"in-direct from a page without access", kPendingInDirect, pages.At(2 * kPage), 4},
        {"in-direct running into a page without access", kPendingInDirect, pages.At(2 * kPage - 2), 4},
        {"null output with a length", kPendingOutDirect, nullptr, 4},
    };
    for (const Case& c : cases) {
        // Each case runs both synchronously and overlapped. An overlapped call must also fail at
        // once with ERROR_NOACCESS, not go pending.
        for (bool overlappedCall : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (overlappedCall ? ", overlapped" : ", synchronous"));
            UCHAR input[1] = {kCompleteNow};
            OVERLAPPED overlapped = NewOverlapped();
            DWORD bytes = 0;
            EXPECT_FALSE(DeviceIoControl(file, c.code, input, sizeof input, c.output, c.length, &bytes,
                                         overlappedCall ? &overlapped : nullptr));
            EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
        }
    }
    // The driver's seen-counter stays at 0 across all ten calls, so every failure happened while
    // locking, before dispatch.
    EXPECT_EQ(PendingIoSeen(), 0u) << "the driver saw none of them";
    pages.Protect(1, PROT_READ | PROT_WRITE);
    pages.Protect(2, PROT_READ | PROT_WRITE);
    EXPECT_TRUE(CloseHandle(file));
}

} // namespace
} // namespace kalix::test
