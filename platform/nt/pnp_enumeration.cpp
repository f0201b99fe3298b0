// The Plug and Play manager's enumeration: the requests it sends a device stack, the
// start and removal of nodes, and new devices found on a bus. Worker only.
#include <algorithm>

#include "platform/nt/pnp_manager_internal.h"

namespace kalix::nt::pnp {

namespace {

// Information carries a pool buffer of UTF-16 ids, which this function frees. Success with no
// buffer becomes STATUS_NOT_SUPPORTED. Ids are appended to items, which is not cleared first.
NTSTATUS QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::string>* items) {
    ULONG_PTR information = 0;
    const NTSTATUS status = SendToStack(
        pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID,
        [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &information);
    auto* text = reinterpret_cast<PWCHAR>(information);
    if (!NT_SUCCESS(status) || text == nullptr) {
        return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;
    }
    // Single ids end at the first zero; lists at an empty entry.
    const bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    const WCHAR* cursor = text;
    // For the list "a", 0, "b", 0, 0 the loop yields "a" and "b"; a buffer that starts with a zero
    // yields no items.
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

void QueryCapabilities(DeviceNode* node) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    // Address and UINumber start as all ones, so a stack that leaves them alone leaves that value
    // in the node.
    caps.Address = 0xFFFFFFFFu;
    caps.UINumber = 0xFFFFFFFFu;
    const NTSTATUS status = SendToStack(
        node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
        [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
    // The result replaces node->capabilities under the tree lock, and only on success; a failed
    // query keeps what the node had.
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> lock(TreeLock());
        node->capabilities = caps;
    }
}

// Unloads a driver whose last device is gone (never the root driver).
void UnloadIfUnused(PDRIVER_OBJECT driver) {
    // Only drivers listed in manager->loaded are unloaded, and EnumerateNewDevice lists each
    // driver it loads there. Erasing the entry first makes a later call for the same driver return
    // early.
    Manager* manager = Current();
    if (driver == nullptr || driver == manager->rootDriver || driver->DeviceObject != nullptr) {
        return;
    }
    auto mine = std::find(manager->loaded.begin(), manager->loaded.end(), driver);
    if (mine == manager->loaded.end()) {
        return;
    }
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
    std::vector<PDEVICE_OBJECT> devices;
    // Walks AttachedDevice pointers upward from the PDO, so the last entry is the top of the
    // stack.
    for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
        devices.push_back(device);
    }
    return devices;
}

// Takes a removed node out of the tree and drops its PDO reference.
void DropNode(DeviceNode* node) {
    // The node must be among its parent's children, because the iterator found is dereferenced as
    // is. The unique_ptr keeps the node alive until this function returns.
    DeviceNode* parent = node->parent;
    std::unique_ptr<DeviceNode> owned;
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        auto it = std::find_if(parent->children.begin(), parent->children.end(),
                               [node](const std::unique_ptr<DeviceNode>& c) { return c.get() == node; });
        owned = std::move(*it);
        parent->children.erase(it);
    }
    // The bus driver is read before the dereference, which may drop the PDO's last reference.
    PDRIVER_OBJECT busDriver = owned->pdo->DriverObject;
    ObDereferenceObject(owned->pdo);
    // The bus driver may have deleted its last device with this PDO.
    UnloadIfUnused(busDriver);
}

// Called with the tree lock held. An empty instance id becomes "0", and a taken one gets "&1",
// "&2" and so on, so a second "0" under the same device id becomes "0&1".
std::string UniqueInstance(DeviceNode* parent, const std::string& deviceId, std::string instanceId) {
    auto taken = [&](const std::string& candidate) {
        return std::any_of(parent->children.begin(), parent->children.end(), [&](const auto& c) {
            return c->deviceId == deviceId && c->instanceId == candidate;
        });
    };
    if (instanceId.empty()) {
        instanceId = "0";
    }
    std::string candidate = instanceId;
    for (int n = 1; taken(candidate); ++n) {
        candidate = instanceId + "&" + std::to_string(n);
    }
    return candidate;
}

// A relations list naming no device, or one device twice or under two buses, would
// corrupt the tree: a fatal error of the reporting bus driver, as on Windows.
void CheckReportedChildren(DeviceNode* node, const std::vector<PDEVICE_OBJECT>& reported) {
    // Each entry must be a device object. twice compares the entry with the earlier ones, and
    // holder finds any node that already has the PDO under another parent. Either case is a
    // bugcheck.
    for (size_t i = 0; i < reported.size(); ++i) {
        PDEVICE_OBJECT pdo = reported[i];
        if (pdo == nullptr || pdo->Type != IO_TYPE_DEVICE) {
            KxBugCheckFormat(PNP_DETECTED_FATAL_ERROR, "IRP_MN_QUERY_DEVICE_RELATIONS",
                             "bus relations of %s name an entry %zu that is not a device object",
                             node->instancePath.c_str(), i);
        }
        const bool twice = std::find(reported.begin(), reported.begin() + static_cast<std::ptrdiff_t>(i),
                                     pdo) != reported.begin() + static_cast<std::ptrdiff_t>(i);
        DeviceNode* holder = nullptr;
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            holder = FindNode(pdo);
        }
        if (twice || (holder != nullptr && holder->parent != node)) {
            KxBugCheckFormat(PNP_DETECTED_FATAL_ERROR, "IRP_MN_QUERY_DEVICE_RELATIONS",
                             "bus relations of %s report a device object twice (%p)",
                             node->instancePath.c_str(), static_cast<void*>(pdo));
        }
    }
}

} // namespace

