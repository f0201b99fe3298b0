// Completion through a three-device stack: routine selection, pending propagation,
// STATUS_MORE_PROCESSING_REQUIRED ownership, reuse and forced pending.
#include "tests/unit/nt_io/io_fixture.h"

namespace kalix::nt::io_test {
namespace {

using Strings = std::vector<std::string>;

// The owner routine takes the IRP back. The I/O manager therefore never finishes the IRP on the
// owner's behalf, and each test frees it with IoFreeIrp.
class IrpCompletionTest : public KernelTest {
protected:
    // An IRP with one location for its owner above the stack, as drivers allocate
    // the requests they send down.
    PIRP SendableIrp(ToyStack& stack) {
        // One location beyond the top device's StackSize belongs to the owner. After one advance
        // that location is current, so the next one is the top device's. The major function and
        // the owner's routine both go there.
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(stack.top().self->StackSize + 1), FALSE);
        EXPECT_NE(irp, nullptr);
        IoSetNextIrpStackLocation(irp); // the owner's own location
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, RecordCompletion, &owner_, TRUE, TRUE, TRUE);
        return irp;
    }

    std::vector<RoutineCall> log_;
    RecordingRoutine owner_{"owner", true, &log_};
};

struct SelectionCase {
    const char* name;
    NTSTATUS status;
    // With the flag set, mid's cancel-only routine runs even when the status is success.
    bool cancelFlag;  // IoCancelIrp before sending (no cancel routine: only the flag)
    bool bottomPends; // the bottom driver returns STATUS_PENDING and completes later
    BOOLEAN mid[3];   // onSuccess, onError, onCancel of the routine the mid driver sets
    BOOLEAN top[3];
    Strings expected;
};

