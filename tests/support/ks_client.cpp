/*
 * Lets kernel-side tests act as a kernel-streaming client without handles. KsFile resolves a
 * device interface link to its device object and builds its own FILE_OBJECT, named by the link's
 * reference string plus, for a pin, the pin marker and connect bytes. It sends create,
 * device-control and close IRPs to that device, each waited for through KxCallDriverAndWait.
 * StreamRequest sends one read or write stream IRP on an open pin without waiting; a completion
 * routine records the result and signals an event that the test polls or waits on. The free
 * functions build the connect bytes and property requests these calls carry.
 */
#include "tests/support/ks_client.h"

#include <cstring>

#include "platform/nt/device_interface.h"

namespace kalix::ks_client {

NTSTATUS KsFile::Open(const std::u16string& link, const std::vector<UCHAR>& pinBytes) {
    // Reopening first closes any open file, which releases its device reference.
    Close();
    UNICODE_STRING linkName{};
    linkName.Buffer = const_cast<WCHAR*>(link.c_str());
    linkName.Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    linkName.MaximumLength = linkName.Length;
    // The device comes with a reference, released by Close, by Abandon or by the failure path
    // below.
    PDEVICE_OBJECT device = KxResolveDeviceInterface(&linkName);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // For example, a link ending in "}\\QEL_Wave1" gives the name "\\QEL_Wave1".
    name_ = u"\\" + ReferenceOf(link);
    size_t textUnits = name_.size();
    if (!pinBytes.empty()) {
        name_ += u"\\";
        name_ += KSSTRING_Pin;
        name_ += u"\\";
        const size_t at = name_.size();
        textUnits = at;
        // The connect bytes are packed into UTF-16 units, rounding up: 5 bytes take 3 units, so an
        // odd count still fits in the buffer.
        name_.resize(at + (pinBytes.size() + 1) / 2);
        std::memcpy(name_.data() + at, pinBytes.data(), pinBytes.size());
    }
    file_ = FILE_OBJECT{};
    file_.Type = IO_TYPE_FILE;
    file_.Size = sizeof(FILE_OBJECT);
    file_.DeviceObject = device;
    file_.FileName.Buffer = name_.data();
    // Length counts the text units in bytes plus the raw connect bytes, so it can be odd: 20 text
    // units and 5 bytes give 45.
    file_.FileName.Length = static_cast<USHORT>(textUnits * sizeof(WCHAR) + pinBytes.size());
    file_.FileName.MaximumLength = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    device_ = device;
    // device_ is set before Send because Send reads its StackSize; on failure it is cleared so the
    // file does not count as open.
    const NTSTATUS status = Send(IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        device_ = nullptr;
        ObDereferenceObject(device);
    }
    return status;
}

void KsFile::Close() {
    // Only an open file gets a close; a second Close does nothing, and the status of the close is
    // not checked.
    if (device_ == nullptr) {
        return;
    }
    (void)Send(IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    ObDereferenceObject(device_);
    device_ = nullptr;
}

// Drops the device reference without sending any IRP.
void KsFile::Abandon() {
    if (device_ != nullptr) {
        ObDereferenceObject(device_);
        device_ = nullptr;
    }
}

NTSTATUS KsFile::Property(const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                          ULONG_PTR* information) {
    return Control(IOCTL_KS_PROPERTY, request, requestBytes, value, valueBytes, information);
}

NTSTATUS KsFile::Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                         ULONG_PTR* information) {
    if (device_ == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return Send(IRP_MJ_DEVICE_CONTROL, code, input, inputBytes, output, outputBytes, information);
}

NTSTATUS KsFile::Send(UCHAR major, ULONG code, const void* input, ULONG inputBytes, void* output,
                      ULONG outputBytes, ULONG_PTR* information) {
    // Each request gets its own IRP, sized to the device's stack and freed here after the wait.
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // In kernel requestor mode with METHOD_NEITHER buffers, the input goes as Type3InputBuffer and
    // the output as UserBuffer, both passed as given.
    irp->RequestorMode = KernelMode;
    irp->UserBuffer = output;
    // The status starts as STATUS_NOT_SUPPORTED, which stays if no driver sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    // Every request names the same file_, so the driver sees create, control and close on one
    // file.
    next->FileObject = &file_;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = inputBytes;
        next->Parameters.DeviceIoControl.OutputBufferLength = outputBytes;
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    }
    const NTSTATUS status = KxCallDriverAndWait(device_, irp);
    // Information is read before the IRP is freed.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    return status;
}

NTSTATUS KsFile::SetState(KSSTATE state) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    // The KSSTATE is sent as a four-byte ULONG value.
    ULONG value = state;
    return Property(&request, sizeof request, &value, sizeof value);
}

