// Plug and Play of the main device: start, query-stop and query-remove against the
// child's interface reference, stop and restart with a new child, surprise removal,
// requests after removal, bus relations under an upper driver, capabilities.
#include "engine/driver/driver_module.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/power_manager.h"
#include "shared/device_interface.h"
#include "tests/machine/driver_shell/driver_shell_fixture.h"
#include "tests/machine/driver_shell/fake_engine_binding.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::driver_shell_test {
namespace {

using test_child::ReleaseTestChildInterface;
using test_child::StartedTestChildren;
using test_child::TestChildInterfacesOf;
using test_child::TestChildPdo;

// Counts the enabled interfaces of the driver's class across all plugged devices, not just one.
size_t EnabledInterfaces() {
    return KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass).size();
}

// Counts the devices a driver has created by walking its NextDevice list.
ULONG DevicesOf(PDRIVER_OBJECT driver) {
    ULONG count = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        ++count;
    }
    return count;
}

// Fails the test unless exactly one test child is started. When several are started the first is
// still returned; when none is started, null is returned.
PDEVICE_OBJECT OnlyStartedTestChild() {
    const std::vector<PDEVICE_OBJECT> started = StartedTestChildren();
    EXPECT_EQ(started.size(), 1u);
    return started.empty() ? nullptr : started.front();
}

// A successful start leaves one engine, one enabled interface, and one child PDO that the test
// child driver started and took one interface reference on.
TEST_F(DriverShellTest, StartCreatesTheEngineEnablesTheInterfaceAndReportsOneChild) {
    PDEVICE_OBJECT pdo = Plug();
    ASSERT_EQ(Info(pdo).state, KxPnpDeviceState::Started);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStarted));
    EXPECT_NE(main->engineState, nullptr);
    EXPECT_EQ(Fake().creates, 1u);
    EXPECT_EQ(EnabledInterfaces(), 1u);

    ASSERT_EQ(main->childCount, 1u);
    PDEVICE_OBJECT child = main->children[0];
    EXPECT_EQ(Children(pdo), std::vector<PDEVICE_OBJECT>{child});
    const auto* childExtension = static_cast<const CHILD_DEVICE_EXTENSION*>(child->DeviceExtension);
    // The child's extension marks it as child index 1 and points back to itself and to the main
    // device.
    EXPECT_EQ(childExtension->childFlag, 1u);
    EXPECT_EQ(childExtension->childIndex, 1u);
    EXPECT_EQ(childExtension->self, child);
    EXPECT_EQ(childExtension->parent, MainDevice(pdo));
    EXPECT_EQ(child->DeviceType, FILE_DEVICE_BUS_EXTENDER);
    EXPECT_NE(child->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);

    const KxPnpDeviceInfo info = Info(child);
    // The child is enumerated under its own bus id with instance 0001 and is bound to the test
    // child service.
    EXPECT_EQ(info.instancePath, "QEL\\KALIX16_01\\0001");
    EXPECT_EQ(info.hardwareIds, std::vector<std::string>{"QEL\\KALIX16_01"});
    EXPECT_TRUE(info.compatibleIds.empty());
    EXPECT_EQ(info.service, test_child::kTestChildService);
    EXPECT_EQ(info.state, KxPnpDeviceState::Started);

    PDEVICE_OBJECT childFdo = OnlyStartedTestChild();
    ASSERT_NE(childFdo, nullptr);
    EXPECT_EQ(TestChildPdo(childFdo), child);
    const test_child::TestChildInterfaces interfaces = TestChildInterfacesOf(childFdo);
    // The child driver queried both interfaces. The direct-call interface carries the main
    // extension as Context and the engine state as EntryContext.
    ASSERT_EQ(interfaces.directCallStatus, STATUS_SUCCESS);
    EXPECT_EQ(interfaces.directCall.Context, main);
    EXPECT_EQ(interfaces.directCall.EntryContext, main->engineState);
    EXPECT_EQ(interfaces.directCall.ChildIndex, 1u);
    EXPECT_EQ(interfaces.busStatus, STATUS_SUCCESS);
    // That query is the single interface reference that makes the query-stop and query-remove
    // below fail.
    EXPECT_EQ(main->interfaceReferenceCount, 1);
}

