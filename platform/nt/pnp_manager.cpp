// The Plug and Play manager: its worker thread, the device tree and the requests that
// change it (pnp_manager.h).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>

#include "platform/nt/pnp_internal.h"
#include "platform/nt/power_manager.h"

namespace kalix::nt::pnp {

namespace {

// One request handed to the worker by RunOnWorker. It lives on the caller's stack: the worker
// writes status and then sets done, and the caller waits on done, so the item outlives its place
// in the queue.
struct WorkItem {
    std::function<NTSTATUS()> work;
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;
};

// The one running instance, published through g_manager. queueLock guards requests, invalidated
// and stopping; the tree under root is guarded by the tree lock instead.
struct Manager {
    PDRIVER_OBJECT rootDriver = nullptr;
    DeviceNode root; // pdo == nullptr; its children are the root devices
    PETHREAD worker = nullptr;
    // A SynchronizationEvent, set by every enqueue and by stop. The worker drains both queues
    // after each wake, so one wake can cover several queued entries.
    KEVENT wake;
    std::mutex queueLock;
    std::deque<WorkItem*> requests;
    // Each entry carries the reference taken in IoInvalidateDeviceRelations. ProcessInvalidations
    // releases it, or KxPnpManagerStop does for leftovers. The same PDO can appear more than once
    // and is then enumerated once per entry.
    std::vector<PDEVICE_OBJECT> invalidated; // referenced
    // Drivers the manager loaded itself; a driver someone else loaded is theirs to unload.
    std::vector<PDRIVER_OBJECT> loaded; // worker only
    // Set under queueLock by KxPnpManagerStop. The worker returns only when this is set and both
    // queues are empty.
    bool stopping = false;
};

// Serializes KxPnpManagerStart and KxPnpManagerStop against each other.
std::mutex g_lifetimeLock;
// Stored with release once the Manager is fully built and loaded with acquire in Current, so
// readers see its initialized fields.
std::atomic<Manager*> g_manager{nullptr};
std::mutex g_treeLock;
// True only on the worker thread. RunOnWorker checks it to refuse a request that would wait for
// the thread it runs on.
thread_local bool t_onWorker = false;

// nullptr when the manager does not run. Code reached only through a queued request can rely on a
// non-null result, because RunOnWorker queues nothing while this is nullptr.
Manager* Current() {
    return g_manager.load(std::memory_order_acquire);
}

void Log(const std::string& line) {
    KxKernelLog("PnP: " + line);
}

// ---- Sending requests ----

NTSTATUS QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::string>* items) {
    // The answer's Information field carries a pointer to a pool buffer of wide text, which this
    // function frees.
    ULONG_PTR information = 0;
    const NTSTATUS status = SendToStack(
        pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID,
        [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &information);
    auto* text = reinterpret_cast<PWCHAR>(information);
    // A success with no buffer becomes STATUS_NOT_SUPPORTED. On any failure `items` is left
    // unchanged.
    if (!NT_SUCCESS(status) || text == nullptr) {
        return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;
    }
    // Single ids end at the first zero; lists at an empty entry.
    const bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    // The loop appends to `items` and does not clear it. A list "A\0B\0\0" yields "A" and "B". A
    // single id stops after its first string. A buffer that starts with a zero yields no items but
    // still returns success.
    const WCHAR* cursor = text;
    while (*cursor != 0) {
        const WCHAR* end = cursor;
        while (*end != 0) {
            ++end;
        }
        items->push_back(Narrow(cursor, static_cast<size_t>(end - cursor)));
        if (!multi) {
            break;
        }
        cursor = end + 1;
    }
    ExFreePool(text);
    return STATUS_SUCCESS;
}

NTSTATUS SendMinor(DeviceNode* node, UCHAR minor) {
    return SendToStack(
        node->pdo, IRP_MJ_PNP, minor, [](PIO_STACK_LOCATION) {}, nullptr);
}

// On success the node's capabilities are replaced by what the stack filled in. A failed query
// leaves the earlier values, which are all zero for a new node.
void QueryCapabilities(DeviceNode* node) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFFu;
    caps.UINumber = 0xFFFFFFFFu;
    const NTSTATUS status = SendToStack(
        node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
        [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> lock(g_treeLock);
        node->capabilities = caps;
    }
}

// Takes the tree lock because other threads read state under it; the worker is the only writer.
void SetState(DeviceNode* node, KxPnpDeviceState state) {
    std::lock_guard<std::mutex> lock(g_treeLock);
    node->state = state;
}

// Unloads a driver whose last device is gone (never the root driver).
void UnloadIfUnused(PDRIVER_OBJECT driver) {
    // Returns without effect for nullptr, for the root driver, or while the driver still has a
    // device object.
    Manager* manager = Current();
    if (driver == nullptr || driver == manager->rootDriver || driver->DeviceObject != nullptr) {
        return;
    }
    // Only drivers that EnumerateNewDevice loaded through ZwLoadDriver are unloaded here.
    auto mine = std::find(manager->loaded.begin(), manager->loaded.end(), driver);
    if (mine == manager->loaded.end()) {
        return;
    }
    // The driver leaves `loaded` before the unload is tried. A driver whose unload fails is
    // therefore not tracked or tried again.
    manager->loaded.erase(mine);
    const std::string name = KxDriverRunningName(driver);
    SIZE_T outstanding = 0;
    const NTSTATUS status = KxUnloadDriver(driver, &outstanding);
    if (NT_SUCCESS(status)) {
        Log("unloaded " + name + ", " + std::to_string(outstanding) + " pool blocks left");
    } else {
        Log("could not unload " + name + " (" + std::to_string(static_cast<ULONG>(status)) + ")");
    }
}

// Every device object of the PDO's stack, bottom first.
std::vector<PDEVICE_OBJECT> StackOf(PDEVICE_OBJECT pdo) {
    // Walks AttachedDevice upward from the PDO, so the PDO is first and the top of the stack last.
    std::vector<PDEVICE_OBJECT> devices;
    for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
        devices.push_back(device);
    }
    return devices;
}

// Forward declarations for the recursion StartNode, EnumerateChildren, EnumerateNewDevice,
// StartNode, and for removal inside StartNode.
void EnumerateChildren(DeviceNode* node);
void RemoveSubtree(DeviceNode* node, bool leaving);
void DropNode(DeviceNode* node);

// ---- Start and removal ----

void StartNode(DeviceNode* node) {
    // Capabilities are asked for again before every start, including a restart after a stop.
    QueryCapabilities(node);
    const NTSTATUS status = SendMinor(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        Log("start of " + node->instancePath + " failed (" + std::to_string(static_cast<ULONG>(status)) +
            ")");
        // A restart that fails takes the children found at the earlier start with it.
        while (!node->children.empty()) {
            DeviceNode* child = node->children.back().get();
            RemoveSubtree(child, true);
            DropNode(child);
        }
        // Recorded power states are dropped before the removal request tears the stack down.
        for (PDEVICE_OBJECT device : StackOf(node->pdo)) {
            ForgetPowerState(device);
        }
        // The removal is sent without a query and its status is ignored. Interfaces registered on
        // the PDO are detached afterwards.
        SendMinor(node, IRP_MN_REMOVE_DEVICE);
        DetachDeviceInterfaces(node->pdo);
        // The driver pointer is saved before it is cleared under the lock. That lets
        // UnloadIfUnused run after the lock is released, because the tree lock is never held
        // across a driver call. The node stays in the tree in StartFailed.
        PDRIVER_OBJECT driver = node->driver;
        {
            std::lock_guard<std::mutex> lock(g_treeLock);
            node->state = KxPnpDeviceState::StartFailed;
            node->driver = nullptr;
        }
        UnloadIfUnused(driver);
        return;
    }
    // The state becomes Started only after the start succeeds, because EnumerateChildren asks for
    // bus relations only from a Started node.
    SetState(node, KxPnpDeviceState::Started);
    Log("started " + node->instancePath);
    EnumerateChildren(node);
}

// Surprise removal to every started device of the subtree, children first.
void SurpriseSubtree(DeviceNode* node) {
    // Post-order traversal: every child hears of the surprise removal before its parent.
    for (auto& child : node->children) {
        SurpriseSubtree(child.get());
    }
    // Nodes in NoDriver, StartFailed or Removed get no surprise removal.
    if (node->state == KxPnpDeviceState::Started || node->state == KxPnpDeviceState::Stopped ||
        node->state == KxPnpDeviceState::StopPending) {
        SendMinor(node, IRP_MN_SURPRISE_REMOVAL);
    }
}

// Removal of the subtree, children first; the children leave the tree, and so does the
// node when `leaving` (its caller drops it).
void RemoveSubtree(DeviceNode* node, bool leaving) {
    // Every child is removed and dropped before the node itself, so a bus driver sees its children
    // go first.
    while (!node->children.empty()) {
        DeviceNode* child = node->children.back().get();
        RemoveSubtree(child, true);
        DropNode(child);
    }
    // A Removed node is not torn down again. If it is leaving the tree it gets a second removal
    // request; if it stays, nothing is sent.
    if (node->state == KxPnpDeviceState::Removed) {
        // Removed before while still present: its bus hears once more that the PDO is
        // gone for good, as on Windows.
        if (leaving) {
            SendMinor(node, IRP_MN_REMOVE_DEVICE);
        }
        return;
    }
    // The same teardown as a failed start, except the state becomes Removed. When `leaving` is
    // false, as for KxPnpQueryRemoveAndRemove and KxPnpSurpriseRemove, the node stays in the tree
    // in that state.
    for (PDEVICE_OBJECT device : StackOf(node->pdo)) {
        ForgetPowerState(device);
    }
    SendMinor(node, IRP_MN_REMOVE_DEVICE);
    DetachDeviceInterfaces(node->pdo);
    PDRIVER_OBJECT driver = node->driver;
    {
        std::lock_guard<std::mutex> lock(g_treeLock);
        node->state = KxPnpDeviceState::Removed;
        node->driver = nullptr;
    }
    Log("removed " + node->instancePath);
    UnloadIfUnused(driver);
}

// Takes a removed node out of the tree and drops its PDO reference.
void DropNode(DeviceNode* node) {
    // The node must be a child of its parent; the search result is used without a check. `owned`
    // keeps the node alive after it leaves the tree and frees it when the function returns.
    DeviceNode* parent = node->parent;
    std::unique_ptr<DeviceNode> owned;
    {
        std::lock_guard<std::mutex> lock(g_treeLock);
        auto it = std::find_if(parent->children.begin(), parent->children.end(),
                               [node](const std::unique_ptr<DeviceNode>& c) { return c.get() == node; });
        owned = std::move(*it);
        parent->children.erase(it);
    }
    // The bus driver is read before the dereference, since the PDO may be freed with its last
    // reference. For root PDOs this is the root driver, which UnloadIfUnused skips.
    PDRIVER_OBJECT busDriver = owned->pdo->DriverObject;
    ObDereferenceObject(owned->pdo);
    // The bus driver may have deleted its last device with this PDO.
    UnloadIfUnused(busDriver);
}

// A root device leaves: removal (after a surprise removal when `surprise`), its PDO
// deleted, the node dropped.
void UnplugRootDevice(DeviceNode* node, bool surprise) {
    if (surprise) {
        SurpriseSubtree(node);
    }
    RemoveSubtree(node, true);
    // The PDO is saved because DropNode frees the node.
    PDEVICE_OBJECT pdo = node->pdo;
    DropNode(node); // the reference goes; the PDO stays until deleted
    // Deleted only after removal and the drop, which matches the precondition of DeleteRootPdo
    // that nothing is attached any more.
    DeleteRootPdo(pdo);
}

// ---- Enumeration ----

std::string UniqueInstance(DeviceNode* parent, const std::string& deviceId, std::string instanceId) {
    // Compares only against siblings with the same device id. Callers hold the tree lock.
    auto taken = [&](const std::string& candidate) {
        return std::any_of(parent->children.begin(), parent->children.end(), [&](const auto& c) {
            return c->deviceId == deviceId && c->instanceId == candidate;
        });
    };
    if (instanceId.empty()) {
        instanceId = "0";
    }
    std::string candidate = instanceId;
    // Suffixes count up until a free one is found. With "0" already taken the next node gets
    // "0&1", then "0&2".
    for (int n = 1; taken(candidate); ++n) {
        candidate = instanceId + "&" + std::to_string(n);
    }
    return candidate;
}

// A new PDO reported by `parent` (its reference now owned by the tree).
void EnumerateNewDevice(DeviceNode* parent, PDEVICE_OBJECT pdo) {
    // The ids are queried while the node is off the tree. It is inserted under the tree lock only
    // once its instance id is unique.
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode* node = owned.get();
    node->pdo = pdo;
    node->parent = parent;
    std::vector<std::string> deviceId;
    std::vector<std::string> instanceId;
    // Only the device id status decides whether enumeration continues; failed hardware, compatible
    // or instance queries just leave those lists empty.
    const NTSTATUS idStatus = QueryId(pdo, BusQueryDeviceID, &deviceId);
    QueryId(pdo, BusQueryHardwareIDs, &node->hardwareIds);
    QueryId(pdo, BusQueryCompatibleIDs, &node->compatibleIds);
    QueryId(pdo, BusQueryInstanceID, &instanceId);
    // "UNKNOWN" is used when the query fails or returns no item. An empty list with a success
    // status still goes on to driver matching.
    node->deviceId = NT_SUCCESS(idStatus) && !deviceId.empty() ? deviceId[0] : "UNKNOWN";
    {
        std::lock_guard<std::mutex> lock(g_treeLock);
        node->instanceId = UniqueInstance(parent, node->deviceId, instanceId.empty() ? "" : instanceId[0]);
        node->instancePath = node->deviceId + "\\" + node->instanceId;
        parent->children.push_back(std::move(owned));
    }
    Log("found " + node->instancePath);
    // A node without a device id stays in the tree in the default NoDriver state and is never
    // started.
    if (!NT_SUCCESS(idStatus)) {
        Log("no device id from " + node->instancePath);
        return;
    }
    QueryCapabilities(node);

    std::string service;
    std::string classGuid;
    // Without a matching entry the node also stays in the tree in NoDriver.
    if (!MatchDriver(*node, &service, &classGuid)) {
        Log("no driver for " + node->instancePath);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_treeLock);
        node->service = service;
    }
    NTSTATUS status = PrepareDeviceKeys(node, classGuid);
    if (!NT_SUCCESS(status)) {
        Log("device keys of " + node->instancePath + " failed (" +
            std::to_string(static_cast<ULONG>(status)) + ")");
        return;
    }
    // A driver that is already loaded is reused and is not added to `loaded`, so the manager never
    // unloads it.
    PDRIVER_OBJECT driver = KxFindLoadedDriver(service.c_str());
    if (driver == nullptr) {
        // The UNICODE_STRING lengths are byte counts of the UTF-16 path, with no terminator
        // counted.
        std::u16string path = Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
        UNICODE_STRING servicePath{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                   static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
        // The load status is only logged. Success is judged by whether the driver can be found
        // afterwards.
        status = ZwLoadDriver(&servicePath);
        driver = KxFindLoadedDriver(service.c_str());
        if (driver == nullptr) {
            Log("driver " + service + " did not load (" + std::to_string(static_cast<ULONG>(status)) + ")");
            return;
        }
        // Recorded so that UnloadIfUnused may unload the driver once its last device is gone.
        Current()->loaded.push_back(driver);
        Log("loaded " + service);
    }
    // A driver without AddDevice gets no device. It is unloaded here only if the manager loaded it
    // and it has no device objects.
    if (driver->DriverExtension == nullptr || driver->DriverExtension->AddDevice == nullptr) {
        Log(service + " has no AddDevice");
        UnloadIfUnused(driver);
        return;
    }
    {
        // AddDevice runs inside a running scope named after the driver.
        KxRunningDriverScope scope(KxDriverRunningName(driver));
        status = driver->DriverExtension->AddDevice(driver, pdo);
    }
    if (!NT_SUCCESS(status)) {
        Log("AddDevice of " + service + " failed (" + std::to_string(static_cast<ULONG>(status)) + ")");
        UnloadIfUnused(driver);
        return;
    }
    // Reinitialization runs only after a successful AddDevice.
    KxRunDriverReinitialization(driver);
    {
        std::lock_guard<std::mutex> lock(g_treeLock);
        // The function driver is recorded only once AddDevice succeeded. StartNode then clears it
        // again if the start fails.
        node->driver = driver;
    }
    StartNode(node);
}

// A relations list naming no device, or one device twice or under two buses, would
// corrupt the tree: a fatal error of the reporting bus driver, as on Windows.
void CheckReportedChildren(DeviceNode* node, const std::vector<PDEVICE_OBJECT>& reported) {
    for (size_t i = 0; i < reported.size(); ++i) {
        PDEVICE_OBJECT pdo = reported[i];
        // A null entry, or an entry whose Type is not a device object, is a fatal error.
        if (pdo == nullptr || pdo->Type != IO_TYPE_DEVICE) {
            KxBugCheckFormat(PNP_DETECTED_FATAL_ERROR, "IRP_MN_QUERY_DEVICE_RELATIONS",
                             "bus relations of %s name an entry %zu that is not a device object",
                             node->instancePath.c_str(), i);
        }
        // Duplicates are found by searching the entries before index i, so the check is quadratic
        // in the list length.
        const bool twice = std::find(reported.begin(), reported.begin() + static_cast<std::ptrdiff_t>(i),
                                     pdo) != reported.begin() + static_cast<std::ptrdiff_t>(i);
        DeviceNode* holder = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_treeLock);
            holder = FindNode(pdo);
        }
        // A PDO already in the tree is allowed only as a child of this node; under any other
        // parent it is fatal.
        if (twice || (holder != nullptr && holder->parent != node)) {
            KxBugCheckFormat(PNP_DETECTED_FATAL_ERROR, "IRP_MN_QUERY_DEVICE_RELATIONS",
                             "bus relations of %s report a device object twice (%p)",
                             node->instancePath.c_str(), static_cast<void*>(pdo));
        }
    }
}

