/*
 * Sets up the per-test kernel and the three-driver toy stack that the I/O tests send requests
 * through. KernelTest starts a kernel on a virtual clock with a random temporary state folder. At
 * teardown it checks that devices, handles and pool blocks all came back. RegistryTest adds a
 * registry store and detaches it before the kernel stops. ToyStack loads three drivers that share
 * ToyDispatch, creates one device each with a ToyDevice extension, and stacks them top over mid
 * over bottom. RecordCompletion appends to a shared log, and Callers reduces that log to names in
 * order.
 */
#include "tests/unit/nt_io/io_fixture.h"

#include <filesystem>
#include <random>

namespace kalix::nt::io_test {

namespace {

// Every major function of every toy driver lands here, so a device's extension chooses the
// behaviour, not the request. In Forward mode the routine is set on the next location. It
// therefore runs when the lower device completes, and it receives this device.
NTSTATUS ToyDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* toy = static_cast<ToyDevice*>(device->DeviceExtension);
    switch (toy->mode) {
    case ToyMode::Forward:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordCompletion, &toy->routine, toy->onSuccess, toy->onError,
                               toy->onCancel);
        return IoCallDriver(toy->lower, irp);
    // The returned status comes from the extension, not from the IRP, which must not be touched
    // once IoCompleteRequest has handed it on.
    case ToyMode::Complete: {
        const NTSTATUS status = toy->status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = toy->information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case ToyMode::Queue:
        // Pending is marked before the IRP is published in `held` and the event is set, so whoever
        // completes it later finds the flag already on.
        IoMarkIrpPending(irp);
        toy->held = irp;
        KeSetEvent(&toy->queued, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    // Reached only when `mode` holds a value outside the three enumerators.
    return STATUS_INVALID_DEVICE_REQUEST;
}

void ToyUnload(PDRIVER_OBJECT driver) {
    (void)driver;
}

NTSTATUS ToyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    // Every slot is filled, so power and PnP requests reach ToyDispatch as well.
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = ToyDispatch;
    }
    driver->DriverUnload = ToyUnload;
    return STATUS_SUCCESS;
}

// Index 0 is the top driver and 2 the bottom, the same order as drivers_ in ToyStack.
const KxDriverModule kToyModules[3] = {
    {"ToyTop", "TOYTOP", ToyEntry},
    {"ToyMid", "TOYMID", ToyEntry},
    {"ToyBottom", "TOYBOTTOM", ToyEntry},
};

} // namespace

void KernelTest::SetUp() {
    std::random_device random;
    // A random suffix keeps concurrent or leftover runs from sharing kernel state.
    folder_ = (std::filesystem::temp_directory_path() / ("kx-nt-io-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
}

void KernelTest::TearDown() {
    // These checks run before shutdown, so a test that left a device or handle open fails here.
    // KxKernelShutdown returns how many pool blocks were still outstanding.
    EXPECT_EQ(KxDeviceObjectCount(), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of teardown.
    std::filesystem::remove_all(folder_, ignored);
}

void RegistryTest::SetUp() {
    KernelTest::SetUp();
    kalix::registry::RegStatus status;
    std::string message;
    store_ = kalix::registry::Store::Open(folder_ + "/registry.db", status, message);
    ASSERT_NE(store_, nullptr) << message;
    KxKernelSetRegistryStore(store_.get());
}

void RegistryTest::TearDown() {
    // The reverse of SetUp: the kernel drops the store before the store is destroyed, and both
    // happen before the kernel shuts down.
    KxKernelSetRegistryStore(nullptr);
    store_.reset();
    KernelTest::TearDown();
}

// With takeBack set, it returns STATUS_MORE_PROCESSING_REQUIRED: completion stops, and the IRP
// stays with whoever set the routine. Otherwise it re-marks pending when PendingReturned is set,
// so the flag reaches the location above. Example: with the bottom pending, mid and top both
// record pendingReturned true.
NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* routine = static_cast<RecordingRoutine*>(context);
    const char* running = KxRunningDriver();
    routine->log->push_back({routine->who, device, irp->PendingReturned != 0, irp->IoStatus.Status,
                             KeGetCurrentIrql(), running != nullptr ? running : ""});
    if (routine->takeBack) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_SUCCESS;
}

// The bottom device is created first, so each attach places a device on one that already exists.
// IoAttachDeviceToDeviceStack returns the device actually attached to, and Forward mode calls that
// device. Failures are EXPECTs, so construction continues after one.
ToyStack::ToyStack(std::vector<RoutineCall>* log) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KxLoadDriver(&kToyModules[i], &drivers_[i]), STATUS_SUCCESS);
    }
    bottom_ = CreateToy(drivers_[2], "bottom", log);
    mid_ = CreateToy(drivers_[1], "mid", log);
    top_ = CreateToy(drivers_[0], "top", log);
    mid().lower = IoAttachDeviceToDeviceStack(mid_, bottom_);
    top().lower = IoAttachDeviceToDeviceStack(top_, mid_);
}

// Each toy starts in Forward mode with its routine enabled for success, error and cancel and not
// taking the IRP back. Tests change the extension afterwards. Clearing DO_DEVICE_INITIALIZING
// marks the device ready.
PDEVICE_OBJECT ToyStack::CreateToy(PDRIVER_OBJECT driver, const char* who, std::vector<RoutineCall>* log) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(ToyDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    ToyDevice& toy = *Extension(device);
    toy.self = device;
    toy.mode = ToyMode::Forward;
    toy.onSuccess = toy.onError = toy.onCancel = TRUE;
    toy.routine = RecordingRoutine{who, false, log};
    toy.status = STATUS_SUCCESS;
    KeInitializeEvent(&toy.queued, NotificationEvent, FALSE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// IoDetachDevice takes the lower device: the first call removes top from mid, the second removes
// mid from bottom. All three devices are deleted before the drivers unload, which lets
// KernelTest::TearDown's device count reach zero.
ToyStack::~ToyStack() {
    IoDetachDevice(mid_);
    IoDetachDevice(bottom_);
    IoDeleteDevice(top_);
    IoDeleteDevice(mid_);
    IoDeleteDevice(bottom_);
    for (PDRIVER_OBJECT driver : drivers_) {
        EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
    }
}

std::vector<std::string> Callers(const std::vector<RoutineCall>& log) {
    std::vector<std::string> names;
    for (const RoutineCall& call : log) {
        names.push_back(call.who);
    }
    return names;
}

} // namespace kalix::nt::io_test
