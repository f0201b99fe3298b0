// Plug and Play and power requests of the child device: identity strings, the table of
// minor codes, requests answered by the parent's stack, target relation, interface
// references at removal.
#include <string>

#include "platform/nt/power_manager.h"
#include "tests/machine/driver_shell/driver_shell_fixture.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::driver_shell_test {
namespace {

// A status no handler produces, so "completed with the status it had" shows.
constexpr NTSTATUS kPriorStatus = STATUS_DEVICE_BUSY;

// Widens each byte to one char16_t with no decoding, which matches the plain ASCII answers in the
// table below.
std::u16string Wide(const char* text) {
    std::u16string wide;
    for (; *text != '\0'; ++text) {
        wide.push_back(static_cast<char16_t>(*text));
    }
    return wide;
}

// Plugs one device in SetUp and keeps its first child. Every request here is sent straight to the
// child, bypassing the PnP manager's own state changes.
class ChildDeviceTest : public DriverShellTest {
protected:
    void SetUp() override {
        DriverShellTest::SetUp();
        pdo_ = Plug();
        child_ = Children(pdo_).at(0);
    }

    IrpAnswer SendToChild(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
        // Each IRP starts with kPriorStatus. A result equal to it means that no handler, in the
        // child or the parent's stack, set a status.
        return Send(child_, IRP_MJ_PNP, minor, fill, kPriorStatus);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

TEST_F(ChildDeviceTest, IdentityStringsEndInTwoZerosInPagedPool) {
    struct Case {
        BUS_QUERY_ID_TYPE type;
        const char* answer; // nullptr: not supported
    };
    // A nullptr answer marks an id type the child must refuse, with status NOT_SUPPORTED and no
    // information.
    for (Case c : {Case{BusQueryDeviceID, "QEL\\KALIX16_01"}, Case{BusQueryHardwareIDs, "QEL\\KALIX16_01"},
                   Case{BusQueryInstanceID, "0001"}, Case{BusQueryCompatibleIDs, nullptr},
                   Case{BusQueryDeviceSerialNumber, nullptr}, Case{BusQueryContainerID, nullptr}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const IrpAnswer answer = SendToChild(
            IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = c.type; });
        if (c.answer == nullptr) {
            EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(answer.information, 0u);
            continue;
        }
        ASSERT_EQ(answer.status, STATUS_SUCCESS);
        // On success the information field carries a pool string that the caller owns. It is freed
        // with ExFreePool at the end of the iteration.
        auto* text = reinterpret_cast<const char16_t*>(answer.information);
        const std::u16string expected = Wide(c.answer);
        EXPECT_EQ(std::u16string(text), expected);
        // Identity strings are multi-strings, ending in a second zero right after the first. For
        // "0001", the zeros sit at indexes 4 and 5, and the block must be (4 + 2) * 2 = 12 bytes.
        EXPECT_EQ(text[expected.size() + 1], u'\0') << "a second terminating zero";
        KxPoolBlockInfo block{};
        ASSERT_TRUE(KxPoolQuery(text, &block));
        EXPECT_EQ(block.type, PagedPool);
        // The child's answers are allocated under the driver's Qel3 tag, the same tag the
        // relations list below uses.
        EXPECT_EQ(block.tag, KX_TAG("Qel3"));
        EXPECT_EQ(block.bytes, (expected.size() + 2) * sizeof(WCHAR));
        ExFreePool(const_cast<char16_t*>(text));
    }
}

TEST_F(ChildDeviceTest, EachMinorCodeGetsItsAnswer) {
    struct Case {
        UCHAR minor;
        NTSTATUS status;
    };
    // Handled by the child itself, or sent to the parent's stack, where the USB device
    // (the root PDO here) supports none of these: the child then fails the queries a
    // bus must answer and keeps its own status for the rest.
    for (Case c : {Case{IRP_MN_START_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_STOP_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
                   Case{IRP_MN_QUERY_RESOURCES, STATUS_SUCCESS},
                   Case{IRP_MN_QUERY_RESOURCE_REQUIREMENTS, STATUS_SUCCESS},
                   Case{IRP_MN_FILTER_RESOURCE_REQUIREMENTS, STATUS_SUCCESS},
                   Case{0x0E, STATUS_SUCCESS},
                   Case{IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS},
                   Case{IRP_MN_QUERY_DEVICE_TEXT, kPriorStatus},
                   Case{IRP_MN_DEVICE_ENUMERATED, kPriorStatus},
                   Case{0x20, kPriorStatus},
                   Case{IRP_MN_QUERY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_QUERY_LEGACY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_READ_CONFIG, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_WRITE_CONFIG, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_EJECT, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_SET_LOCK, STATUS_UNSUCCESSFUL},
                   Case{IRP_MN_QUERY_PNP_DEVICE_STATE, kPriorStatus},
                   Case{IRP_MN_DEVICE_USAGE_NOTIFICATION, kPriorStatus}}) {
        // On a failing case the trace prints the minor code as a number. This matters most for the
        // unnamed codes in the table.
        SCOPED_TRACE(static_cast<int>(c.minor));
        EXPECT_EQ(SendToChild(c.minor).status, c.status);
    }
    // The table includes start, stop and surprise removal. Even so, the PnP manager's record of
    // the child is unchanged, because these requests went straight to the child.
    EXPECT_EQ(Info(child_).state, KxPnpDeviceState::Started)
        << "requests sent past its driver change no state";
}

TEST_F(ChildDeviceTest, CapabilitiesComeFromTheParentsStackOrKeepTheirStatus) {
    DEVICE_CAPABILITIES capabilities{};
    // Version and Size are filled in as a caller must before querying capabilities. The parent's
    // stack writes the remaining fields into this same struct.
    capabilities.Version = 1;
    capabilities.Size = sizeof(capabilities);
    auto query = [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &capabilities; };
    EXPECT_EQ(SendToChild(IRP_MN_QUERY_CAPABILITIES, query).status, STATUS_SUCCESS);
    // Both values come from the parent's stack: the child forwards the query and passes on what
    // the lower device reports.
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    // A parent's stack that does not support the query: the child's request keeps the
    // status it had, while an unsupported bus information query fails.
    ASSERT_EQ(AttachUpperFilter(pdo_, &filter_), STATUS_SUCCESS);
    UpperFilterRefusesCapabilities(filter_, true);
    EXPECT_EQ(SendToChild(IRP_MN_QUERY_CAPABILITIES, query).status, kPriorStatus);
    EXPECT_EQ(SendToChild(IRP_MN_QUERY_BUS_INFORMATION).status, STATUS_UNSUCCESSFUL);
    // Turned back off so the parent's stack answers capability queries again for the rest of the
    // test.
    UpperFilterRefusesCapabilities(filter_, false);
}

TEST_F(ChildDeviceTest, TargetRelationNamesTheChildWithAReference) {
    const IrpAnswer answer = SendToChild(IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(answer.information);
    // The relation names exactly one object, the child itself. The caller owns both the list and a
    // reference on that object.
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], child_);
    KxPoolBlockInfo block{};
    ASSERT_TRUE(KxPoolQuery(relations, &block));
    EXPECT_EQ(block.type, PagedPool);
    EXPECT_EQ(block.tag, KX_TAG("Qel3"));
    // Drops the reference the child took on itself, then frees the list, as the PnP manager would
    // after using the answer.
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);

    // The child does not answer bus relations, and nothing below it does either, so the request
    // keeps the status it started with.
    EXPECT_EQ(
        SendToChild(IRP_MN_QUERY_DEVICE_RELATIONS,
                    [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; })
            .status,
        kPriorStatus);
}

// The WDM audio driver never releases its interface; the child's removal does it for
// it, once, and never below zero.
TEST_F(ChildDeviceTest, RemovalDropsOneInterfaceReferenceWhileAnyIsHeld) {
    MAIN_DEVICE_EXTENSION* main = Main(pdo_);
    // The test child took this single reference when it started and never gives it back.
    ASSERT_EQ(main->interfaceReferenceCount, 1);
    EXPECT_EQ(SendToChild(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->interfaceReferenceCount, 0);
    // A second removal finds the count at zero and leaves it there instead of going negative.
    EXPECT_EQ(SendToChild(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(main->interfaceReferenceCount, 0);
    EXPECT_EQ(main->children[0], child_) << "a listed child stays until the main device goes";
    // With no interface reference left, the query-stop that fails while a child holds one now
    // succeeds.
    EXPECT_EQ(KxPnpQueryStopAndStop(pdo_), STATUS_SUCCESS);
}

TEST_F(ChildDeviceTest, PowerRequestsAreAnsweredByTheChild) {
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // The child completes set-power itself and records D2, so the PnP power manager reports D2 for
    // it.
    EXPECT_EQ(RequestPower(child_, IRP_MN_SET_POWER, d2), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(child_), PowerDeviceD2);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(RequestPower(child_, IRP_MN_QUERY_POWER, d3), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(child_), PowerDeviceD2) << "a query changes nothing";
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    // The child refuses wait-wake outright. Power sequence is not handled at all, so it keeps the
    // status it was sent with.
    EXPECT_EQ(RequestPower(child_, IRP_MN_WAIT_WAKE, s3), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(child_, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE, {}, kPriorStatus).status, kPriorStatus);
}

} // namespace
} // namespace kalix::driver_shell_test