void EnumerateChildren(DeviceNode* node) {
    // Only Started nodes are asked for bus relations. A stopped, failed or removed node keeps its
    // children as they are.
    if (node->state != KxPnpDeviceState::Started) {
        return;
    }
    ULONG_PTR information = 0;
    const NTSTATUS status = SendToStack(
        node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
    if (!NT_SUCCESS(status)) {
        return; // no answer: the children stay as they are
    }
    std::vector<PDEVICE_OBJECT> reported; // referenced
    // A success with no list is treated as an empty report, and every current child is then
    // removed as missing.
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information)) {
        // Each listed object carries a reference. The code below either hands it to the tree or
        // releases it. ExFreePool frees only the list.
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    // The report is checked before anything in the tree changes.
    CheckReportedChildren(node, reported);
    std::vector<DeviceNode*> missing;
    // Missing children are collected first, because removing them erases entries from `children`.
    for (auto& child : node->children) {
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) {
            missing.push_back(child.get());
        }
    }
    // Each vanished child gets surprise removal, removal and a drop, in that order.
    for (DeviceNode* child : missing) {
        Log("gone " + child->instancePath);
        SurpriseSubtree(child);
        RemoveSubtree(child, true);
        DropNode(child);
    }
    // A PDO the tree already knows drops its extra reference, since its node holds one. A new PDO
    // passes its reference to the new node.
    for (PDEVICE_OBJECT pdo : reported) {
        const bool known = std::any_of(node->children.begin(), node->children.end(),
                                       [pdo](const auto& c) { return c->pdo == pdo; });
        if (known) {
            ObDereferenceObject(pdo);
        } else {
            EnumerateNewDevice(node, pdo);
        }
    }
}

