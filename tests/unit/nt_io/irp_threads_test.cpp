// Requests completed on other threads: a cancel racing a completion, and synchronous
// device-control requests answered by a worker thread at DISPATCH_LEVEL.
#include <atomic>
#include <barrier>
#include <thread>

#include "tests/unit/nt_io/io_fixture.h"

namespace kalix::nt::io_test {
namespace {

// ---- A queue driver: holds one request until its "hardware" finishes it ----

struct QueueDevice {
    // Guards `held`, which both the cancel routine and the finishing thread clear.
    KSPIN_LOCK lock;
    PIRP held;
};

QueueDevice* QueueOf(PDEVICE_OBJECT device) {
    return static_cast<QueueDevice*>(device->DeviceExtension);
}

// It is called with the cancel spin lock held and releases it first. It then clears `held` only if
// that slot still points at this IRP, and completes the IRP as cancelled on the thread that called
// IoCancelIrp.
void QueueCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    QueueDevice* queue = QueueOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&queue->lock, &irql);
    if (queue->held == irp) {
        queue->held = nullptr;
    }
    KeReleaseSpinLock(&queue->lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The cancel routine is set under the queue lock and then rechecked. If the IRP was cancelled
// already and clearing the routine returns it, dispatch completes the IRP itself. If clearing
// returns null, QueueCancel has claimed the IRP and removes it from `held` once it gets the lock.
NTSTATUS QueueDispatch(PDEVICE_OBJECT device, PIRP irp) {
    QueueDevice* queue = QueueOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&queue->lock, &irql);
    IoSetCancelRoutine(irp, QueueCancel);
    if (KxIrpCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&queue->lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(irp);
    queue->held = irp;
    KeReleaseSpinLock(&queue->lock, irql);
    return STATUS_PENDING;
}

// The hardware finishing the held request, at DISPATCH_LEVEL. Leaves it alone when the
// cancel routine has taken it.
void QueueFinish(PDEVICE_OBJECT device) {
    QueueDevice* queue = QueueOf(device);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeAcquireSpinLockAtDpcLevel(&queue->lock);
    PIRP irp = queue->held;
    // Clearing the cancel routine is the claim: only the side that gets the non-null routine back
    // completes the IRP, so exactly one of this and QueueCancel does.
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        queue->held = nullptr;
        KeReleaseSpinLockFromDpcLevel(&queue->lock);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    } else {
        KeReleaseSpinLockFromDpcLevel(&queue->lock);
    }
    KeLowerIrql(irql);
}

NTSTATUS SimpleEntry(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_DISPATCH dispatch) {
    for (auto& entry : driver->MajorFunction) {
        entry = dispatch;
    }
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

const KxDriverModule kQueueModule{"QueueToy", "QUEUETOY", [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
                                      return SimpleEntry(driver, path, QueueDispatch);
                                  }};

struct RoundResult {
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
};

// Keeping the IRP lets the test reuse it on the next round.
NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* result = static_cast<RoundResult*>(context);
    result->completions++;
    result->status = irp->IoStatus.Status;
    result->irql = KeGetCurrentIrql();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpThreadsTest : public KernelTest {};

// In each round the main, hardware and canceller threads meet twice at the barrier. The first
// meeting releases finish and cancel together. The second lets main check the results once both
// are done.
TEST_F(IrpThreadsTest, CancelRacingCompletionFinishesEachRequestExactlyOnce) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&kQueueModule, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(QueueDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);

    constexpr int kRounds = 300;
    std::barrier sync(3);
    RoundResult result;
    // Written by the canceller and read by main only after the second barrier, which orders the
    // two accesses.
    BOOLEAN cancelled = FALSE;
    std::thread hardware([&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            QueueFinish(device);
            sync.arrive_and_wait();
        }
    });
    std::thread canceller([&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            cancelled = IoCancelIrp(irp);
            sync.arrive_and_wait();
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        result = RoundResult{};
        // Reuse clears Cancel and rewinds the locations, so each round starts uncancelled.
        IoReuseIrp(irp, STATUS_PENDING);
        IoSetCompletionRoutine(irp, CountCompletion, &result, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        sync.arrive_and_wait(); // both go
        sync.arrive_and_wait(); // both done
        ASSERT_EQ(result.completions, 1) << "round " << round;
        ASSERT_EQ(QueueOf(device)->held, nullptr);
        // TRUE means IoCancelIrp found a cancel routine and called it; FALSE means QueueFinish
        // cleared the routine first.
        if (cancelled) {
            // The cancel routine ran and completed it (below the cancel lock, at PASSIVE_LEVEL).
            ASSERT_EQ(result.status, STATUS_CANCELLED);
            ASSERT_EQ(result.irql, PASSIVE_LEVEL);
        } else {
            ASSERT_EQ(result.status, STATUS_SUCCESS);
            ASSERT_EQ(result.irql, DISPATCH_LEVEL); // the completer's IRQL
        }
    }
    hardware.join();
    canceller.join();

    IoFreeIrp(irp);
    IoDeleteDevice(device);
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
}

// ---- A bus driver: answers control requests from a worker thread ----

constexpr ULONG kSubmit = CTL_CODE(0x22, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kExchange = CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);

// 21 in `request` comes back as 42 in `reply`.
struct Transfer { // what a kSubmit request points at
    ULONG request;
    ULONG reply;
};

// One slot for the request awaiting the worker, the event that wakes it, and a stop flag. `lock`
// guards `pending` and `stop`.
struct BusDevice {
    KSPIN_LOCK lock;
    KEVENT work;
    PIRP pending;
    bool stop;
};

BusDevice* BusOf(PDEVICE_OBJECT device) {
    return static_cast<BusDevice*>(device->DeviceExtension);
}

// Pending is marked before the IRP is handed to the worker, because the worker may complete it
// before this function returns.
NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    BusDevice* bus = BusOf(device);
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    bus->pending = irp;
    KeReleaseSpinLock(&bus->lock, irql);
    KeSetEvent(&bus->work, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// The worker: answers the request at DISPATCH_LEVEL as a USB bus does.
void BusAnswer(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == kSubmit) {
        auto* transfer = static_cast<Transfer*>(stack->Parameters.Others.Argument1);
        transfer->reply = transfer->request * 2;
        irp->IoStatus.Information = sizeof(Transfer);
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               stack->Parameters.DeviceIoControl.IoControlCode == kExchange) {
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
        for (ULONG i = 0; i < length / 2; ++i) {
            std::swap(buffer[i], buffer[length - 1 - i]); // answer: the input reversed
        }
        irp->IoStatus.Information = length;
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

const KxDriverModule kBusModule{"BusToy", "BUSTOY", [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
                                    return SimpleEntry(driver, path, BusDispatch);
                                }};

TEST_F(IrpThreadsTest, SynchronousControlRequestsWaitForAnAnswerFromAnotherThread) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&kBusModule, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(BusDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    BusDevice* bus = BusOf(device);
    // A synchronization event resets after each wait it satisfies, so each KeSetEvent wakes the
    // worker once.
    KeInitializeEvent(&bus->work, SynchronizationEvent, FALSE);
    std::thread worker([bus] {
        for (;;) {
            KeWaitForSingleObject(&bus->work, Executive, KernelMode, FALSE, nullptr);
            KIRQL irql;
            KeAcquireSpinLock(&bus->lock, &irql); // to DISPATCH_LEVEL, and stays there to answer
            PIRP irp = bus->pending;
            bus->pending = nullptr;
            const bool stop = bus->stop;
            // Releasing to DISPATCH_LEVEL keeps the worker at that level for BusAnswer. The level
            // is lowered only after the answer.
            KeReleaseSpinLock(&bus->lock, DISPATCH_LEVEL);
            if (irp != nullptr) {
                BusAnswer(irp);
            }
            KeLowerIrql(irql);
            // Stop is checked after any pending request has been answered, so a final request is
            // not dropped.
            if (stop) {
                return;
            }
        }
    });

    // Internal, METHOD_NEITHER: the argument travels as a pointer.
    Transfer transfer{21, 0};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // TRUE builds an internal device-control IRP. With no buffers, the pointer is placed in
    // Argument1 after the build.
    PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, device, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &transfer;
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, sizeof(Transfer));
    EXPECT_EQ(transfer.reply, 42u);

    // Buffered: the input goes in a copy, exactly Information bytes come back.
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A notification event stays signalled, so it must be cleared before it is reused.
    KeClearEvent(&done);
    irp = IoBuildDeviceIoControlRequest(kExchange, device, input, sizeof input, output, sizeof output, FALSE,
                                        &done, &ioStatus);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Information is 4, so only four bytes are copied back to the output buffer. Its last four
    // bytes keep their 9s.
    EXPECT_EQ(ioStatus.Information, 4u);
    const UCHAR expected[8] = {4, 3, 2, 1, 9, 9, 9, 9};
    EXPECT_EQ(0, std::memcmp(output, expected, sizeof output));
    EXPECT_EQ(input[0], 1); // the caller's input is untouched

    {
        KIRQL irql;
        KeAcquireSpinLock(&bus->lock, &irql);
        bus->stop = true;
        KeReleaseSpinLock(&bus->lock, irql);
        KeSetEvent(&bus->work, IO_NO_INCREMENT, FALSE);
    }
    worker.join();
    // Both tags back at zero show that the I/O manager freed the built IRPs and their allocations
    // on completion.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Irp ")), 0u);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("IoSb")), 0u);
    IoDeleteDevice(device);
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::nt::io_test
