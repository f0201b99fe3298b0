// Port Class: the adapter driver's side of the audio port driver. An adapter driver
// hands its dispatch table to Port Class (PcInitializeAdapterDriver), creates its device
// with PcAddAdapterDevice and, in its start routine, creates ports (PcNewPort), joins
// each to a miniport of its own (IPort::Init) and registers the pair as a subdevice
// (PcRegisterSubdevice). Port Class then answers the kernel-streaming requests on the
// subdevice's filters and pins from the miniport's description and through the
// miniport's interfaces.
//
// Objects are reference counted (IUnknown). Kernel objects of Port Class and of the
// drivers built on it derive from CUnknown and are allocated with
// `new (poolType, tag) Type(outer)`, which zeroes them; the last Release deletes them.
//
// Contexts: creation, Init, registration and the start routine run at PASSIVE_LEVEL;
// IServiceSink::RequestService and IPortWavePci::Notify at <= DISPATCH_LEVEL.
#pragma once

#include <new>

#include "platform/nt/dma.h"
#include "platform/nt/ntkernel.h"
#include "platform/nt/power_manager.h"
#include "platform/portcls/ks.h"

// Port Class's own part at the start of an adapter device's extension; the driver's
// own data follows it.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;

// ---- Interface identifiers ----

using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IPort = {
    0x4B580014, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x14}};
inline constexpr GUID IID_IPortWaveCyclic = {
    0x4B580015, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x15}};
inline constexpr GUID IID_IPortWavePci = {
    0x4B580016, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x16}};
inline constexpr GUID IID_IPortTopology = {
    0x4B580017, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x17}};
inline constexpr GUID IID_IPortEvents = {
    0x4B580018, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x18}};
inline constexpr GUID IID_IMiniport = {
    0x4B580019, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x19}};
inline constexpr GUID IID_IMiniportWavePci = {
    0x4B58001A, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1A}};
inline constexpr GUID IID_IMiniportWavePciStream = {
    0x4B58001B, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1B}};
inline constexpr GUID IID_IPortWavePciStream = {
    0x4B58001C, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1C}};
inline constexpr GUID IID_IMiniportTopology = {
    0x4B58001D, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1D}};
inline constexpr GUID IID_IServiceSink = {
    0x4B58001E, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1E}};
inline constexpr GUID IID_IServiceGroup = {
    0x4B58001F, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x1F}};
inline constexpr GUID IID_IDmaChannel = {
    0x4B580020, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x20}};
inline constexpr GUID IID_IPowerNotify = {
    0x4B580021, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x21}};

// Port classes for PcNewPort.
inline constexpr GUID CLSID_PortWaveCyclic = {
    0x4B580022, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x22}};
inline constexpr GUID CLSID_PortWavePci = {
    0x4B580023, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x23}};
inline constexpr GUID CLSID_PortTopology = {
    0x4B580024, 0x4B53, 0x0002, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x24}};

// ---- The reference-counted base ----

struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

// The object's own identity, for aggregation: an inner object's IUnknown forwards to
// the outer one, its NonDelegating forms answer for itself.
struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Base of every reference-counted kernel object. Starts with no reference: the creator
// takes the first with AddRef (or QueryInterface). Must be allocated with the pool form
// of new below.
class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN outerUnknown);
    virtual ~CUnknown();
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;
    // The IUnknown forms: the outer object's when aggregated, else this object's own.
    NTSTATUS OuterQueryInterface(REFIID iid, PVOID* object);
    ULONG OuterAddRef();
    ULONG OuterRelease();

    // Zeroed nonpaged (or paged) pool with the tag; nullptr when the pool fails.
    static void* operator new(size_t bytes, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* object) noexcept;
    static void operator delete(void* object, POOL_TYPE, ULONG) noexcept;

private:
    PUNKNOWN outer_; // nullptr when not aggregated
    volatile LONG references_ = 0;
};

// The IUnknown of a CUnknown-derived class.
#define KX_IMP_UNKNOWN()                                                                                     \
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {                                            \
        return OuterQueryInterface(iid, object);                                                             \
    }                                                                                                        \
    ULONG AddRef() override {                                                                                \
        return OuterAddRef();                                                                                \
    }                                                                                                        \
    ULONG Release() override {                                                                               \
        return OuterRelease();                                                                               \
    }

// ---- Descriptions (what a miniport tells its port) ----

struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);

inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // the verbs the handler takes (PCPROPERTY_ITEM_FLAG_*)
    PCPFNPROPERTY_HANDLER Handler;
};

struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize; // sizeof(PCPROPERTY_ITEM)
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
};

// A property request as a handler sees it. Verb is the request's flags
// (KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT); Value points at ValueSize bytes (a
// kernel copy of the caller's buffer; nullptr when it is empty). The handler sets
// ValueSize to the bytes it wrote (or, for a size query, needs).
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream for a pin request, else nullptr
    ULONG Node;           // ULONG(-1) for a filter or pin request
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize; // bytes after the KSPROPERTY (or KSP_NODE) in the request
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    // The KS part.
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
};

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

inline constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;
using PCCONNECTION_DESCRIPTOR = KSTOPOLOGY_CONNECTION;

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize; // sizeof(PCPIN_DESCRIPTOR)
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize; // sizeof(PCNODE_DESCRIPTOR)
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = const PCFILTER_DESCRIPTOR*;

// ---- Interfaces ----

struct IResourceList; // this system's devices have no hardware resources
using PRESOURCELIST = IResourceList*;