// ---- Worker ----

void ProcessInvalidations(Manager* manager) {
    // Entries are taken in arrival order under queueLock and processed without it, so new
    // invalidations can be queued meanwhile.
    while (true) {
        PDEVICE_OBJECT pdo = nullptr;
        {
            std::lock_guard<std::mutex> lock(manager->queueLock);
            if (manager->invalidated.empty()) {
                return;
            }
            pdo = manager->invalidated.front();
            manager->invalidated.erase(manager->invalidated.begin());
        }
        DeviceNode* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_treeLock);
            // The PDO may no longer be in the tree, for example after it was removed. Then only
            // its reference is released.
            node = FindNode(pdo);
        }
        if (node != nullptr) {
            EnumerateChildren(node);
        }
        DeliverDeviceInterfaceChanges();
        ObDereferenceObject(pdo);
    }
}

// Runs for the whole life of the manager with the kernel as the running driver.
void WorkerMain(PVOID context) {
    auto* manager = static_cast<Manager*>(context);
    KxRunningDriverScope kernel(nullptr);
    t_onWorker = true;
    while (true) {
        KeWaitForSingleObject(&manager->wake, Executive, KernelMode, FALSE, nullptr);
        // Drains everything before waiting again: pending invalidations and interface
        // notifications, then one request, repeated until no request is left.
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
            // Invalidations and interface changes caused by the request are handled before `done`
            // is set, so the caller sees their effect when RunOnWorker returns. The item must not
            // be touched after KeSetEvent, because its owner may already have returned.
            item->status = item->work();
            ProcessInvalidations(manager);
            DeliverDeviceInterfaceChanges();
            KeSetEvent(&item->done, IO_NO_INCREMENT, FALSE);
        }
        // The exit test runs under queueLock. An entry queued after the drain makes the test fail,
        // and its enqueue has already set `wake`, so the next wait returns.
        std::lock_guard<std::mutex> lock(manager->queueLock);
        if (manager->stopping && manager->requests.empty() && manager->invalidated.empty()) {
            return;
        }
    }
}

