/*
 * Builds the child-driver test setup on top of the stream fixture. It gives the simulated device's
 * PDO a driver key and wraps the stream engine in an ENGINE_STATE built by hand. It then creates a
 * main and a child device object whose extensions link to that state. Call and CallOn hand
 * commands to DirectCallEntry. Query builds an IRP_MN_QUERY_INTERFACE request for the child, and
 * DmaAdapter uses the bus interface that request answers. TearDown waits for reapply work, deletes
 * both devices and then tears down the stream fixture.
 */
#include "tests/machine/child/child_fixture.h"

#include <cstring>

namespace kalix::child_test {

namespace {
constexpr const char* kDriverKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{KALIX16-TEST}\\0000";
} // namespace

// Each word is copied at the next 4-byte offset of a value-initialised block, so words not given
// stay zero. For example, Params({0, 48000}) leaves bytes 0..3 zero and puts 48000 at bytes 4..7.
DirectCallParameters Params(std::initializer_list<uint32_t> words) {
    DirectCallParameters parameters{};
    size_t offset = 0;
    for (uint32_t word : words) {
        std::memcpy(parameters.bytes + offset, &word, sizeof word);
        offset += sizeof word;
    }
    return parameters;
}

void ChildTest::SetUp() {
    StreamTest::SetUp();
    // A fatal assertion in the stream fixture means se_ and the device may not be usable, so
    // nothing more is built on them.
    if (HasFatalFailure()) {
        return;
    }
    // The stream fixture starts its engine without a PDO, and no driver was installed for
    // the device: give it a driver key, as installation would, for the settings to go to.
    ASSERT_EQ(KxSetDeviceRegistryPaths(Device().Pdo(), kDriverKey, nullptr), STATUS_SUCCESS);
    se_->engine->physicalDeviceObject = Device().Pdo();

    state_ = std::make_unique<ENGINE_STATE>();
    // The state writes into the fixture's own status block, which tests read directly for peaks
    // and rates.
    state_->statusBlock = &status_;
    state_->engine = se_;
    state_->poolType = NonPagedPoolNx;

    ASSERT_EQ(IoCreateDevice(driver_, sizeof(MAIN_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &main_),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, sizeof(CHILD_DEVICE_EXTENSION), nullptr, FILE_DEVICE_BUS_EXTENDER, 0,
                             FALSE, &child_),
              STATUS_SUCCESS);
    Main().self = main_;
    Main().engineState = state_.get();
    // childFlag and childIndex mark child_ as child 1, and parent links it back to main_.
    auto* child = static_cast<CHILD_DEVICE_EXTENSION*>(child_->DeviceExtension);
    child->childFlag = 1;
    child->childIndex = 1;
    child->self = child_;
    child->parent = main_;
}

// DirectCallWaitForReapply is called first, while the state, the devices and the engine still
// exist.
void ChildTest::TearDown() {
    if (state_ != nullptr) {
        DirectCallWaitForReapply(state_.get());
    }
    if (child_ != nullptr) {
        IoDeleteDevice(child_);
    }
    if (main_ != nullptr) {
        IoDeleteDevice(main_);
    }
    StreamTest::TearDown();
}

void ChildTest::Call(DirectCallCommand command, DirectCallParameters& parameters) {
    CallOn(state_.get(), command, parameters);
}

void ChildTest::CallOn(void* state, DirectCallCommand command, DirectCallParameters& parameters) {
    DirectCallEntry(state, static_cast<uint32_t>(command), &parameters);
}

// The IRP has one stack location. The parameters are written into the next location, and
// IoSetNextIrpStackLocation then makes it current, as the child would receive the request. The
// status is preset to statusSoFar, so a test can tell whether the child replaced it.
QueryAnswer ChildTest::Query(const GUID* type, USHORT size, USHORT version, void* buffer,
                             NTSTATUS statusSoFar) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) {
        return {STATUS_INSUFFICIENT_RESOURCES, FALSE};
    }
    irp->IoStatus.Status = statusSoFar;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = IRP_MN_QUERY_INTERFACE;
    location->Parameters.QueryInterface.InterfaceType = type;
    location->Parameters.QueryInterface.Size = size;
    location->Parameters.QueryInterface.Version = version;
    location->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(buffer);
    location->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetNextIrpStackLocation(irp);
    QueryAnswer answer{};
    answer.status = KalixAnswerChildQueryInterface(child_, irp, &answer.answered);
    IoFreeIrp(irp);
    return answer;
}

// The bus interface is asked for at version 1. When the query fills nothing in, GetDmaAdapter
// stays null and so does the result. The description asks for a bus-master, scatter/gather
// adapter, and the returned map register count is ignored.
PDMA_ADAPTER ChildTest::DmaAdapter() {
    BUS_INTERFACE_STANDARD bus{};
    const QueryAnswer answer = Query(&GUID_BUS_INTERFACE_STANDARD, sizeof bus, 1, &bus);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    if (bus.GetDmaAdapter == nullptr) {
        return nullptr;
    }
    DEVICE_DESCRIPTION description{};
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    ULONG mapRegisters = 0;
    return bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
}

} // namespace kalix::child_test
