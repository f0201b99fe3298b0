// Device interfaces: a PDO registers an interface class, gets a symbolic link name for
// it, and enables it while the device can be opened; programs enumerate the enabled
// interfaces of a class, hear of arrivals and removals, and open a link.
//
// A symbolic link has the Windows form "\??\<device instance path with '\' as
// '#'>#{class guid in lower case}", followed by "\<reference string>" when one was
// given: "\??\USB#VID_2A39&PID_0001#5&1a2b3c&0&1#{54804928-68b8-44e6-9b30-7739963afc09}".
// An interface still enabled when its device is removed is disabled then (with a
// removal notification); its registration stays, so the device registers and enables
// it again when it comes back.
//
// Notifications run on the PnP worker thread at PASSIVE_LEVEL, after the request
// during which the interface changed (a request from a test has its notifications
// delivered before it returns).
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntkernel.h"

// Registers (or finds) the interface of `interfaceClassGuid` on the PDO and returns its
// link name in *symbolicLinkName, a new string from paged pool owned by the caller
// (RtlFreeUnicodeString). Registering again returns the same name. Results:
// STATUS_INVALID_DEVICE_REQUEST for a device that is not a PDO in the device tree;
// STATUS_INVALID_PARAMETER for a missing argument or a reference string with '\' or
// '/'; STATUS_INSUFFICIENT_RESOURCES when the name cannot be allocated. PASSIVE_LEVEL.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);

// Enables (TRUE) or disables (FALSE) a registered interface and queues the arrival or
// removal notification. Results: STATUS_OBJECT_NAME_NOT_FOUND for a name that is not
// registered, or disabling an interface that is not enabled; STATUS_OBJECT_NAME_EXISTS
// (a success code) when enabling an enabled interface; STATUS_INVALID_DEVICE_STATE
// when enabling the interface of a removed device. PASSIVE_LEVEL.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

// Frees the buffer of a string that a kernel service allocated for the caller, and
// empties the string. Nothing happens for an empty string. PASSIVE_LEVEL.
void RtlFreeUnicodeString(PUNICODE_STRING unicodeString);

// ---- For the user-mode layer and tests ----

// The link names of the enabled interfaces of a class, in registration order.
// PASSIVE_LEVEL.
std::vector<std::u16string> KxEnumerateDeviceInterfaces(const GUID& interfaceClassGuid);

// The top device of the stack behind an enabled interface, referenced (the caller
// drops it with ObDereferenceObject); nullptr for an unknown or disabled link.
// PASSIVE_LEVEL.
PDEVICE_OBJECT KxResolveDeviceInterface(PCUNICODE_STRING symbolicLinkName);

struct KxDeviceInterfaceChange {
    bool arrival; // true: enabled; false: disabled
    GUID interfaceClassGuid;
    PCUNICODE_STRING symbolicLinkName; // valid during the call
};
using KxDeviceInterfaceCallback = void (*)(const KxDeviceInterfaceChange* change, PVOID context);

// Calls `callback` for every later arrival and removal of an interface of the class
// and, with `includeExisting`, at once (on the worker, before this returns) for each
// interface already enabled. *registration receives the handle for unregistering.
// STATUS_INVALID_PARAMETER for a missing callback or handle pointer;
// STATUS_INVALID_DEVICE_STATE when the PnP manager does not run. PASSIVE_LEVEL, not
// from the PnP worker.
NTSTATUS KxRegisterDeviceInterfaceNotification(const GUID& interfaceClassGuid,
                                               KxDeviceInterfaceCallback callback, PVOID context,
                                               bool includeExisting, PVOID* registration);
// Ends a registration: after it returns the callback is not running and is not called
// again (from inside the callback itself, no later call follows). PASSIVE_LEVEL.
void KxUnregisterDeviceInterfaceNotification(PVOID registration);
