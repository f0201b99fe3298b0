// The standard bus interface (IRP_MN_QUERY_INTERFACE for GUID_BUS_INTERFACE_STANDARD) and
// the DMA adapter objects it hands out, as a bus driver serves them to the drivers of
// its child devices.
//
// A bus driver fills BUS_INTERFACE_STANDARD into the caller's buffer; the child calls
// GetDmaAdapter for an adapter and then the adapter's operations through
// DmaOperations. A DMA_ADAPTER is the head of the bus driver's own adapter object:
// Size counts only the head, and whatever follows it belongs to the bus driver.
//
// Operations may be called at IRQL <= DISPATCH_LEVEL (AllocateAdapterChannel runs the
// execution routine at the caller's IRQL). The operations table lists them in the order
// a child expects; the members after BuildMdlFromScatterGatherList are later additions
// this system neither serves nor calls, kept so the table has its full size.
#pragma once

#include "platform/nt/irp.h"
#include "platform/nt/pnp.h"

inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x6B1B6F3A, 0x2C4E, 0x4D8B, {0x9A, 0x51, 0x3E, 0x7F, 0x0C, 0x2D, 0x8B, 0x14}};

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

// What a device asks of the adapter it wants.
enum INTERFACE_TYPE : LONG {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    PCIBus = 5,
    PNPBus = 15,
};
enum DMA_WIDTH : LONG { Width8Bits = 0, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth };
enum DMA_SPEED : LONG { Compatible = 0, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

// ---- The standard bus interface (64 bytes) ----

using PTRANSLATE_BUS_ADDRESS = BOOLEAN (*)(PVOID context, PHYSICAL_ADDRESS busAddress, ULONG length,
                                           PULONG addressSpace, PPHYSICAL_ADDRESS translatedAddress);
// *numberOfMapRegisters receives the most map registers one transfer may use.
using PGET_DMA_ADAPTER = PDMA_ADAPTER (*)(PVOID context, PDEVICE_DESCRIPTION deviceDescription,
                                          PULONG numberOfMapRegisters);
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset,
                                       ULONG length);

struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
using PBUS_INTERFACE_STANDARD = BUS_INTERFACE_STANDARD*;
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);
static_assert(offsetof(BUS_INTERFACE_STANDARD, Context) == 8);
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetDmaAdapter) == 40);
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetBusData) == 56);

// ---- DMA operations ----

enum IO_ALLOCATION_ACTION { KeepObject = 1, DeallocateObject = 2, DeallocateObjectKeepRegisters = 3 };

// The execution routine of AllocateAdapterChannel: called once the channel is the
// caller's, with the device's current request and the map register base.
using DRIVER_CONTROL = IO_ALLOCATION_ACTION(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID mapRegisterBase,
                                            PVOID context);
using PDRIVER_CONTROL = DRIVER_CONTROL*;

struct SCATTER_GATHER_LIST; // never built by this system
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;
using DRIVER_LIST_CONTROL = void(PDEVICE_OBJECT deviceObject, PIRP irp, PSCATTER_GATHER_LIST list,
                                 PVOID context);
using PDRIVER_LIST_CONTROL = DRIVER_LIST_CONTROL*;

using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER adapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER adapter, ULONG length,
                                          PPHYSICAL_ADDRESS logicalAddress, BOOLEAN cacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                                     PVOID virtualAddress, BOOLEAN cacheEnabled);
using PALLOCATE_ADAPTER_CHANNEL = NTSTATUS (*)(PDMA_ADAPTER adapter, PDEVICE_OBJECT deviceObject,
                                               ULONG numberOfMapRegisters, PDRIVER_CONTROL executionRoutine,
                                               PVOID context);
using PFLUSH_ADAPTER_BUFFERS = BOOLEAN (*)(PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase,
                                           PVOID currentVa, ULONG length, BOOLEAN writeToDevice);
using PFREE_ADAPTER_CHANNEL = void (*)(PDMA_ADAPTER adapter);
using PFREE_MAP_REGISTERS = void (*)(PDMA_ADAPTER adapter, PVOID mapRegisterBase, ULONG numberOfMapRegisters);
using PMAP_TRANSFER = PHYSICAL_ADDRESS (*)(PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase,
                                           PVOID currentVa, PULONG length, BOOLEAN writeToDevice);
using PGET_DMA_ALIGNMENT = ULONG (*)(PDMA_ADAPTER adapter);
using PREAD_DMA_COUNTER = ULONG (*)(PDMA_ADAPTER adapter);
using PGET_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER adapter, PDEVICE_OBJECT deviceObject, PMDL mdl,
                                              PVOID currentVa, ULONG length,
                                              PDRIVER_LIST_CONTROL executionRoutine, PVOID context,
                                              BOOLEAN writeToDevice);
using PPUT_SCATTER_GATHER_LIST = void (*)(PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list,
                                          BOOLEAN writeToDevice);
using PCALCULATE_SCATTER_GATHER_LIST_SIZE = NTSTATUS (*)(PDMA_ADAPTER adapter, PMDL mdl, PVOID currentVa,
                                                         ULONG length, PULONG scatterGatherListSize,
                                                         PULONG numberOfMapRegisters);
using PBUILD_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER adapter, PDEVICE_OBJECT deviceObject, PMDL mdl,
                                                PVOID currentVa, ULONG length,
                                                PDRIVER_LIST_CONTROL executionRoutine, PVOID context,
                                                BOOLEAN writeToDevice, PVOID scatterGatherBuffer,
                                                ULONG scatterGatherLength);
using PBUILD_MDL_FROM_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list,
                                                         PMDL originalMdl, PMDL* targetMdl);

constexpr ULONG DMA_OPERATIONS_LATER_MEMBERS = 13;

struct DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
    PFLUSH_ADAPTER_BUFFERS FlushAdapterBuffers;
    PFREE_ADAPTER_CHANNEL FreeAdapterChannel;
    PFREE_MAP_REGISTERS FreeMapRegisters;
    PMAP_TRANSFER MapTransfer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
    PREAD_DMA_COUNTER ReadDmaCounter;
    PGET_SCATTER_GATHER_LIST GetScatterGatherList;
    PPUT_SCATTER_GATHER_LIST PutScatterGatherList;
    PCALCULATE_SCATTER_GATHER_LIST_SIZE CalculateScatterGatherList;
    PBUILD_SCATTER_GATHER_LIST BuildScatterGatherList;
    PBUILD_MDL_FROM_SCATTER_GATHER_LIST BuildMdlFromScatterGatherList;
    PVOID LaterMembers[DMA_OPERATIONS_LATER_MEMBERS]; // null
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;
static_assert(sizeof(DMA_OPERATIONS) == 232);
static_assert(offsetof(DMA_OPERATIONS, PutDmaAdapter) == 8);
static_assert(offsetof(DMA_OPERATIONS, BuildMdlFromScatterGatherList) == 120);

struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size; // sizeof(DMA_ADAPTER): the head only
    PDMA_OPERATIONS DmaOperations;
};
static_assert(sizeof(DMA_ADAPTER) == 16);
static_assert(offsetof(DMA_ADAPTER, DmaOperations) == 8);
