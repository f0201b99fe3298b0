/*
 * Two toy drivers for the PnP tests. A bus driver's FDO creates child PDOs from the shared
 * ToyWorld list and reports the ones marked present as bus relations. A function driver attaches
 * to each child; while started it holds a pool block and an enabled device interface, and it turns
 * system power requests into device power requests. Both drivers log PnP and power steps under
 * labels such as "bus", "pdo:1" and "func:1", and they read the failure and refusal flags that
 * tests set, under World().lock. ToyBusUnplug marks a child absent and makes the manager
 * re-enumerate.
 */
#include "tests/unit/nt_pnp/toy_drivers.h"

#include <cstring>

namespace kalix::nt::pnp_test {

namespace {

// Gives names only for state-changing PnP requests. BusFdoPnp also uses a non-null result to
// decide which requests it answers with success.
const char* PnpName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
        return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "CANCEL_REMOVE";
    case IRP_MN_STOP_DEVICE:
        return "STOP";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "QUERY_STOP";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "CANCEL_STOP";
    case IRP_MN_SURPRISE_REMOVAL:
        return "SURPRISE";
    default:
        return nullptr; // queries are not logged
    }
}

// Returns the same status it stores, so dispatch routines can return the call directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reuses the current stack location for the lower driver, so a status set just before the call is
// what the lower driver sees.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Widens each char to one UTF-16 unit and ends each item with 0, then adds one more 0. With multi,
// {"A","BC"} becomes A\0BC\0\0, six WCHARs; otherwise only the first item is used, giving A\0\0,
// and an empty list gives a lone 0. The block is tagged kToyBusTag, passed on through
// IoStatus.Information, and null on allocation failure.
PWCHAR PoolString(const std::vector<std::string>& items, bool multi) {
    std::u16string text;
    for (const std::string& item : items) {
        for (char c : item) {
            text.push_back(static_cast<char16_t>(c));
        }
        text.push_back(0);
        if (!multi) {
            break;
        }
    }
    text.push_back(0);
    auto* copy =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, text.size() * sizeof(WCHAR), kToyBusTag));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    }
    return copy;
}

// ---- Bus driver ----

enum class Kind : ULONG { BusFdo = 1, ChildPdo = 2, FuncFdo = 3 };

// Shared by the bus FDO and its child PDOs. kind must stay first because KindOf reads the first
// field of any extension. label is allocated with new and deleted just before its device is
// deleted.
struct BusExtension {
    Kind kind;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower; // bus FDO: the device below; function FDO: the same
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT children[8]; // bus FDO
    size_t childCount;
    size_t index; // child PDO
    std::string* label;
};

// Also begins with Kind to keep KindOf valid. link is the name from IoRegisterDeviceInterface and
// is freed on REMOVE; a non-null resources value is what lets ReleaseResources release only once.
struct FuncExtension {
    Kind kind;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    PVOID resources; // pool held while started
    std::string* label;
};

// Reads the leading Kind field, so it works on either extension layout.
Kind KindOf(PDEVICE_OBJECT device) {
    return *static_cast<Kind*>(device->DeviceExtension);
}

// Each log line is the device label, a space and the step, for example "func:1 START".
void Log(const std::string* label, const char* what) {
    World().Record(*label + " " + what);
}

// Copies this child's ids by index under the lock, then answers id and capability queries itself.
// A child with no compatible ids completes that query with the status left unchanged. Every
// state-changing request succeeds without doing any work.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (const char* name = PnpName(stack->MinorFunction)) {
        Log(ext->label, name);
    }
    ToyChildIds ids;
    {
        std::lock_guard<std::mutex> lock(World().lock);
        ids = World().children[ext->index];
    }
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        PWCHAR id = nullptr;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            id = PoolString({ids.deviceId}, false);
            break;
        case BusQueryHardwareIDs:
            id = PoolString(ids.hardwareIds, true);
            break;
        case BusQueryCompatibleIDs:
            if (ids.compatibleIds.empty()) {
                return Complete(irp, irp->IoStatus.Status);
            }
            id = PoolString(ids.compatibleIds, true);
            break;
        case BusQueryInstanceID:
            id = PoolString({ids.instanceId}, false);
            break;
        default:
            return Complete(irp, irp->IoStatus.Status);
        }
        // The string pointer travels in Information. A failed allocation leaves it null and
        // reports insufficient resources.
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
        return Complete(irp, id == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // These capabilities are what the tree test reads back: surprise removal allowed, and D3
        // for S3.
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: // the PDO stays until the bus itself is removed
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, irp->IoStatus.Status);
    }
}

