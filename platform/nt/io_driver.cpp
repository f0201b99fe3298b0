// Driver modules: loading, unloading, reinitialisation and the default dispatch.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/registry_internal.h"

using namespace kalix::nt::io;

namespace {

// Prefix for every service path: the registry path passed to DriverEntry and the only form
// ServiceFromPath accepts.
constexpr std::string_view kServicesPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// One routine queued by IoRegisterDriverReinitialization, with the context it passes back.
struct Reinitialization {
    PDRIVER_REINITIALIZE routine;
    PVOID context;
};

// The loader's record of a driver: it owns the strings that the driver object's DriverName and
// ServiceKeyName point into, so it must outlive them.
struct LoadedDriver {
    PDRIVER_OBJECT object = nullptr;
    const KxDriverModule* module = nullptr;
    std::u16string driverName;
    std::u16string serviceName;
    std::u16string registryPath;
    std::vector<Reinitialization> reinitializations;
    bool ready = false; // DriverEntry succeeded
    bool busy = false;  // being loaded or unloaded
};

// Guards both Drivers() and Catalog(); std::mutex is not recursive, so no function here calls
// another that locks it while it is held.
std::mutex g_driversLock;
// Records are held by unique_ptr, so a raw record pointer stays valid when the vector grows, until
// ForgetLocked erases it.
std::vector<std::unique_ptr<LoadedDriver>>& Drivers() {
    static std::vector<std::unique_ptr<LoadedDriver>> drivers;
    return drivers;
}
// Modules that ZwLoadDriver may load, keyed by service name; registering the same name again
// replaces the entry.
std::vector<const KxDriverModule*>& Catalog() {
    static std::vector<const KxDriverModule*> catalog;
    return catalog;
}

// ASCII case-insensitive equality: only A to Z are folded, so other bytes must match exactly; for
// example "Beep" equals "bEEP", and strings of different length never match.
bool SameServiceName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::u16string Widen(std::string_view text) {
    return kalix::nt::registry::Utf8ToUtf16(text);
}

// Length and MaximumLength are both the byte count with no terminator, for example "Beep" gives 8;
// the buffer points into `text`, which must stay alive and unchanged.
UNICODE_STRING CountedString(std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

// With g_driversLock held.
LoadedDriver* FindLocked(std::string_view serviceName) {
    // Includes records that are still loading, so a second load of the same service is refused
    // while the first is running.
    for (auto& driver : Drivers()) {
        if (SameServiceName(driver->module->serviceName, serviceName)) {
            return driver.get();
        }
    }
    return nullptr;
}

// A record whose object has not been set yet holds nullptr here.
LoadedDriver* FindLocked(PDRIVER_OBJECT object) {
    for (auto& driver : Drivers()) {
        if (driver->object == object) {
            return driver.get();
        }
    }
    return nullptr;
}

// Erasing destroys the record and its strings, so any UNICODE_STRING pointing into them has to be
// cleared or dropped first.
void ForgetLocked(LoadedDriver* record) {
    auto& drivers = Drivers();
    drivers.erase(
        std::remove_if(drivers.begin(), drivers.end(), [&](const auto& d) { return d.get() == record; }),
        drivers.end());
}

// Bugchecks when a driver callback returns at a different IRQL from the one it was called at.
void RequireIrqlUnchanged(KIRQL before, const char* what, const char* driver) {
    if (KeGetCurrentIrql() != before) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, what,
                         "%s of driver %s returned at %s, called at %s", what, driver,
                         KxIrqlName(KeGetCurrentIrql()), KxIrqlName(before));
    }
}

// After a failed DriverEntry or after DriverUnload, the driver must have deleted every device it
// created.
void RequireNoDevices(PDRIVER_OBJECT object, const char* after) {
    if (object->DeviceObject != nullptr) {
        KxBugCheckFormat(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, after,
                         "driver %s still has device object %p after %s", object->KxDriverName,
                         static_cast<void*>(object->DeviceObject), after);
    }
}

