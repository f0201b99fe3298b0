// Internal to the I/O manager: the private parts of device objects and IRPs and the
// state its services share. Drivers include ntkernel.h instead.
#pragma once

#include <string>

#include "platform/nt/ntkernel.h"

// The I/O manager's part of a device object, placed right after the DEVICE_OBJECT.
struct DEVOBJ_EXTENSION {
    short Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo; // the device this one is attached on top of
    ULONG KxFlags;
    struct KxDeviceNode* KxNode;
};

// What the I/O manager keeps about a device beyond the Windows fields (host memory,
// freed with the device object).
struct KxDeviceNode {
    std::u16string name;
    UNICODE_STRING nameString{};
    std::string driverKey; // store paths ("HKLM\..."), empty when not recorded
    std::string deviceKey;
};

namespace kalix::nt::io {

constexpr ULONG kDeviceDeleted = 0x1;
// Deleted while a device was still attached on top: the object goes when that one detaches.
constexpr ULONG kDeviceDeletePending = 0x2;

// KxIrpPrivate::Origin: where the IRP's memory comes from and who finishes it.
constexpr ULONG kIrpFromPool = 0x1;     // IoAllocateIrp: IoFreeIrp frees it
constexpr ULONG kIrpThreaded = 0x2;     // IoBuild*: the I/O manager finishes and frees it
constexpr ULONG kIrpCallerMemory = 0x4; // IoInitializeIrp on the caller's memory

constexpr ULONG kIrpPoolTag = KX_TAG("Irp ");
constexpr ULONG kIrpBufferTag = KX_TAG("IoSb");

// Bugcheck CANCEL_STATE_IN_COMPLETED_IRP: an IRP finished while a cancel routine is set.
constexpr ULONG kCancelStateInCompletedIrp = 0x48;

// Freed IRPs carry this Type until the pool reuses their memory.
constexpr short kFreedIrpType = static_cast<short>(0xDEAD);

// Protects device stacks (AttachedDevice/AttachedTo), driver device lists and device
// names. A spin lock: stack walks happen up to DISPATCH_LEVEL.
PKSPIN_LOCK DatabaseLock();

POBJECT_TYPE DeviceObjectType();
POBJECT_TYPE DriverObjectType();

// True while a driver holds the IRP: its current location was made current by
// IoCallDriver (an owner's own location, taken with IoSetNextIrpStackLocation, has no
// device).
inline bool HeldByDriver(PIRP irp) {
    return irp->CurrentLocation <= irp->StackCount &&
           irp->Tail.Overlay.CurrentStackLocation->DeviceObject != nullptr;
}

// Bugchecks unless `irp` is a live IRP; `code` is the bugcheck to use for a freed one.
void RequireLiveIrp(PIRP irp, const char* where, ULONG code);
// Poisons the IRP and returns its memory to the pool.
void ReleaseIrpMemory(PIRP irp);

// The interned running-driver name of a device's driver (nullptr for none).
inline const char* DriverNameOf(PDEVICE_OBJECT device) {
    return device != nullptr && device->DriverObject != nullptr ? device->DriverObject->KxDriverName
                                                                : nullptr;
}

// The default dispatch routine: STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

inline DEVOBJ_EXTENSION* ExtensionOf(PDEVICE_OBJECT device) {
    return device->DeviceObjectExtension;
}

} // namespace kalix::nt::io
