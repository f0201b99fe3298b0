// IRP_MN_QUERY_DEVICE_RELATIONS / BusRelations of the main device: Kalix16Drv as the
// bus driver of its children.
#include <cstddef>

#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"

namespace {

// The list holds one entry of its own; more follow it.
constexpr SIZE_T kEntryBytes = sizeof(DEVICE_RELATIONS) - offsetof(DEVICE_RELATIONS, Objects);

SIZE_T RelationsBytes(SIZE_T count) {
    return offsetof(DEVICE_RELATIONS, Objects) + (count == 0 ? 1 : count) * kEntryBytes;
}

} // namespace

NTSTATUS KalixQueryBusRelations(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    auto* above = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const SIZE_T aboveCount = above != nullptr ? above->Count : 0;
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, RelationsBytes(aboveCount + extension->childCount), kKalixPnpTag));
    if (relations == nullptr) {
        // The list of a driver above stays where it is, with its references.
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return KalixPassDown(extension->lowerDevice, irp);
    }
    relations->Count = 0;
    if (above != nullptr) {
        for (SIZE_T i = 0; i < aboveCount; ++i) {
            relations->Objects[relations->Count++] = above->Objects[i];
        }
        ExFreePool(above);
    }
    for (ULONG i = 0; i < extension->childCount; ++i) {
        ObReferenceObject(extension->children[i]);
        relations->Objects[relations->Count++] = extension->children[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return KalixPassDown(extension->lowerDevice, irp);
}
