// Bulk and interrupt transfers: per-endpoint queues, cancellation and the worker
// that completes them at the device's pace.
#include "platform/usb/usb_bus_internal.h"

namespace {

void* const kFinishing = reinterpret_cast<void*>(1);

// DriverContext[0]: the pipe whose queue holds the IRP, kFinishing on the finishing
// list, nullptr once taken by the worker. DriverContext[1]: the status to fail with.
KxUsbPipe* QueuedPipe(PIRP irp) {
    void* at = irp->Tail.Overlay.DriverContext[0];
    return at == kFinishing ? nullptr : static_cast<KxUsbPipe*>(at);
}

void MoveToFinishing(KxUsbDevice* device, PIRP irp, USBD_STATUS status) {
    KxUsbPipe* pipe = QueuedPipe(irp);
    if (pipe != nullptr) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        pipe->queued--;
        pipe->headScheduled = false;
        pipe->idle = IsListEmpty(&pipe->queue);
    }
    irp->Tail.Overlay.DriverContext[0] = kFinishing;
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<LONG_PTR>(status));
    InsertTailList(&device->finishing, &irp->Tail.Overlay.ListEntry);
}

void CancelTransfer(PDEVICE_OBJECT deviceObject, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KxUsbDevice* device = UsbDeviceOf(deviceObject);
    std::lock_guard lock(device->mutex);
    // A transfer taken off its queue while cancel was starting was left there for
    // this routine (the worker saw the cancel routine gone), so it is still queued.
    if (QueuedPipe(irp) != nullptr) {
        MoveToFinishing(device, irp, device->connected ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE);
    }
    device->wake.NotifyAll();
}

