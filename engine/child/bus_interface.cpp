// The standard bus interface of the child and the driver's one static DMA adapter: its
// buffers come from ordinary nonpaged pool, and it has no map registers or scatter/
// gather lists of its own.
#include "engine/child/child_internal.h"

namespace {

constexpr ULONG kCommonBufferTag = KX_TAG("Qe11");
constexpr ULONG kMapRegisterTag = KX_TAG("Qe22");
constexpr SIZE_T kMapRegisterBytes = 4096;
constexpr USHORT kBusInterfaceVersion = 1;
constexpr USHORT kDmaAdapterVersion = 1;

// The adapter object: the head the child sees, then the slot with the most recent
// allocation. The slot remembers the allocation's tag, so that releasing the channel
// never frees a common buffer that was allocated after it.
struct CHILD_DMA_ADAPTER {
    DMA_ADAPTER head;
    KSPIN_LOCK slotLock;
    PVOID recentAllocation; // slotLock
    ULONG recentTag;        // slotLock
    volatile LONG poolType; // POOL_TYPE of new allocations
};

CHILD_DMA_ADAPTER* AdapterOf(PDMA_ADAPTER adapter) {
    return reinterpret_cast<CHILD_DMA_ADAPTER*>(adapter);
}

POOL_TYPE PoolTypeOf(CHILD_DMA_ADAPTER* adapter) {
    return static_cast<POOL_TYPE>(InterlockedCompareExchange(&adapter->poolType, 0, 0));
}

void Remember(CHILD_DMA_ADAPTER* adapter, PVOID allocation, ULONG tag) {
    KIRQL irql;
    KeAcquireSpinLock(&adapter->slotLock, &irql);
    adapter->recentAllocation = allocation;
    adapter->recentTag = tag;
    KeReleaseSpinLock(&adapter->slotLock, irql);
}

// Empties the slot when it holds `allocation`.
void Forget(CHILD_DMA_ADAPTER* adapter, PVOID allocation) {
    KIRQL irql;
    KeAcquireSpinLock(&adapter->slotLock, &irql);
    if (adapter->recentAllocation == allocation) {
        adapter->recentAllocation = nullptr;
        adapter->recentTag = 0;
    }
    KeReleaseSpinLock(&adapter->slotLock, irql);
}

// Takes the slot's allocation when it was made with `tag`.
PVOID TakeRecent(CHILD_DMA_ADAPTER* adapter, ULONG tag) {
    PVOID taken = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->slotLock, &irql);
    if (adapter->recentAllocation != nullptr && adapter->recentTag == tag) {
        taken = adapter->recentAllocation;
        adapter->recentAllocation = nullptr;
        adapter->recentTag = 0;
    }
    KeReleaseSpinLock(&adapter->slotLock, irql);
    return taken;
}

void PutDmaAdapter(PDMA_ADAPTER) {}

PVOID AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    if (logicalAddress != nullptr) {
        logicalAddress->QuadPart = 0;
    }
    if (length == 0) {
        return nullptr;
    }
    CHILD_DMA_ADAPTER* own = AdapterOf(adapter);
    PVOID buffer = ExAllocatePoolWithTag(PoolTypeOf(own), length, kCommonBufferTag);
    if (buffer != nullptr) {
        Remember(own, buffer, kCommonBufferTag);
    }
    return buffer;
}

void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN) {
    if (virtualAddress == nullptr) {
        return;
    }
    Forget(AdapterOf(adapter), virtualAddress);
    ExFreePoolWithTag(virtualAddress, kCommonBufferTag);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER adapter, PDEVICE_OBJECT deviceObject, ULONG numberOfMapRegisters,
                                PDRIVER_CONTROL executionRoutine, PVOID context) {
    if (deviceObject == nullptr || executionRoutine == nullptr || numberOfMapRegisters == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CHILD_DMA_ADAPTER* own = AdapterOf(adapter);
    PVOID base = ExAllocatePoolWithTag(
        PoolTypeOf(own), static_cast<SIZE_T>(numberOfMapRegisters) * kMapRegisterBytes, kMapRegisterTag);
    if (base == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    Remember(own, base, kMapRegisterTag);
    executionRoutine(deviceObject, deviceObject->CurrentIrp, base, context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) {
    return TRUE;
}

void FreeAdapterChannel(PDMA_ADAPTER adapter) {
    PVOID base = TakeRecent(AdapterOf(adapter), kMapRegisterTag);
    if (base != nullptr) {
        ExFreePoolWithTag(base, kMapRegisterTag);
    }
}

// The slot forgets the base too, so a later FreeAdapterChannel cannot free it again.
void FreeMapRegisters(PDMA_ADAPTER adapter, PVOID mapRegisterBase, ULONG) {
    if (mapRegisterBase == nullptr) {
        return;
    }
    Forget(AdapterOf(adapter), mapRegisterBase);
    ExFreePoolWithTag(mapRegisterBase, kMapRegisterTag);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

ULONG GetDmaAlignment(PDMA_ADAPTER) {
    return 0;
}

ULONG ReadDmaCounter(PDMA_ADAPTER) {
    return 0;
}

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                              BOOLEAN) {
    return 0;
}

void PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}

NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) {
    return 0;
}

NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                BOOLEAN, PVOID, ULONG) {
    return 0;
}

NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*) {
    return 0;
}

DMA_OPERATIONS g_dmaOperations = {
    sizeof(DMA_OPERATIONS),
    PutDmaAdapter,
    AllocateCommonBuffer,
    FreeCommonBuffer,
    AllocateAdapterChannel,
    FlushAdapterBuffers,
    FreeAdapterChannel,
    FreeMapRegisters,
    MapTransfer,
    GetDmaAlignment,
    ReadDmaCounter,
    GetScatterGatherList,
    PutScatterGatherList,
    CalculateScatterGatherList,
    BuildScatterGatherList,
    BuildMdlFromScatterGatherList,
    {},
};

// Driver-wide: every child of every device shares it for the driver's lifetime.
CHILD_DMA_ADAPTER g_dmaAdapter = {
    {kDmaAdapterVersion, sizeof(DMA_ADAPTER), &g_dmaOperations}, {}, nullptr, 0, NonPagedPool,
};

void NoInterfaceReference(PVOID) {}

PDMA_ADAPTER GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG) {
    return &g_dmaAdapter.head;
}

} // namespace

void ChildFillBusInterface(BUS_INTERFACE_STANDARD* bus, PDEVICE_OBJECT child, POOL_TYPE poolType) {
    InterlockedExchange(&g_dmaAdapter.poolType, static_cast<LONG>(poolType));
    RtlZeroMemory(bus, sizeof *bus);
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = kBusInterfaceVersion;
    bus->Context = child;
    bus->InterfaceReference = NoInterfaceReference;
    bus->InterfaceDereference = NoInterfaceReference;
    bus->GetDmaAdapter = GetDmaAdapter;
}
