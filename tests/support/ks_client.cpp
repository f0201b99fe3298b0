#include "tests/support/ks_client.h"

#include <cstring>

#include "platform/nt/device_interface.h"

namespace kalix::ks_client {

NTSTATUS KsFile::Open(const std::u16string& link, const std::vector<UCHAR>& pinBytes) {
    Close();
    UNICODE_STRING linkName{};
    linkName.Buffer = const_cast<WCHAR*>(link.c_str());
    linkName.Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    linkName.MaximumLength = linkName.Length;
    PDEVICE_OBJECT device = KxResolveDeviceInterface(&linkName);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    name_ = u"\\" + ReferenceOf(link);
    size_t textUnits = name_.size();
    if (!pinBytes.empty()) {
        name_ += u"\\";
        name_ += KSSTRING_Pin;
        name_ += u"\\";
        const size_t at = name_.size();
        textUnits = at;
        name_.resize(at + (pinBytes.size() + 1) / 2);
        std::memcpy(name_.data() + at, pinBytes.data(), pinBytes.size());
    }
    file_ = FILE_OBJECT{};
    file_.Type = IO_TYPE_FILE;
    file_.Size = sizeof(FILE_OBJECT);
    file_.DeviceObject = device;
    file_.FileName.Buffer = name_.data();
    file_.FileName.Length = static_cast<USHORT>(textUnits * sizeof(WCHAR) + pinBytes.size());
    file_.FileName.MaximumLength = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    device_ = device;
    const NTSTATUS status = Send(IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        device_ = nullptr;
        ObDereferenceObject(device);
    }
    return status;
}

void KsFile::Close() {
    if (device_ == nullptr) {
        return;
    }
    (void)Send(IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    ObDereferenceObject(device_);
    device_ = nullptr;
}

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
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = KernelMode;
    irp->UserBuffer = output;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file_;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = inputBytes;
        next->Parameters.DeviceIoControl.OutputBufferLength = outputBytes;
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    }
    const NTSTATUS status = KxCallDriverAndWait(device_, irp);
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    return status;
}

std::vector<UCHAR> PinConnect(ULONG pinId, const KSDATAFORMAT* format) {
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    std::vector<UCHAR> bytes(sizeof connect + format->FormatSize);
    std::memcpy(bytes.data(), &connect, sizeof connect);
    std::memcpy(bytes.data() + sizeof connect, format, format->FormatSize);
    return bytes;
}

KSPROPERTY Get(const GUID& set, ULONG id) {
    return KSPROPERTY{set, id, KSPROPERTY_TYPE_GET};
}

KSP_PIN GetPin(ULONG id, ULONG pinId) {
    return KSP_PIN{Get(KSPROPSETID_Pin, id), pinId, 0};
}

KSP_NODE NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG nodeId) {
    return KSP_NODE{KSPROPERTY{set, id, flags | KSPROPERTY_TYPE_TOPOLOGY}, nodeId, 0};
}

std::u16string ReferenceOf(const std::u16string& link) {
    const size_t brace = link.rfind(u'}');
    if (brace == std::u16string::npos || brace + 1 >= link.size() || link[brace + 1] != u'\\') {
        return {};
    }
    return link.substr(brace + 2);
}

} // namespace kalix::ks_client