NTSTATUS SendMinor(DeviceNode* node, UCHAR minor) {
    return SendToStack(
        node->pdo, IRP_MJ_PNP, minor, [](PIO_STACK_LOCATION) {}, nullptr);
}

NTSTATUS SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information) {
    // The IRP goes to the top of the PDO's stack. The reference that IoGetAttachedDeviceReference
    // takes is dropped on every return.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = nullptr;
    if (major == IRP_MJ_PNP) {
        irp = KxBuildPnpIrp(top, minor);
    } else {
        // Non-PnP requests are built here with STATUS_NOT_SUPPORTED as the preset status; PnP ones
        // come from KxBuildPnpIrp.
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
    // fill writes the next stack location, which is the one the top driver receives.
    fill(IoGetNextIrpStackLocation(irp));
    const NTSTATUS status = KxCallDriverAndWait(top, irp);
    // Information is read before IoFreeIrp releases the IRP.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

void StartNode(DeviceNode* node) {
    // Capabilities are queried again before each start. On failure the node is taken down as in a
    // removal: children dropped, power state forgotten, IRP_MN_REMOVE_DEVICE sent and interfaces
    // detached. The node then becomes StartFailed and its driver is unloaded if unused.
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
        for (PDEVICE_OBJECT device : StackOf(node->pdo)) {
            ForgetPowerState(device);
        }
        SendMinor(node, IRP_MN_REMOVE_DEVICE);
        DetachDeviceInterfaces(node->pdo);
        PDRIVER_OBJECT driver = node->driver;
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            node->state = KxPnpDeviceState::StartFailed;
            node->driver = nullptr;
        }
        UnloadIfUnused(driver);
        return;
    }
    // SetState must come first, because EnumerateChildren returns at once unless the node is
    // Started.
    SetState(node, KxPnpDeviceState::Started);
    Log("started " + node->instancePath);
    EnumerateChildren(node);
}

// Surprise removal to every started device of the subtree, children first.
void SurpriseSubtree(DeviceNode* node) {
    // Children hear it before their parent. Only nodes in Started, Stopped or StopPending are sent
    // IRP_MN_SURPRISE_REMOVAL.
    for (auto& child : node->children) {
        SurpriseSubtree(child.get());
    }
    if (node->state == KxPnpDeviceState::Started || node->state == KxPnpDeviceState::Stopped ||
        node->state == KxPnpDeviceState::StopPending) {
        SendMinor(node, IRP_MN_SURPRISE_REMOVAL);
    }
}

// Removal of the subtree, children first; the children leave the tree, and so does the
// node when `leaving` (its caller drops it).
void RemoveSubtree(DeviceNode* node, bool leaving) {
    // Children are taken from the back, and each DropNode erases the child it was given, so the
    // loop ends when the list is empty.
    while (!node->children.empty()) {
        DeviceNode* child = node->children.back().get();
        RemoveSubtree(child, true);
        DropNode(child);
    }
    // A Removed node skips the power, interface and driver steps below.
    if (node->state == KxPnpDeviceState::Removed) {
        // Removed before while still present: its bus hears once more that the PDO is
        // gone for good, as on Windows.
        if (leaving) {
            SendMinor(node, IRP_MN_REMOVE_DEVICE);
        }
        return;
    }
    for (PDEVICE_OBJECT device : StackOf(node->pdo)) {
        ForgetPowerState(device);
    }
    SendMinor(node, IRP_MN_REMOVE_DEVICE);
    DetachDeviceInterfaces(node->pdo);
    // The driver is read before the node forgets it, so UnloadIfUnused can check it after the
    // removal.
    PDRIVER_OBJECT driver = node->driver;
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        node->state = KxPnpDeviceState::Removed;
        node->driver = nullptr;
    }
    Log("removed " + node->instancePath);
    UnloadIfUnused(driver);
}

// A root device leaves: removal (after a surprise removal when `surprise`), its PDO
// deleted, the node dropped.
void UnplugRootDevice(DeviceNode* node, bool surprise) {
    if (surprise) {
        SurpriseSubtree(node);
    }
    RemoveSubtree(node, true);
    // The PDO is kept in a local because DropNode destroys the node.
    PDEVICE_OBJECT pdo = node->pdo;
    DropNode(node); // the reference goes; the PDO stays until deleted
    DeleteRootPdo(pdo);
}

