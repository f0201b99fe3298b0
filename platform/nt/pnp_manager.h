// The Plug and Play manager: the device tree, from a root bus down to every device a
// bus driver reports, and the requests that build and tear it down.
//
// Each device is a node holding its PDO (referenced). A new PDO is asked for its ids
// (IRP_MN_QUERY_ID), matched by hardware id, then compatible id, against the driver
// database (registry, below); its device key
// (HKLM\SYSTEM\CurrentControlSet\Enum\<device id>\<instance>\Device Parameters) and
// driver key (HKLM\SYSTEM\CurrentControlSet\Control\Class\{class}\NNNN) are recorded on
// the PDO; the service's driver module is loaded from the catalogue when it is not
// loaded yet (driver_module.h); AddDevice runs, then IRP_MN_QUERY_CAPABILITIES and
// IRP_MN_START_DEVICE, then the device's bus relations are queried in turn. A device
// whose start fails gets IRP_MN_REMOVE_DEVICE. A child that disappears from its bus's
// relations gets IRP_MN_SURPRISE_REMOVAL (when it was started) and
// IRP_MN_REMOVE_DEVICE, children before parents. A driver module is unloaded when its
// last device object is gone (DriverUnload, then its pool report in the kernel log).
//
// Every Plug and Play request is sent at PASSIVE_LEVEL from one PnP worker thread, one
// at a time, as Windows serialises them. The Kx requests below are queued to that
// thread and wait for it; they are called at PASSIVE_LEVEL from any other thread (from
// the worker itself, e.g. inside a dispatch routine, they return
// STATUS_INVALID_DEVICE_STATE instead of waiting on themselves).
//
// Devices at the root are created by the manager's own root driver ("PnpManager"):
// KxPnpAddRootDevice plugs one in, KxPnpRemoveRootDevice unplugs it.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntkernel.h"

// ---- Lifetime ----

// Starts the manager: the root driver and the PnP worker thread. Needs a running
// kernel; the registry store (if any) must be handed to the kernel before. Results:
// STATUS_SUCCESS; STATUS_UNSUCCESSFUL when it already runs; the status of loading the
// root driver or creating the thread. PASSIVE_LEVEL.
NTSTATUS KxPnpManagerStart();
// Removes every device (children first, without queries, as at shutdown), unloads the
// drivers that go with them and the root driver, and ends the worker thread. Call it
// before KxKernelShutdown. Does nothing when the manager does not run. PASSIVE_LEVEL.
void KxPnpManagerStop();
bool KxPnpManagerRunning();

// ---- Driver database ----

// The database key: one subkey per hardware or compatible id, named by the id with
// '\' written as '#', holding "Service" (REG_SZ) and "ClassGUID" (REG_SZ, "{...}").
inline constexpr const char* kKxDriverDatabaseKey = "\\Registry\\Machine\\SYSTEM\\DriverDatabase\\DeviceIds";

// Writes (or replaces) the database entry of `hardwareId`. STATUS_INVALID_PARAMETER for
// an empty id or service; registry failures as the registry services report them.
// PASSIVE_LEVEL.
NTSTATUS KxPnpAddDriverDatabaseEntry(const char* hardwareId, const char* serviceName, const GUID& classGuid);

// ---- Root devices ----

// Creates a root-enumerated PDO answering device id and hardware id `hardwareId`
// (e.g. "ROOT\KXUSBBUS") and instance id `instanceId` (e.g. "0000"), and enumerates and
// starts it like any reported device; *pdo (optional) receives its PDO (valid until
// it is unplugged). STATUS_INVALID_PARAMETER for empty ids or ids longer than 127
// characters; STATUS_OBJECT_NAME_COLLISION when that instance is already present.
// Whether the device found a driver and started is told by KxPnpQueryDevice.
NTSTATUS KxPnpAddRootDevice(const char* hardwareId, const char* instanceId, PDEVICE_OBJECT* pdo);
// Unplugs a root device: it disappears from the root bus (surprise removal, removal,
// its PDO deleted). STATUS_NO_SUCH_DEVICE for a PDO that is not a present root device.
NTSTATUS KxPnpRemoveRootDevice(PDEVICE_OBJECT pdo);

// ---- Requests on a device (identified by its PDO) ----
// STATUS_NO_SUCH_DEVICE for a PDO the tree does not hold.

