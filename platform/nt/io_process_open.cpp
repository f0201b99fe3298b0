// Opening a device for a process (process_io.h): the name, the file object and
// IRP_MJ_CREATE.
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/device_interface.h"
#include "platform/nt/io_file_internal.h"
#include "platform/nt/pnp_manager.h"

using namespace kalix::nt::io;

namespace {

// Names starting with this prefix are resolved as device interface links.
constexpr std::u16string_view kLinkPrefix = u"\\??\\";
constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

// Folds ASCII letters only; every other character must match exactly.
char16_t Fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Compares without regard to ASCII case.
bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// Length and MaximumLength are both the byte count, with no terminator. The buffer points into
// `text`, so the result is valid only while that storage lives.
UNICODE_STRING Counted(std::u16string_view text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

// What a path names: the device requests go to (referenced) and the rest of the path.
struct Target {
    // Holds a reference the caller must release or hand on.
    PDEVICE_OBJECT top = nullptr;
    // A view into the caller's path.
    std::u16string_view fileName;
};

// Tries `path`, then each shorter prefix ending before a '\', down to `prefixLength`
// characters; `find` returns a referenced top device or nullptr.
template <typename Find>
bool FindByPrefixes(std::u16string_view path, size_t prefixLength, Find find, Target* target,
                    size_t* matchedLength) {
    // For example, "\Device\X\f" with prefixLength 8 tries "\Device\X\f", then "\Device\X", then
    // stops because the next '\' is at index 7, below 8.
    std::u16string_view candidate = path;
    // The prefix alone is never tried as a candidate.
    while (candidate.size() > prefixLength) {
        PDEVICE_OBJECT top = find(candidate);
        if (top != nullptr) {
            target->top = top;
            *matchedLength = candidate.size();
            return true;
        }
        const size_t cut = candidate.rfind(u'\\');
        if (cut == std::u16string_view::npos || cut < prefixLength) {
            break;
        }
        candidate = candidate.substr(0, cut);
    }
    return false;
}

// Resolves the longest link prefix that names an interface; the rest becomes the driver's file
// name.
bool ResolveInterface(std::u16string_view path, Target* target) {
    size_t matched = 0;
    auto find = [](std::u16string_view link) {
        UNICODE_STRING name = Counted(link);
        return KxResolveDeviceInterface(&name);
    };
    if (!FindByPrefixes(path, kLinkPrefix.size(), find, target, &matched)) {
        return false;
    }
    // The driver sees what follows the class: the reference string and beyond.
    const std::u16string_view link = path.substr(0, matched);
    const size_t open = link.find(u"#{");
    const size_t close = open == std::u16string_view::npos ? open : link.find(u'}', open);
    target->fileName = close == std::u16string_view::npos ? path.substr(matched) : path.substr(close + 1);
    return true;
}

// The device called `name` in the stack above `pdo`, referenced; nullptr when none is.
PDEVICE_OBJECT FindInStack(PDEVICE_OBJECT pdo, std::u16string_view name) {
    // Starts at the referenced top of the stack and moves down. Each lower device comes
    // referenced, and the one left behind is released, so only a match keeps its reference.
    PDEVICE_OBJECT device = IoGetAttachedDeviceReference(pdo);
    while (device != nullptr) {
        PCUNICODE_STRING deviceName = KxDeviceName(device);
        if (deviceName != nullptr &&
            SameText(std::u16string_view(deviceName->Buffer, deviceName->Length / sizeof(WCHAR)), name)) {
            return device;
        }
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
        ObDereferenceObject(device);
        device = lower;
    }
    return nullptr;
}

// Walks the PnP tree depth-first from its roots, searching each device's stack. With the PnP
// manager not running, nothing is found.
PDEVICE_OBJECT FindNamedDevice(std::u16string_view name) {
    if (!KxPnpManagerRunning()) {
        return nullptr;
    }
    std::vector<PDEVICE_OBJECT> pending = KxPnpRootDevices();
    while (!pending.empty()) {
        PDEVICE_OBJECT pdo = pending.back();
        pending.pop_back();
        KxPnpDeviceInfo info;
        // A PDO that cannot be queried is skipped together with its children.
        if (!KxPnpQueryDevice(pdo, &info)) {
            continue; // removed meanwhile
        }
        if (PDEVICE_OBJECT device = FindInStack(pdo, name); device != nullptr) {
            return device;
        }
        // Children go on the back and are taken from the back, so each subtree is searched before
        // its siblings.
        pending.insert(pending.end(), info.childPdos.begin(), info.childPdos.end());
    }
    return nullptr;
}

bool ResolveDeviceName(std::u16string_view path, Target* target) {
    size_t matched = 0;
    // The named device may sit low in a stack, while requests must enter at the top, so the top is
    // referenced and the named one released.
    auto find = [](std::u16string_view name) -> PDEVICE_OBJECT {
        PDEVICE_OBJECT device = FindNamedDevice(name);
        if (device == nullptr) {
            return nullptr;
        }
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
        ObDereferenceObject(device);
        return top;
    };
    if (!FindByPrefixes(path, kDevicePrefix.size(), find, target, &matched)) {
        return false;
    }
    // For example, "\Device\Foo\bar" matched as "\Device\Foo" gives "\bar".
    target->fileName = path.substr(matched);
    return true;
}

// Every bit asked for is granted, with generic bits mapped to file rights. For example,
// GENERIC_READ | DELETE gives DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE.
ACCESS_MASK GrantedAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((desired & (GENERIC_READ | GENERIC_ALL)) != 0) {
        granted |= FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    }
    if ((desired & (GENERIC_WRITE | GENERIC_ALL)) != 0) {
        granted |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    }
    if ((desired & GENERIC_ALL) != 0) {
        granted |= FILE_ALL_ACCESS;
    }
    return granted;
}

// A file object for `target` (its reference moves into the object), not yet opened.
NTSTATUS MakeFileObject(PEPROCESS process, const Target& target, FileBody** made) {
    // If creation fails, the target's reference is released here. Once the body holds it, later
    // failures leave it to the object, which is dropped by the dereference.
    PVOID object = nullptr;
    NTSTATUS status = KxCreateObject(*IoFileObjectType, sizeof(FileBody), &object);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(target.top);
        return status;
    }
    FileBody* body = BodyOf(object);
    body->file.Type = IO_TYPE_FILE;
    body->file.Size = sizeof(FILE_OBJECT);
    body->file.Flags = FO_SYNCHRONOUS_IO;
    body->file.DeviceObject = target.top;
    body->target = target.top;
    // The driver is referenced separately from its device.
    body->targetDriver = target.top->DriverObject;
    ObReferenceObject(body->targetDriver);
    body->process = process;
    ObReferenceObject(process);
    // Both IRPs are allocated at open, so ending the file later does not depend on allocating
    // them.
    body->cleanupIrp = IoAllocateIrp(target.top->StackSize, FALSE);
    body->closeIrp = IoAllocateIrp(target.top->StackSize, FALSE);
    status = body->cleanupIrp != nullptr && body->closeIrp != nullptr ? SetFileName(body, target.fileName)
                                                                      : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(object);
        return status;
    }
    *made = body;
    return STATUS_SUCCESS;
}

