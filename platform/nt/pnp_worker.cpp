// The Plug and Play manager's worker: its life (start and stop), the thread that runs
// every change of the tree one at a time, and the queue of requests and invalidated
// bus relations it serves.
#include <atomic>

#include "platform/nt/pnp_manager_internal.h"
#include "platform/nt/power_manager.h"

namespace kalix::nt::pnp {

namespace {

// Serialises KxPnpManagerStart and KxPnpManagerStop, so only one of them runs at a time.
std::mutex g_lifetimeLock;
// Stored with release once the manager is fully built and read with acquire in Current(), so a
// reader that sees the pointer also sees its initialised fields.
std::atomic<Manager*> g_manager{nullptr};
// Set only on the worker thread. It lets RunOnWorker refuse requests made from the worker itself,
// which would wait on an event that only the worker can set.
thread_local bool t_onWorker = false;

// Drains the invalidated queue one entry at a time. queueLock is dropped before enumeration, so
// IoInvalidateDeviceRelations can add entries meanwhile, and this same loop picks them up. Each
// entry's reference, taken when it was queued, is released after its turn, even when the device is
// no longer in the tree.
void ProcessInvalidations(Manager* manager) {
    while (true) {
        PDEVICE_OBJECT pdo = nullptr;
        {
            std::lock_guard<std::mutex> lock(manager->queueLock);
            if (manager->invalidated.empty()) {
                return;
            }
            pdo = manager->invalidated.front();
            // Removing from the front keeps entries in the order they were invalidated.
            manager->invalidated.erase(manager->invalidated.begin());
        }
        DeviceNode* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            // Only the lookup holds the tree lock; EnumerateChildren runs without it.
            node = FindNode(pdo);
        }
        if (node != nullptr) {
            EnumerateChildren(node);
        }
        DeliverDeviceInterfaceChanges();
        ObDereferenceObject(pdo);
    }
}

// Waits on the auto-reset wake event, then handles invalidations first and requests one at a time.
// Invalidations raised by a request are handled before its caller is released. Exits only once
// stopping is set and both queues are empty, checked under queueLock after a full pass.
void WorkerMain(PVOID context) {
    auto* manager = static_cast<Manager*>(context);
    KxRunningDriverScope kernel(nullptr);
    t_onWorker = true;
    while (true) {
        KeWaitForSingleObject(&manager->wake, Executive, KernelMode, FALSE, nullptr);
        while (true) {
            ProcessInvalidations(manager);
            DeliverDeviceInterfaceChanges();
            WorkItem* item = nullptr;
            {
                std::lock_guard<std::mutex> lock(manager->queueLock);
                if (manager->requests.empty()) {
                    break;
                }
                item = manager->requests.front();
                manager->requests.pop_front();
            }
            // The caller is blocked on done, so item, which lives on the caller's stack, stays
            // valid until the KeSetEvent below and must not be touched after it.
            item->status = item->work();
            ProcessInvalidations(manager);
            DeliverDeviceInterfaceChanges();
            KeSetEvent(&item->done, IO_NO_INCREMENT, FALSE);
        }
        // Checked under queueLock. Anything queued after the inner break also set the wake event,
        // so it is seen here or after the next wait.
        std::lock_guard<std::mutex> lock(manager->queueLock);
        if (manager->stopping && manager->requests.empty() && manager->invalidated.empty()) {
            return;
        }
    }
}

} // namespace

Manager* Current() {
    return g_manager.load(std::memory_order_acquire);
}

void Log(const std::string& line) {
    KxKernelLog("PnP: " + line);
}

bool OnWorker() {
    return t_onWorker;
}

void WakeWorker() {
    if (Manager* manager = Current()) {
        KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    }
}

// Queues work and blocks until the worker has run it, then returns its status. Returns
// STATUS_INVALID_DEVICE_STATE when no manager runs, or when called from the worker, where the wait
// would never end.
NTSTATUS RunOnWorker(const std::function<NTSTATUS()>& work) {
    KxAssertPassive("PnP request");
    Manager* manager = Current();
    if (manager == nullptr || OnWorker()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    WorkItem item;
    item.work = work;
    // A notification event stays signalled once set, so the wait below returns even if the worker
    // finished first.
    KeInitializeEvent(&item.done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        manager->requests.push_back(&item);
    }
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&item.done, Executive, KernelMode, FALSE, nullptr);
    return item.status;
}

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

// ---- Lifetime ----

NTSTATUS KxPnpManagerStart() {
    // Fails with STATUS_UNSUCCESSFUL if a manager already runs. The new manager is not published
    // until the final store, so no one can queue work to it before its thread and thread reference
    // exist; on early failure the unique_ptr frees it.
    KxAssertPassive("KxPnpManagerStart");
    std::lock_guard<std::mutex> lifetime(g_lifetimeLock);
    if (Current() != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto manager = std::make_unique<Manager>();
    manager->root.state = KxPnpDeviceState::Started;
    NTSTATUS status = LoadRootDriver(&manager->rootDriver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Auto-reset: one set releases one wait and clears itself, so several wakes before the worker
    // waits collapse into one pass.
    KeInitializeEvent(&manager->wake, SynchronizationEvent, FALSE);
    ResetSystemPowerState();
    ResetDeviceInterfaces();
    HANDLE thread = nullptr;
    {
        KxRunningDriverScope kernel(nullptr);
        status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain,
                                      manager.get());
    }
    if (!NT_SUCCESS(status)) {
        KxUnloadDriver(manager->rootDriver, nullptr);
        return status;
    }
    PVOID object = nullptr;
    // Keeps a referenced thread object, so KxPnpManagerStop can wait for the thread to end after
    // the handle is closed.
    ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(thread);
    manager->worker = static_cast<PETHREAD>(object);
    g_manager.store(manager.release(), std::memory_order_release);
    return STATUS_SUCCESS;
}

// Unplugs every root device on the worker while the manager is still current, then sets stopping
// and waits for the thread to exit. Only then is the global cleared and the manager freed.
void KxPnpManagerStop() {
    KxAssertPassive("KxPnpManagerStop");
    std::lock_guard<std::mutex> lifetime(g_lifetimeLock);
    Manager* manager = Current();
    if (manager == nullptr) {
        return;
    }
    RunOnWorker([manager]() {
        // Always unplugs the last child; the loop ends only once UnplugRootDevice calls have
        // emptied root.children.
        while (!manager->root.children.empty()) {
            UnplugRootDevice(manager->root.children.back().get(), false);
        }
        return STATUS_SUCCESS;
    });
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        manager->stopping = true;
    }
    // Wakes the worker so it sees stopping; it exits only once both queues are empty.
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(manager->worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(manager->worker);
    g_manager.store(nullptr, std::memory_order_release);
    // Invalidations that came in while the worker ended have nothing left to query.
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        for (PDEVICE_OBJECT pdo : manager->invalidated) {
            ObDereferenceObject(pdo);
        }
    }
    KxUnloadDriver(manager->rootDriver, nullptr);
    delete manager;
}

bool KxPnpManagerRunning() {
    return Current() != nullptr;
}

// Queues only BusRelations for a non-null object while a manager runs, and ignores everything
// else. The reference taken here is released by the worker after enumeration, or by
// KxPnpManagerStop.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type) {
    Manager* manager = Current();
    if (manager == nullptr || deviceObject == nullptr || type != BusRelations) {
        return;
    }
    ObReferenceObject(deviceObject);
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        manager->invalidated.push_back(deviceObject);
    }
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
}
