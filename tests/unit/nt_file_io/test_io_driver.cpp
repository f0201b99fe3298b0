/*
 * A test function driver whose dispatch routines record each request into the shared TestIoWorld
 * under its mutex and then complete it there. Plug and Play and device creation go to the
 * interface FDO helpers, which number each device from an atomic counter. The signal request
 * references the caller's event and starts a system thread that waits on the world's gate before
 * setting it. The device extension keeps that thread referenced, so a later signal request and the
 * device's removal both wait for the earlier thread to end first. ResetTestIoWorld must run before
 * each test to reopen the gate and restore the answers the driver gives.
 */
#include "tests/unit/nt_file_io/test_io_driver.h"

#include <atomic>
#include <cstdio>

#include "platform/nt/device_interface.h"
#include "platform/nt/user_memory.h"
#include "tests/support/interface_fdo.h"

namespace kalix::nt::test {

namespace {

// Its size is the extension size given at AddDevice.
struct Extension {
    kalix::test::INTERFACE_FDO fdo; // first
    PKTHREAD signaller;             // the last signalling thread, referenced
};

// Starts at 1, and is atomic so that devices added at the same time get distinct numbers.
std::atomic<ULONG> g_nextDevice{1};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return kalix::test::CompleteTestIrp(irp, status, information);
}

// Fills in the fields common to every request from the current stack location, process and IRQL,
// as the dispatch routine sees them.
void Record(PIRP irp, TestIoRecord record) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    record.major = stack->MajorFunction;
    record.process = PsGetCurrentProcess();
    record.file = stack->FileObject;
    record.irql = KeGetCurrentIrql();
    record.mode = irp->RequestorMode;
    TestIoWorld& world = TheTestIoWorld();
    std::lock_guard lock(world.lock);
    world.records.push_back(std::move(record));
}

