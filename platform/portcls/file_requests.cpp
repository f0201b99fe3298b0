// Files on the adapter device: opening a filter (by its subdevice name) or a pin (the
// filter's name, KSSTRING_Pin, then the connect structure and data format), closing
// them, and their device-control requests.
#include <cstring>

#include "platform/nt/user_memory.h"
#include "platform/portcls/portcls_internal.h"

namespace {

// information defaults to 0, so failures report no bytes.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Counts WCHARs up to the terminating zero, which text must have.
ULONG TextLength(const WCHAR* text) {
    ULONG length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

void ReleaseFile(PC_FILE* file) {
    if (file->pin != nullptr) {
        // The pin is shut down and released before the port it was created on.
        file->pin->Shutdown();
        file->pin->Release();
    }
    file->port->Release();
    ExFreePoolWithTag(file, kPcTagFile);
}

// Creates the pin described by the bytes after the pin marker.
NTSTATUS CreatePin(CPort* port, const UCHAR* bytes, ULONG length, CPortPin** out) {
    // The bytes hold a KSPIN_CONNECT followed directly by a KSDATAFORMAT, so anything shorter than
    // both is refused.
    if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The connect bytes sit at a WCHAR offset inside the file name, and a pool copy gives the
    // structures an aligned start. format points into this copy, which is freed before return, so
    // it is valid only during Create.
    auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PcNonPagedPool(), length, kPcTagRequest));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, bytes, length);
    const auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(copy);
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(copy + sizeof(KSPIN_CONNECT));
    NTSTATUS status = STATUS_SUCCESS;
    // FormatSize must cover at least the KSDATAFORMAT header and fit in the bytes after
    // KSPIN_CONNECT. A pin that connects to another pin (PinToHandle) is refused.
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > length - sizeof(KSPIN_CONNECT) ||
        connect->PinToHandle != nullptr) {
        status = STATUS_INVALID_PARAMETER;
    }
    CPortPin* pin = nullptr;
    if (NT_SUCCESS(status)) {
        pin = new (PcNonPagedPool(), kPcTagFile) CPortPin();
        status = pin != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // This reference is the one returned through out, or the one dropped by Release when
        // Create fails.
        pin->NonDelegatingAddRef();
        pin->Lock();
        status = pin->Create(port, connect->PinId, format);
        pin->Unlock();
        if (!NT_SUCCESS(status)) {
            pin->Release();
            pin = nullptr;
        }
    }
    ExFreePoolWithTag(copy, kPcTagRequest);
    *out = pin;
    return status;
}