// A new PDO reported by `parent` (its reference now owned by the tree).
void EnumerateNewDevice(DeviceNode* parent, PDEVICE_OBJECT pdo) {
    // The node joins the tree before its device id is checked. A device with no id or no driver
    // therefore stays a child, and counts as known on the next enumeration, which drops the extra
    // reference.
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode* node = owned.get();
    node->pdo = pdo;
    node->parent = parent;
    std::vector<std::string> deviceId;
    std::vector<std::string> instanceId;
    const NTSTATUS idStatus = QueryId(pdo, BusQueryDeviceID, &deviceId);
    QueryId(pdo, BusQueryHardwareIDs, &node->hardwareIds);
    QueryId(pdo, BusQueryCompatibleIDs, &node->compatibleIds);
    QueryId(pdo, BusQueryInstanceID, &instanceId);
    // A failed device-id query gives the name "UNKNOWN"; that node is logged and kept but gets no
    // driver.
    node->deviceId = NT_SUCCESS(idStatus) && !deviceId.empty() ? deviceId[0] : "UNKNOWN";
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        // UniqueInstance reads the children, so it runs under the same lock as the push that adds
        // this node.
        node->instanceId = UniqueInstance(parent, node->deviceId, instanceId.empty() ? "" : instanceId[0]);
        node->instancePath = node->deviceId + "\\" + node->instanceId;
        parent->children.push_back(std::move(owned));
    }
    Log("found " + node->instancePath);
    if (!NT_SUCCESS(idStatus)) {
        Log("no device id from " + node->instancePath);
        return;
    }
    QueryCapabilities(node);

    std::string service;
    std::string classGuid;
    if (!MatchDriver(*node, &service, &classGuid)) {
        Log("no driver for " + node->instancePath);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        node->service = service;
    }
    NTSTATUS status = PrepareDeviceKeys(node, classGuid);
    if (!NT_SUCCESS(status)) {
        Log("device keys of " + node->instancePath + " failed (" +
            std::to_string(static_cast<ULONG>(status)) + ")");
        return;
    }
    // An already loaded driver is reused. Otherwise the service key is loaded and the driver
    // looked up again, and a driver this function loads is added to loaded, from which
    // UnloadIfUnused may later unload it.
    PDRIVER_OBJECT driver = KxFindLoadedDriver(service.c_str());
    if (driver == nullptr) {
        std::u16string path = Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
        UNICODE_STRING servicePath{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                   static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
        status = ZwLoadDriver(&servicePath);
        driver = KxFindLoadedDriver(service.c_str());
        if (driver == nullptr) {
            Log("driver " + service + " did not load (" + std::to_string(static_cast<ULONG>(status)) + ")");
            return;
        }
        Current()->loaded.push_back(driver);
        Log("loaded " + service);
    }
    if (driver->DriverExtension == nullptr || driver->DriverExtension->AddDevice == nullptr) {
        Log(service + " has no AddDevice");
        UnloadIfUnused(driver);
        return;
    }
    {
        // The scope names the driver as the one running while its AddDevice runs.
        KxRunningDriverScope scope(KxDriverRunningName(driver));
        status = driver->DriverExtension->AddDevice(driver, pdo);
    }
    if (!NT_SUCCESS(status)) {
        Log("AddDevice of " + service + " failed (" + std::to_string(static_cast<ULONG>(status)) + ")");
        UnloadIfUnused(driver);
        return;
    }
    // Reinitialization callbacks run after AddDevice succeeds, before the driver is recorded and
    // the start request is sent.
    KxRunDriverReinitialization(driver);
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        node->driver = driver;
    }
    StartNode(node);
}

void EnumerateChildren(DeviceNode* node) {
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
    // A successful request with a null list means no children, so every current child counts as
    // missing.
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information)) {
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    CheckReportedChildren(node, reported);
    // Missing children are gathered first because DropNode erases from node->children, which this
    // scan walks.
    std::vector<DeviceNode*> missing;
    for (auto& child : node->children) {
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) {
            missing.push_back(child.get());
        }
    }
    // Each vanished child gets surprise removal, then removal, and then leaves the tree.
    for (DeviceNode* child : missing) {
        Log("gone " + child->instancePath);
        SurpriseSubtree(child);
        RemoveSubtree(child, true);
        DropNode(child);
    }
    for (PDEVICE_OBJECT pdo : reported) {
        const bool known = std::any_of(node->children.begin(), node->children.end(),
                                       [pdo](const auto& c) { return c->pdo == pdo; });
        // A known PDO already holds the tree's reference, so the extra one from the relations list
        // is dropped. A new PDO's reference passes to its node.
        if (known) {
            ObDereferenceObject(pdo);
        } else {
            EnumerateNewDevice(node, pdo);
        }
    }
}

} // namespace kalix::nt::pnp