// Frees each child's label before deleting the PDO, clears its slot and resets the count, so a
// later start would build a fresh list.
void DeleteChildren(BusExtension* bus) {
    for (size_t i = 0; i < bus->childCount; ++i) {
        if (PDEVICE_OBJECT child = bus->children[i]) {
            delete static_cast<BusExtension*>(child->DeviceExtension)->label;
            IoDeleteDevice(child);
            bus->children[i] = nullptr;
        }
    }
    bus->childCount = 0;
}

NTSTATUS BusFdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (const char* name = PnpName(stack->MinorFunction)) {
        Log(ext->label, name);
    }
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The PDO below starts first. failBusStart then overrides even a success from below.
        // Children are created only when none exist, at most eight, and the loop stops at the
        // first IoCreateDevice failure, keeping the ones already made.
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = KxCallDriverAndWait(ext->lower, irp);
        {
            std::lock_guard<std::mutex> lock(World().lock);
            if (World().failBusStart) {
                status = STATUS_DEVICE_CONFIGURATION_ERROR;
            }
        }
        if (NT_SUCCESS(status) && ext->childCount == 0) {
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(World().lock);
                count = World().children.size();
            }
            for (size_t i = 0; i < count && i < 8; ++i) {
                PDEVICE_OBJECT child = nullptr;
                if (!NT_SUCCESS(IoCreateDevice(device->DriverObject, sizeof(BusExtension), nullptr,
                                               FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME,
                                               FALSE, &child))) {
                    break;
                }
                auto* childExt = static_cast<BusExtension*>(child->DeviceExtension);
                childExt->kind = Kind::ChildPdo;
                childExt->self = child;
                childExt->pdo = device; // the bus FDO, to find the child list
                childExt->index = i;
                // The label uses the child's instance id, which gives the "pdo:<id>" lines that
                // the tests look for.
                childExt->label = new std::string("pdo:" + World().children[i].instanceId);
                child->Flags &= ~DO_DEVICE_INITIALIZING;
                ext->children[ext->childCount++] = child;
            }
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Any other relation type goes down untouched. For bus relations, this driver fills the
        // list itself before passing the request down.
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) {
            return PassDown(ext->lower, irp);
        }
        // sizeof(DEVICE_RELATIONS) already holds one object slot, so this gives nine slots: eight
        // children plus the duplicate that reportTwice adds.
        const size_t bytes = sizeof(DEVICE_RELATIONS) + 8 * sizeof(PDEVICE_OBJECT);
        auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kToyBusTag));
        relations->Count = 0;
        for (size_t i = 0; i < ext->childCount; ++i) {
            PDEVICE_OBJECT child = ext->children[i];
            bool present = false;
            {
                std::lock_guard<std::mutex> lock(World().lock);
                // present and children share the same index because the children were created in
                // list order.
                present = World().present[i];
            }
            if (child != nullptr && present) {
                // Each reported PDO gets a reference added on top of the existing one.
                ObReferenceObject(child);
                relations->Objects[relations->Count++] = child;
            }
        }
        bool reportTwice = false;
        {
            std::lock_guard<std::mutex> lock(World().lock);
            reportTwice = World().reportTwice;
        }
        if (reportTwice && relations->Count > 0) {
            ObReferenceObject(relations->Objects[0]);
            relations->Objects[relations->Count++] = relations->Objects[0];
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // REMOVE goes down first. The child PDOs are deleted only afterwards, and the FDO itself
        // last, after which ext must not be touched.
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(ext->lower, irp);
        DeleteChildren(ext);
        IoDetachDevice(ext->lower);
        delete ext->label;
        IoDeleteDevice(device);
        return status;
    }
    default:
        // Named PnP requests up to IRP_MN_SURPRISE_REMOVAL are answered with success; every other
        // request keeps its status as it goes down.
        irp->IoStatus.Status =
            stack->MinorFunction <= IRP_MN_SURPRISE_REMOVAL && PnpName(stack->MinorFunction)
                ? STATUS_SUCCESS
                : irp->IoStatus.Status;
        return PassDown(ext->lower, irp);
    }
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    return KindOf(device) == Kind::BusFdo ? BusFdoPnp(device, irp) : ChildPnp(device, irp);
}

