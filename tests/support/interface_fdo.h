// A function driver's device for test drivers: an FDO on the PDO that registers a device
// interface and enables it while the device is started. A test driver's extension
// starts with INTERFACE_FDO; its own dispatch routines answer what the test is about and
// leave Plug and Play and power to these.
#pragma once

#include "platform/nt/device_interface.h"
#include "platform/nt/irp.h"

namespace kalix::test {

struct INTERFACE_FDO {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

// Completes the request with the status and information; returns the status.
NTSTATUS CompleteTestIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// AddDevice: creates the FDO (`extensionBytes` >= sizeof(INTERFACE_FDO), `deviceName` may be
// null), registers the interface of `interfaceClass` on the PDO and attaches the FDO.
NTSTATUS AddInterfaceFdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                         ULONG extensionBytes, PUNICODE_STRING deviceName);
// AddInterfaceFdo with the device named `namePrefix` and `number` (\Device\KxTestIo3).
NTSTATUS AddNumberedInterfaceFdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                 ULONG extensionBytes, const char* namePrefix, unsigned number);
// A test driver's entry table: create, cleanup and close to `createClose`, device control,
// Plug and Play, power passed down, AddDevice and an unload with nothing to do.
void SetInterfaceFdoDispatch(PDRIVER_OBJECT driver, PDRIVER_DISPATCH createClose,
                             PDRIVER_DISPATCH deviceControl, PDRIVER_DISPATCH pnp,
                             PDRIVER_ADD_DEVICE addDevice);
// IRP_MJ_PNP: start (the lower stack first, then the interface on), stop and surprise
// removal (interface off), removal (interface off, `beforeRemove` when given, pass down,
// detach, delete); everything else passed down, the query/cancel rows as successes.
NTSTATUS DispatchInterfaceFdoPnp(PDEVICE_OBJECT device, PIRP irp,
                                 void (*beforeRemove)(PDEVICE_OBJECT) = nullptr);
// IRP_MJ_POWER: passed down.
NTSTATUS DispatchInterfaceFdoPower(PDEVICE_OBJECT device, PIRP irp);

} // namespace kalix::test
