// Property requests on filters and pins: the pin and topology sets Port Class answers
// from the miniport's description, physical connections, data intersection, the pin's
// connection state, format, framing and position, and the automation tables of the
// filter, its nodes and its pins.
#include <cstring>

#include "platform/portcls/portcls_internal.h"

namespace {

// Picks out the verb bits. PcHandleProperty requires exactly one of the three to be set.
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
// The node value given to handlers for filter and pin properties that are not aimed at a node.
constexpr ULONG kNoNode = 0xFFFFFFFF;

// One property call, built by PcHandleProperty and passed by reference through every handler
// below. The input begins with the KSPROPERTY that property points to a copy of. The output
// receives the value, and information receives the byte count reported back.
struct Request {
    PC_DEVICE_CONTEXT* context;
    PC_FILE* file;
    PPCFILTER_DESCRIPTOR description; // taken with the miniport for the whole request
    PMINIPORT miniport;
    PIRP irp;
    const UCHAR* input;
    ULONG inputLength;
    const KSPROPERTY* property;
    ULONG verb;
    UCHAR* output;
    ULONG outputLength;
    ULONG_PTR* information;
};

// A KSMULTIPLE_ITEM answer built in pool: header, then items.
class MultipleItem {
public:
    // The buffer is zero-filled, so the padding between aligned items stays zero. If the
    // allocation fails, Add refuses every item and Answer reports STATUS_INSUFFICIENT_RESOURCES.
    explicit MultipleItem(ULONG capacity) : capacity_(capacity) {
        buffer_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(PcNonPagedPool(), capacity_, kPcTagRequest));
        if (buffer_ != nullptr) {
            std::memset(buffer_, 0, capacity_);
        }
    }
    ~MultipleItem() {
        if (buffer_ != nullptr) {
            ExFreePoolWithTag(buffer_, kPcTagRequest);
        }
    }
    MultipleItem(const MultipleItem&) = delete;
    MultipleItem& operator=(const MultipleItem&) = delete;