// Each case chooses which outcomes each routine accepts, and the log must name exactly the
// routines whose choice matches. "a warning is not success": STATUS_BUFFER_OVERFLOW fails
// NT_SUCCESS, so top's error routine runs and mid's success routine is skipped. "cancel flag and
// success": the Cancel flag picks mid's cancel routine, and the success status still picks top's
// success routine.
TEST_F(IrpCompletionTest, RoutinesRunBottomUpForTheOutcomeTheyChose) {
    const SelectionCase cases[] = {
        {"success, every routine",
         STATUS_SUCCESS,
         false,
         false,
         {1, 1, 1},
         {1, 1, 1},
         {"mid", "top", "owner"}},
        {"success skips error-only", STATUS_SUCCESS, false, false, {0, 1, 0}, {1, 0, 0}, {"top", "owner"}},
        {"error skips success-only",
         STATUS_IO_DEVICE_ERROR,
         false,
         false,
         {1, 0, 0},
         {0, 1, 0},
         {"top", "owner"}},
        {"a warning is not success",
         STATUS_BUFFER_OVERFLOW,
         false,
         false,
         {1, 0, 0},
         {0, 1, 0},
         {"top", "owner"}},
        {"STATUS_CANCELLED selects cancel",
         STATUS_CANCELLED,
         false,
         false,
         {0, 0, 1},
         {1, 0, 0},
         {"mid", "owner"}},
        {"cancel flag selects cancel", STATUS_SUCCESS, true, false, {0, 0, 1}, {0, 1, 0}, {"mid", "owner"}},
        {"cancel flag and success",
         STATUS_SUCCESS,
         true,
         false,
         {0, 0, 1},
         {1, 0, 0},
         {"mid", "top", "owner"}},
        {"pending, every routine",
         STATUS_SUCCESS,
         false,
         true,
         {1, 1, 1},
         {1, 1, 1},
         {"mid", "top", "owner"}},
        {"pending past a skipped location",
         STATUS_IO_DEVICE_ERROR,
         false,
         true,
         {1, 0, 0},
         {1, 1, 1},
         {"top", "owner"}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // A fresh stack per case, destroyed at the end of the iteration, keeps one case's
        // extension settings out of the next.
        ToyStack stack(&log_);
        stack.mid().onSuccess = c.mid[0], stack.mid().onError = c.mid[1], stack.mid().onCancel = c.mid[2];
        stack.top().onSuccess = c.top[0], stack.top().onError = c.top[1], stack.top().onCancel = c.top[2];
        stack.bottom().mode = c.bottomPends ? ToyMode::Queue : ToyMode::Complete;
        stack.bottom().status = c.status;
        PIRP irp = SendableIrp(stack);
        if (c.cancelFlag) {
            // IoCancelIrp only sets Cancel here and reports that no routine was called.
            EXPECT_FALSE(IoCancelIrp(irp)); // no cancel routine to call
        }

        const NTSTATUS sent = IoCallDriver(stack.top().self, irp);
        // With the bottom queueing, no routine may run until the test completes the held IRP
        // itself, with the case's status.
        if (c.bottomPends) {
            EXPECT_EQ(sent, STATUS_PENDING);
            EXPECT_TRUE(log_.empty());
            PIRP held = stack.bottom().held;
            held->IoStatus.Status = c.status;
            IoCompleteRequest(held, IO_NO_INCREMENT);
        } else {
            EXPECT_EQ(sent, c.status);
        }

        EXPECT_EQ(Callers(log_), c.expected);
        for (const RoutineCall& call : log_) {
            SCOPED_TRACE(call.who);
            // Every routine sees PendingReturned, including those above a skipped location,
            // because each one that runs re-marks pending on the way up.
            EXPECT_EQ(call.pendingReturned, c.bottomPends);
            EXPECT_EQ(call.status, c.status);
            // Each routine gets the device of the driver that set it, and runs as it.
            if (call.who == "mid") {
                EXPECT_EQ(call.device, stack.mid().self);
                EXPECT_EQ(call.runningDriver, "ToyMid");
            } else if (call.who == "top") {
                EXPECT_EQ(call.device, stack.top().self);
                EXPECT_EQ(call.runningDriver, "ToyTop");
            } else {
                EXPECT_EQ(call.device, nullptr); // the owner has no device of its own
                EXPECT_EQ(call.runningDriver, "");
            }
        }
        // The owner's routine kept the IRP, so freeing it is the test's job.
        IoFreeIrp(irp);
    }
}

// Mid's routine returns STATUS_MORE_PROCESSING_REQUIRED, so completion halts with mid's location
// current. A second IoCompleteRequest resumes at top and then the owner. The new status
// STATUS_DEVICE_BUSY is what top sees. Information 7 from the bottom survives because nothing
// resets it.
TEST_F(IrpCompletionTest, MoreProcessingRequiredHandsTheIrpToThatDriver) {
    ToyStack stack(&log_);
    stack.mid().routine.takeBack = true; // the synchronous-forward pattern
    stack.bottom().mode = ToyMode::Complete;
    stack.bottom().status = STATUS_SUCCESS;
    stack.bottom().information = 7;
    PIRP irp = SendableIrp(stack);

    IoCallDriver(stack.top().self, irp);
    EXPECT_EQ(Callers(log_), (Strings{"mid"}));
    // The mid driver holds the IRP at its own location and finishes it later.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, stack.mid().self);
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(irp, IO_NO_INCREMENT);

    ASSERT_EQ(Callers(log_), (Strings{"mid", "top", "owner"}));
    EXPECT_EQ(log_[1].status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
    // The pool count under the IRP tag confirms IoFreeIrp released the allocation.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Irp ")), 0u);
}

// IoReuseIrp sets the given status, clears Cancel and rewinds CurrentLocation to StackCount + 1.
// Each round therefore advances to the owner's location again and re-sets its routine. Mid runs
// only on cancel, so it appears only in round 1, where the Cancel flag and STATUS_CANCELLED both
// select it.
TEST_F(IrpCompletionTest, ReusedIrpStartsEachRoundFresh) {
    ToyStack stack(&log_);
    stack.mid().onSuccess = FALSE, stack.mid().onError = FALSE, stack.mid().onCancel = TRUE;
    stack.bottom().mode = ToyMode::Complete;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(stack.top().self->StackSize + 1), FALSE);

    const struct {
        bool cancel;
        NTSTATUS status;
        Strings expected;
    } rounds[] = {
        {true, STATUS_CANCELLED, {"mid", "top", "owner"}},
        {false, STATUS_SUCCESS, {"top", "owner"}}, // no Cancel flag left over from round 1
        {false, STATUS_IO_DEVICE_ERROR, {"top", "owner"}},
    };
    for (const auto& round : rounds) {
        log_.clear();
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_FALSE(irp->Cancel);
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
        IoSetNextIrpStackLocation(irp);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine,
                  nullptr); // nothing left from the last round
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, RecordCompletion, &owner_, TRUE, TRUE, TRUE);
        if (round.cancel) {
            IoCancelIrp(irp);
        }
        stack.bottom().status = round.status;
        IoCallDriver(stack.top().self, irp);
        EXPECT_EQ(Callers(log_), round.expected);
    }
    IoFreeIrp(irp);
}