// Depth-first search. A nullptr pdo never matches, so the root is never returned.
DeviceNode* FindIn(DeviceNode* node, PDEVICE_OBJECT pdo) {
    if (node->pdo == pdo && pdo != nullptr) {
        return node;
    }
    for (auto& child : node->children) {
        if (DeviceNode* found = FindIn(child.get(), pdo)) {
            return found;
        }
    }
    return nullptr;
}

// Case-insensitive ASCII comparison of whole instance paths, with the lengths compared first.
// Returns the first match in depth-first order and never the root.
DeviceNode* FindByPath(DeviceNode* node, const std::string& path) {
    if (node->pdo != nullptr && node->instancePath.size() == path.size() &&
        std::equal(path.begin(), path.end(), node->instancePath.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
        return node;
    }
    for (auto& child : node->children) {
        if (DeviceNode* found = FindByPath(child.get(), path)) {
            return found;
        }
    }
    return nullptr;
}

// Pre-order traversal, which gives the parents-before-children order promised by CollectStarted.
void CollectFrom(DeviceNode* node, std::vector<DeviceNode*>& nodes) {
    if (node->pdo != nullptr && node->state == KxPnpDeviceState::Started) {
        nodes.push_back(node);
    }
    for (auto& child : node->children) {
        CollectFrom(child.get(), nodes);
    }
}

// Post-order traversal that includes `node` itself and skips Removed nodes.
void CollectSubtreeLeavesFirst(DeviceNode* node, std::vector<DeviceNode*>& nodes) {
    for (auto& child : node->children) {
        CollectSubtreeLeavesFirst(child.get(), nodes);
    }
    if (node->state != KxPnpDeviceState::Removed) {
        nodes.push_back(node);
    }
}

// Runs `work` on the node of `pdo` (STATUS_NO_SUCH_DEVICE when the tree lacks it).
NTSTATUS RunOnNode(PDEVICE_OBJECT pdo, const std::function<NTSTATUS(DeviceNode*)>& work) {
    // The lookup runs on the worker, where all tree changes are made, so the node stays in the
    // tree until `work` returns. A nullptr pdo gives STATUS_NO_SUCH_DEVICE.
    return RunOnWorker([&]() -> NTSTATUS {
        DeviceNode* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_treeLock);
            node = pdo == nullptr ? nullptr : FindNode(pdo);
        }
        return node == nullptr ? STATUS_NO_SUCH_DEVICE : work(node);
    });
}

} // namespace