struct IServiceSink : IUnknown {
    // Runs the sink's service (at DISPATCH_LEVEL).
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

struct IServiceGroup : IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK sink) = 0;
    virtual void RemoveMember(PSERVICESINK sink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG delay) = 0;
    virtual void CancelDelayedService() = 0;
};
using PSERVICEGROUP = IServiceGroup*;

struct IDmaChannel : IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG bufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PDMA_ADAPTER GetAdapterObject() = 0;
};
using PDMACHANNEL = IDmaChannel*;

struct IPowerNotify : IUnknown {
    virtual void PowerChangeNotify(POWER_STATE powerState) = 0;
};
using PPOWERNOTIFY = IPowerNotify*;

struct IPortEvents : IUnknown {
    // Event lists are kept by Port Class; this system generates no events.
    virtual void AddEventToEventList(PVOID eventEntry) = 0;
    virtual void GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId,
                                   BOOLEAN nodeEvent, ULONG nodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

struct IPort : IUnknown {
    // Joins the port to its miniport (the miniport's Init and GetDescription run here).
    // `unknownAdapter` is handed to the miniport as it is; Port Class never calls it.
    virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                          PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) = 0;
};
using PPORT = IPort*;

struct IMiniport : IUnknown {
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    // STATUS_NOT_IMPLEMENTED lets Port Class apply its default intersection.
    virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                           PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                           PVOID resultantFormat, PULONG resultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IPortWaveCyclic : IPort {};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

// A stream's access to the audio data of its pin: mappings of the client's buffers, each
// within one page, handed out in the order of the pin's stream requests under the tag the
// stream chooses. GetMapping returns STATUS_NOT_FOUND when none is left; the stream then
// hears MappingAvailable when a request arrives. ReleaseMapping gives a mapping back
// (render: played; capture: filled); a request completes once all of its mappings are
// back. IRQL <= DISPATCH_LEVEL.
struct IPortWavePciStream : IUnknown {
    virtual NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                                PULONG byteCount, PULONG flags) = 0;
    virtual NTSTATUS ReleaseMapping(PVOID tag) = 0;
    virtual NTSTATUS TerminatePacket() = 0;
};
using PPORTWAVEPCISTREAM = IPortWavePciStream*;

struct IPortWavePci : IPort {
    // Runs the service group's service (the streams' service routines) at DISPATCH_LEVEL.
    virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                         PRESOURCELIST resourceList, BOOLEAN scatterGather,
                                         BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                                         BOOLEAN ignoreCount, DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed,
                                         ULONG maximumLength, ULONG dmaPort) = 0;
};
using PPORTWAVEPCI = IPortWavePci*;

struct IPortTopology : IPort {};
using PPORTTOPOLOGY = IPortTopology*;

// A miniport's stream. SetFormat, SetState, RevokeMappings and the release run at
// PASSIVE_LEVEL under the pin's serialisation; MappingAvailable at PASSIVE_LEVEL when a
// request arrives; Service at DISPATCH_LEVEL from the stream's service group.
struct IMiniportWavePciStream : IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS GetPosition(PULONGLONG position) = 0;
    virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) = 0;
    virtual NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* allocatorFraming) = 0;
    virtual NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) = 0;
    virtual void MappingAvailable() = 0;
    virtual void Service() = 0;
};
using PMINIPORTWAVEPCISTREAM = IMiniportWavePciStream*;

struct IMiniportWavePci : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                          PSERVICEGROUP* serviceGroup) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                               PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture,
                               PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                               PSERVICEGROUP* serviceGroup) = 0;
    virtual void Service() = 0;
};
using PMINIPORTWAVEPCI = IMiniportWavePci*;

struct IMiniportTopology : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

// ---- Entry points ----

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Installs Port Class's dispatch routines (create, close, device control, Plug and Play,
// power, system control) and `addDevice` in the driver object.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                   PDRIVER_ADD_DEVICE addDevice);
// Creates the adapter's device on `physicalDeviceObject`'s stack with an extension of
// `deviceExtensionSize` bytes (0: just Port Class's part; otherwise at least
// PORT_CLASS_DEVICE_EXTENSION_SIZE, else STATUS_INVALID_PARAMETER), room for
// `maxObjects` (1..64) subdevices, and `startDevice` run when Plug and Play starts the
// device.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
// A new port of class CLSID_PortWaveCyclic, CLSID_PortWavePci or CLSID_PortTopology
// (STATUS_INVALID_PARAMETER for another), with one reference.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
// Registers an initialised port under `name` (the reference string of its device
// interfaces) and enables its interfaces: KSCATEGORY_AUDIO, and KSCATEGORY_RENDER /
// KSCATEGORY_CAPTURE for a wave filter with a connected render / capture sink pin, or
// KSCATEGORY_TOPOLOGY for a topology filter. STATUS_OBJECT_NAME_COLLISION for a name
// in use; STATUS_INSUFFICIENT_RESOURCES when the device's subdevice limit is reached;
// STATUS_INVALID_DEVICE_REQUEST for a port that was not initialised. An initialised port
// that cannot be registered lets its miniport go (it is of no further use).
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
// Records that `fromPin` of the subdevice `fromUnknown` feeds `toPin` of `toUnknown`
// (both registered on this device). STATUS_INVALID_PARAMETER for an unregistered port or
// a pin the filter does not have.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);
// A service group (an IServiceSink that runs its members' services), one reference.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown);