    // Copies bytes but advances by alignedBytes. Refuses an item that would pass the capacity. For
    // example, three GUID items in a capacity of sizeof(KSMULTIPLE_ITEM)+48 move used_ up by 16
    // each and fill it exactly.
    bool Add(const void* item, ULONG bytes, ULONG alignedBytes) {
        if (buffer_ == nullptr || used_ + alignedBytes > capacity_) {
            return false;
        }
        std::memcpy(buffer_ + used_, item, bytes);
        used_ += alignedBytes;
        count_++;
        return true;
    }
    // The header is written last, with Size covering the header plus all items and Count the
    // number added. The whole buffer then goes out through PcAnswer.
    NTSTATUS Answer(const Request& request) {
        if (buffer_ == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(buffer_);
        header->Size = used_;
        header->Count = count_;
        return PcAnswer(request.output, request.outputLength, buffer_, used_, request.information);
    }

private:
    ULONG capacity_;
    UCHAR* buffer_ = nullptr;
    // Items start right after the header.
    ULONG used_ = sizeof(KSMULTIPLE_ITEM);
    ULONG count_ = 0;
};

// Answers one fixed-size value.
template <class Value> NTSTATUS AnswerValue(const Request& request, const Value& value) {
    return PcAnswer(request.output, request.outputLength, &value, static_cast<ULONG>(sizeof value),
                    request.information);
}

// The property's request structure (KSP_PIN, KSP_NODE) from the input; false when the
// input is too short to hold it.
template <class Header> bool ReadHeader(const Request& request, Header* header) {
    // Copying into a local avoids reading a possibly unaligned input buffer in place.
    if (request.inputLength < sizeof(Header)) {
        return false;
    }
    std::memcpy(header, request.input, sizeof(Header));
    return true;
}

// A node request naming one of the filter's nodes.
NTSTATUS ReadNode(const Request& request, KSP_NODE* node) {
    // A filter with no nodes rejects every node id.
    if (!ReadHeader(request, node) || node->NodeId >= request.description->NodeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AnswerGuidText(const Request& request, const GUID& guid) {
    // 38 characters of braced GUID text plus the terminator. The answer is 78 bytes with the
    // terminator included.
    WCHAR text[39];
    PcGuidText(guid, text);
    return PcAnswer(request.output, request.outputLength, text, sizeof text, request.information);
}

// Basic support that Port Class gives for a property whose handler does not take it:
// the access flags, or the whole description when there is room.
NTSTATUS DefaultBasicSupport(const Request& request, ULONG accessFlags) {
    // A zero-length output is a size query. One shorter than a ULONG is refused. One that holds a
    // ULONG but not a full description gets only the access flags. Otherwise the full description
    // is written, with every member count left at zero.
    if (request.outputLength == 0) {
        *request.information = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request.outputLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request.outputLength < sizeof(KSPROPERTY_DESCRIPTION)) {
        return AnswerValue(request, accessFlags);
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = accessFlags;
    description.DescriptionSize = sizeof description;
    return AnswerValue(request, description);
}

// Looks the property up in an automation table and runs its handler.
NTSTATUS DispatchAutomation(const Request& request, const PCAUTOMATION_TABLE* table, ULONG node,
                            ULONG instanceOffset, PUNKNOWN minorTarget) {
    // The first item whose set and id match wins. A missing table, item or handler gives
    // STATUS_NOT_FOUND, which lets callers tell an unhandled property from a refused one.
    if (table == nullptr || table->Properties == nullptr) {
        return STATUS_NOT_FOUND;
    }
    const PCPROPERTY_ITEM* item = nullptr;
    for (ULONG i = 0; i < table->PropertyCount && item == nullptr; ++i) {
        const PCPROPERTY_ITEM& candidate = table->Properties[i];
        if (candidate.Set != nullptr && *candidate.Set == request.property->Set &&
            candidate.Id == request.property->Id) {
            item = &candidate;
        }
    }
    if (item == nullptr || item->Handler == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // A verb the item does not list is refused, except basic support, which is built from the
    // item's get and set flags.
    if ((item->Flags & request.verb) == 0) {
        if (request.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            return DefaultBasicSupport(request, item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCPROPERTY_REQUEST call{};
    call.MajorTarget = request.miniport;
    call.MinorTarget = minorTarget;
    call.Node = node;
    call.PropertyItem = item;
    call.Verb = request.verb;
    // The instance data is whatever follows the request header: sizeof(KSP_NODE) for node requests
    // and sizeof(KSPROPERTY) otherwise. For example, a 36-byte node request with a 32-byte
    // KSP_NODE gives 4 instance bytes. With no bytes left over, Instance is null.
    call.InstanceSize = request.inputLength - instanceOffset;
    call.Instance = call.InstanceSize > 0 ? const_cast<UCHAR*>(request.input + instanceOffset) : nullptr;
    // ValueSize goes in as the output capacity. The handler sets it to the bytes written or
    // needed, and that becomes the reported information.
    call.ValueSize = request.outputLength;
    call.Value = request.output;
    call.Irp = request.irp;
    const NTSTATUS status = item->Handler(&call);
    // A handler cannot claim to have written more than it was given.
    if (NT_SUCCESS(status) && call.ValueSize > request.outputLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *request.information = call.ValueSize;
    return status;
}

// Used by the read-only pin and topology sets. GET passes. Basic support is answered as get-only,
// and SET is refused, with the result left in *status.
bool OnlyGet(const Request& request, NTSTATUS* status) {
    if (request.verb == KSPROPERTY_TYPE_GET) {
        return true;
    }
    *status = request.verb == KSPROPERTY_TYPE_BASICSUPPORT ? DefaultBasicSupport(request, KSPROPERTY_TYPE_GET)
                                                           : STATUS_INVALID_DEVICE_REQUEST;
    return false;
}

// The default intersection: the filter's range itself, the client's values in place of
// its wildcards.
NTSTATUS DefaultIntersection(const Request& request, const KSDATARANGE& client, const KSDATARANGE& mine) {
    // Only the KSDATAFORMAT header is answered, with FormatSize reset to its size, so any
    // range-specific tail of the filter's range is not part of the result. For example, a wildcard
    // major format in the filter's range takes the client's major format.
    KSDATAFORMAT result = mine;
    result.FormatSize = sizeof(KSDATAFORMAT);
    if (result.MajorFormat == KSDATAFORMAT_TYPE_WILDCARD) {
        result.MajorFormat = client.MajorFormat;
    }
    if (result.SubFormat == KSDATAFORMAT_SUBTYPE_WILDCARD) {
        result.SubFormat = client.SubFormat;
    }
    if (result.Specifier == KSDATAFORMAT_SPECIFIER_WILDCARD) {
        result.Specifier = client.Specifier;
    }
    return AnswerValue(request, result);
}

// The input is a KSP_PIN followed by a KSMULTIPLE_ITEM of client ranges, whose Size must fit in
// what follows the KSP_PIN. Each client range is tried against the pin's ranges in order.
// STATUS_NO_MATCH from the miniport moves on to the next pin range. STATUS_NOT_IMPLEMENTED falls
// back to DefaultIntersection. Any other status, success or failure, ends the search and is
// returned. When nothing matches, the result is STATUS_NO_MATCH.
NTSTATUS DataIntersection(const Request& request, ULONG pinId, const PCPIN_DESCRIPTOR& pin) {
    if (request.inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* items = request.input + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, items, sizeof header);
    const ULONG available = request.inputLength - sizeof(KSP_PIN);
    if (header.Size < sizeof header || header.Size > available) {
        return STATUS_INVALID_PARAMETER;
    }
    PMINIPORT miniport = request.miniport;
    ULONG offset = sizeof header;
    for (ULONG i = 0; i < header.Count; ++i) {
        // Each range's fixed part and its declared FormatSize must lie inside the list. A short or
        // overrunning range fails the whole request.
        if (offset + sizeof(KSDATARANGE) > header.Size) {
            return STATUS_INVALID_PARAMETER;
        }
        KSDATARANGE range;
        std::memcpy(&range, items + offset, sizeof range);
        if (range.FormatSize < sizeof(KSDATARANGE) || offset + range.FormatSize > header.Size) {
            return STATUS_INVALID_PARAMETER;
        }
        // The miniport reads the client's whole range (its tail included): an aligned copy.
        auto* client = static_cast<PKSDATARANGE>(
            ExAllocatePoolWithTag(PcNonPagedPool(), range.FormatSize, kPcTagRequest));
        if (client == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(client, items + offset, range.FormatSize);
        for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
            PKSDATARANGE mine = pin.DataRanges[r];
            if (mine == nullptr || !PcRangeMatches(*mine, *client) || !PcRangeMatches(*client, *mine)) {
                continue;
            }
            ULONG resultLength = 0;
            NTSTATUS status = miniport->DataRangeIntersection(pinId, client, mine, request.outputLength,
                                                              request.output, &resultLength);
            if (status == STATUS_NOT_IMPLEMENTED) {
                status = DefaultIntersection(request, *client, *mine);
            } else if (status != STATUS_NO_MATCH) {
                // The miniport's resultLength is reported even on a failure, so a buffer-size
                // answer still tells the client how much to give.
                if (NT_SUCCESS(status) && resultLength > request.outputLength) {
                    status = STATUS_BUFFER_TOO_SMALL;
                }
                *request.information = resultLength;
            }
            if (status != STATUS_NO_MATCH) {
                ExFreePoolWithTag(client, kPcTagRequest);
                return status;
            }
        }
        ExFreePoolWithTag(client, kPcTagRequest);
        // Client ranges are packed at aligned offsets, so the next one starts past the padding.
        offset += KxAlignRange(range.FormatSize);
    }
    return STATUS_NO_MATCH;
}

// The peer port and pin come from the device's physical connections. The answer holds up to 512
// WCHARs of the peer subdevice's link name. Size counts only the units written, so 40 units give
// the fixed part plus 80 bytes. With no link name, the result is STATUS_NOT_FOUND.
NTSTATUS PhysicalConnection(const Request& request, ULONG pinId) {
    CPort* other = nullptr;
    ULONG otherPin = 0;
    if (!PcFindPhysicalConnection(request.context, request.file->port, pinId, &other, &otherPin)) {
        return STATUS_NOT_FOUND;
    }
    constexpr ULONG kLinkUnits = 512;
    const ULONG bytes = offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + kLinkUnits * sizeof(WCHAR);
    auto* answer =
        static_cast<KSPIN_PHYSICALCONNECTION*>(ExAllocatePoolWithTag(PcNonPagedPool(), bytes, kPcTagRequest));
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG units = PcSubdeviceLink(request.context, other, answer->SymbolicLinkName, kLinkUnits);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (units > 0) {
        answer->Size = offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + units * sizeof(WCHAR);
        answer->Pin = otherPin;
        status = PcAnswer(request.output, request.outputLength, answer, answer->Size, request.information);
    }
    ExFreePoolWithTag(answer, kPcTagRequest);
    return status;
}

NTSTATUS PinProperty(const Request& request) {
    PPCFILTER_DESCRIPTOR description = request.description;
    NTSTATUS status = STATUS_SUCCESS;
    if (!OnlyGet(request, &status)) {
        return status;
    }
    // The pin count needs no KSP_PIN; every other pin property needs one naming an existing pin.
    if (request.property->Id == KSPROPERTY_PIN_CTYPES) {
        const ULONG count = description->PinCount;
        return AnswerValue(request, count);
    }
    KSP_PIN pinRequest;
    if (!ReadHeader(request, &pinRequest)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG pinId = pinRequest.PinId;
    if (pinId >= description->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR& pin = description->Pins[pinId];
    switch (request.property->Id) {
    case KSPROPERTY_PIN_DATAFLOW: {
        const ULONG flow = pin.DataFlow;
        return AnswerValue(request, flow);
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        const ULONG communication = pin.Communication;
        return AnswerValue(request, communication);
    }
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances{};
        // PossibleCount is the filter or global limit, depending on the property. CurrentCount is
        // the port's single counter in both cases.
        instances.PossibleCount = request.property->Id == KSPROPERTY_PIN_CINSTANCES
                                      ? pin.MaxFilterInstanceCount
                                      : pin.MaxGlobalInstanceCount;
        instances.CurrentCount = request.file->port->PinInstances(pinId);
        return AnswerValue(request, instances);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: {
        const ULONG necessary = pin.MinFilterInstanceCount;
        return AnswerValue(request, necessary);
    }
    case KSPROPERTY_PIN_DATARANGES: {
        // The first pass sizes the list with the same aligned sizes the second pass adds, so no
        // Add is refused. Null range entries are skipped in both passes.
        ULONG capacity = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
            capacity += pin.DataRanges[i] != nullptr ? KxAlignRange(pin.DataRanges[i]->FormatSize) : 0;
        }
        MultipleItem list(capacity);
        for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
            if (pin.DataRanges[i] != nullptr) {
                list.Add(pin.DataRanges[i], pin.DataRanges[i]->FormatSize,
                         KxAlignRange(pin.DataRanges[i]->FormatSize));
            }
        }
        return list.Answer(request);
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (pin.Category == nullptr) {
            return STATUS_NOT_FOUND;
        }
        // The category is answered as a raw 16-byte GUID, unlike the name, which is answered as
        // text.
        return PcAnswer(request.output, request.outputLength, pin.Category, sizeof(GUID),
                        request.information);
    case KSPROPERTY_PIN_NAME:
        // The friendly text behind a name identifier lives in the installation; the
        // identifier itself is the answer here (the category when the pin has no name).
        if (pin.Name != nullptr) {
            return AnswerGuidText(request, *pin.Name);
        }
        if (pin.Category != nullptr) {
            return AnswerGuidText(request, *pin.Category);
        }
        return STATUS_NOT_FOUND;
    case KSPROPERTY_PIN_PHYSICALCONNECTION:
        return PhysicalConnection(request, pinId);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(request, pinId, pin);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS TopologyProperty(const Request& request) {
    PPCFILTER_DESCRIPTOR description = request.description;
    NTSTATUS status = STATUS_SUCCESS;
    if (!OnlyGet(request, &status)) {
        return status;
    }
    switch (request.property->Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES: {
        // At most kPcMaxInterfaces categories are reported.
        GUID categories[kPcMaxInterfaces];
        const ULONG count =
            PcSubdeviceCategories(request.context, request.file->port, categories, kPcMaxInterfaces);
        MultipleItem list(sizeof(KSMULTIPLE_ITEM) + count * sizeof(GUID));
        for (ULONG i = 0; i < count; ++i) {
            list.Add(&categories[i], sizeof(GUID), sizeof(GUID));
        }
        return list.Answer(request);
    }
    case KSPROPERTY_TOPOLOGY_NODES: {
        MultipleItem list(sizeof(KSMULTIPLE_ITEM) + description->NodeCount * sizeof(GUID));
        for (ULONG i = 0; i < description->NodeCount; ++i) {
            // A node with no type still takes up an entry, so Count equals NodeCount and entry i
            // belongs to node i.
            const GUID type = description->Nodes[i].Type != nullptr ? *description->Nodes[i].Type : GUID{};
            list.Add(&type, sizeof type, sizeof type);
        }
        return list.Answer(request);
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS: {
        MultipleItem list(sizeof(KSMULTIPLE_ITEM) +
                          description->ConnectionCount * sizeof(KSTOPOLOGY_CONNECTION));
        for (ULONG i = 0; i < description->ConnectionCount; ++i) {
            list.Add(&description->Connections[i], sizeof(KSTOPOLOGY_CONNECTION),
                     sizeof(KSTOPOLOGY_CONNECTION));
        }
        return list.Answer(request);
    }
    case KSPROPERTY_TOPOLOGY_NAME: {
        KSP_NODE node;
        if (const NTSTATUS read = ReadNode(request, &node); !NT_SUCCESS(read)) {
            return read;
        }
        const PCNODE_DESCRIPTOR& descriptor = description->Nodes[node.NodeId];
        // The node's name is used, then its type when it has no name. With neither, the result is
        // STATUS_NOT_FOUND.
        const GUID* name = descriptor.Name != nullptr ? descriptor.Name : descriptor.Type;
        return name != nullptr ? AnswerGuidText(request, *name) : STATUS_NOT_FOUND;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS NodeProperty(const Request& request) {
    PPCFILTER_DESCRIPTOR description = request.description;
    KSP_NODE node;
    if (const NTSTATUS read = ReadNode(request, &node); !NT_SUCCESS(read)) {
        return read;
    }
    // From a pin file the handler's minor target is that pin's stream; from a filter file it is
    // null.
    PUNKNOWN stream = request.file->pin != nullptr ? request.file->pin->Stream() : nullptr;
    return DispatchAutomation(request, description->Nodes[node.NodeId].AutomationTable, node.NodeId,
                              sizeof(KSP_NODE), stream);
}

NTSTATUS ConnectionProperty(const Request& request, CPortPin* pin) {
    const ULONG id = request.property->Id;
    // Basic support is answered without the pin lock. State and format are get and set, and every
    // other connection property is get-only.
    if (request.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG flags = id == KSPROPERTY_CONNECTION_STATE || id == KSPROPERTY_CONNECTION_DATAFORMAT
                                ? KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET
                                : KSPROPERTY_TYPE_GET;
        return DefaultBasicSupport(request, flags);
    }
    // The lock is held across the whole switch, so state, format and stream cannot change
    // mid-request. Every case breaks rather than returns, so Unlock is always reached.
    pin->Lock();
    NTSTATUS status = STATUS_NOT_FOUND;
    switch (id) {
    case KSPROPERTY_CONNECTION_STATE:
        if (request.verb == KSPROPERTY_TYPE_GET) {
            const ULONG state = pin->State();
            status = AnswerValue(request, state);
        } else if (request.outputLength < sizeof(ULONG)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            ULONG state;
            std::memcpy(&state, request.output, sizeof state);
            status = pin->SetState(static_cast<KSSTATE>(state));
        }
        break;
    case KSPROPERTY_CONNECTION_DATAFORMAT:
        if (request.verb == KSPROPERTY_TYPE_GET) {
            const KSDATAFORMAT* format = pin->Format();
            status = format != nullptr ? PcAnswer(request.output, request.outputLength, format,
                                                  format->FormatSize, request.information)
                                       : STATUS_DEVICE_NOT_READY;
        } else {
            KSDATAFORMAT head{};
            if (request.outputLength >= sizeof head) {
                std::memcpy(&head, request.output, sizeof head);
            }
            // The format must declare at least its header size and fit inside the buffer. For
            // example, a 64-byte buffer holding a FormatSize of 80 is rejected.
            status = request.outputLength < sizeof head || head.FormatSize < sizeof head ||
                             head.FormatSize > request.outputLength
                         ? STATUS_INVALID_PARAMETER
                         : pin->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(request.output));
        }
        break;
    case KSPROPERTY_CONNECTION_ALLOCATORFRAMING:
        if (request.verb != KSPROPERTY_TYPE_GET) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (pin->Stream() == nullptr) {
            status = STATUS_DEVICE_NOT_READY;
        } else {
            KSALLOCATOR_FRAMING framing{};
            status = pin->Stream()->GetAllocatorFraming(&framing);
            if (NT_SUCCESS(status)) {
                status = AnswerValue(request, framing);
            }
        }
        break;
    default:
        break;
    }
    pin->Unlock();
    return status;
}

// The stream is read under the pin lock, and the answer is written after the lock is dropped. Play
// and write offsets are both set to the stream's single position.
NTSTATUS PositionProperty(const Request& request, CPortPin* pin) {
    if (request.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        return DefaultBasicSupport(request, KSPROPERTY_TYPE_GET);
    }
    if (request.verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    pin->Lock();
    NTSTATUS status = STATUS_DEVICE_NOT_READY;
    KSAUDIO_POSITION position{};
    if (pin->Stream() != nullptr) {
        status = pin->Stream()->GetPosition(&position.PlayOffset);
        position.WriteOffset = position.PlayOffset;
    }
    pin->Unlock();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AnswerValue(request, position);
}

} // namespace

namespace {

NTSTATUS Dispatch(const Request& request) {
    PC_FILE* file = request.file;
    const KSPROPERTY& property = *request.property;
    // Null here means the port had no miniport joined when the request took its snapshot.
    if (request.description == nullptr || request.miniport == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    // A node request goes to the node's table first, whether the file is a filter or a pin.
    if ((property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
        return NodeProperty(request);
    }
    // A pin file handles connection state and audio position itself, then falls back to the pin's
    // automation table. A filter file handles the pin and topology sets, then falls back to the
    // filter's table.
    if (file->kind == PcFileKind::Pin) {
        CPortPin* pin = file->pin;
        if (property.Set == KSPROPSETID_Connection) {
            return ConnectionProperty(request, pin);
        }
        if (property.Set == KSPROPSETID_Audio && property.Id == KSPROPERTY_AUDIO_POSITION) {
            return PositionProperty(request, pin);
        }
        const PCPIN_DESCRIPTOR& descriptor = request.description->Pins[pin->PinId()];
        return DispatchAutomation(request, descriptor.AutomationTable, kNoNode, sizeof(KSPROPERTY),
                                  pin->Stream());
    }
    if (property.Set == KSPROPSETID_Pin) {
        return PinProperty(request);
    }
    if (property.Set == KSPROPSETID_Topology) {
        return TopologyProperty(request);
    }
    return DispatchAutomation(request, request.description->AutomationTable, kNoNode, sizeof(KSPROPERTY),
                              nullptr);
}

} // namespace

// information starts at zero, so failures report no bytes unless a handler sets a count. The
// KSPROPERTY is copied out of the input, and the verb must be exactly one of get, set or basic
// support; for example, GET|SET is rejected. The miniport reference from Snapshot is held through
// Dispatch and released afterwards.
NTSTATUS PcHandleProperty(PC_DEVICE_CONTEXT* context, PC_FILE* file, PIRP irp, const UCHAR* input,
                          ULONG inputLength, UCHAR* output, ULONG outputLength, ULONG_PTR* information) {
    *information = 0;
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof property);
    Request request{context,     file,         nullptr,
                    nullptr,     irp,          input,
                    inputLength, &property,    property.Flags & kVerbs,
                    output,      outputLength, information};
    if (request.verb != KSPROPERTY_TYPE_GET && request.verb != KSPROPERTY_TYPE_SET &&
        request.verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    file->port->Snapshot(&request.description, &request.miniport);
    const NTSTATUS status = Dispatch(request);
    if (request.miniport != nullptr) {
        request.miniport->Release();
    }
    return status;
}

// A zero-length output is a size query: it reports the needed bytes with STATUS_BUFFER_OVERFLOW. A
// short buffer reports zero bytes with STATUS_BUFFER_TOO_SMALL.
NTSTATUS PcAnswer(UCHAR* output, ULONG outputLength, const void* value, ULONG bytes, ULONG_PTR* information) {
    if (outputLength == 0) {
        *information = bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < bytes) {
        *information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(output, value, bytes);
    *information = bytes;
    return STATUS_SUCCESS;
}

// Writes the braced, upper-case 8-4-4-4-12 form. The fields are printed as numbers, so memory byte
// order does not matter. Counting 1+8+1+4+1+4+1+4+1+12+1 gives 38 characters, and the terminator
// lands in out[38].
void PcGuidText(const GUID& guid, WCHAR out[39]) {
    static const char kHex[] = "0123456789ABCDEF";
    ULONG at = 0;
    auto put = [&](ULONGLONG value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            out[at++] = static_cast<WCHAR>(kHex[(value >> (4 * i)) & 0xF]);
        }
    };
    out[at++] = '{';
    put(guid.Data1, 8);
    out[at++] = '-';
    put(guid.Data2, 4);
    out[at++] = '-';
    put(guid.Data3, 4);
    out[at++] = '-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out[at++] = '-';
    for (int i = 2; i < 8; ++i) {
        put(guid.Data4[i], 2);
    }
    out[at++] = '}';
    out[at] = 0;
}

// Each of the three GUIDs must be equal, or one side must be KSDATAFORMAT_TYPE_WILDCARD. The test
// is symmetric, so swapping the arguments gives the same result.
bool PcRangeMatches(const KSDATARANGE& range, const KSDATAFORMAT& format) {
    auto same = [](const GUID& a, const GUID& b) {
        return a == b || a == KSDATAFORMAT_TYPE_WILDCARD || b == KSDATAFORMAT_TYPE_WILDCARD;
    };
    return same(range.MajorFormat, format.MajorFormat) && same(range.SubFormat, format.SubFormat) &&
           same(range.Specifier, format.Specifier);
}