NTSTATUS KsFile::SetFormat(const KSDATAFORMAT* format) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    // The format's own FormatSize gives the value length, so it must cover the whole format.
    return Property(&request, sizeof request, const_cast<KSDATAFORMAT*>(format), format->FormatSize);
}

NTSTATUS KsFile::Position(KSAUDIO_POSITION* position) {
    KSPROPERTY request = Get(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION);
    return Property(&request, sizeof request, position, sizeof *position);
}

StreamRequest::StreamRequest(KsFile& pin, bool write, void* data, ULONG bytes) {
    // A notification event stays signaled once set, so Status and Wait see the completion any
    // number of times.
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    header_.Size = sizeof header_;
    header_.Data = data;
    header_.FrameExtent = bytes;
    // A write marks the whole buffer as used; a read starts with nothing used and leaves DataUsed
    // to the driver.
    header_.DataUsed = write ? bytes : 0;
    PDEVICE_OBJECT device = pin.Device();
    // A pin that is not open gets no IRP; the request then reads as completed with
    // STATUS_INSUFFICIENT_RESOURCES.
    irp_ = device != nullptr ? IoAllocateIrp(device->StackSize, FALSE) : nullptr;
    if (irp_ == nullptr) {
        status_ = STATUS_INSUFFICIENT_RESOURCES;
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
        return;
    }
    irp_->RequestorMode = KernelMode;
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = pin.File();
    next->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof header_;
    next->Parameters.DeviceIoControl.Type3InputBuffer = &header_;
    // The completion routine is set for success, error and cancel, so done_ is set however the IRP
    // completes; the IoCallDriver result is ignored, and the outcome is read only through Done.
    IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
    (void)IoCallDriver(device, irp_);
}

StreamRequest::~StreamRequest() {
    if (irp_ == nullptr) {
        return;
    }
    // A pending IRP is cancelled and waited for before it is freed, because Done still writes to
    // this object.
    if (!Completed()) {
        Cancel();
    }
    IoFreeIrp(irp_);
}

NTSTATUS StreamRequest::Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<StreamRequest*>(context);
    self->information_ = irp->IoStatus.Information;
    // information_ is written first, and status_ is published with release; Status reads it with
    // acquire after seeing the event, so Information returns what Done wrote.
    __atomic_store_n(&self->status_, irp->IoStatus.Status, __ATOMIC_RELEASE);
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP to the destructor's
    // IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StreamRequest::Status() const {
    // An unsignaled event means the IRP has not reached Done yet.
    if (KeReadStateEvent(const_cast<KEVENT*>(&done_)) == 0) {
        return STATUS_PENDING;
    }
    return __atomic_load_n(&status_, __ATOMIC_ACQUIRE);
}

ULONG_PTR StreamRequest::Information() const {
    (void)Status();
    return information_;
}

void StreamRequest::Cancel() {
    if (irp_ != nullptr && !Completed()) {
        (void)IoCancelIrp(irp_);
    }
    (void)Wait();
}

NTSTATUS StreamRequest::Wait() {
    // The wait has no timeout, so the request must complete or be cancelled by some other step.
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
    return Status();
}

std::vector<UCHAR> PinConnect(ULONG pinId, const KSDATAFORMAT* format) {
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    // The format follows KSPIN_CONNECT directly: a 64-byte format gives sizeof(KSPIN_CONNECT) + 64
    // bytes.
    std::vector<UCHAR> bytes(sizeof connect + format->FormatSize);
    std::memcpy(bytes.data(), &connect, sizeof connect);
    std::memcpy(bytes.data() + sizeof connect, format, format->FormatSize);
    return bytes;
}

KSPROPERTY Get(const GUID& set, ULONG id) {
    return KSPROPERTY{set, id, KSPROPERTY_TYPE_GET};
}

KSP_PIN GetPin(ULONG id, ULONG pinId) {
    // The field after the pin id is zero.
    return KSP_PIN{Get(KSPROPSETID_Pin, id), pinId, 0};
}

KSP_NODE NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG nodeId) {
    // Node requests always add KSPROPERTY_TYPE_TOPOLOGY to the caller's flags.
    return KSP_NODE{KSPROPERTY{set, id, flags | KSPROPERTY_TYPE_TOPOLOGY}, nodeId, 0};
}

std::u16string ReferenceOf(const std::u16string& link) {
    // Takes what follows the last '}' and a backslash. The result is empty when there is no '}',
    // when nothing follows it, or when the next character is not a backslash.
    const size_t brace = link.rfind(u'}');
    if (brace == std::u16string::npos || brace + 1 >= link.size() || link[brace + 1] != u'\\') {
        return {};
    }
    return link.substr(brace + 2);
}

} // namespace kalix::ks_client
