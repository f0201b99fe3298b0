// Subdevices of an adapter device: registration under a name with device interfaces per
// category, physical connections between them, and their unregistration.
#include <cstring>

#include "platform/nt/device_interface.h"
#include "platform/portcls/portcls_internal.h"

namespace {

// True when the pin carries data in the given direction and can act as the sink of a connection.
bool SinkPin(const PCPIN_DESCRIPTOR& pin, KSPIN_DATAFLOW flow) {
    return pin.DataFlow == flow &&
           (pin.Communication == KSPIN_COMMUNICATION_SINK || pin.Communication == KSPIN_COMMUNICATION_BOTH);
}

// The interface classes of a filter: the description's own categories, else audio plus
// render / capture for a wave filter whose connections use a render / capture sink pin,
// or plus topology for a topology filter.
ULONG Categories(CPort* port, GUID* out) {
    PPCFILTER_DESCRIPTOR description = port->Description();
    if (description->CategoryCount > 0 && description->Categories != nullptr) {
        // The count is capped at kPcMaxInterfaces, which is the size of the array that
        // PcRegisterSubdevice passes in as out.
        ULONG count =
            description->CategoryCount < kPcMaxInterfaces ? description->CategoryCount : kPcMaxInterfaces;
        for (ULONG i = 0; i < count; ++i) {
            out[i] = description->Categories[i];
        }
        return count;
    }
    ULONG count = 0;
    out[count++] = KSCATEGORY_AUDIO;
    if (port->Kind() == PcPortKind::Topology) {
        out[count++] = KSCATEGORY_TOPOLOGY;
        return count;
    }
    bool render = false;
    bool capture = false;
    for (ULONG i = 0; i < description->ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& connection = description->Connections[i];
        // A connection that leaves the filter from an incoming sink pin marks a render filter. One
        // that arrives at an outgoing sink pin marks a capture filter. A filter can be both.
        if (connection.FromNode == PCFILTER_NODE && connection.FromNodePin < description->PinCount &&
            SinkPin(description->Pins[connection.FromNodePin], KSPIN_DATAFLOW_IN)) {
            render = true;
        }
        if (connection.ToNode == PCFILTER_NODE && connection.ToNodePin < description->PinCount &&
            SinkPin(description->Pins[connection.ToNodePin], KSPIN_DATAFLOW_OUT)) {
            capture = true;
        }
    }
    if (render) {
        out[count++] = KSCATEGORY_RENDER;
    }
    if (capture) {
        out[count++] = KSCATEGORY_CAPTURE;
    }
    return count;
}

// Counting stops at kPcMaxNameChars, so a name of that length or longer returns kPcMaxNameChars,
// which PcRegisterSubdevice rejects.
ULONG NameLength(PCWSTR name) {
    ULONG length = 0;
    while (length < kPcMaxNameChars && name[length] != 0) {
        ++length;
    }
    return length;
}

// Compares count characters, folding only ASCII letters. "Wave" and "WAVE" are equal, while other
// characters must match exactly.
bool SameName(const WCHAR* a, const WCHAR* b, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        WCHAR x = a[i];
        WCHAR y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<WCHAR>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<WCHAR>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Takes no lock itself. PcSubdeviceLink and PcSubdeviceCategories call it with context->mutex
// held.
PC_SUBDEVICE* FindByPort(PC_DEVICE_CONTEXT* context, CPort* port) {
    for (ULONG i = 0; i < context->subdeviceCount; ++i) {
        if (context->subdevices[i].port == port) {
            return &context->subdevices[i];
        }
    }
    return nullptr;
}

// Disables and frees every link, then zeroes the count, so a second call does nothing.
void DisableInterfaces(PC_SUBDEVICE* subdevice) {
    for (ULONG i = 0; i < subdevice->interfaceCount; ++i) {
        (void)IoSetDeviceInterfaceState(&subdevice->links[i], FALSE);
        RtlFreeUnicodeString(&subdevice->links[i]);
    }
    subdevice->interfaceCount = 0;
}

} // namespace

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    if (context == nullptr || name == nullptr || unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = NameLength(name);
    if (length == 0 || length >= kPcMaxNameChars) {
        return STATUS_INVALID_PARAMETER;
    }
    // The name becomes the reference string of each device interface, so path separators are
    // refused.
    for (ULONG i = 0; i < length; ++i) {
        if (name[i] == '\\' || name[i] == '/') {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The reference returned here is either released on every failure path below or kept by the
    // table entry on success.
    CPort* port = PcPortFromUnknown(unknown);
    if (port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!port->Initialised() || port->Device() != deviceObject) {
        port->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // From here a port that cannot be registered lets its miniport go: a miniport holds
    // its port, and nothing else would ever break that pair up.
    CPort* existing = PcFindSubdevice(context, name, length);
    // PcFindSubdevice adds a reference, which is dropped at once. The lookup ignores ASCII case,
    // so "wave" collides with an existing "Wave".
    if (existing != nullptr) {
        existing->Release();
        port->Disconnect();
        port->Release();
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (context->subdeviceCount >= context->maxSubdevices) {
        port->Disconnect();
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zero-initialised, so the terminator after the copied characters is already present for
    // RtlInitUnicodeString.
    PC_SUBDEVICE entry{};
    std::memcpy(entry.name, name, length * sizeof(WCHAR));
    entry.port = port;
    GUID classes[kPcMaxInterfaces];
    const ULONG count = Categories(port, classes);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, entry.name);
    NTSTATUS status = STATUS_SUCCESS;
    // Each link is recorded before it is enabled. If enabling fails, that link is still disabled
    // and freed by the undo loop below.
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(context->pdo, &classes[i], &reference, &link);
        if (!NT_SUCCESS(status)) {
            break;
        }
        entry.interfaceClasses[entry.interfaceCount] = classes[i];
        entry.links[entry.interfaceCount++] = link;
        status = IoSetDeviceInterfaceState(&link, TRUE);
    }
    // Undoes every interface registered so far, then lets the miniport go, as described above.
    if (!NT_SUCCESS(status)) {
        for (ULONG i = 0; i < entry.interfaceCount; ++i) {
            (void)IoSetDeviceInterfaceState(&entry.links[i], FALSE);
            RtlFreeUnicodeString(&entry.links[i]);
        }
        port->Disconnect();
        port->Release();
        return status;
    }
    // The entry becomes visible to lookups only once all its interfaces are enabled.
    ExAcquireFastMutex(&context->mutex);
    context->subdevices[context->subdeviceCount++] = entry;
    ExReleaseFastMutex(&context->mutex);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CPort* from = PcPortFromUnknown(fromUnknown);
    CPort* to = PcPortFromUnknown(toUnknown);
    NTSTATUS status = STATUS_SUCCESS;
    // Both ports must be registered subdevices of this device, and both pins must be in range of
    // their filter descriptions.
    if (from == nullptr || to == nullptr || FindByPort(context, from) == nullptr ||
        FindByPort(context, to) == nullptr || fromPin >= from->Description()->PinCount ||
        toPin >= to->Description()->PinCount) {
        status = STATUS_INVALID_PARAMETER;
    } else if (context->connectionCount >= 4 * context->maxSubdevices) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        ExAcquireFastMutex(&context->mutex);
        context->connections[context->connectionCount++] = PC_PHYSICAL_CONNECTION{from, fromPin, to, toPin};
        ExReleaseFastMutex(&context->mutex);
    }
    // The table keeps raw pointers without references. PcUnregisterSubdevices clears the
    // connections before it releases any port.
    if (from != nullptr) {
        from->Release();
    }
    if (to != nullptr) {
        to->Release();
    }
    return status;
}

// Returns the port with an added reference, which the caller must release, or null. Checking
// name[count] == 0 demands the same length, so "Wave" does not match "Wave2".
CPort* PcFindSubdevice(PC_DEVICE_CONTEXT* context, const WCHAR* name, ULONG count) {
    CPort* found = nullptr;
    ExAcquireFastMutex(&context->mutex);
    for (ULONG i = 0; i < context->subdeviceCount; ++i) {
        if (count < kPcMaxNameChars && SameName(name, context->subdevices[i].name, count) &&
            context->subdevices[i].name[count] == 0) {
            found = context->subdevices[i].port;
            found->AddRef();
            break;
        }
    }
    ExReleaseFastMutex(&context->mutex);
    return found;
}

void PcUnregisterSubdevices(PC_DEVICE_CONTEXT* context) {
    // Open pins stop first: their streams belong to the miniports about to go. A pin
    // that was shut down has no stream, so each round takes pins not yet stopped.
    for (;;) {
        // Pins are taken in batches of up to 16, each AddRef'd under the mutex and shut down
        // outside it. Rounds repeat until no open pin still has a stream.
        CPortPin* pins[16];
        ULONG pinCount = 0;
        ExAcquireFastMutex(&context->mutex);
        for (PLIST_ENTRY entry = context->files.Flink; entry != &context->files && pinCount < 16;
             entry = entry->Flink) {
            auto* file = reinterpret_cast<PC_FILE*>(entry);
            if (file->pin != nullptr && file->pin->Stream() != nullptr) {
                file->pin->AddRef();
                pins[pinCount++] = file->pin;
            }
        }
        ExReleaseFastMutex(&context->mutex);
        if (pinCount == 0) {
            break;
        }
        for (ULONG i = 0; i < pinCount; ++i) {
            pins[i]->Shutdown();
            pins[i]->Release();
        }
    }
    // Then the subdevices, newest first, each out of the table before it is taken down.
    ExAcquireFastMutex(&context->mutex);
    // Cleared first, so PcFindPhysicalConnection cannot hand out ports that are about to be
    // released.
    context->connectionCount = 0;
    ExReleaseFastMutex(&context->mutex);
    for (;;) {
        PC_SUBDEVICE taken;
        ExAcquireFastMutex(&context->mutex);
        const bool any = context->subdeviceCount > 0;
        if (any) {
            // The entry is copied out and the count lowered under the mutex, so lookups no longer
            // find it while it is being taken down outside the mutex.
            taken = context->subdevices[--context->subdeviceCount];
        }
        ExReleaseFastMutex(&context->mutex);
        if (!any) {
            return;
        }
        DisableInterfaces(&taken);
        taken.port->Disconnect();
        taken.port->Release();
    }
}

ULONG PcSubdeviceLink(PC_DEVICE_CONTEXT* context, CPort* port, WCHAR* out, ULONG capacity) {
    ULONG written = 0;
    ExAcquireFastMutex(&context->mutex);
    PC_SUBDEVICE* subdevice = FindByPort(context, port);
    if (subdevice != nullptr && subdevice->interfaceCount > 0) {
        // Length is in bytes. For example, Length 120 gives 60 units and needs capacity 61 for the
        // terminator. The function returns 0 when the capacity is too small or there is no link.
        const ULONG units = subdevice->links[0].Length / sizeof(WCHAR);
        if (units + 1 <= capacity) {
            std::memcpy(out, subdevice->links[0].Buffer, units * sizeof(WCHAR));
            out[units] = 0;
            written = units + 1;
        }
    }
    ExReleaseFastMutex(&context->mutex);
    return written;
}

ULONG PcSubdeviceCategories(PC_DEVICE_CONTEXT* context, CPort* port, GUID* out, ULONG capacity) {
    ULONG count = 0;
    ExAcquireFastMutex(&context->mutex);
    PC_SUBDEVICE* subdevice = FindByPort(context, port);
    if (subdevice != nullptr) {
        // Copies at most capacity classes, in registration order, and returns how many were
        // copied.
        for (; count < subdevice->interfaceCount && count < capacity; ++count) {
            out[count] = subdevice->interfaceClasses[count];
        }
    }
    ExReleaseFastMutex(&context->mutex);
    return count;
}

bool PcFindPhysicalConnection(PC_DEVICE_CONTEXT* context, CPort* port, ULONG pin, CPort** other,
                              ULONG* otherPin) {
    bool found = false;
    ExAcquireFastMutex(&context->mutex);
    // Connections match in either direction, and the first match wins. On no match, other and
    // otherPin are left untouched.
    for (ULONG i = 0; i < context->connectionCount && !found; ++i) {
        const PC_PHYSICAL_CONNECTION& connection = context->connections[i];
        if (connection.from == port && connection.fromPin == pin) {
            *other = connection.to;
            *otherPin = connection.toPin;
            found = true;
        } else if (connection.to == port && connection.toPin == pin) {
            *other = connection.from;
            *otherPin = connection.fromPin;
            found = true;
        }
    }
    ExReleaseFastMutex(&context->mutex);
    return found;
}
