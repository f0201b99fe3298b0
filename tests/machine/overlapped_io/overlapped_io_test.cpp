// Overlapped device control through the Win32 calls: requests pending in the driver,
// completed later from DISPATCH_LEVEL in any order, cancelled by CancelIo/CancelIoEx,
// by closing the handle and by the end of the program's process.
#include <sys/mman.h>

#include <vector>

#include "tests/machine/overlapped_io/overlapped_io_fixture.h"

namespace kalix::test {
namespace {

// The buffered request stays held until the test completes it. Before that the event is reset, the
// OVERLAPPED reads incomplete and the output is untouched.
TEST_P(OverlappedIoTest, PendingRequestCompletesLaterWithItsBytesStatusAndEvent) {
    const HANDLE file = OpenDevice();
    OVERLAPPED overlapped = NewOverlapped();
    UCHAR output[16] = {};
    SendPending(file, kPendingBuffered, output, sizeof output, &overlapped);
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_FALSE(Signalled(overlapped.hEvent)) << "the request resets its event";
    // Set to 99 so that any write during the incomplete call would show.
    DWORD bytes = 99;
    // Without waiting, a request still in flight reports ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(output[0], 0) << "nothing is written before completion";

    // Seed 0x40: output byte i must be 0x40 + i for all 16 bytes.
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 0x40));
    ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, sizeof output);
    for (size_t i = 0; i < sizeof output; ++i) {
        EXPECT_EQ(output[i], 0x40 + i) << i;
    }
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(Signalled(overlapped.hEvent));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, SeveralRequestsInFlightCompleteInAnyOrder) {
    const HANDLE file = OpenDevice();
    constexpr int kCount = 4;
    OVERLAPPED overlapped[kCount];
    UCHAR output[kCount][8] = {};
    for (int i = 0; i < kCount; ++i) {
        overlapped[i] = NewOverlapped();
        SendPending(file, kPendingBuffered, output[i], sizeof output[i], &overlapped[i]);
    }
    // All four are held in submission order, at indexes 0 to 3.
    ASSERT_EQ(PendingIoHeld(), static_cast<ULONG>(kCount));
    // Held order is submission order; complete #2, then #3 (now at 2), #0, #1, with a
    // failure among them.
    ASSERT_TRUE(CompletePendingIo(2, STATUS_SUCCESS, 0x20));
    // Held was #0 #1 #2 #3. Completing index 2 ended #2, leaving #0 #1 #3, so index 2 is now #3,
    // which fails with a device error.
    ASSERT_TRUE(CompletePendingIo(2, STATUS_IO_DEVICE_ERROR, 0));
    // Held is now #0 #1. Index 0 ends #0, and the next index 0 ends #1.
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 0x00));
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 0x10));
    // #3 failed, so it reports FALSE with ERROR_IO_DEVICE, a count of 0 and an untouched first
    // byte. Its event must still be signalled.
    const struct {
        BOOL result;
        DWORD error;
        UCHAR first;
    } expected[kCount] = {{TRUE, 0, 0x00}, {TRUE, 0, 0x10}, {TRUE, 0, 0x20}, {FALSE, ERROR_IO_DEVICE, 0}};
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        DWORD bytes = 0;
        EXPECT_EQ(GetOverlappedResult(file, &overlapped[i], &bytes, TRUE), expected[i].result);
        if (expected[i].result) {
            EXPECT_EQ(bytes, 8u);
        } else {
            EXPECT_EQ(GetLastError(), expected[i].error);
            EXPECT_EQ(bytes, 0u);
        }
        EXPECT_EQ(output[i][0], expected[i].first);
        EXPECT_TRUE(Signalled(overlapped[i].hEvent));
    }
    EXPECT_TRUE(CloseHandle(file));
}