// Covers two ways a start can fail. In the first the engine create itself fails and nothing needs
// releasing. In the second, allocations tagged Devi fail after the engine exists, so the removal
// releases the engine once.
TEST_F(DriverShellTest, AFailedStartReportsItsCauseAndLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ULONG releases; // by the removal that follows the failed start
    };
    const Case cases[] = {
        {"engine", [] { Fake().failCreate = true; }, 0},
        {"child", [] { Fake().afterCreate = [] { KxVerifierFailTag(KX_TAG("Devi"), true); }; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from zeroed counters, since the previous case's removal was counted.
        ResetFakeEngine();
        c.arrange();
        PDEVICE_OBJECT pdo = Plug();
        // Faults are cleared right after the plug, so the checks and the removal below allocate
        // normally.
        KxVerifierFailTag(KX_TAG("Devi"), false);
        ResetFakeEngineFaults();
        EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::StartFailed);
        // The expected log line ends with the status as a decimal number, built here with
        // to_string in the same way.
        EXPECT_TRUE(KxKernelLogContains(std::string("start of ") + kRootHardwareId + "\\0000 failed (" +
                                        std::to_string(static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES)) +
                                        ")"));
        EXPECT_EQ(Fake().releases, c.releases);
        EXPECT_EQ(Fake().live, 0u);
        EXPECT_EQ(EnabledInterfaces(), 0u);
        EXPECT_EQ(KxFindLoadedDriver(kKalix16DrvModule.serviceName), nullptr);
        // The driver is unloaded and has no pool charged to it, even though its PDO is still
        // plugged.
        EXPECT_EQ(KxPoolOutstandingForDriver(kKalix16DrvModule.name), 0u);
        // The removal frees instance id 0000 for the next case's Plug.
        ASSERT_EQ(KxPnpRemoveRootDevice(pdo), STATUS_SUCCESS);
    }
}

TEST_F(DriverShellTest, QueryStopAndQueryRemoveWaitUntilTheChildReleasesTheInterface) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    // While the child holds its interface reference, both queries are refused and the state stays
    // started.
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStarted));
    // The manager's combined query-and-act calls fail in the same way and leave the device
    // started.
    EXPECT_EQ(KxPnpQueryStopAndStop(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::Started);
    EXPECT_EQ(Fake().releases, 0u);

    // Dropping the child's reference lets the same queries succeed.
    ReleaseTestChildInterface(OnlyStartedTestChild());
    EXPECT_EQ(main->interfaceReferenceCount, 0);
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStopPending));
    // Each cancel returns the device from the pending state its query set to started.
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStarted));
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpRemovePending));
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStarted));
    EXPECT_EQ(Fake().releases, 0u) << "queries and cancels release nothing";

    // The stop releases the engine while the state is still stop-pending and then sets not
    // started.
    ASSERT_EQ(KxPnpQueryStopAndStop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpNotStarted));
    EXPECT_EQ(main->engineState, nullptr);
    EXPECT_EQ(Fake().pnpStatesAtRelease, std::vector<ULONG>{PnpStopPending});
    EXPECT_EQ(EnabledInterfaces(), 0u);

    // The engine was released at the stop, so the removal adds no release and the count stays at
    // one.
    ASSERT_EQ(KxPnpQueryRemoveAndRemove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(MainDevice(pdo), nullptr);
    EXPECT_EQ(Fake().releases, 1u) << "the removal found nothing left to release";
}

// A start after a stop creates a new child 1; the old one, no longer reported, is
// deleted once Plug and Play has removed it.
TEST_F(DriverShellTest, RestartReplacesTheChildAndDeletesTheOldOne) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT oldChild = Children(pdo).at(0);
    ReleaseTestChildInterface(OnlyStartedTestChild());
    ASSERT_EQ(KxPnpQueryStopAndStop(pdo), STATUS_SUCCESS);
    // Device count after the stop, compared after the restart: the old child and its driver's
    // device are replaced one for one.
    const SIZE_T devices = KxDeviceObjectCount();

    ASSERT_EQ(KxPnpRestartAfterStop(pdo), STATUS_SUCCESS);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    ASSERT_EQ(main->childCount, 1u);
    PDEVICE_OBJECT newChild = main->children[0];
    EXPECT_NE(newChild, oldChild);
    EXPECT_EQ(Children(pdo), std::vector<PDEVICE_OBJECT>{newChild});
    EXPECT_EQ(main->retiredChildren, nullptr) << "the old child was deleted at its removal";
    EXPECT_EQ(KxDeviceObjectCount(), devices) << "old child and its driver's device gone, new ones there";
    // The driver's device list holds two: the main device and the new child.
    EXPECT_EQ(DevicesOf(main->driver), 2u);

    PDEVICE_OBJECT childFdo = OnlyStartedTestChild();
    ASSERT_NE(childFdo, nullptr);
    EXPECT_EQ(TestChildPdo(childFdo), newChild);
    EXPECT_EQ(TestChildInterfacesOf(childFdo).directCall.EntryContext, main->engineState);
    EXPECT_EQ(main->interfaceReferenceCount, 1);
    // One create per start: the first plug and the restart.
    EXPECT_EQ(Fake().creates, 2u);
    EXPECT_EQ(Fake().live, 1u);
    EXPECT_EQ(EnabledInterfaces(), 1u) << "the interface comes back with the restart";
}

