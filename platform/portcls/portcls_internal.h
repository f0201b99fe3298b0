// Port Class inside: the adapter device's context, the ports, pins and open files.
//
// Locking: the device context's mutex guards the subdevice table and the list of open
// files; Plug and Play changes the table only from its own thread, requests look it up
// from theirs. A pin's own lock serialises its state and format changes.
#pragma once

#include "platform/nt/spinlock.h"
#include "platform/portcls/portcls.h"

inline constexpr ULONG kPcTagDevice = KX_TAG("PcDv");
inline constexpr ULONG kPcTagPort = KX_TAG("PcPt");
inline constexpr ULONG kPcTagFile = KX_TAG("PcFo");
inline constexpr ULONG kPcTagRequest = KX_TAG("PcRq");
inline constexpr ULONG kPcTagService = KX_TAG("PcSg");
inline constexpr ULONG kPcTagDma = KX_TAG("PcDm");
inline constexpr ULONG kPcTagStream = KX_TAG("PcSr");

inline constexpr ULONG kPcMaxPins = 16;
inline constexpr ULONG kPcMaxSubdevices = 64;
inline constexpr ULONG kPcMaxNameChars = 64;
inline constexpr ULONG kPcMaxInterfaces = 3;
// Property buffers beyond this are refused rather than copied.
inline constexpr ULONG kPcMaxPropertyBuffer = 64 * 1024;

// Recovers Port Class's port object behind an IUnknown (QueryInterface answers it with a
// reference, as CPort*).
inline constexpr GUID IID_KxPortClassPort = {
    0x5B1E7C40, 0x2D8A, 0x4F61, {0x9C, 0x33, 0x71, 0x0E, 0x4A, 0x6D, 0x21, 0x90}};

enum class PcPortKind : ULONG { WaveCyclic, WavePci, Topology };

struct PC_DEVICE_CONTEXT;
class CPortPin;

class CPort : public CUnknown,
              public IPortWaveCyclic,
              public IPortWavePci,
              public IPortTopology,
              public IPortEvents {
public:
    explicit CPort(PcPortKind kind);
    ~CPort() override;
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) override;
    // IPortWavePci
    void Notify(PSERVICEGROUP serviceGroup) override;
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                 PRESOURCELIST resourceList, BOOLEAN scatterGather, BOOLEAN dma32BitAddresses,
                                 BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount, DMA_WIDTH dmaWidth,
                                 DMA_SPEED dmaSpeed, ULONG maximumLength, ULONG dmaPort) override;
    // IPortEvents
    void AddEventToEventList(PVOID eventEntry) override;
    void GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                           ULONG nodeId) override;

    IPort* AsPort() { return static_cast<IPortWavePci*>(this); }
    PcPortKind Kind() const { return kind_; }
    bool Initialised() const { return description_ != nullptr; }
    PPCFILTER_DESCRIPTOR Description() const { return description_; }
    PDEVICE_OBJECT Device() const { return device_; }
    // The description and the miniport (referenced) together, for one request: both
    // nullptr once the subdevice is gone. The caller releases the miniport.
    void Snapshot(PPCFILTER_DESCRIPTOR* description, PMINIPORT* miniport);
    // The miniport's power notification, referenced, or nullptr.
    PPOWERNOTIFY PowerNotify();
    // Drops the miniport (and with it the references a miniport holds on its port), when
    // the subdevice goes away. Later requests find no miniport.
    void Disconnect();

    // Pin instance bookkeeping (global counts; a filter has no count of its own here).
    bool TakePinInstance(ULONG pin);
    void ReturnPinInstance(ULONG pin);
    ULONG PinInstances(ULONG pin);

private:
    PcPortKind kind_;
    PDEVICE_OBJECT device_ = nullptr;
    PMINIPORT miniport_ = nullptr;
    PMINIPORTWAVEPCI wavePci_ = nullptr;
    PSERVICEGROUP miniportServiceGroup_ = nullptr;
    PPCFILTER_DESCRIPTOR description_ = nullptr;
    KSPIN_LOCK lock_{}; // the miniport pointers, the description and the instance counts
    ULONG instances_[kPcMaxPins] = {};
};

struct PC_STREAM_REQUEST;