PURB UrbOf(PIRP irp) {
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

LONGLONG NowTicks() {
    return KxUsbMonotonicTicks();
}

// Takes the head transfer of the pipe for service, or nullptr when it has none or its
// cancel has begun (the cancel routine then finishes it). Under device->mutex.
PIRP TakeHead(KxUsbPipe* pipe) {
    if (IsListEmpty(&pipe->queue)) {
        return nullptr;
    }
    PIRP irp = CONTAINING_RECORD(pipe->queue.Flink, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return nullptr;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    pipe->queued--;
    pipe->headScheduled = false;
    pipe->idle = IsListEmpty(&pipe->queue);
    return irp;
}

// Runs the data stage through the model and completes the IRP. Outside device->mutex.
void Service(KxUsbDevice* device, KxUsbPipe* pipe, PIRP irp) {
    PURB urb = UrbOf(irp);
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    ULONG actual = 0;
    USBD_STATUS status;
    {
        std::lock_guard modelLock(device->modelMutex);
        status =
            device->ops->Transfer(device->model, pipe->address, static_cast<PUCHAR>(transfer.TransferBuffer),
                                  transfer.TransferBufferLength, &actual);
    }
    if (actual > transfer.TransferBufferLength) {
        actual = transfer.TransferBufferLength;
    }
    if (USBD_SUCCESS(status) && USB_ENDPOINT_DIRECTION_IN(pipe->address) &&
        actual < transfer.TransferBufferLength && (transfer.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
        status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    transfer.TransferBufferLength =
        USBD_SUCCESS(status) || status == USBD_STATUS_ERROR_SHORT_TRANSFER ? actual : 0;
    {
        std::lock_guard lock(device->mutex);
        pipe->completed++;
    }
    UsbCompleteUrbIrp(irp, urb, status);
}

void FinishAll(KxUsbDevice* device, std::unique_lock<std::mutex>& lock) {
    while (!IsListEmpty(&device->finishing)) {
        PLIST_ENTRY entry = RemoveHeadList(&device->finishing);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        const auto status =
            static_cast<USBD_STATUS>(reinterpret_cast<LONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        lock.unlock();
        PURB urb = UrbOf(irp);
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        UsbCompleteUrbIrp(irp, urb, status);
        lock.lock();
    }
}

void SchedulePipe(KxUsbDevice* device, KxUsbPipe* pipe, LONGLONG now) {
    PIRP head = CONTAINING_RECORD(pipe->queue.Flink, IRP, Tail.Overlay.ListEntry);
    const ULONG length = UrbOf(head)->UrbBulkOrInterruptTransfer.TransferBufferLength;
    KxUsbTransferPace pace;
    {
        std::lock_guard modelLock(device->modelMutex);
        pace = device->ops->Pace(device->model, pipe->address, length);
    }
    // An endpoint that had nothing queued restarts its count from now: the device
    // does not owe the host the packets it could not deliver meanwhile.
    const bool restart = pipe->idle;
    pipe->idle = false;
    pipe->headDeadline = KxUsbScheduleNext(pipe->schedule, now, pace.frames, pace.framesPerSecond, restart);
    pipe->headEarly = KxUsbCompletionAllowance(KxUsbTransferDuration(pace.frames, pace.framesPerSecond));
    pipe->headScheduled = true;
}

// The heads of every endpoint with something queued, scheduled as needed. Under
// device->mutex.
ULONG CollectHeads(KxUsbDevice* device, LONGLONG now, KxUsbPacingHead* heads) {
    ULONG count = 0;
    for (ULONG slot = 0; slot < kUsbEndpointSlots; ++slot) {
        KxUsbPipe* pipe = &device->pipes[slot];
        if (IsListEmpty(&pipe->queue)) {
            continue;
        }
        if (!pipe->headScheduled) {
            SchedulePipe(device, pipe, now);
        }
        heads[count++] = KxUsbPacingHead{slot, pipe->headDeadline, pipe->headEarly};
    }
    return count;
}

// Stepped pacing: one requested step, or a wait for the next request.
void StepOnce(KxUsbDevice* device, std::unique_lock<std::mutex>& lock) {
    if (device->stepsRequested == device->stepsDone) {
        device->wake.Wait(lock);
        return;
    }
    KxUsbPipe* pipe = &device->pipes[device->stepSlot];
    PIRP irp = TakeHead(pipe);
    if (irp == nullptr && !IsListEmpty(&pipe->queue)) {
        device->wake.Wait(lock); // its cancel is under way; look again after it
        return;
    }
    if (irp != nullptr) {
        lock.unlock();
        Service(device, pipe, irp);
        lock.lock();
    }
    device->stepResult = irp != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    device->stepsDone = device->stepsRequested;
    device->stepDone.notify_all();
}

// Fast pacing: the endpoint with the earliest device-time deadline, one transfer at a
// time (a resubmission may be due before another endpoint's head).
void FastOnce(KxUsbDevice* device, std::unique_lock<std::mutex>& lock) {
    KxUsbPacingHead heads[kUsbEndpointSlots];
    const ULONG count = CollectHeads(device, NowTicks(), heads);
    if (count == 0) {
        device->wake.Wait(lock);
        return;
    }
    const KxUsbPacingHead* next = &heads[0];
    for (ULONG i = 1; i < count; ++i) {
        if (heads[i].deadline < next->deadline) {
            next = &heads[i];
        }
    }
    KxUsbPipe* pipe = &device->pipes[next->slot];
    PIRP irp = TakeHead(pipe);
    if (irp == nullptr) {
        device->wake.Wait(lock);
        return;
    }
    lock.unlock();
    Service(device, pipe, irp);
    lock.lock();
}

// Real-time pacing: every head due now, in deadline order, then one absolute timed
// wait until the next deadline (or until a submission, cancel or stop wakes it).
void RealTimeOnce(KxUsbDevice* device, std::unique_lock<std::mutex>& lock) {
    KxUsbPacingHead heads[kUsbEndpointSlots];
    // One clock reading per wake-up: the passes that follow a batch are microseconds
    // later, and an older `now` only makes fewer heads due, never one late.
    if (device->wakeTimeStale) {
        device->wakeTime = NowTicks();
        device->wakeTimeStale = false;
    }
    const LONGLONG now = device->wakeTime;
    const ULONG count = CollectHeads(device, now, heads);
    KxUsbWakeUpPlan plan;
    KxUsbPlanWakeUp(heads, count, now, &plan);
    ULONG serviced = 0;
    for (ULONG i = 0; i < plan.dueCount; ++i) {
        KxUsbPipe* pipe = &device->pipes[plan.due[i]];
        // A cancel while the lock was down may have changed the head: plan it afresh.
        if (!pipe->headScheduled) {
            continue;
        }
        PIRP irp = TakeHead(pipe);
        if (irp == nullptr) {
            continue; // its cancel is under way and finishes it
        }
        lock.unlock();
        Service(device, pipe, irp);
        lock.lock();
        serviced++;
    }
    if (serviced != 0) {
        return; // the lock was down: plan afresh
    }
    device->wakeTimeStale = true;
    if (plan.dueCount != 0) {
        device->wake.Wait(lock); // only heads whose cancel is under way: it wakes us
    } else if (plan.hasNext) {
        device->wake.WaitUntil(lock, plan.nextDeadline);
    } else {
        device->wake.Wait(lock);
    }
}

} // namespace

void UsbCompleteUrbIrp(PIRP irp, PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = KxUsbdStatusToNtStatus(status);
    irp->IoStatus.Information = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

void UsbFailQueuedLocked(KxUsbDevice* device, KxUsbPipe* only, USBD_STATUS status) {
    for (auto& pipe : device->pipes) {
        if (only != nullptr && &pipe != only) {
            continue;
        }
        PLIST_ENTRY entry = pipe.queue.Flink;
        while (entry != &pipe.queue) {
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            entry = entry->Flink;
            // When the cancel routine is already on its way it finishes the IRP itself.
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                MoveToFinishing(device, irp, status);
            }
        }
    }
    device->wake.NotifyAll();
}

NTSTATUS UsbQueueTransfer(KxUsbDevice* device, PIRP irp, PURB urb) {
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    std::unique_lock lock(device->mutex);
    if (!device->connected) {
        lock.unlock();
        transfer.TransferBufferLength = 0;
        UsbCompleteUrbIrp(irp, urb, USBD_STATUS_DEVICE_GONE);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    KxUsbPipe* pipe = UsbOpenPipeLocked(device, transfer.PipeHandle);
    const UCHAR type = pipe != nullptr ? (pipe->descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) : 0;
    if (pipe == nullptr || (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT)) {
        lock.unlock();
        transfer.TransferBufferLength = 0;
        UsbCompleteUrbIrp(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        return STATUS_INVALID_PARAMETER;
    }
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = pipe;
    // A transfer behind another one is due after it: the worker, asleep until some head's
    // deadline, need not hear of it. A new head needs scheduling.
    bool wakeWorker = IsListEmpty(&pipe->queue);
    InsertTailList(&pipe->queue, &irp->Tail.Overlay.ListEntry);
    pipe->queued++;
    IoSetCancelRoutine(irp, CancelTransfer);
    // Cancelled before the routine was in place: IoCancelIrp found none to call.
    if (KxIrpCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        MoveToFinishing(device, irp, USBD_STATUS_CANCELED);
        wakeWorker = true;
    }
    if (wakeWorker) {
        device->wake.NotifyAll();
    }
    return STATUS_PENDING;
}

void UsbWorkerMain(KxUsbDevice* device) {
    KxRunningDriverScope scope(KxDriverRunningName(device->bus->driver));
    const KxUsbPacing pacing = device->bus->pacing;
    std::unique_lock lock(device->mutex);
    for (;;) {
        FinishAll(device, lock);
        if (device->stopping) {
            device->stepResult = STATUS_INVALID_DEVICE_STATE;
            device->stepsDone = device->stepsRequested;
            device->stepDone.notify_all();
            break;
        }
        switch (pacing) {
        case KxUsbPacing::Stepped:
            StepOnce(device, lock);
            break;
        case KxUsbPacing::Fast:
            FastOnce(device, lock);
            break;
        case KxUsbPacing::RealTime:
            RealTimeOnce(device, lock);
            break;
        }
    }
}