// ---- Internal services ----

std::mutex& TreeLock() {
    return g_treeLock;
}

// nullptr when the manager does not run or the PDO is not in the tree.
DeviceNode* FindNode(PDEVICE_OBJECT pdo) {
    Manager* manager = Current();
    return manager == nullptr ? nullptr : FindIn(&manager->root, pdo);
}

void CollectStarted(std::vector<DeviceNode*>& nodes) {
    if (Manager* manager = Current()) {
        CollectFrom(&manager->root, nodes);
    }
}

bool OnWorker() {
    return t_onWorker;
}

void WakeWorker() {
    if (Manager* manager = Current()) {
        KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    }
}

// The caller blocks until the worker has run `work`.
NTSTATUS RunOnWorker(const std::function<NTSTATUS()>& work) {
    KxAssertPassive("PnP request");
    Manager* manager = Current();
    // Refusing calls made on the worker keeps a request from waiting for the very thread that
    // would run it.
    if (manager == nullptr || OnWorker()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    WorkItem item;
    item.work = work;
    // A NotificationEvent stays set once signalled, so a wait that starts after the worker sets it
    // still returns.
    KeInitializeEvent(&item.done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        manager->requests.push_back(&item);
    }
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&item.done, Executive, KernelMode, FALSE, nullptr);
    return item.status;
}