// A pin: the stream a miniport made for it, the pin's state, and its stream requests.
// The requests' client buffers are handed to the stream as page-sized mappings
// (GetMapping, in request order); a request completes when every mapping of it was
// released, in the order the requests came. The pin is a member of the stream's service
// group: the group's service runs the stream's Service.
class CPortPin : public CUnknown, public IPortWavePciStream, public IServiceSink {
public:
    CPortPin();
    ~CPortPin() override;
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IPortWavePciStream (IRQL <= DISPATCH_LEVEL). GetMapping gives the next piece of the
    // queued requests under the stream's `tag`, STATUS_NOT_FOUND when none is left (the
    // stream then hears MappingAvailable when a request comes). ReleaseMapping with a tag
    // that names no mapping handed out is STATUS_INVALID_PARAMETER.
    NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress, PULONG byteCount,
                        PULONG flags) override;
    NTSTATUS ReleaseMapping(PVOID tag) override;
    NTSTATUS TerminatePacket() override;
    // IServiceSink: runs the stream's Service (DISPATCH_LEVEL).
    void RequestService() override;

    // Creates the stream of pin `pinId` of `port` with `format` (copied).
    NTSTATUS Create(CPort* port, ULONG pinId, const KSDATAFORMAT* format);
    // Moves through the states between the current one and `target`, one at a time.
    // Reaching STOP completes the requests still queued with STATUS_CANCELLED.
    NTSTATUS SetState(KSSTATE target);
    KSSTATE State() const { return state_; }
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    const KSDATAFORMAT* Format() const { return format_; }
    PMINIPORTWAVEPCISTREAM Stream() const { return stream_; }
    CPort* Port() const { return port_; }
    ULONG PinId() const { return pinId_; }
    // Stops the stream and lets it go (the pin closes or its subdevice goes away).
    void Shutdown();
    // Serialises state and format changes and the shutdown (PASSIVE_LEVEL).
    void Lock();
    void Unlock();

    // A stream request on the pin's file (PASSIVE_LEVEL): queued and pending, or completed
    // at once with its error. `write` for IOCTL_KS_WRITE_STREAM.
    NTSTATUS SubmitStreamRequest(PIRP irp, bool write);
    // The cancel routine's work for `irp` (pin_stream.cpp).
    void CancelStreamRequest(PIRP irp);

private:
    NTSTATUS NewStream(CPort* port, PPCFILTER_DESCRIPTOR description, PMINIPORT miniport, ULONG pinId,
                       const KSDATAFORMAT* format);
    // Revokes the mappings handed out (the stream drops them) and completes every queued
    // request it can with STATUS_CANCELLED; the rest belong to their cancel routines.
    // Caller holds the pin's lock (PASSIVE_LEVEL).
    void FlushStreamRequests();
    // Revokes the outstanding mappings of `request` (or of all requests when nullptr)
    // from the stream and counts them released. Caller holds the pin's lock.
    void RevokeOutstanding(PC_STREAM_REQUEST* request);
    // Takes the finished requests off the head of the queue into `done` (queue lock held).
    void TakeFinished(LIST_ENTRY* done);
    static void CompleteRequests(LIST_ENTRY* done);
    // Waits until no service of the stream runs (PASSIVE_LEVEL).
    void WaitForServices();

    CPort* port_ = nullptr;
    ULONG pinId_ = 0;
    bool instanceTaken_ = false;
    bool capture_ = false;
    KSSTATE state_ = KSSTATE_STOP;
    PKSDATAFORMAT format_ = nullptr;
    PMINIPORTWAVEPCISTREAM stream_ = nullptr;
    PDMACHANNEL dmaChannel_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    bool memberOfGroup_ = false;
    KEVENT lock_{};
    // The request queue, the mapping hand-out and the service count.
    KSPIN_LOCK queueLock_{};
    LIST_ENTRY requests_{};
    bool wantsMapping_ = false;
    bool servicesOpen_ = false;
    LONG servicesRunning_ = 0;
};

// The cancel routine of a queued stream request.
void PcCancelStreamRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

struct PC_SUBDEVICE {
    WCHAR name[kPcMaxNameChars];
    CPort* port; // referenced
    ULONG interfaceCount;
    GUID interfaceClasses[kPcMaxInterfaces];
    UNICODE_STRING links[kPcMaxInterfaces];
};