// The streaming pattern: the owner's routine rebuilds and resubmits the same IRP at
// DISPATCH_LEVEL and keeps it with STATUS_MORE_PROCESSING_REQUIRED.
struct Resubmitter {
    // The device each resubmission is sent to.
    PDEVICE_OBJECT target;
    int resubmissions;
    std::vector<KIRQL> irqls;
};

// This routine is set on the top device's location, so it runs each time that location completes.
// While resubmissions remain, it rebuilds the location and calls the target again from inside
// completion. It always keeps the IRP. Trace with 2: it resubmits at 2→1 and 1→0, then stops at
// 0→-1 after the third completion.
NTSTATUS ResubmitOnCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    auto* owner = static_cast<Resubmitter*>(context);
    owner->irqls.push_back(KeGetCurrentIrql());
    if (owner->resubmissions-- > 0) {
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, ResubmitOnCompletion, owner, TRUE, TRUE, TRUE);
        IoCallDriver(owner->target, irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpCompletionTest, OwnerResubmitsFromItsCompletionRoutineAtDispatchLevel) {
    ToyStack stack(&log_);
    stack.bottom().mode = ToyMode::Queue;
    Resubmitter owner{stack.top().self, 2, {}};
    // There is no owner location here: the routine sits on the top device's location directly, and
    // its device argument goes unused.
    PIRP irp = IoAllocateIrp(stack.top().self->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, ResubmitOnCompletion, &owner, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(stack.top().self, irp), STATUS_PENDING);

    // Three transfers: the first send plus two resubmissions, each queued again by the bottom.
    // `held` is cleared before completing so that a resubmission can fill it again.
    for (int transfer = 0; transfer < 3; ++transfer) {
        PIRP held = stack.bottom().held;
        ASSERT_EQ(held, irp);
        stack.bottom().held = nullptr;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    EXPECT_EQ(stack.bottom().held, nullptr); // not resubmitted after the last one
    EXPECT_EQ(owner.irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL}));
    // Only mid and top log; the owner's routine is ResubmitOnCompletion, which keeps IRQLs instead
    // of logging.
    EXPECT_EQ(Callers(log_), (Strings{"mid", "top", "mid", "top", "mid", "top"}));
    IoFreeIrp(irp);
}

class ForcedPendingTest : public IrpCompletionTest {
protected:
    // The verifier switch is set after the kernel starts and cleared before it stops. While it is
    // on, IoCallDriver reports STATUS_PENDING and PendingReturned is set even when the bottom
    // completes at once.
    void SetUp() override {
        IrpCompletionTest::SetUp();
        KxVerifierSetForcePending(true);
    }
    void TearDown() override {
        KxVerifierSetForcePending(false);
        IrpCompletionTest::TearDown();
    }
};

