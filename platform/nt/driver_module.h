// Driver modules: how a driver is loaded into and unloaded from the kernel.
//
// A driver is linked into the process as a KxDriverModule (its name, its service and
// its DriverEntry). Loading creates the DRIVER_OBJECT ("\Driver\<service>"), makes
// sure the service key exists when the kernel has a registry store, and runs
// DriverEntry with the registry path
// "\Registry\Machine\System\CurrentControlSet\Services\<service>" and the module's name
// as the running driver (so its pool, handles and threads are attributed to it).
// Unloading runs DriverUnload, frees the driver object and writes the pool report of
// the driver to the kernel log. A module can be loaded again after it was unloaded.
//
// Load and unload run at PASSIVE_LEVEL, from a thread that is not running driver code
// of the driver concerned. Need a running kernel.
#pragma once

#include "platform/nt/object.h"

KX_STATUS(STATUS_IMAGE_ALREADY_LOADED, 0xC000010E);

struct KxDriverModule {
    const char* name;        // the driver's name in reports and pool attribution ("Kalix16Drv")
    const char* serviceName; // its service key name ("KALIX16WDM_01")
    PDRIVER_INITIALIZE DriverEntry;
};

// Loads the module. *driverObject (optional) receives the driver object.
// STATUS_IMAGE_ALREADY_LOADED when a driver of that service is loaded;
// STATUS_INVALID_PARAMETER for a module without name, service or entry point;
// STATUS_INSUFFICIENT_RESOURCES when the driver object cannot be made; otherwise
// DriverEntry's status. When DriverEntry fails the driver object is deleted again (no
// DriverUnload call) and its pool report written; devices it left behind are a
// bugcheck (DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS).
NTSTATUS KxLoadDriver(const KxDriverModule* module, PDRIVER_OBJECT* driverObject);

// Unloads a loaded driver: DriverUnload, then the pool report. *outstandingAllocations
// (optional) receives the number of the driver's pool blocks still allocated after
// unload (leaks, as the report lists them). Refused, with the driver left loaded:
// STATUS_INVALID_DEVICE_REQUEST when it has no DriverUnload or, being a Plug and Play
// driver (AddDevice set), still has devices. Devices left behind by DriverUnload are a
// bugcheck (DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS).
NTSTATUS KxUnloadDriver(PDRIVER_OBJECT driverObject, SIZE_T* outstandingAllocations);

// The loaded driver of a service (case-insensitive), or nullptr. PASSIVE_LEVEL.
PDRIVER_OBJECT KxFindLoadedDriver(const char* serviceName);
// The module a driver object was loaded from.
inline const KxDriverModule* KxDriverModuleOf(PDRIVER_OBJECT driverObject) {
    return driverObject->KxModule;
}
// The interned running-driver name (kernel.h) of a driver object.
inline const char* KxDriverRunningName(PDRIVER_OBJECT driverObject) {
    return driverObject->KxDriverName;
}

// Modules that ZwLoadDriver can find by service name (the machine registers the
// drivers it carries). Registering a service twice replaces the entry. PASSIVE_LEVEL.
void KxRegisterDriverModule(const KxDriverModule* module);
void KxUnregisterDriverModule(const KxDriverModule* module);

// Load and unload by registry path
// ("\Registry\Machine\System\CurrentControlSet\Services\<service>"), as drivers and
// services call them. ZwLoadDriver:
// STATUS_OBJECT_NAME_NOT_FOUND for a service without registered module, otherwise as
// KxLoadDriver. ZwUnloadDriver: STATUS_OBJECT_NAME_NOT_FOUND when no driver of that
// service is loaded, otherwise as KxUnloadDriver. A path outside the services key is
// STATUS_OBJECT_NAME_INVALID. PASSIVE_LEVEL.
NTSTATUS ZwLoadDriver(PUNICODE_STRING driverServiceName);
NTSTATUS ZwUnloadDriver(PUNICODE_STRING driverServiceName);

// ---- Reinitialisation ----

// Queues `routine` to run once after the current initialisation step: after
// DriverEntry returns successfully (when registered from it), otherwise at the next
// KxRunDriverReinitialization. Each call gets the running count of calls. Routines
// still queued at unload are dropped. IRQL <= DISPATCH_LEVEL; runs at PASSIVE_LEVEL.
void IoRegisterDriverReinitialization(PDRIVER_OBJECT driverObject, PDRIVER_REINITIALIZE routine,
                                      PVOID context);
// Runs the routines queued so far (the Plug and Play manager calls it after
// AddDevice). PASSIVE_LEVEL.
void KxRunDriverReinitialization(PDRIVER_OBJECT driverObject);
