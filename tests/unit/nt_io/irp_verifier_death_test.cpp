// Misuse of IRPs and devices ends in a bugcheck that names the fault.
#include <functional>

#include "tests/unit/nt_io/io_fixture.h"

namespace kalix::nt::io_test {
namespace {

class IrpVerifierDeathTest : public KernelTest {
protected:
    void SetUp() override {
        // The threadsafe style starts each death statement in a fresh run of the test binary
        // instead of a bare fork. The flag is set before KernelTest::SetUp, so the child process
        // starts its own kernel through this same SetUp.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        KernelTest::SetUp();
    }
};

// A request held by the bottom driver of a fresh stack (the stack is left behind: the
// process dies).
struct HeldRequest {
    // The same log is handed to the owner routine and to every driver of the stack, so all of
    // their calls land in one sequence.
    std::vector<RoutineCall> log;
    // This is the completion context that the non-threaded request installs at
    // IoSetCompletionRoutine. The case "completed past its top" clears its takeBack field before
    // completing.
    RecordingRoutine owner{"owner", true, &log};
    ToyStack* stack = new ToyStack(&log);
    PIRP irp = nullptr;

    // threaded: built by IoBuildDeviceIoControlRequest; otherwise IoAllocateIrp with an
    // owner routine that takes it back.
    explicit HeldRequest(bool threaded) {
        // In Queue mode the bottom driver keeps the IRP instead of finishing it. After
        // IoCallDriver returns, the request is therefore still held, and Complete plays that
        // driver finishing it.
        stack->bottom().mode = ToyMode::Queue;
        if (threaded) {
            // This builds an internal device-control request that has no buffers, no event and no
            // status block. The cases below expect the I/O manager, not the sender, to free this
            // kind of IRP when it completes.
            irp = IoBuildDeviceIoControlRequest(
                CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_NEITHER, FILE_ANY_ACCESS), stack->top().self, nullptr,
                0, nullptr, 0, TRUE, nullptr, nullptr);
        } else {
            // The IRP gets one stack location for each device in the stack. FALSE means it is not
            // charged to a quota.
            irp = IoAllocateIrp(stack->top().self->StackSize, FALSE);
            // The next location is the one the top driver sees when IoCallDriver passes the IRP
            // down. Without a major function it would reach the drivers with none set.
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            // The routine runs on success, on error and on cancel, with owner as its context. It
            // fires once completion unwinds through the top location.
            IoSetCompletionRoutine(irp, RecordCompletion, &owner, TRUE, TRUE, TRUE);
        }
        IoCallDriver(stack->top().self, irp);
    }
    // The status must be stored before IoCompleteRequest, because the completion checks (such as
    // the STATUS_PENDING case) read it there.
    void Complete(NTSTATUS status) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
};

// This routine does nothing. Only the fact that it is installed matters.
void NoCancel(PDEVICE_OBJECT, PIRP) {}

// Each lambda builds all of its own state, so the child process that runs it needs nothing from
// the parent. The report is a regex matched against the child's output, with a line break required
// between the bugcheck name and the detail text.
TEST_F(IrpVerifierDeathTest, MisusedIrpsBugCheck) {
    const struct {
        const char* name;
        std::function<void()> misuse;
        const char* report;
    } cases[] = {
        {"a built request completed twice (freed by the first)",
         [] {
             HeldRequest request(true);
             // The first completion frees the built IRP. The next line then hands
             // IoCompleteRequest a pointer that is no longer an IRP.
             request.Complete(STATUS_SUCCESS);
             IoCompleteRequest(request.irp, IO_NO_INCREMENT);
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS.*\n.*not a live IRP"},
        {"an IRP completed again after its owner took it back",
         [] {
             HeldRequest request(false);
             // The owner routine takes the IRP back, so it stays allocated but no driver holds it
             // when it is completed a second time.
             request.Complete(STATUS_SUCCESS);
             IoCompleteRequest(request.irp, IO_NO_INCREMENT);
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS.*\n.*no driver holds it"},
        {"completed with STATUS_PENDING", [] { HeldRequest(false).Complete(STATUS_PENDING); },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*completed with STATUS_PENDING"},
        {"completed with its cancel routine set",
         [] {
             HeldRequest request(false);
             // The cancel routine is installed while the bottom driver still holds the request,
             // then left in place through completion.
             IoSetCancelRoutine(request.irp, NoCancel);
             request.Complete(STATUS_SUCCESS);
         },
         "BUGCHECK 0x00000048.*\n.*cancel routine still set"},
        {"sent after it was freed",
         [] {
             HeldRequest request(false);
             request.Complete(STATUS_SUCCESS);
             // The owner has taken the IRP back, so freeing it here is allowed. Sending it
             // afterwards is the misuse being tested.
             IoFreeIrp(request.irp);
             IoCallDriver(request.stack->top().self, request.irp);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*not a live IRP"},
        {"reused after it was freed",
         [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoFreeIrp(irp);
             IoReuseIrp(irp, STATUS_SUCCESS);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*not a live IRP"},
        {"freed twice",
         [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoFreeIrp(irp);
             IoFreeIrp(irp);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*not a live IRP"},
        {"freed while a driver holds it", [] { IoFreeIrp(HeldRequest(false).irp); },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*still held by a driver"},
        {"a built request freed by its sender", [] { IoFreeIrp(HeldRequest(true).irp); },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*the I/O manager frees it"},
        {"a driver-allocated IRP completed past its top",
         [] {
             HeldRequest request(false);
             // With takeBack cleared, the owner's routine lets completion continue, so the IRP is
             // completed past its top location.
             request.owner.takeBack = false;
             request.Complete(STATUS_SUCCESS);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*completed past its top location"},
        {"sent down a stack deeper than its locations",
         [] {
             std::vector<RoutineCall> log;
             auto* stack = new ToyStack(&log);
             // One location is enough only for the top driver's own call. Forwarding to the next
             // driver needs a second one.
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoCallDriver(stack->top().self, irp); // the top driver forwards: no location left
         },
         "NO_MORE_IRP_STACK_LOCATIONS"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the case in any failure, because all the cases share one EXPECT_DEATH
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.report);
    }
}

TEST_F(IrpVerifierDeathTest, MisusedDevicesBugCheck) {
    // The module is static so that it outlives every call that loads it. Its DriverEntry only
    // installs an empty unload routine and succeeds.
    static const KxDriverModule module{"Plain", "PLAIN", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                                           driver->DriverUnload = [](PDRIVER_OBJECT) {};
                                           return STATUS_SUCCESS;
                                       }};
    // Each call loads the driver again and creates two unnamed devices for it. The statuses are
    // not checked, since only the death that follows is.
    const auto twoDevices = [](PDEVICE_OBJECT* lower, PDEVICE_OBJECT* upper) {
        PDRIVER_OBJECT driver = nullptr;
        KxLoadDriver(&module, &driver);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, lower);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, upper);
    };
    const struct {
        const char* name;
        std::function<void()> misuse;
        const char* report;
    } cases[] = {
        {"deleted twice",
         [&] {
             PDEVICE_OBJECT lower, upper;
             twoDevices(&lower, &upper);
             ObReferenceObject(lower); // keeps the memory, so the second call sees a deleted device
             IoDeleteDevice(lower);
             IoDeleteDevice(lower);
         },
         "deleted twice"},
        {"deleted while attached",
         [&] {
             PDEVICE_OBJECT lower, upper;
             twoDevices(&lower, &upper);
             // After this line, upper sits on lower, so deleting upper breaks the verifier's rule
             // that a device must be detached first.
             IoAttachDeviceToDeviceStack(upper, lower);
             IoDeleteDevice(upper);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*still attached to"},
        {"one dereference too many",
         [&] {
             PDEVICE_OBJECT lower, upper;
             twoDevices(&lower, &upper);
             // Nothing has deleted lower yet, so this dereference drops the reference that
             // IoDeleteDevice would release.
             ObDereferenceObject(lower);
         },
         "REFERENCE_BY_POINTER.*\n.*before IoDeleteDevice"},
        {"a PnP driver's devices left behind by a failed DriverEntry",
         [] {
             // This DriverEntry creates a device and then fails. The report must name the driver,
             // which appears as Failing.
             static const KxDriverModule failing{
                 "Failing", "FAILING", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                     PDEVICE_OBJECT device;
                     IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                     return STATUS_UNSUCCESSFUL;
                 }};
             // No driver object is asked for, because the load is expected to end the process.
             KxLoadDriver(&failing, nullptr);
         },
         "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS.*\n.*Failing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.report);
    }
}

TEST_F(IrpVerifierDeathTest, RegistryServicesArePassiveOnly) {
    // The IRQL is raised to DISPATCH_LEVEL and never lowered, because the process ends at
    // ZwOpenKey. The report must name that service.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Software");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
            HANDLE key;
            ZwOpenKey(&key, KEY_READ, &attributes);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*ZwOpenKey");
}

} // namespace
} // namespace kalix::nt::io_test