// Sends IRP_MJ_CREATE for an existing non-directory object, opened for synchronous I/O.
NTSTATUS SendCreate(FileBody* body, ACCESS_MASK granted, ULONG shareAccess) {
    PIRP irp = IoAllocateIrp(body->target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = granted;
    security.FullCreateOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = &body->file;
    next->Parameters.Create.SecurityContext = &security;
    // The disposition goes in the top byte and the options below it; FILE_OPEN (1) gives
    // 0x01000000 | options.
    next->Parameters.Create.Options = (FILE_OPEN << 24) | security.FullCreateOptions;
    next->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &body->file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_SUCCESS;
    return SendFileRequest(body, irp);
}

} // namespace

// Validates the call, resolves the path to a referenced top device, builds the file object and
// sends the create. Only a successful create gets a handle in the process.
NTSTATUS KxProcessOpenDevice(PEPROCESS process, PCUNICODE_STRING path, ACCESS_MASK desiredAccess,
                             ULONG shareAccess, PHANDLE fileHandle) {
    kalix::nt::RequireKernel("KxProcessOpenDevice");
    KxAssertPassive("KxProcessOpenDevice");
    if (process == nullptr || fileHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *fileHandle = nullptr;
    // A running process reports STATUS_PENDING as its exit status.
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    // An odd byte length cannot hold whole UTF-16 characters.
    if (path == nullptr || path->Buffer == nullptr || path->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::u16string_view text(path->Buffer, path->Length / sizeof(WCHAR));
    Target target;
    bool found;
    if (StartsWith(text, kLinkPrefix)) {
        found = ResolveInterface(text, &target);
    } else if (StartsWith(text, kDevicePrefix)) {
        found = ResolveDeviceName(text, &target);
    } else {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!found) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The reference is released here because no file object takes it over.
    if (DeviceDeleted(target.top)) {
        ObDereferenceObject(target.top);
        return STATUS_DELETE_PENDING;
    }
    FileBody* body = nullptr;
    // MakeFileObject takes over target.top's reference on every path, so nothing further releases
    // it here.
    NTSTATUS status = MakeFileObject(process, target, &body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ACCESS_MASK granted = GrantedAccess(desiredAccess);
    status = SendCreate(body, granted, shareAccess);
    if (NT_SUCCESS(status)) {
        // Set only after the driver accepted the create; KxProcessClose sends cleanup only to
        // files marked this way.
        body->opened = 1;
        InterlockedIncrement(&body->target->ReferenceCount);
        status = KxProcessInsertObject(process, body, granted, fileHandle);
    }
    // The handle holds the file now; without one, the file ends here (and a driver that
    // accepted the create gets its cleanup and close).
    ObDereferenceObject(body);
    // Either the create's failure, or the result of inserting the handle.
    return status;
}