struct PC_PHYSICAL_CONNECTION {
    CPort* from; // not referenced: both ends are subdevices of the table
    ULONG fromPin;
    CPort* to;
    ULONG toPin;
};

enum class PcFileKind : ULONG { Filter, Pin };

// What FILE_OBJECT::FsContext holds for an open filter or pin.
struct PC_FILE {
    LIST_ENTRY link; // in the device context's open files
    PcFileKind kind;
    CPort* port;   // referenced
    CPortPin* pin; // referenced, for a pin
};

struct PC_DEVICE_CONTEXT {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PCPFNSTARTDEVICE startDevice;
    ULONG maxSubdevices;
    ULONG subdeviceCount;
    PC_SUBDEVICE* subdevices;
    ULONG connectionCount;
    PC_PHYSICAL_CONNECTION* connections; // 4 per subdevice at most
    FAST_MUTEX mutex;
    LIST_ENTRY files;
    DEVICE_POWER_STATE devicePower;
    BOOLEAN started;
};

// The context behind an adapter device made by PcAddAdapterDevice, or nullptr.
PC_DEVICE_CONTEXT* PcDeviceContext(PDEVICE_OBJECT deviceObject);
// The pool type for Port Class's own nonpaged objects on this system.
POOL_TYPE PcNonPagedPool();
// The port behind an IUnknown that Port Class made (referenced), or nullptr.
CPort* PcPortFromUnknown(PUNKNOWN unknown);

// Subdevices (subdevices.cpp).
// Finds the subdevice named `name` (count code units, case-insensitive) and returns its
// port referenced, or nullptr.
CPort* PcFindSubdevice(PC_DEVICE_CONTEXT* context, const WCHAR* name, ULONG count);
// Unregisters every subdevice: pins stopped, interfaces disabled, miniports dropped.
void PcUnregisterSubdevices(PC_DEVICE_CONTEXT* context);
// The first interface link of the subdevice behind `port` into `out` (zero-terminated);
// the code units written, terminator included, or 0 when not registered.
ULONG PcSubdeviceLink(PC_DEVICE_CONTEXT* context, CPort* port, WCHAR* out, ULONG capacity);
// The interface classes of the subdevice behind `port`; the count.
ULONG PcSubdeviceCategories(PC_DEVICE_CONTEXT* context, CPort* port, GUID* out, ULONG capacity);
// The physical connection at `pin` of `port`: the other end. false when none.
bool PcFindPhysicalConnection(PC_DEVICE_CONTEXT* context, CPort* port, ULONG pin, CPort** other,
                              ULONG* otherPin);

// Requests on files (file_requests.cpp, properties.cpp).
NTSTATUS PcDispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcDispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcDispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
// Closes every file still open (the device goes away and will get no more closes).
void PcCloseAllFiles(PC_DEVICE_CONTEXT* context);

// A property request on an open file, with kernel copies of the buffers. `input` holds
// inputLength >= sizeof(KSPROPERTY) bytes; `output` outputLength bytes (nullptr when 0).
// *information receives the bytes answered (or needed, with STATUS_BUFFER_OVERFLOW).
NTSTATUS PcHandleProperty(PC_DEVICE_CONTEXT* context, PC_FILE* file, PIRP irp, const UCHAR* input,
                          ULONG inputLength, UCHAR* output, ULONG outputLength, ULONG_PTR* information);

// Removal: detaches and deletes the adapter device and frees the context.
void PcDeleteAdapterDevice(PC_DEVICE_CONTEXT* context);

// Plug and Play and power (adapter_pnp.cpp, adapter_power.cpp).
NTSTATUS PcDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);

// Helpers for answers.
// Writes `bytes` of `value` when the output has room: STATUS_BUFFER_OVERFLOW with the
// size for an empty output, STATUS_BUFFER_TOO_SMALL for a short one.
NTSTATUS PcAnswer(UCHAR* output, ULONG outputLength, const void* value, ULONG bytes, ULONG_PTR* information);
// A GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and a terminating zero (39 units).
void PcGuidText(const GUID& guid, WCHAR out[39]);
// True when the range's major format, subformat and specifier match the format's,
// wildcards matching anything.
bool PcRangeMatches(const KSDATARANGE& range, const KSDATAFORMAT& format);
