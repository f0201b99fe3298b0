// The data that Plug and Play and power requests carry: minor codes, relations,
// identities, interfaces, capabilities and power states, with their Windows values
// and layouts. The requests themselves are IRPs (irp.h).
#pragma once

#include "platform/nt/object.h"

// One GUID type for drivers, user mode and the substitute alike.
#include "shared/guid.h"

using LPGUID = GUID*;
using LPCGUID = const GUID*;

// ---- IRP_MJ_PNP minor codes ----

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
// No code 0x0E is declared here, so the numbering jumps from IRP_MN_FILTER_RESOURCE_REQUIREMENTS
// to IRP_MN_READ_CONFIG.
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;
constexpr UCHAR IRP_MN_DEVICE_ENUMERATED = 0x19;

// ---- IRP_MJ_POWER minor codes ----

constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
// Minor codes of different majors overlap: IRP_MN_POWER_SEQUENCE and IRP_MN_QUERY_REMOVE_DEVICE
// are both 0x01. A minor code therefore means something only together with its major function.
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// ---- IRP_MJ_SYSTEM_CONTROL (WMI) minor codes ----

constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
constexpr UCHAR IRP_MN_REGINFO = 0x08;
constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;
// 0x0A is not declared, so IRP_MN_REGINFO_EX follows IRP_MN_EXECUTE_METHOD with a gap.
constexpr UCHAR IRP_MN_REGINFO_EX = 0x0B;

// ---- Relations, identities, texts ----

enum DEVICE_RELATION_TYPE {
    // EnumerateChildren asks for BusRelations and compares the returned list with the node's
    // children.
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4,
    SingleBusRelations = 5,
    TransportRelations = 6,
};

// A counted list of referenced device objects (the receiver dereferences each and
// frees the list).
struct DEVICE_RELATIONS {
    // Objects is a trailing array that is read up to Count entries, though it is declared with
    // one. EnumerateChildren copies Count pointers, then frees the list with ExFreePool.
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;

// QueryId reads BusQueryHardwareIDs and BusQueryCompatibleIDs as lists of zero-terminated ids that
// end at an empty one, and reads every other type as a single id.
enum BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5,
};

enum DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1,
};

enum DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging = 1,
    DeviceUsageTypeHibernation = 2,
    DeviceUsageTypeDumpFile = 3,
    DeviceUsageTypeBoot = 4,
    DeviceUsageTypePostDisplay = 5,
};

// ---- Interfaces (IRP_MN_QUERY_INTERFACE) ----

using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

// The common head of every interface a driver hands out.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    // Context is the only argument that InterfaceReference and InterfaceDereference take.
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;
// On 64 bits, the two USHORTs take 4 bytes and padding brings Context to offset 8. Three 8-byte
// pointers then end at 32.
static_assert(sizeof(INTERFACE) == 32);

// ---- Power ----

enum SYSTEM_POWER_STATE {
    // PowerSystemMaximum, 7, counts the states before it and sizes
    // DEVICE_CAPABILITIES::DeviceState.
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

// PowerDeviceD0 is 1, not 0; 0 is left to PowerDeviceUnspecified.
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

enum POWER_STATE_TYPE {
    SystemPowerState = 0,
    DevicePowerState = 1,
};

// POWER_STATE_TYPE names the two kinds of state this union can hold; nothing inside the union
// records which one is stored.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
    PowerActionDisplayOff = 8,
};

struct POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
};
using PPOWER_SEQUENCE = POWER_SEQUENCE*;

// ---- Capabilities (IRP_MN_QUERY_CAPABILITIES), 64 bytes ----

struct DEVICE_CAPABILITIES {
    // QueryCapabilities fills Size and Version before the request goes down the stack.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // The 23 named flag bits and these 9 reserved ones fill exactly one 32-bit ULONG.
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Holds one device state per system state, indexed by SYSTEM_POWER_STATE from
    // PowerSystemUnspecified to PowerSystemShutdown.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
// The bytes add up to 64: 4 for Size and Version, 4 for the flags, 8 for Address and UINumber, 28
// for DeviceState, 8 for SystemWake and DeviceWake, and 12 for the latencies.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// Hardware resources of a start request; this system's devices have none, so only
// the pointer types are declared.
struct CM_RESOURCE_LIST;
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;
// These are incomplete types: pointers to them can be passed along, but nothing here can read or
// size the lists.
struct IO_RESOURCE_REQUIREMENTS_LIST;
using PIO_RESOURCE_REQUIREMENTS_LIST = IO_RESOURCE_REQUIREMENTS_LIST*;