NTSTATUS HandlePropertyIrp(PC_DEVICE_CONTEXT* context, PC_FILE* file, PIRP irp) {
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    // Both are the caller's addresses as given: input from Type3InputBuffer and output from
    // UserBuffer.
    const void* userInput = location->Parameters.DeviceIoControl.Type3InputBuffer;
    void* userOutput = irp->UserBuffer;
    if (inputLength < sizeof(KSPROPERTY) || userInput == nullptr ||
        (outputLength > 0 && userOutput == nullptr)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // Checked before any allocation, so an oversized request allocates nothing.
    if (inputLength > kPcMaxPropertyBuffer || outputLength > kPcMaxPropertyBuffer) {
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    const bool user = irp->RequestorMode == UserMode;
    // User-mode requests copy through KxCopyFromUser, which checks the range in the current
    // process; kernel-mode buffers are copied directly.
    auto copyIn = [user](void* to, const void* from, SIZE_T bytes) {
        if (user) {
            return KxCopyFromUser(to, from, bytes);
        }
        std::memcpy(to, from, bytes);
        return STATUS_SUCCESS;
    };
    auto* input = static_cast<UCHAR*>(ExAllocatePoolWithTag(PcNonPagedPool(), inputLength, kPcTagRequest));
    UCHAR* output = nullptr;
    if (outputLength > 0) {
        output = static_cast<UCHAR*>(ExAllocatePoolWithTag(PcNonPagedPool(), outputLength, kPcTagRequest));
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // An allocation failure still reaches the frees at the end, which skip null buffers.
    if (input == nullptr || (outputLength > 0 && output == nullptr)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = copyIn(input, userInput, inputLength);
    }
    ULONG verb = 0;
    if (NT_SUCCESS(status)) {
        verb = reinterpret_cast<const KSPROPERTY*>(input)->Flags;
        if (output != nullptr) {
            // A set carries its value in the output buffer.
            if ((verb & KSPROPERTY_TYPE_SET) != 0) {
                status = copyIn(output, userOutput, outputLength);
            } else {
                // A get starts with a zeroed output, so bytes the handler does not write go back
                // as zeros rather than old pool contents.
                std::memset(output, 0, outputLength);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = PcHandleProperty(context, file, irp, input, inputLength, output, outputLength, &information);
        // Only a get with exactly STATUS_SUCCESS copies back, clamped to the output size: with
        // outputLength 8 and information 16, 8 bytes are copied and information becomes 8. A
        // failed copy replaces the status and reports 0 bytes.
        if (status == STATUS_SUCCESS && (verb & KSPROPERTY_TYPE_SET) == 0 && information > 0) {
            if (information > outputLength) {
                information = outputLength;
            }
            const NTSTATUS copied = user ? KxCopyToUser(userOutput, output, information)
                                         : (std::memcpy(userOutput, output, information), STATUS_SUCCESS);
            if (!NT_SUCCESS(copied)) {
                status = copied;
                information = 0;
            }
        } else if ((verb & KSPROPERTY_TYPE_SET) != 0 && NT_SUCCESS(status)) {
            // A set returns no bytes.
            information = 0;
        } else if (status != STATUS_BUFFER_OVERFLOW) {
            // STATUS_BUFFER_OVERFLOW keeps information, so the caller learns the size needed even
            // though nothing was copied; other failures report 0.
            information = NT_SUCCESS(status) ? information : 0;
        }
    }
    if (output != nullptr) {
        ExFreePoolWithTag(output, kPcTagRequest);
    }
    if (input != nullptr) {
        ExFreePoolWithTag(input, kPcTagRequest);
    }
    return Complete(irp, status, information);
}

} // namespace

NTSTATUS PcDispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (context == nullptr || fileObject == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    const WCHAR* name = fileObject->FileName.Buffer;
    // The name parses as \<subdevice>[\<KSSTRING_Pin>\<connect bytes>]. start skips one leading
    // backslash and end stops at the next one, so \Wave names the subdevice Wave and opens a
    // filter.
    const ULONG units = fileObject->FileName.Length / sizeof(WCHAR);
    ULONG start = 0;
    if (units > 0 && name[0] == '\\') {
        start = 1;
    }
    ULONG end = start;
    while (end < units && name[end] != '\\') {
        ++end;
    }
    if (end == start) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // The port found here carries a reference. Failures release it, and on success the file keeps
    // it until ReleaseFile.
    CPort* port = PcFindSubdevice(context, name + start, end - start);
    if (port == nullptr) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // An uninitialised subdevice refuses filter and pin opens alike.
    NTSTATUS status = port->Initialised() ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
    CPortPin* pin = nullptr;
    if (NT_SUCCESS(status) && end < units) {
        // "\<KSSTRING_Pin>\" and the connect bytes.
        const ULONG marker = TextLength(KSSTRING_Pin);
        // bytesAt counts WCHARs: the backslash after the subdevice, the marker, and the backslash
        // after the marker. With end at 5, the bytes start at 7 plus the marker length; their
        // length is the rest of the name in bytes.
        const ULONG bytesAt = end + 1 + marker + 1;
        // units < bytesAt is tested first, so the backslash and marker reads stay within the name.
        if (units < bytesAt || name[end + 1 + marker] != '\\' ||
            std::memcmp(name + end + 1, KSSTRING_Pin, marker * sizeof(WCHAR)) != 0) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            const auto* bytes = reinterpret_cast<const UCHAR*>(name + bytesAt);
            status = CreatePin(port, bytes, fileObject->FileName.Length - bytesAt * sizeof(WCHAR), &pin);
        }
    }
    PC_FILE* file = nullptr;
    if (NT_SUCCESS(status)) {
        file = static_cast<PC_FILE*>(ExAllocatePoolWithTag(PcNonPagedPool(), sizeof(PC_FILE), kPcTagFile));
        status = file != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        if (pin != nullptr) {
            pin->Release();
        }
        port->Release();
        return Complete(irp, status);
    }
    // The file is linked into context->files under the mutex so PcCloseAllFiles can find it.
    // FsContext ties the file object to it for close and device control.
    file->kind = pin != nullptr ? PcFileKind::Pin : PcFileKind::Filter;
    file->port = port;
    file->pin = pin;
    ExAcquireFastMutex(&context->mutex);
    InsertTailList(&context->files, &file->link);
    ExReleaseFastMutex(&context->mutex);
    fileObject->FsContext = file;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS PcDispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (context != nullptr && fileObject != nullptr && fileObject->FsContext != nullptr) {
        auto* file = static_cast<PC_FILE*>(fileObject->FsContext);
        // FsContext is cleared first, so a second close of the same file object only completes.
        fileObject->FsContext = nullptr;
        ExAcquireFastMutex(&context->mutex);
        RemoveEntryList(&file->link);
        ExReleaseFastMutex(&context->mutex);
        ReleaseFile(file);
    }
    return Complete(irp, STATUS_SUCCESS);
}

void PcCloseAllFiles(PC_DEVICE_CONTEXT* context) {
    for (;;) {
        ExAcquireFastMutex(&context->mutex);
        PC_FILE* file = nullptr;
        // One file is taken per mutex hold and released outside it, so pin shutdown never runs
        // under the mutex. The cast needs link to be PC_FILE's first member.
        if (!IsListEmpty(&context->files)) {
            file = reinterpret_cast<PC_FILE*>(RemoveHeadList(&context->files));
        }
        ExReleaseFastMutex(&context->mutex);
        if (file == nullptr) {
            return;
        }
        ReleaseFile(file);
    }
}

NTSTATUS PcDispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fileObject = location->FileObject;
    if (context == nullptr || fileObject == nullptr || fileObject->FsContext == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* file = static_cast<PC_FILE*>(fileObject->FsContext);
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return HandlePropertyIrp(context, file, irp);
    case IOCTL_KS_READ_STREAM:
    case IOCTL_KS_WRITE_STREAM:
        // Stream requests need a pin file. The IRP then goes to SubmitStreamRequest and is not
        // completed here; the bool is true for IOCTL_KS_WRITE_STREAM.
        if (file->kind != PcFileKind::Pin) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        return file->pin->SubmitStreamRequest(irp, location->Parameters.DeviceIoControl.IoControlCode ==
                                                       IOCTL_KS_WRITE_STREAM);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