// Blocks until the last signalling thread has ended, then drops its reference, so at most one
// signaller is outstanding for each device.
void WaitForSignaller(Extension* ext) {
    if (ext->signaller != nullptr) {
        KeWaitForSingleObject(ext->signaller, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(ext->signaller);
        ext->signaller = nullptr;
    }
}

// Owns the event reference passed by StartSignal and drops it once the event is set.
void Signaller(PVOID context) {
    auto event = static_cast<PKEVENT>(context);
    KeWaitForSingleObject(&TheTestIoWorld().gate, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(irql);
    ObDereferenceObject(event);
}

NTSTATUS StartSignal(Extension* ext, PIRP irp, ULONG inputLength) {
    // Fewer than 8 bytes of input cannot hold the handle.
    if (inputLength < sizeof(ULONGLONG)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    ULONGLONG value = 0;
    std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof value);
    PVOID event = nullptr;
    // UserMode makes the object manager check the caller's rights in the caller's process, the one
    // the dispatch runs in.
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(value), EVENT_MODIFY_STATE,
                                                *ExEventObjectType, UserMode, &event, nullptr);
    if (!NT_SUCCESS(status)) {
        return Complete(irp, status);
    }
    // Waiting here can block the request while a test holds the gate and an earlier signaller is
    // still waiting on it.
    WaitForSignaller(ext);
    HANDLE thread = nullptr;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Signaller, event);
    if (!NT_SUCCESS(status)) {
        // The thread never started, so nothing else will drop the event reference.
        ObDereferenceObject(event);
        return Complete(irp, status);
    }
    PVOID object = nullptr;
    ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(thread);
    ext->signaller = static_cast<PKTHREAD>(object);
    // Completes before the event is set, which happens later on the signaller's thread.
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS CopyNeither(PIRP irp, ULONG inputLength, ULONG outputLength) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Copies min(input, output): with input 10 and output 4, 4 bytes are copied. Anything over 256
    // is refused.
    const ULONG bytes = inputLength < outputLength ? inputLength : outputLength;
    UCHAR copy[256];
    if (bytes > sizeof copy) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // The METHOD_NEITHER buffers are the caller's raw addresses, read and written with the checked
    // copies.
    NTSTATUS status = KxCopyFromUser(copy, stack->Parameters.DeviceIoControl.Type3InputBuffer, bytes);
    if (NT_SUCCESS(status)) {
        status = KxCopyToUser(irp->UserBuffer, copy, bytes);
    }
    return Complete(irp, status, NT_SUCCESS(status) ? bytes : 0);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    TestIoRecord record{};
    record.code = code;
    record.inputLength = inputLength;
    record.outputLength = outputLength;
    // With input 4 and output 12, the buffered case records 12 bytes and adds 1 to each of them.
    const ULONG size = inputLength > outputLength ? inputLength : outputLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED && system != nullptr) {
        record.systemBuffer.assign(system, system + size);
    }
    Record(irp, std::move(record));
    switch (code) {
    case kTestIoEcho:
    case kTestIoRead: {
        for (ULONG i = 0; i < size; ++i) {
            system[i] = static_cast<UCHAR>(system[i] + 1);
        }
        TestIoWorld& world = TheTestIoWorld();
        NTSTATUS status;
        LONG information;
        {
            std::lock_guard lock(world.lock);
            status = world.nextStatus;
            information = world.nextInformation;
        }
        // A nextInformation of -1 reports the output length: with output 8, 8 bytes.
        return Complete(irp, status, information < 0 ? outputLength : static_cast<ULONG_PTR>(information));
    }
    case kTestIoSignal:
        return StartSignal(ext, irp, inputLength);
    case kTestIoNeither:
        return CopyNeither(irp, inputLength, outputLength);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Serves create, cleanup and close, and only a create reads the file name and the world's answers.
NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TestIoRecord record{};
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        const UNICODE_STRING& name = stack->FileObject->FileName;
        // FileName.Length counts bytes, and a null buffer gives an empty name.
        record.fileName.assign(name.Buffer != nullptr ? name.Buffer : u"", name.Length / sizeof(WCHAR));
        TestIoWorld& world = TheTestIoWorld();
        std::lock_guard lock(world.lock);
        status = world.createStatus;
        // keepNextFile is one-shot: only the next successful create keeps its file, with an extra
        // reference.
        if (NT_SUCCESS(status) && world.keepNextFile) {
            world.keepNextFile = false;
            world.keptFile = stack->FileObject;
            ObReferenceObject(stack->FileObject);
        }
    }
    Record(irp, std::move(record));
    return Complete(irp, status);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    return kalix::test::DispatchInterfaceFdoPnp(device, irp, [](PDEVICE_OBJECT removed) {
        // Waits for the signaller on removal, so no signalling thread outlives the device.
        WaitForSignaller(static_cast<Extension*>(removed->DeviceExtension));
    });
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return kalix::test::AddNumberedInterfaceFdo(driver, pdo, kTestIoInterface, sizeof(Extension),
                                                "\\Device\\KxTestIo", g_nextDevice.fetch_add(1));
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    kalix::test::SetInterfaceFdoDispatch(driver, CreateClose, DeviceControl, Pnp, AddDevice);
    return STATUS_SUCCESS;
}

} // namespace

const KxDriverModule kTestIoModule{"TestIoDrv", "KXTESTIO", Entry};

TestIoWorld& TheTestIoWorld() {
    // A function-local static, built on first use and shared by every device and test.
    static TestIoWorld world;
    return world;
}

void ResetTestIoWorld() {
    TestIoWorld& world = TheTestIoWorld();
    std::lock_guard lock(world.lock);
    world.records.clear();
    world.createStatus = STATUS_SUCCESS;
    world.nextStatus = STATUS_SUCCESS;
    world.nextInformation = -1;
    world.keptFile = nullptr;
    world.keepNextFile = false;
    // Reinitialised as a signalled notification event, so signal threads pass through unless a
    // test clears it.
    KeInitializeEvent(&world.gate, NotificationEvent, TRUE);
}

std::vector<TestIoRecord> TestIoRecords(UCHAR major) {
    TestIoWorld& world = TheTestIoWorld();
    std::lock_guard lock(world.lock);
    std::vector<TestIoRecord> found;
    for (const TestIoRecord& record : world.records) {
        if (record.major == major) {
            found.push_back(record);
        }
    }
    return found;
}

// Swapping under the lock leaves keptFile null, so a second call does nothing.
void ReleaseKeptFile() {
    PFILE_OBJECT file = nullptr;
    {
        TestIoWorld& world = TheTestIoWorld();
        std::lock_guard lock(world.lock);
        std::swap(file, world.keptFile);
    }
    if (file != nullptr) {
        // Dereferenced outside the lock: dropping the last reference can send a close, whose
        // dispatch takes world.lock.
        ObDereferenceObject(file);
    }
}

} // namespace kalix::nt::test
