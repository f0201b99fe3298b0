// The Plug and Play manager's public requests (pnp_manager.h): root devices come and
// go, devices stop, restart and leave; each runs on the worker.
#include "platform/nt/pnp_manager_internal.h"

namespace kalix::nt::pnp {

namespace {

// Runs `work` on the node of `pdo` (STATUS_NO_SUCH_DEVICE when the tree lacks it).
NTSTATUS RunOnNode(PDEVICE_OBJECT pdo, const std::function<NTSTATUS(DeviceNode*)>& work) {
    // The lambda captures `pdo` and `work` by reference, which holds only because RunOnWorker
    // waits for the worker to finish the item before returning.
    return RunOnWorker([&]() -> NTSTATUS {
        DeviceNode* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            // The node is looked up under the tree lock, and a null PDO never reaches FindNode; it
            // yields STATUS_NO_SUCH_DEVICE like a PDO the tree does not hold.
            node = pdo == nullptr ? nullptr : FindNode(pdo);
        }
        // `work` runs after the lock is released because it calls SetState, which takes the same
        // non-recursive mutex itself, and it sends IRPs to driver stacks.
        return node == nullptr ? STATUS_NO_SUCH_DEVICE : work(node);
    });
}

} // namespace

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

// ---- Root devices ----

NTSTATUS KxPnpAddRootDevice(const char* hardwareId, const char* instanceId, PDEVICE_OBJECT* pdo) {
    // Clearing *pdo first means every failure, the parameter check included, leaves the caller
    // with nullptr.
    if (pdo != nullptr) {
        *pdo = nullptr;
    }
    if (hardwareId == nullptr || instanceId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The ids are copied into strings, and the lambda captures them by reference while the caller
    // blocks.
    const std::string hardware = hardwareId;
    const std::string instance = instanceId;
    return RunOnWorker([&]() -> NTSTATUS {
        Manager* manager = Current();
        // The collision check uses the full instance path, e.g. "ROOT\KXUSBBUS" + "\" + "0000"
        // gives "ROOT\KXUSBBUS\0000", searched case-insensitively from the root.
        if (FindByPath(&manager->root, hardware + "\\" + instance) != nullptr) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        PDEVICE_OBJECT device = nullptr;
        // CreateRootPdo rejects empty ids and ids of 128 characters or more with
        // STATUS_INVALID_PARAMETER.
        const NTSTATUS status = CreateRootPdo(manager->rootDriver, hardware, instance, &device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // EnumerateNewDevice takes over one reference as it does for a bus-reported PDO, so the
        // tree gets its own reference here.
        ObReferenceObject(device); // the tree's reference
        // Whether a driver was found or the start worked is not reflected in the result; success
        // only means the PDO entered the tree.
        EnumerateNewDevice(&manager->root, device);
        if (pdo != nullptr) {
            *pdo = device;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpRemoveRootDevice(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        // Only direct children of the root qualify; a deeper PDO in the tree gets the same answer
        // as an unknown one.
        if (node->parent != &Current()->root) {
            return STATUS_NO_SUCH_DEVICE;
        }
        Log("gone " + node->instancePath);
        UnplugRootDevice(node, true);
        return STATUS_SUCCESS;
    });
}

// ---- Requests ----

NTSTATUS KxPnpQueryStopAndStop(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        if (node->state != KxPnpDeviceState::Started) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // StopPending is what KxPnpQueryDevice reports while the query is with the drivers.
        SetState(node, KxPnpDeviceState::StopPending);
        const NTSTATUS status = SendMinor(node, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            // The cancel's own status is ignored; the caller gets the query's refusal.
            SendMinor(node, IRP_MN_CANCEL_STOP_DEVICE);
            SetState(node, KxPnpDeviceState::Started);
            Log("stop of " + node->instancePath + " refused");
            return status;
        }
        // The stop's status is not checked; the device counts as stopped once the query was
        // accepted.
        SendMinor(node, IRP_MN_STOP_DEVICE);
        SetState(node, KxPnpDeviceState::Stopped);
        Log("stopped " + node->instancePath);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpRestartAfterStop(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        if (node->state != KxPnpDeviceState::Stopped) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        StartNode(node);
        // StartNode leaves the state it reached, so any state other than Started, such as
        // StartFailed after a failed start, maps to STATUS_UNSUCCESSFUL.
        return node->state == KxPnpDeviceState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
}

NTSTATUS KxPnpQueryRemoveAndRemove(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        // Any state but Removed may be query-removed, including NoDriver and StartFailed.
        if (node->state == KxPnpDeviceState::Removed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        std::vector<DeviceNode*> subtree;
        // Leaves-first order makes children answer the query before their parent, with the node
        // itself last.
        CollectSubtreeLeavesFirst(node, subtree);
        for (size_t i = 0; i < subtree.size(); ++i) {
            const NTSTATUS status = SendMinor(subtree[i], IRP_MN_QUERY_REMOVE_DEVICE);
            if (!NT_SUCCESS(status)) {
                // This counts j down from i to 0, so for a refusal at i = 2 the cancels go to
                // entries 2, 1 and 0: the refusing device and every device queried before it.
                for (size_t j = i + 1; j-- > 0;) {
                    SendMinor(subtree[j], IRP_MN_CANCEL_REMOVE_DEVICE);
                }
                Log("removal of " + node->instancePath + " refused by " + subtree[i]->instancePath);
                return status;
            }
        }
        // `false` keeps the node in the tree, marked removed, while its children leave.
        RemoveSubtree(node, false);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpSurpriseRemove(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        if (node->state == KxPnpDeviceState::Removed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // The surprise removal must precede RemoveSubtree so that started devices hear of the loss
        // before their removal.
        SurpriseSubtree(node);
        RemoveSubtree(node, false);
        return STATUS_SUCCESS;
    });
}

void KxPnpFlush() {
    // An empty item queued behind everything else returns only after the worker has reached it.
    RunOnWorker([]() { return STATUS_SUCCESS; });
}