NTSTATUS SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information) {
    // Takes a reference on the top of the stack, released on both exits below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = nullptr;
    // PnP requests are built by KxBuildPnpIrp. Other requests are allocated here, with their
    // status preset to STATUS_NOT_SUPPORTED and the major and minor codes written into the first
    // stack location.
    if (major == IRP_MJ_PNP) {
        irp = KxBuildPnpIrp(top, minor);
    } else {
        irp = IoAllocateIrp(top->StackSize, FALSE);
        if (irp != nullptr) {
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = major;
            next->MinorFunction = minor;
        }
    }
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // `fill` gets the same stack location the top device will see.
    fill(IoGetNextIrpStackLocation(irp));
    const NTSTATUS status = KxCallDriverAndWait(top, irp);
    // Information is read before the IRP is freed.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

// ---- Lifetime ----

NTSTATUS KxPnpManagerStart() {
    KxAssertPassive("KxPnpManagerStart");
    std::lock_guard<std::mutex> lifetime(g_lifetimeLock);
    // A second start while one is running fails.
    if (Current() != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The Manager is owned here until it is published, so the early returns free it.
    auto manager = std::make_unique<Manager>();
    manager->root.state = KxPnpDeviceState::Started;
    // The root driver is loaded first; if that fails nothing else has been set up.
    NTSTATUS status = LoadRootDriver(&manager->rootDriver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeInitializeEvent(&manager->wake, SynchronizationEvent, FALSE);
    // Power and interface state from an earlier run are reset before the worker exists.
    ResetSystemPowerState();
    ResetDeviceInterfaces();
    HANDLE thread = nullptr;
    {
        KxRunningDriverScope kernel(nullptr);
        status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain,
                                      manager.get());
    }
    if (!NT_SUCCESS(status)) {
        // If the worker cannot be created, the root driver is unloaded again; the unique_ptr frees
        // the Manager.
        KxUnloadDriver(manager->rootDriver, nullptr);
        return status;
    }
    PVOID object = nullptr;
    // A reference to the thread object lets KxPnpManagerStop wait for the thread to end; the
    // handle is closed at once.
    ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(thread);
    manager->worker = static_cast<PETHREAD>(object);
    // Published last. The worker already runs, but nothing can wake it until this store, because
    // every enqueue path checks Current first.
    g_manager.store(manager.release(), std::memory_order_release);
    return STATUS_SUCCESS;
}

void KxPnpManagerStop() {
    KxAssertPassive("KxPnpManagerStop");
    std::lock_guard<std::mutex> lifetime(g_lifetimeLock);
    Manager* manager = Current();
    if (manager == nullptr) {
        return;
    }
    // Every root device is unplugged from the back without a surprise removal, while the worker
    // still serves requests.
    RunOnWorker([manager]() {
        while (!manager->root.children.empty()) {
            UnplugRootDevice(manager->root.children.back().get(), false);
        }
        return STATUS_SUCCESS;
    });
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        // The worker exits only after seeing `stopping` with empty queues. The wake makes it run
        // that test.
        manager->stopping = true;
    }
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(manager->worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(manager->worker);
    // Unpublished only after the worker has ended.
    g_manager.store(nullptr, std::memory_order_release);
    // Invalidations that came in while the worker ended have nothing left to query.
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        for (PDEVICE_OBJECT pdo : manager->invalidated) {
            ObDereferenceObject(pdo);
        }
    }
    // The root driver is unloaded after all its PDOs are gone.
    KxUnloadDriver(manager->rootDriver, nullptr);
    delete manager;
}

bool KxPnpManagerRunning() {
    return Current() != nullptr;
}

// ---- Root devices ----

NTSTATUS KxPnpAddRootDevice(const char* hardwareId, const char* instanceId, PDEVICE_OBJECT* pdo) {
    // Cleared first so that every failure leaves nullptr.
    if (pdo != nullptr) {
        *pdo = nullptr;
    }
    if (hardwareId == nullptr || instanceId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::string hardware = hardwareId;
    const std::string instance = instanceId;
    return RunOnWorker([&]() -> NTSTATUS {
        Manager* manager = Current();
        // Compared case-insensitively against the instance path of every node in the tree.
        if (FindByPath(&manager->root, hardware + "\\" + instance) != nullptr) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        PDEVICE_OBJECT device = nullptr;
        const NTSTATUS status = CreateRootPdo(manager->rootDriver, hardware, instance, &device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The tree's reference, which DropNode releases.
        ObReferenceObject(device); // the tree's reference
        // Returns success even when no driver matched or the start failed; the node is in the tree
        // either way.
        EnumerateNewDevice(&manager->root, device);
        if (pdo != nullptr) {
            *pdo = device;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpRemoveRootDevice(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        // Only direct children of the root qualify; other nodes give STATUS_NO_SUCH_DEVICE.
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
        // StopPending is set before the query. A refusal sends a cancel and puts the state back to
        // Started. The status of the stop itself is ignored.
        SetState(node, KxPnpDeviceState::StopPending);
        const NTSTATUS status = SendMinor(node, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            SendMinor(node, IRP_MN_CANCEL_STOP_DEVICE);
            SetState(node, KxPnpDeviceState::Started);
            Log("stop of " + node->instancePath + " refused");
            return status;
        }
        SendMinor(node, IRP_MN_STOP_DEVICE);
        SetState(node, KxPnpDeviceState::Stopped);
        Log("stopped " + node->instancePath);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpRestartAfterStop(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        // Only a Stopped node restarts. If the start fails, StartNode has already removed the
        // node's children and left it in StartFailed, which gives STATUS_UNSUCCESSFUL here.
        if (node->state != KxPnpDeviceState::Stopped) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        StartNode(node);
        return node->state == KxPnpDeviceState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
}

NTSTATUS KxPnpQueryRemoveAndRemove(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        if (node->state == KxPnpDeviceState::Removed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        std::vector<DeviceNode*> subtree;
        // Children are queried before their parents.
        CollectSubtreeLeavesFirst(node, subtree);
        for (size_t i = 0; i < subtree.size(); ++i) {
            const NTSTATUS status = SendMinor(subtree[i], IRP_MN_QUERY_REMOVE_DEVICE);
            if (!NT_SUCCESS(status)) {
                // A cancel goes to every node queried so far, the refusing one included, in
                // reverse order. A refusal at i = 2 cancels at 2, 1 and 0.
                for (size_t j = i + 1; j-- > 0;) {
                    SendMinor(subtree[j], IRP_MN_CANCEL_REMOVE_DEVICE);
                }
                Log("removal of " + node->instancePath + " refused by " + subtree[i]->instancePath);
                return status;
            }
        }
        // The children leave the tree; the node stays in it as Removed.
        RemoveSubtree(node, false);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxPnpSurpriseRemove(PDEVICE_OBJECT pdo) {
    return RunOnNode(pdo, [](DeviceNode* node) -> NTSTATUS {
        if (node->state == KxPnpDeviceState::Removed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // The node stays in the tree as Removed. When its bus later stops reporting it,
        // RemoveSubtree with `leaving` sends the second removal.
        SurpriseSubtree(node);
        RemoveSubtree(node, false);
        return STATUS_SUCCESS;
    });
}

void KxPnpFlush() {
    // Requests run in order and pending invalidations come first, so the return means everything
    // queued earlier has been handled. It returns at once when the manager does not run or on the
    // worker.
    RunOnWorker([]() { return STATUS_SUCCESS; });
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type) {
    Manager* manager = Current();
    // Only bus relations are queued; the other types and calls made while the manager does not run
    // are ignored.
    if (manager == nullptr || deviceObject == nullptr || type != BusRelations) {
        return;
    }
    // The reference keeps the device object alive while it waits in the queue.
    ObReferenceObject(deviceObject);
    {
        std::lock_guard<std::mutex> lock(manager->queueLock);
        manager->invalidated.push_back(deviceObject);
    }
    KeSetEvent(&manager->wake, IO_NO_INCREMENT, FALSE);
}

// ---- Queries ----

const char* KxPnpDeviceStateName(KxPnpDeviceState state) {
    switch (state) {
    case KxPnpDeviceState::NoDriver:
        return "no driver";
    case KxPnpDeviceState::Started:
        return "started";
    case KxPnpDeviceState::StopPending:
        return "stop pending";
    case KxPnpDeviceState::Stopped:
        return "stopped";
    case KxPnpDeviceState::StartFailed:
        return "start failed";
    case KxPnpDeviceState::Removed:
        return "removed";
    }
    // Reached only for a value that matches none of the listed states.
    return "?";
}

// Reads take the tree lock, so this may be called from any thread.
bool KxPnpQueryDevice(PDEVICE_OBJECT pdo, KxPnpDeviceInfo* info) {
    std::lock_guard<std::mutex> lock(g_treeLock);
    DeviceNode* node = pdo == nullptr ? nullptr : FindNode(pdo);
    if (node == nullptr || info == nullptr) {
        return false;
    }
    info->pdo = node->pdo;
    // A found node always has a parent, since FindIn never returns the root. Root devices report a
    // nullptr parentPdo.
    info->parentPdo = node->parent->pdo;
    info->deviceId = node->deviceId;
    info->instanceId = node->instanceId;
    info->instancePath = node->instancePath;
    info->hardwareIds = node->hardwareIds;
    info->compatibleIds = node->compatibleIds;
    info->service = node->service;
    info->driverKey = node->driverKey;
    info->state = node->state;
    info->capabilities = node->capabilities;
    // The child list is cleared first, so it holds only this node's current children.
    info->childPdos.clear();
    for (auto& child : node->children) {
        info->childPdos.push_back(child->pdo);
    }
    return true;
}

// Matched case-insensitively. nullptr when the manager does not run or no node has that path.
PDEVICE_OBJECT KxPnpFindDevice(const std::string& instancePath) {
    std::lock_guard<std::mutex> lock(g_treeLock);
    Manager* manager = Current();
    DeviceNode* node = manager == nullptr ? nullptr : FindByPath(&manager->root, instancePath);
    return node == nullptr ? nullptr : node->pdo;
}

// Direct children of the root, in the order they joined the tree.
std::vector<PDEVICE_OBJECT> KxPnpRootDevices() {
    std::lock_guard<std::mutex> lock(g_treeLock);
    std::vector<PDEVICE_OBJECT> pdos;
    if (Manager* manager = Current()) {
        for (auto& child : manager->root.children) {
            pdos.push_back(child->pdo);
        }
    }
    return pdos;
}