// The service name of "\Registry\Machine\System\CurrentControlSet\Services\<name>".
NTSTATUS ServiceFromPath(PUNICODE_STRING path, std::string& service) {
    std::string text;
    NTSTATUS status = kalix::nt::registry::NameFromUnicodeString(path, text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Refuses a path with nothing after the prefix, a prefix that differs (ignoring case), and a
    // backslash after the prefix; for example "...\Services\Beep" gives "Beep", and
    // "...\Services\Beep\Parameters" is refused.
    if (text.size() <= kServicesPath.size() ||
        !SameServiceName(text.substr(0, kServicesPath.size()), kServicesPath) ||
        text.find('\\', kServicesPath.size()) != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    service = text.substr(kServicesPath.size());
    return STATUS_SUCCESS;
}

} // namespace

namespace kalix::nt::io {

// Completes the IRP itself, so the caller must not touch the IRP afterwards; the returned status
// equals the one stored in IoStatus.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    (void)deviceObject;
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace kalix::nt::io

NTSTATUS KxLoadDriver(const KxDriverModule* module, PDRIVER_OBJECT* driverObject) {
    KxAssertPassive("KxLoadDriver");
    if (driverObject != nullptr) {
        *driverObject = nullptr;
    }
    // The service name becomes one path component of both "\Driver\<service>" and the registry
    // path, so a backslash is refused.
    if (module == nullptr || module->name == nullptr || module->name[0] == '\0' ||
        module->serviceName == nullptr || module->serviceName[0] == '\0' ||
        std::string_view(module->serviceName).find('\\') != std::string_view::npos ||
        module->DriverEntry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    // The record is added busy and not ready before DriverEntry runs, so KxFindLoadedDriver and
    // KxUnloadDriver ignore it until the load has succeeded.
    auto record = std::make_unique<LoadedDriver>();
    record->module = module;
    record->busy = true;
    record->serviceName = Widen(module->serviceName);
    record->driverName = u"\\Driver\\" + record->serviceName;
    record->registryPath = Widen(kServicesPath) + record->serviceName;
    LoadedDriver* loading = record.get();
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        // Returning here destroys the new record, which was never added.
        if (FindLocked(module->serviceName) != nullptr) {
            return STATUS_IMAGE_ALREADY_LOADED;
        }
        Drivers().push_back(std::move(record));
    }
    // Removes and frees the record; used on every failure after the record was added.
    auto abandon = [&] {
        std::lock_guard<std::mutex> lock(g_driversLock);
        ForgetLocked(loading);
    };

    const char* name = KxInternDriverName(module->name);
    PVOID body = nullptr;
    NTSTATUS status;
    {
        KxRunningDriverScope kernel(nullptr); // the driver object belongs to the kernel
        // One allocation holds the DRIVER_OBJECT with its DRIVER_EXTENSION directly behind it,
        // which is why the extension is found at object + 1.
        status = KxCreateObject(DriverObjectType(), sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION), &body);
    }
    if (!NT_SUCCESS(status)) {
        abandon();
        return status;
    }
    auto* object = static_cast<PDRIVER_OBJECT>(body);
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(object + 1);
    object->Type = IO_TYPE_DRIVER;
    object->Size = sizeof(DRIVER_OBJECT);
    object->DriverExtension = extension;
    object->DriverName = CountedString(loading->driverName);
    object->DriverInit = module->DriverEntry;
    object->KxModule = module;
    object->KxDriverName = name;
    // Every major function starts as InvalidDeviceRequest, so DriverEntry sets only the ones it
    // handles.
    for (auto& dispatch : object->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }
    extension->DriverObject = object;
    extension->ServiceKeyName = CountedString(loading->serviceName);
    {
        // Published before DriverEntry, so IoRegisterDriverReinitialization called from
        // DriverEntry can find the record by its object.
        std::lock_guard<std::mutex> lock(g_driversLock);
        loading->object = object;
    }

    // The service key is created before DriverEntry, so the driver can open its registry path; a
    // failure to map or create the key is ignored.
    if (KxKernelRegistryStore() != nullptr) {
        std::string serviceKey;
        std::string path(kServicesPath);
        path += module->serviceName;
        if (NT_SUCCESS(kalix::nt::registry::StorePathOf(path, serviceKey))) {
            kalix::nt::registry::EnsureKey(serviceKey);
        }
    }

    UNICODE_STRING registryPath = CountedString(loading->registryPath);
    const KIRQL irql = KeGetCurrentIrql();
    {
        KxRunningDriverScope running(name);
        status = module->DriverEntry(object, &registryPath);
    }
    // Checked before the status, so a wrong IRQL is a bugcheck even when DriverEntry failed.
    RequireIrqlUnchanged(irql, "DriverEntry", name);
    if (!NT_SUCCESS(status)) {
        // Order on failure: check that no devices are left, drop the record, release the object,
        // then report pool allocations still charged to the driver's name.
        RequireNoDevices(object, "a failed DriverEntry");
        abandon();
        ObDereferenceObject(object);
        KxPoolReportLeaks(name);
        return status;
    }
    {
        // Setting both flags under the lock makes the driver findable and unloadable in one step.
        std::lock_guard<std::mutex> lock(g_driversLock);
        loading->ready = true;
        loading->busy = false;
    }
    // Runs the routines queued during DriverEntry once the load counts as done.
    KxRunDriverReinitialization(object);
    if (driverObject != nullptr) {
        *driverObject = object;
    }
    return status;
}

// Calls DriverUnload, then removes the record and releases the driver object; it can optionally
// return how many pool allocations the driver left behind.
NTSTATUS KxUnloadDriver(PDRIVER_OBJECT driverObject, SIZE_T* outstandingAllocations) {
    KxAssertPassive("KxUnloadDriver");
    if (outstandingAllocations != nullptr) {
        *outstandingAllocations = 0;
    }
    LoadedDriver* record;
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        record = FindLocked(driverObject);
        // Refuses an unknown object, a driver whose DriverEntry has not succeeded, and one that is
        // being loaded or unloaded, so two unloads of the same driver cannot both go ahead.
        if (record == nullptr || !record->ready || record->busy) {
            return STATUS_INVALID_PARAMETER;
        }
        // Refused with no unload routine, or while an AddDevice driver still has devices, before
        // anything is called.
        if (driverObject->DriverUnload == nullptr ||
            (driverObject->DriverExtension->AddDevice != nullptr && driverObject->DeviceObject != nullptr)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Set under the same lock as the checks above, so the checks and the claim happen
        // together.
        record->busy = true;
    }
    const char* name = driverObject->KxDriverName;
    const KIRQL irql = KeGetCurrentIrql();
    {
        KxRunningDriverScope running(name);
        driverObject->DriverUnload(driverObject);
    }
    RequireIrqlUnchanged(irql, "DriverUnload", name);
    RequireNoDevices(driverObject, "DriverUnload");
    // The names live in the record; a reference someone still holds must not see them.
    driverObject->DriverName = UNICODE_STRING{};
    driverObject->DriverExtension->ServiceKeyName = UNICODE_STRING{};
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        // Done only after the driver object's names were cleared above, because erasing frees the
        // strings they pointed into.
        ForgetLocked(record);
    }
    // Anyone still holding a reference keeps the object, with empty names.
    ObDereferenceObject(driverObject);
    // The count of the driver's pool allocations still outstanding is what the caller receives.
    const SIZE_T outstanding = KxPoolReportLeaks(name);
    if (outstandingAllocations != nullptr) {
        *outstandingAllocations = outstanding;
    }
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT KxFindLoadedDriver(const char* serviceName) {
    KxAssertPassive("KxFindLoadedDriver");
    if (serviceName == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_driversLock);
    LoadedDriver* record = FindLocked(serviceName);
    // A driver that is still loading, or whose load failed, gives nullptr.
    return record != nullptr && record->ready ? record->object : nullptr;
}

// A module with the same service name (ignoring case) replaces the earlier entry in place; a null
// module or service name is ignored. Drivers already loaded keep their own module.
void KxRegisterDriverModule(const KxDriverModule* module) {
    KxAssertPassive("KxRegisterDriverModule");
    if (module == nullptr || module->serviceName == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_driversLock);
    auto& catalog = Catalog();
    for (auto& entry : catalog) {
        if (SameServiceName(entry->serviceName, module->serviceName)) {
            entry = module;
            return;
        }
    }
    catalog.push_back(module);
}

void KxUnregisterDriverModule(const KxDriverModule* module) {
    KxAssertPassive("KxUnregisterDriverModule");
    std::lock_guard<std::mutex> lock(g_driversLock);
    auto& catalog = Catalog();
    // Removal is by pointer, not by name; loaded drivers keep the module pointer they were loaded
    // with.
    catalog.erase(std::remove(catalog.begin(), catalog.end(), module), catalog.end());
}

NTSTATUS ZwLoadDriver(PUNICODE_STRING driverServiceName) {
    KxAssertPassive("ZwLoadDriver");
    std::string service;
    const NTSTATUS status = ServiceFromPath(driverServiceName, service);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const KxDriverModule* module = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        // No break, so when more than one entry matches, the last one wins.
        for (const KxDriverModule* entry : Catalog()) {
            if (SameServiceName(entry->serviceName, service)) {
                module = entry;
            }
        }
    }
    // KxLoadDriver takes g_driversLock itself, so it is called only after the lock above is
    // released.
    return module == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND : KxLoadDriver(module, nullptr);
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING driverServiceName) {
    KxAssertPassive("ZwUnloadDriver");
    std::string service;
    const NTSTATUS status = ServiceFromPath(driverServiceName, service);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The lookup and the unload lock separately; a driver unloaded in between is refused by
    // KxUnloadDriver's own check.
    PDRIVER_OBJECT object = KxFindLoadedDriver(service.c_str());
    return object == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND : KxUnloadDriver(object, nullptr);
}