TEST_F(ForcedPendingTest, CallerSeesPendingAndStillGetsTheCompletion) {
    ToyStack stack(&log_);
    stack.bottom().mode = ToyMode::Complete;
    stack.bottom().status = STATUS_DEVICE_BUSY;

    PIRP irp = SendableIrp(stack);
    EXPECT_EQ(IoCallDriver(stack.top().self, irp), STATUS_PENDING);
    ASSERT_EQ(Callers(log_), (Strings{"mid", "top", "owner"}));
    for (const RoutineCall& call : log_) {
        EXPECT_TRUE(call.pendingReturned) << call.who;
    }
    IoFreeIrp(irp);
}

// A built IRP carries its event and status block. By the time IoCallDriver returns pending,
// completion has already set the event and copied status and Information. The built control IRP is
// not freed here; the teardown pool check would catch any block left behind. KxBuildPnpIrp starts
// at STATUS_NOT_SUPPORTED, and KxCallDriverAndWait returns the final status.
TEST_F(ForcedPendingTest, BuiltRequestsSignalTheirEventAndWaitersGetTheStatus) {
    ToyStack stack(&log_);
    stack.bottom().mode = ToyMode::Complete;
    stack.bottom().status = STATUS_SUCCESS;
    stack.bottom().information = 3;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    UCHAR output[8] = {};
    PIRP control = IoBuildDeviceIoControlRequest(
        CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), stack.top().self, nullptr, 0,
        output, sizeof output, FALSE, &event, &ioStatus);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(IoCallDriver(stack.top().self, control), STATUS_PENDING);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 3u);

    stack.bottom().status = STATUS_INVALID_DEVICE_STATE;
    PIRP pnp = KxBuildPnpIrp(stack.top().self, IRP_MN_QUERY_CAPABILITIES);
    ASSERT_NE(pnp, nullptr);
    EXPECT_EQ(pnp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(IoGetNextIrpStackLocation(pnp)->MajorFunction, IRP_MJ_PNP);
    EXPECT_EQ(IoGetNextIrpStackLocation(pnp)->MinorFunction, IRP_MN_QUERY_CAPABILITIES);
    EXPECT_EQ(KxCallDriverAndWait(stack.top().self, pnp), STATUS_INVALID_DEVICE_STATE);
    IoFreeIrp(pnp);
}

TEST_F(IrpCompletionTest, UnhandledMajorFunctionsAreInvalidDeviceRequests) {
    ToyStack stack(&log_);
    PDRIVER_OBJECT bottomDriver = stack.bottom().self->DriverObject;
    PDRIVER_DISPATCH saved = bottomDriver->MajorFunction[IRP_MJ_POWER];
    // The entry sets no dispatch routines, so its IRP_MJ_POWER slot holds whatever the loader puts
    // there by default.
    KxDriverModule bare{"Bare", "BARE", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                            driver->DriverUnload = [](PDRIVER_OBJECT) {};
                            return STATUS_SUCCESS;
                        }};
    PDRIVER_OBJECT bareDriver = nullptr;
    ASSERT_EQ(KxLoadDriver(&bare, &bareDriver), STATUS_SUCCESS);
    // The bottom's power slot borrows that default. A power request forwarded by top and mid then
    // ends with STATUS_INVALID_DEVICE_REQUEST.
    bottomDriver->MajorFunction[IRP_MJ_POWER] = bareDriver->MajorFunction[IRP_MJ_POWER];

    PIRP irp = SendableIrp(stack);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_POWER;
    EXPECT_EQ(IoCallDriver(stack.top().self, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);

    // The saved slot is restored before ToyStack unloads its drivers.
    bottomDriver->MajorFunction[IRP_MJ_POWER] = saved;
    EXPECT_EQ(KxUnloadDriver(bareDriver, nullptr), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::nt::io_test