// The next power request is allowed before dispatch. The FDO passes everything down, while a PDO
// records device states, succeeds set and query requests and completes them.
NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    if (KindOf(device) == Kind::BusFdo) {
        auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    const bool handled =
        stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
    return Complete(irp, handled ? STATUS_SUCCESS : irp->IoStatus.Status);
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = static_cast<BusExtension*>(fdo->DeviceExtension);
    ext->kind = Kind::BusFdo;
    ext->self = fdo;
    ext->pdo = pdo;
    ext->label = new std::string("bus");
    // The FDO goes on top of the given PDO, and ext->lower is the target for every PassDown and
    // PoCallDriver call.
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void ToyUnload(PDRIVER_OBJECT driver) {
    // The running name is the module's first name, which gives the "ToyFunc unload" and "ToyBus
    // unload" lines.
    World().Record(std::string(KxDriverRunningName(driver)) + " unload");
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = ToyUnload;
    return STATUS_SUCCESS;
}

// ---- Function driver ----

void ReleaseResources(FuncExtension* ext) {
    // Returns early when nothing is held, so STOP then REMOVE, or SURPRISE then REMOVE, counts one
    // release. Releasing also disables the interface.
    if (ext->resources == nullptr) {
        return;
    }
    ExFreePoolWithTag(ext->resources, kToyFuncTag);
    ext->resources = nullptr;
    IoSetDeviceInterfaceState(&ext->link, FALSE);
    std::lock_guard<std::mutex> lock(World().lock);
    ++World().releases;
}

NTSTATUS FuncPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FuncExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (const char* name = PnpName(stack->MinorFunction)) {
        Log(ext->label, name);
    }
    // The flags are read once, under the lock, for the whole request.
    bool refuseStop = false;
    bool refuseRemove = false;
    bool failStart = false;
    {
        std::lock_guard<std::mutex> lock(World().lock);
        refuseStop = World().refuseStop;
        refuseRemove = World().refuseRemove;
        failStart = World().failStart;
    }
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The PDO below is started first; failStart then turns a success from below into a
        // configuration error. On success, the result is the status of enabling the interface.
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = KxCallDriverAndWait(ext->lower, irp);
        if (NT_SUCCESS(status) && failStart) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (NT_SUCCESS(status)) {
            ext->resources = ExAllocatePoolWithTag(NonPagedPool, 64, kToyFuncTag);
            status = IoSetDeviceInterfaceState(&ext->link, TRUE);
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // A refusal completes here without passing the request down. The manager is then expected
        // to send the matching cancel.
        if (refuseStop) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (refuseRemove) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    case IRP_MN_STOP_DEVICE:
    // Stop and surprise removal free the resources but keep the device, because REMOVE follows
    // later.
    case IRP_MN_SURPRISE_REMOVAL:
        ReleaseResources(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        ReleaseResources(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(ext->lower, irp);
        // The link and label are freed and the device detached only after the lower driver has
        // handled REMOVE; IoDeleteDevice comes last because it frees ext.
        RtlFreeUnicodeString(&ext->link);
        IoDetachDevice(ext->lower);
        delete ext->label;
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    default:
        // Requests not handled above go down with their status unchanged.
        return PassDown(ext->lower, irp);
    }
}

// The system request waits in the device request's context until that completes.
void DevicePowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                     PIO_STATUS_BLOCK status) {
    (void)minor;
    (void)state;
    // context is the pending system request that FuncPower passed to PoRequestPowerIrp.
    auto* systemIrp = static_cast<PIRP>(context);
    auto* ext = static_cast<FuncExtension*>(device->DeviceExtension);
    // A failed device request fails the system request with the same status, so the system request
    // never moves down.
    if (!NT_SUCCESS(status->Status)) {
        Complete(systemIrp, status->Status);
        return;
    }
    IoSkipCurrentIrpStackLocation(systemIrp);
    PoCallDriver(ext->lower, systemIrp);
}

// Only query and set power requests are handled; anything else goes down at once.
NTSTATUS FuncPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FuncExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    const bool query = stack->MinorFunction == IRP_MN_QUERY_POWER;
    if (!query && stack->MinorFunction != IRP_MN_SET_POWER) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    if (stack->Parameters.Power.Type == DevicePowerState) {
        // The logged number is DeviceState - 1, so PowerDeviceD3 (4) logs "D3".
        Log(ext->label, (std::string(query ? "QUERY D" : "SET D") +
                         std::to_string(stack->Parameters.Power.State.DeviceState - 1))
                            .c_str());
        if (!query) {
            // Only a set records the new state. A query is passed down without being recorded.
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
    // PowerSystemWorking is logged as 0 and other states as their value minus 1; for example,
    // PowerSystemSleeping3 (4) logs "S3".
    Log(ext->label, (std::string(query ? "QUERY S" : "SET S") +
                     std::to_string(system == PowerSystemWorking ? 0 : system - 1))
                        .c_str());
    bool refuseSleep = false;
    {
        std::lock_guard<std::mutex> lock(World().lock);
        refuseSleep = World().refuseSleep;
    }
    // Only sleep queries are refused; a working query is always let through.
    if (query && refuseSleep && system != PowerSystemWorking) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    POWER_STATE target;
    // S0 maps to D0 and every other system state maps to D3.
    target.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // The request is marked pending before the device request, because DevicePowerDone may
    // complete it. If the request call fails straight away, the system request is completed here;
    // STATUS_PENDING is returned either way.
    IoMarkIrpPending(irp);
    const NTSTATUS status =
        PoRequestPowerIrp(device, stack->MinorFunction, target, DevicePowerDone, irp, nullptr);
    if (status != STATUS_PENDING) {
        Complete(irp, status);
    }
    return STATUS_PENDING;
}

NTSTATUS FuncAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    KxPnpDeviceInfo info;
    // The manager's record of the PDO supplies the instance id used in the label.
    if (!KxPnpQueryDevice(pdo, &info)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FuncExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = static_cast<FuncExtension*>(fdo->DeviceExtension);
    ext->kind = Kind::FuncFdo;
    ext->self = fdo;
    ext->pdo = pdo;
    ext->label = new std::string("func:" + info.instanceId);
    // The interface is registered on the PDO. If that fails, the label and FDO are freed and
    // nothing is attached.
    status = IoRegisterDeviceInterface(pdo, &kToyInterface, nullptr, &ext->link);
    if (!NT_SUCCESS(status)) {
        delete ext->label;
        IoDeleteDevice(fdo);
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(World().lock);
        // Copies the link name into World().links, using Length in bytes divided by the WCHAR
        // size.
        World().links.emplace_back(ext->link.Buffer, ext->link.Length / sizeof(WCHAR));
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // DO_POWER_PAGABLE is set before DO_DEVICE_INITIALIZING is cleared.
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FuncEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    driver->MajorFunction[IRP_MJ_PNP] = FuncPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FuncPower;
    driver->DriverExtension->AddDevice = FuncAddDevice;
    driver->DriverUnload = ToyUnload;
    return STATUS_SUCCESS;
}

} // namespace

// Drivers and tests share the log, so every access takes World().lock.
void ToyWorld::Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(line);
}

// Returns a copy, which tests can inspect while drivers go on appending.
std::vector<std::string> ToyWorld::Log() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

void ToyWorld::ClearLog() {
    std::lock_guard<std::mutex> guard(lock);
    log.clear();
}

// A function-local static gives one ToyWorld shared by both drivers and every test in the process.
ToyWorld& World() {
    static ToyWorld world;
    return world;
}

// The first name is the one ToyUnload logs and the pool counters use ("ToyFunc"). The second is
// the service name that KxFindLoadedDriver looks up ("TOYFUNC").
const KxDriverModule kToyBusModule = {"ToyBus", "TOYBUS", BusEntry};
const KxDriverModule kToyFuncModule = {"ToyFunc", "TOYFUNC", FuncEntry};

// Clears the child's present flag, asks the manager to query bus relations again and flushes, so
// the resulting removals have run before the caller reads the log.
void ToyBusUnplug(PDEVICE_OBJECT busPdo, size_t index) {
    {
        std::lock_guard<std::mutex> lock(World().lock);
        World().present[index] = false;
    }
    IoInvalidateDeviceRelations(busPdo, BusRelations);
    KxPnpFlush();
}

} // namespace kalix::nt::pnp_test