// Works during DriverEntry because KxLoadDriver sets the record's object before calling it.
void IoRegisterDriverReinitialization(PDRIVER_OBJECT driverObject, PDRIVER_REINITIALIZE routine,
                                      PVOID context) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoRegisterDriverReinitialization");
    std::lock_guard<std::mutex> lock(g_driversLock);
    LoadedDriver* record = FindLocked(driverObject);
    if (record == nullptr || routine == nullptr) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "IoRegisterDriverReinitialization",
                         "%s for driver object %p", routine == nullptr ? "no routine" : "not a loaded driver",
                         static_cast<void*>(driverObject));
    }
    // Routines run in the order they were registered.
    record->reinitializations.push_back({routine, context});
}

void KxRunDriverReinitialization(PDRIVER_OBJECT driverObject) {
    KxAssertPassive("KxRunDriverReinitialization");
    std::vector<Reinitialization> queued;
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        LoadedDriver* record = FindLocked(driverObject);
        if (record == nullptr) {
            return;
        }
        // The swap empties the record's queue under the lock, and the routines run without it; a
        // routine that registers again adds to the emptied queue, which this run does not process.
        queued.swap(record->reinitializations);
    }
    for (const Reinitialization& entry : queued) {
        // Count goes up before each call and is passed as the third argument, so it counts every
        // routine call across all runs.
        driverObject->DriverExtension->Count++;
        KxRunningDriverScope running(driverObject->KxDriverName);
        entry.routine(driverObject, entry.context, driverObject->DriverExtension->Count);
    }
}
