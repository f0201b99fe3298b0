// The device extensions of Kalix16Drv: the main device (our function device object on
// top of the USB device's stack) and the child device (the PDO of the WDM audio
// driver's device). Both start with the child flag, which is how a dispatch routine
// tells them apart.
//
// Contexts: every field except the counters is written only by Plug and Play handlers,
// which the PnP manager serialises. The open count and the interface reference count are
// interlocked counters (control requests, the child's InterfaceReference/Dereference at
// any IRQL <= DISPATCH_LEVEL).
#pragma once

#include "engine/state/engine_state.h"
#include "platform/nt/ntkernel.h"

// Our own remove lock: a count starting at 1, a removing flag and an event set when
// the count reaches 0.
struct KALIX_REMOVE_LOCK {
    volatile LONG count;
    volatile UCHAR removing;
    KEVENT removeEvent; // notification event
};

enum MAIN_PNP_STATE : ULONG {
    PnpNotStarted = 0,
    PnpStarted = 1,
    PnpStopPending = 2,
    PnpRemovePending = 3,
    PnpSurpriseRemoved = 4,
    PnpRemoved = 5,
};

constexpr ULONG KALIX_MAX_CHILDREN = 16;

struct MAIN_DEVICE_EXTENSION {
    ULONG childFlag; // 0
    volatile LONG openCount;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDevice;
    PDRIVER_OBJECT driver;
    KALIX_REMOVE_LOCK removeLock;
    ULONG pnpState; // written with StoreShared: control requests read it with LoadShared
    ULONG savedPnpState;
    ULONG devicePowerState; // D0 = 1
    ULONG systemPowerState; // S0 = 1
    DEVICE_CAPABILITIES capabilities;
    PDEVICE_OBJECT children[KALIX_MAX_CHILDREN];
    ULONG childCount;
    volatile LONG interfaceReferenceCount;
    UNICODE_STRING interfaceLinkName;
    ENGINE_STATE* engineState;
    // Children that a restart replaced, linked through their nextRetired field. Each is
    // deleted when its removal reaches it, the rest when the main device is removed.
    PDEVICE_OBJECT retiredChildren;
};

struct CHILD_DEVICE_EXTENSION {
    ULONG childFlag; // 1
    ULONG childIndex;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT parent; // the main device object
    // Set when a restart replaced this child: it is no longer reported in bus relations.
    BOOLEAN retired;
    PDEVICE_OBJECT nextRetired;
};

// Both extensions begin with the child flag.
inline bool IsChildDevice(PDEVICE_OBJECT device) {
    return *static_cast<const ULONG*>(device->DeviceExtension) != 0;
}