// A stop sent without a query-stop is answered with success, but the engine, the state and the
// interface are left as they were.
TEST_F(DriverShellTest, StopWithoutQueryStopReleasesNothingAndTheNextStartReplacesTheEngine) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    ENGINE_STATE* engine = main->engineState;
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->engineState, engine);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpStarted));
    EXPECT_EQ(Fake().releases, 0u);
    EXPECT_EQ(EnabledInterfaces(), 1u);

    // Nothing may keep running behind a new start.
    PDEVICE_OBJECT oldChild = main->children[0];
    // The second start releases the first engine before creating its own, which gives creates 2,
    // releases 1 and live 1.
    EXPECT_EQ(Send(top, IRP_MJ_PNP, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Fake().creates, 2u);
    EXPECT_EQ(Fake().releases, 1u);
    EXPECT_EQ(Fake().live, 1u);
    EXPECT_EQ(EnabledInterfaces(), 1u);
    // The child is replaced only once the manager queries bus relations again and runs its queued
    // work.
    IoInvalidateDeviceRelations(pdo, BusRelations);
    KxPnpFlush();
    ASSERT_EQ(main->childCount, 1u);
    EXPECT_NE(main->children[0], oldChild);
    EXPECT_EQ(Children(pdo), std::vector<PDEVICE_OBJECT>{main->children[0]});
    EXPECT_EQ(main->retiredChildren, nullptr);
    EXPECT_EQ(main->interfaceReferenceCount, 1) << "the old child's reference went with its removal";
}

TEST_F(DriverShellTest, SurpriseRemovalReleasesOnceAndLaterRequestsFindTheDeviceDeletePending) {
    // Plugs two instances; the second keeps Kalix16Drv loaded and keeps one interface enabled
    // after the first is removed.
    PDEVICE_OBJECT pdo = Plug("0000");
    Plug("0001"); // keeps the driver loaded
    PDEVICE_OBJECT device = MainDevice(pdo);
    // The extra reference keeps the removed main device's object and extension readable, so later
    // requests can still be sent to it.
    ObReferenceObject(device);

    ASSERT_EQ(KxPnpSurpriseRemove(pdo), STATUS_SUCCESS);
    // Exactly one release, made in the surprise-removed state, with one settings save.
    EXPECT_EQ(Fake().pnpStatesAtRelease, std::vector<ULONG>{PnpSurpriseRemoved});
    EXPECT_EQ(Fake().saves, 1u);
    EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::Removed);
    EXPECT_EQ(MainDevice(pdo), nullptr);
    EXPECT_EQ(EnabledInterfaces(), 1u) << "the other device's";
    const auto* main = static_cast<const MAIN_DEVICE_EXTENSION*>(device->DeviceExtension);
    EXPECT_EQ(main->pnpState, static_cast<ULONG>(PnpRemoved));

    struct Late {
        UCHAR major;
        UCHAR minor;
    };
    // Each late request, whether PnP, power or device control, is refused with
    // STATUS_DELETE_PENDING.
    for (Late late : {Late{IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES}, Late{IRP_MJ_POWER, IRP_MN_SET_POWER},
                      Late{IRP_MJ_DEVICE_CONTROL, 0}}) {
        SCOPED_TRACE(static_cast<int>(late.major));
        // Only the power request gets parameters, a device set-power to D0; the others are sent
        // empty.
        const IrpAnswer answer = Send(device, late.major, late.minor, [](PIO_STACK_LOCATION s) {
            if (s->MajorFunction == IRP_MJ_POWER) {
                s->Parameters.Power.Type = DevicePowerState;
                s->Parameters.Power.State.DeviceState = PowerDeviceD0;
            }
        });
        EXPECT_EQ(answer.status, STATUS_DELETE_PENDING);
    }
    // Drops the reference taken above, so the device object is freed before TearDown counts
    // devices.
    ObDereferenceObject(device);
}

