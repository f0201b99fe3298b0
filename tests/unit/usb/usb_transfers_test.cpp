// Bulk and interrupt transfers: queued per endpoint, completed on the worker at
// DISPATCH_LEVEL when stepped, cancelled, failed by an unplug or by closing the pipe.
#include <gtest/gtest.h>

#include <memory>

#include "tests/unit/usb/scripted_bus_test.h"

namespace usb_test {
namespace {

using TransferTest = ConversationTest;

// These are IN transfers that accept short answers, so a reply shorter than the 8-byte buffers
// still succeeds.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// With the fixture's default pacing, a submitted transfer waits in its endpoint's queue. Each
// KxUsbStepEndpoint completes the oldest one with the next scripted answer.
TEST_F(TransferTest, SteppedTransfersCompleteInOrderOnlyWhenStepped) {
    OpenAlternateOne();
    // Answers for endpoint 0x81 are consumed in the order they are scripted. The first transfer
    // gets 3 bytes and the second gets 4.
    device_.Answer(0x81, {{1, 2, 3}});
    device_.Answer(0x81, {{4, 5, 6, 7}});
    // The arguments are the pipe, an 8-byte buffer and the transfer flags.
    Transfer first(pdo_, in_, 8, kIn);
    Transfer second(pdo_, in_, 8, kIn);
    // Both transfers return STATUS_PENDING and wait for a step.
    ASSERT_EQ(first.Submit(), STATUS_PENDING);
    ASSERT_EQ(second.Submit(), STATUS_PENDING);
    EXPECT_EQ(KxUsbQueuedTransfers(usb_, 0x81), 2u);
    EXPECT_FALSE(first.Done());

    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    ASSERT_TRUE(first.Done()); // the step returns after the completion routine
    EXPECT_FALSE(second.Done());
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_EQ(first.Length(), 3u);
    EXPECT_EQ(std::vector<UCHAR>(first.Buffer().begin(), first.Buffer().begin() + 3),
              (std::vector<UCHAR>{1, 2, 3}));
    EXPECT_EQ(first.CompletionIrql(), DISPATCH_LEVEL);

    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(second.Length(), 4u);
    // With the queue drained, a step finds nothing. Endpoint 0x01 has nothing queued either.
    EXPECT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_NOT_FOUND);
    EXPECT_EQ(KxUsbStepEndpoint(usb_, 0x01), STATUS_NOT_FOUND);
    EXPECT_EQ(KxUsbCompletedTransfers(usb_, 0x81), 2u);
}

TEST_F(TransferTest, OutDataReachesTheDeviceAndShortInNeedsPermission) {
    OpenAlternateOne();
    // Flags 0 make this an OUT transfer, which sends its 4 buffer bytes.
    Transfer out(pdo_, out_, 4, 0);
    out.Buffer() = {9, 8, 7, 6};
    ASSERT_EQ(out.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x01), STATUS_SUCCESS);
    EXPECT_EQ(out.Status(), STATUS_SUCCESS);
    EXPECT_EQ(out.Length(), 4u);
    // Received records each OUT payload that reached the device, in order.
    ASSERT_EQ(device_.Received().size(), 1u);
    EXPECT_EQ(device_.Received()[0], (std::vector<UCHAR>{9, 8, 7, 6}));