// A request the driver completes at once returns TRUE from an overlapped call, with its count, its
// data and its event already set.
TEST_P(OverlappedIoTest, RequestTheDriverCompletesAtOnceReturnsItsResult) {
    const HANDLE file = OpenDevice();
    OVERLAPPED overlapped = NewOverlapped();
    UCHAR input[1] = {kCompleteNow};
    UCHAR output[6] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(file, kPendingBuffered, input, sizeof input, output, sizeof output, &bytes,
                                &overlapped));
    EXPECT_EQ(bytes, sizeof output);
    EXPECT_EQ(output[5], 5);
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(Signalled(overlapped.hEvent));
    bytes = 0;
    // Even after immediate completion the OVERLAPPED still carries the count for a non-waiting
    // query.
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, sizeof output);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, CancelIoExCancelsOnlyTheNamedRequestAndCancelIoTheRest) {
    const HANDLE file = OpenDevice();
    OVERLAPPED first = NewOverlapped();
    OVERLAPPED second = NewOverlapped();
    OVERLAPPED third = NewOverlapped();
    UCHAR output[3][4] = {};
    SendPending(file, kPendingBuffered, output[0], 4, &first);
    SendPending(file, kPendingBuffered, output[1], 4, &second);
    SendPending(file, kPendingBuffered, output[2], 4, &third);

    // Names second only. It ends aborted and signalled, while first and third stay held.
    ASSERT_TRUE(CancelIoEx(file, &second));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &second, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(Signalled(second.hEvent));
    EXPECT_EQ(PendingIoHeld(), 2u);
    EXPECT_FALSE(HasOverlappedIoCompleted(&first));

    // A second cancel of an already ended request finds nothing and fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(file, &second)) << "an ended request is not found";
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // Cancels every request still pending on this handle, here first and third.
    ASSERT_TRUE(CancelIo(file));
    for (OVERLAPPED* overlapped : {&first, &third}) {
        EXPECT_FALSE(GetOverlappedResult(file, overlapped, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    // One from CancelIoEx plus two from CancelIo.
    EXPECT_EQ(PendingIoCancelled(), 3u);
    EXPECT_TRUE(CancelIo(file)) << "CancelIo with nothing pending succeeds";
    // A null handle is rejected with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CancelIo(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_P(OverlappedIoTest, ClosingTheHandleCancelsItsRequestsOnly) {
    // Two handles to the same device, one request on each.
    const HANDLE closed = OpenDevice();
    const HANDLE kept = OpenDevice();
    OVERLAPPED onClosed = NewOverlapped();
    OVERLAPPED onKept = NewOverlapped();
    UCHAR output[2][4] = {};
    SendPending(closed, kPendingBuffered, output[0], 4, &onClosed);
    SendPending(kept, kPendingBuffered, output[1], 4, &onKept);

    // Closing cancels the request on that handle. GetOverlappedResult still reads its OVERLAPPED
    // and reports it aborted.
    ASSERT_TRUE(CloseHandle(closed));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(closed, &onClosed, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(PendingIoHeld(), 1u);
    EXPECT_FALSE(HasOverlappedIoCompleted(&onKept));

    // With the other request gone, kept's request is held at index 0.
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 7));
    EXPECT_TRUE(GetOverlappedResult(kept, &onKept, &bytes, TRUE));
    EXPECT_EQ(output[1][0], 7);
    EXPECT_TRUE(CloseHandle(kept));
}

TEST_P(OverlappedIoTest, EndOfTheProcessCancelsItsRequestsAndWritesNothingIntoIt) {
    const HANDLE file = OpenDevice();
    OVERLAPPED overlapped[3] = {NewOverlapped(), NewOverlapped(), NewOverlapped()};
    UCHAR output[3][8] = {};
    // One request of each transfer kind, so ending the process is checked for buffered, out-direct
    // and in-direct.
    SendPending(file, kPendingBuffered, output[0], 8, &overlapped[0]);
    SendPending(file, kPendingOutDirect, output[1], 8, &overlapped[1]);
    SendPending(file, kPendingInDirect, output[2], 8, &overlapped[2]);
    ASSERT_EQ(PendingIoHeld(), 3u);

    EndProgram();
    EXPECT_EQ(PendingIoHeld(), 0u) << "no request of an ended process stays pending";
    EXPECT_EQ(PendingIoCancelled(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Embedded: the OVERLAPPED stays untouched. Daemon: the client library ends what the
        // daemon held with STATUS_CONNECTION_DISCONNECTED.
        if (GetParam() == World::Embedded) {
            EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped[i]))
                << "the ended program's OVERLAPPED is untouched";
        } else {
            // This client outlives its connection: its library ends what the daemon held.
            EXPECT_EQ(overlapped[i].Internal, static_cast<ULONG_PTR>(STATUS_CONNECTION_DISCONNECTED));
        }
        // In both worlds no byte reaches the output.
        EXPECT_EQ(output[i][0], 0);
    }
    // The event handles ended with the process, so TearDown must not close them.
    events_.clear(); // their handles went with the process
}

TEST_P(OverlappedIoTest, OutputTakenAwayBeforeCompletionFailsTheRequestCleanly) {
    const HANDLE file = OpenDevice();
    OVERLAPPED overlapped = NewOverlapped();
    Pages pages(1);
    // A 32-byte buffered request whose output is the only page of its own mapping.
    SendPending(file, kPendingBuffered, pages.At(0), 32, &overlapped);
    // The caller takes its output away while the request is pending (protected rather than
    // unmapped, so that nothing else can take its place meanwhile).
    pages.Protect(0, PROT_NONE);
    // The driver's completion succeeds. Copying into the now inaccessible output fails, and the
    // request ends with ERROR_NOACCESS.
    ASSERT_TRUE(CompletePendingIo(0, STATUS_SUCCESS, 1));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    // Access is restored before the page is read back.
    pages.Protect(0, PROT_READ | PROT_WRITE);
    EXPECT_EQ(*pages.At(0), 0) << "nothing was written";
    EXPECT_TRUE(CloseHandle(file));
}

// Every TEST_P above runs twice, with the names Embedded and Daemon.
INSTANTIATE_TEST_SUITE_P(Worlds, OverlappedIoTest, ::testing::Values(World::Embedded, World::Daemon),
                         [](const ::testing::TestParamInfo<World>& info) {
                             return info.param == World::Embedded ? "Embedded" : "Daemon";
                         });

} // namespace
} // namespace kalix::test