TEST_F(DriverShellTest, BusRelationsKeepTheUpperDriversEntriesFirst) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT child = Children(pdo).at(0);
    ASSERT_EQ(AttachUpperFilter(pdo, &filter_), STATUS_SUCCESS);

    // Sent from the top of the stack, through the filter, down to the main device. The answer
    // lists the filter's extra device first and the child second.
    const IrpAnswer answer =
        Send(filter_.device, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
             [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; });
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(answer.information);
    ASSERT_NE(relations, nullptr);
    ASSERT_EQ(relations->Count, 2u);
    EXPECT_EQ(relations->Objects[0], filter_.extraDevice);
    EXPECT_EQ(relations->Objects[1], child);
    // The final list is a new PagedPool block tagged Qel3, and the filter's KxFl list is already
    // freed.
    KxPoolBlockInfo block{};
    ASSERT_TRUE(KxPoolQuery(relations, &block));
    EXPECT_EQ(block.tag, KX_TAG("Qel3"));
    EXPECT_EQ(block.type, PagedPool);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("KxFl")), 0u) << "the upper driver's list was freed";
    // The caller owns the answer: the reference on each listed object and the list itself are
    // released here.
    ObDereferenceObject(relations->Objects[0]);
    ObDereferenceObject(relations->Objects[1]);
    ExFreePool(relations);

    // The manager enumerates the upper driver's device beside the child.
    IoInvalidateDeviceRelations(pdo, BusRelations);
    KxPnpFlush();
    const std::vector<PDEVICE_OBJECT> children = Children(pdo);
    // The manager's child list has the child first and the filter's extra device second.
    EXPECT_EQ(children, (std::vector<PDEVICE_OBJECT>{child, filter_.extraDevice}));
    EXPECT_EQ(Info(child).state, KxPnpDeviceState::Started);

    // Other relation types are not the main device's to answer.
    EXPECT_EQ(Send(
                  filter_.device, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                  [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
                  STATUS_SUCCESS)
                  .status,
              STATUS_NOT_SUPPORTED);
}

// Three parameter blocks are tried: version 0, size 60, and version 1 with size 64. Only the last
// is accepted, and then both the caller's block and the extension's copy get SurpriseRemovalOK and
// D3 for S3. A rejected block leaves both untouched.
TEST_F(DriverShellTest, CapabilitiesAreCheckedKeptAndMarkedSurpriseRemovable) {
    PDEVICE_OBJECT pdo = Plug();
    struct Case {
        USHORT version;
        USHORT size;
        NTSTATUS status;
    };
    for (Case c :
         {Case{0, 64, STATUS_UNSUCCESSFUL}, Case{1, 60, STATUS_UNSUCCESSFUL}, Case{1, 64, STATUS_SUCCESS}}) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.size));
        MAIN_DEVICE_EXTENSION* main = Main(pdo);
        // The extension's copy is zeroed each round, so a copy kept by an earlier case cannot
        // satisfy the check.
        RtlZeroMemory(&main->capabilities, sizeof(main->capabilities));
        DEVICE_CAPABILITIES capabilities{};
        capabilities.Version = c.version;
        capabilities.Size = c.size;
        const IrpAnswer answer =
            Send(MainDevice(pdo), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
                s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
            });
        EXPECT_EQ(answer.status, c.status);
        const bool kept = NT_SUCCESS(c.status);
        EXPECT_EQ(capabilities.SurpriseRemovalOK, kept ? 1u : 0u);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3],
                  kept ? PowerDeviceD3 : PowerDeviceUnspecified);
        EXPECT_EQ(main->capabilities.DeviceState[PowerSystemSleeping3],
                  kept ? PowerDeviceD3 : PowerDeviceUnspecified);
    }
}

// Every call down may return STATUS_PENDING even when the request completed at once:
// the synchronous forwards, the child's forwarded requests and the power policy must
// all see their requests through.
TEST_F(DriverShellTest, RequestsThatReturnPendingAreSeenThrough) {
    // Every call down returns STATUS_PENDING until this is switched off at the end of the test.
    KxVerifierSetForcePending(true);
    PDEVICE_OBJECT pdo = Plug();
    ASSERT_EQ(Info(pdo).state, KxPnpDeviceState::Started);
    PDEVICE_OBJECT child = Children(pdo).at(0);
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Version = 1;
    capabilities.Size = sizeof(capabilities);
    EXPECT_EQ(
        Send(child, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
             [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &capabilities; })
            .status,
        STATUS_SUCCESS);
    // Bus information is still refused when pending is forced.
    EXPECT_EQ(Send(child, IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION).status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Main(pdo)->devicePowerState, static_cast<ULONG>(PowerDeviceD3));
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Main(pdo)->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    ReleaseTestChildInterface(OnlyStartedTestChild());
    // Stop and restart must also complete while pending is forced.
    ASSERT_EQ(KxPnpQueryStopAndStop(pdo), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpRestartAfterStop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Main(pdo)->pnpState, static_cast<ULONG>(PnpStarted));
    KxVerifierSetForcePending(false);
}

} // namespace
} // namespace kalix::driver_shell_test