    device_.Answer(0x81, {{1}});
    // Without USBD_SHORT_TRANSFER_OK, a 1-byte answer into an 8-byte buffer fails the transfer.
    Transfer strict(pdo_, in_, 8, USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(strict.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(strict.UrbStatus(), USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_FALSE(NT_SUCCESS(strict.Status()));

    // This answer carries no data and ends with a stall. The transfer reports the stall and a
    // length of 0.
    device_.Answer(0x81, {{}, USBD_STATUS_STALL_PID});
    Transfer stalled(pdo_, in_, 8, kIn);
    ASSERT_EQ(stalled.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(stalled.UrbStatus(), USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled.Length(), 0u);
}

TEST_F(TransferTest, CancelCompletesOnlyTheCancelledTransfer) {
    OpenAlternateOne();
    device_.Answer(0x81, {{5}});
    Transfer kept(pdo_, in_, 8, kIn);
    Transfer cancelled(pdo_, in_, 8, kIn);
    ASSERT_EQ(kept.Submit(), STATUS_PENDING);
    ASSERT_EQ(cancelled.Submit(), STATUS_PENDING);
    // Cancelling completes the second transfer on its own, at DISPATCH_LEVEL. The first stays
    // queued.
    EXPECT_TRUE(IoCancelIrp(cancelled.Irp()));
    // Wait blocks until the cancelled transfer has completed.
    cancelled.Wait();
    EXPECT_EQ(cancelled.Status(), STATUS_CANCELLED);
    EXPECT_EQ(cancelled.UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_EQ(cancelled.Length(), 0u);
    EXPECT_EQ(cancelled.CompletionIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(kept.Done());
    EXPECT_EQ(KxUsbQueuedTransfers(usb_, 0x81), 1u);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(kept.Status(), STATUS_SUCCESS);
    // A cancelled IRP can go round again.
    device_.Answer(0x81, {{6}});
    // The same Transfer object is submitted again after its cancellation and completes normally.
    ASSERT_EQ(cancelled.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(cancelled.Status(), STATUS_SUCCESS);
}

TEST_F(TransferTest, UnplugFailsEveryPendingAndLaterTransfer) {
    OpenAlternateOne();
    std::vector<std::unique_ptr<Transfer>> pending;
    // Two IN and two OUT transfers are queued, none of them stepped.
    for (USBD_PIPE_HANDLE pipe : {in_, in_, out_, out_}) {
        pending.push_back(std::make_unique<Transfer>(pdo_, pipe, 8, pipe == in_ ? kIn : 0));
        ASSERT_EQ(pending.back()->Submit(), STATUS_PENDING);
    }
    // The unplug completes all four with DEVICE_GONE and no data.
    KxUsbUnplug(usb_);
    for (auto& transfer : pending) {
        transfer->Wait();
        EXPECT_EQ(transfer->Status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(transfer->UrbStatus(), USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(transfer->Length(), 0u);
    }
    Transfer later(pdo_, in_, 8, kIn);
    // After the unplug, a new submission fails at once instead of returning STATUS_PENDING.
    EXPECT_EQ(later.Submit(), STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(later.Done());
    EXPECT_EQ(later.UrbStatus(), USBD_STATUS_DEVICE_GONE);
    // Stepping is also refused once the device is gone.
    EXPECT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_INVALID_DEVICE_STATE);
    // None of the queued OUT transfers reached the device.
    EXPECT_TRUE(device_.Received().empty());
}

TEST_F(TransferTest, ChangingTheAlternateFailsTheTransfersOfItsPipes) {
    OpenAlternateOne();
    Transfer queued(pdo_, in_, 8, kIn);
    ASSERT_EQ(queued.Submit(), STATUS_PENDING);
    device_.Expect({NoData(0x01, 0x0B, 0, 0)});
    std::vector<USBD_PIPE_INFORMATION> none;
    // Selecting alternate 0 with room for no pipes closes alternate 1's pipes and fails the
    // transfer still queued on them.
    ASSERT_EQ(SelectAlternate(pdo_, configuration_, 0, 0, 0, none), STATUS_SUCCESS);
    EXPECT_TRUE(none.empty());
    queued.Wait();
    // The queued transfer on the closed pipe completes as cancelled.
    EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
    // The closed pipe's handle is refused from now on.
    Transfer stale(pdo_, in_, 8, kIn);
    EXPECT_EQ(stale.Submit(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.UrbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
}

// This fixture uses fast pacing, where transfers complete without steps.
class FastTransferTest : public ConversationTest {
protected:
    FastTransferTest() : ConversationTest(KxUsbPacing::Fast) {}
};

TEST_F(FastTransferTest, TransfersCompleteWithoutSteps) {
    OpenAlternateOne();
    // Stepping is refused under fast pacing.
    EXPECT_EQ(KxUsbStepEndpoint(usb_, 0x81), STATUS_INVALID_DEVICE_STATE);
    for (int round = 0; round < 3; ++round) {
        // Three answers are queued up front, one for each round below.
        device_.Answer(0x81, {{static_cast<UCHAR>(round)}});
    }
    Transfer transfer(pdo_, in_, 8, kIn);
    for (int round = 0; round < 3; ++round) {
        // The same Transfer object is reused each round, taking the answers in order: round 0 gets
        // byte 0, round 1 gets byte 1, and so on.
        ASSERT_EQ(transfer.Submit(), STATUS_PENDING);
        transfer.Wait();
        EXPECT_EQ(transfer.Status(), STATUS_SUCCESS);
        EXPECT_EQ(transfer.Buffer()[0], round);
    }
}

} // namespace
} // namespace usb_test
