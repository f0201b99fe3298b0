// Internal to the Plug and Play manager, power manager and device interfaces: the
// device nodes and the services they share. Drivers include pnp_manager.h instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/pnp_manager.h"

namespace kalix::nt::pnp {

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr; // referenced while the node exists (nullptr: the root)
    DeviceNode* parent = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> children;
    std::string deviceId;
    std::string instanceId;
    std::string instancePath;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string service;
    std::string driverKey;
    PDRIVER_OBJECT driver = nullptr; // the function driver, while its device exists
    KxPnpDeviceState state = KxPnpDeviceState::NoDriver;
    DEVICE_CAPABILITIES capabilities{};
};

// Runs `work` on the PnP worker and waits for it. STATUS_INVALID_DEVICE_STATE when
// called on the worker or when the manager does not run; otherwise what `work`
// returned. PASSIVE_LEVEL.
NTSTATUS RunOnWorker(const std::function<NTSTATUS()>& work);
bool OnWorker();
// Wakes the worker to deliver queued interface notifications.
void WakeWorker();

// The tree lock: held while the tree's structure or a node's fields change (on the
// worker) and while other threads read them. Never held while a driver is called.
std::mutex& TreeLock();
// The node of a PDO, or nullptr. Under the tree lock.
DeviceNode* FindNode(PDEVICE_OBJECT pdo);
// Started nodes, parents before children. Under the tree lock.
void CollectStarted(std::vector<DeviceNode*>& nodes);

// Sends a PnP or power request that the manager owns to the top of the PDO's stack
// and waits for it. `fill` fills the stack location the top device gets. Returns the
// request's status; *information (optional) receives IoStatus.Information. Worker only.
NTSTATUS SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information);

// Device interfaces: disable and forget the PDO of every interface registered on it
// (at its removal); deliver the queued arrival/removal notifications (worker).
void DetachDeviceInterfaces(PDEVICE_OBJECT pdo);
void DeliverDeviceInterfaceChanges();
// Forgets every registration (a new start of the manager).
void ResetDeviceInterfaces();
// Power: forget the recorded power state of a device (its stack is being removed).
void ForgetPowerState(PDEVICE_OBJECT device);
// Power: the system state the tree was last set to; reset when the manager starts.
void ResetSystemPowerState();

// Root driver.
NTSTATUS LoadRootDriver(PDRIVER_OBJECT* driver);
NTSTATUS CreateRootPdo(PDRIVER_OBJECT driver, const std::string& hardwareId, const std::string& instanceId,
                       PDEVICE_OBJECT* pdo);
// Deletes a root PDO whose removal is done (nothing attached any more).
void DeleteRootPdo(PDEVICE_OBJECT pdo);
bool IsRootPdo(PDEVICE_OBJECT pdo);

// Driver database and device keys (registry). MatchDriver returns false when no id
// has an entry. PrepareDeviceKeys records the keys on the PDO and writes the device's
// values; it fills node->driverKey.
bool MatchDriver(const DeviceNode& node, std::string* service, std::string* classGuid);
NTSTATUS PrepareDeviceKeys(DeviceNode* node, const std::string& classGuid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper or lower case.
std::string FormatGuid(const GUID& guid, bool upperCase);
// ASCII conversions of ids and names.
std::u16string Widen(const std::string& text);
std::string Narrow(const WCHAR* text, size_t length);

} // namespace kalix::nt::pnp