// IRP_MN_QUERY_STOP_DEVICE; when refused IRP_MN_CANCEL_STOP_DEVICE and the refusal is
// returned; when accepted IRP_MN_STOP_DEVICE (the device is then stopped).
// STATUS_INVALID_DEVICE_STATE when the device is not started.
NTSTATUS KxPnpQueryStopAndStop(PDEVICE_OBJECT pdo);
// Starts a stopped device again (capabilities, IRP_MN_START_DEVICE, bus relations);
// returns the start's status. STATUS_INVALID_DEVICE_STATE when it is not stopped.
NTSTATUS KxPnpRestartAfterStop(PDEVICE_OBJECT pdo);
// IRP_MN_QUERY_REMOVE_DEVICE to the device and everything below it, children first;
// when one refuses, IRP_MN_CANCEL_REMOVE_DEVICE to every device queried (the refusing
// one included) and the refusal is returned; otherwise IRP_MN_REMOVE_DEVICE, children
// first. The device stays in the tree, removed, while its bus reports it (when the bus
// stops reporting it, its PDO gets one more IRP_MN_REMOVE_DEVICE, as on Windows); its
// children leave the tree. STATUS_INVALID_DEVICE_STATE when it is already removed.
NTSTATUS KxPnpQueryRemoveAndRemove(PDEVICE_OBJECT pdo);
// The device is gone without warning: IRP_MN_SURPRISE_REMOVAL to it and everything
// below (those that were started), then IRP_MN_REMOVE_DEVICE, children first. The
// device stays in the tree, removed, until its bus stops reporting it.
// STATUS_INVALID_DEVICE_STATE when it is already removed.
NTSTATUS KxPnpSurpriseRemove(PDEVICE_OBJECT pdo);

// Waits until the work queued so far (relation invalidations, interface
// notifications) is done. PASSIVE_LEVEL, not from the worker.
void KxPnpFlush();

// ---- Bus drivers ----
//
// A bus driver reports its children (referenced) in IRP_MN_QUERY_DEVICE_RELATIONS /
// BusRelations; the manager owns the list and the references. Reporting no device
// object, or one twice, is a bugcheck (PNP_DETECTED_FATAL_ERROR). A bus driver deletes
// the PDO of a child it no longer reports in that child's IRP_MN_REMOVE_DEVICE (at the
// latest when its own device is removed); the function driver above has passed the
// removal down but not yet detached, so the I/O manager keeps the object until it does.

// Asks the manager to query the device's relations of `type` again; only BusRelations
// of a started device lead to anything. Returns at once (the query runs on the PnP
// worker). IRQL <= DISPATCH_LEVEL.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type);

// ---- What the tree holds (tests, the machine, reports) ----

enum class KxPnpDeviceState {
    NoDriver,    // enumerated; no database entry, or its driver failed to load or add
    Started,     // start succeeded
    StopPending, // only while a query-stop is in flight
    Stopped,     // stopped after a query-stop
    StartFailed, // start failed; the driver got its removal
    Removed,     // removed (still reported by its bus)
};
const char* KxPnpDeviceStateName(KxPnpDeviceState state);

struct KxPnpDeviceInfo {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT parentPdo = nullptr; // nullptr for a root device
    std::string deviceId;               // "USB\VID_2A39&PID_0001"
    std::string instanceId;             // "5&1a2b3c&0&1"
    std::string instancePath;           // deviceId + "\" + instanceId
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string service;   // matched service, empty when none
    std::string driverKey; // "HKLM\SYSTEM\CurrentControlSet\Control\Class\{...}\0000", empty when none
    KxPnpDeviceState state = KxPnpDeviceState::NoDriver;
    DEVICE_CAPABILITIES capabilities{}; // from the last successful query
    std::vector<PDEVICE_OBJECT> childPdos;
};

// Fills *info for the PDO. false when the tree does not hold it. Any thread at
// PASSIVE_LEVEL (the worker included).
bool KxPnpQueryDevice(PDEVICE_OBJECT pdo, KxPnpDeviceInfo* info);
// The PDO of the device with this instance path (case-insensitive), or nullptr.
PDEVICE_OBJECT KxPnpFindDevice(const std::string& instancePath);
// The PDOs of the root devices, in the order they were added.
std::vector<PDEVICE_OBJECT> KxPnpRootDevices();
