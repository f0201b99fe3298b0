// The child's IRP_MN_QUERY_INTERFACE: the direct-call interface with its reference
// counting, the standard bus interface, and the types left to the parent's stack.
#include <cstring>

#include "tests/machine/child/child_fixture.h"

namespace kalix::child_test {
namespace {

TEST_F(ChildTest, DirectCallInterfaceIsFilledAndTakesOneReference) {
    // A caller may pass a larger structure: only the 56 bytes are ours.
    UCHAR buffer[64];
    // The 0xAB fill marks untouched bytes. Finding buffer[56] still filled shows that exactly 56
    // bytes are written, although the caller declared 64.
    std::memset(buffer, 0xAB, sizeof buffer);
    const QueryAnswer answer = Query(&kDirectCallInterfaceType, sizeof buffer, 1, buffer);
    EXPECT_TRUE(answer.answered);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    // A successful query takes its one reference before returning, so the count is 1 without any
    // InterfaceReference call.
    EXPECT_EQ(Main().interfaceReferenceCount, 1);
    EXPECT_EQ(buffer[56], 0xAB);

    DirectCallInterface handed;
    // Copied out of the UCHAR array into a typed struct rather than reading the array through a
    // cast pointer.
    std::memcpy(&handed, buffer, sizeof handed);
    EXPECT_EQ(handed.Size, 56);
    EXPECT_EQ(handed.Version, 1);
    EXPECT_EQ(handed.Context, &Main());
    EXPECT_EQ(handed.EntryContext, state_.get());
    EXPECT_EQ(handed.ChildIndex, 1u);

    DirectCallParameters parameters = Params();
    // The entry point takes EntryContext, the command number and the parameters. QueryCurrentRate
    // writes the rate the fixture runs at, 44100.
    handed.EntryFunction(handed.EntryContext, static_cast<uint32_t>(DirectCallCommand::QueryCurrentRate),
                         &parameters);
    EXPECT_EQ(parameters.Get(direct_call::kCurrentRate), 44100u);

    // The count goes 1 to 2 here, and the three releases take it 2, 1, 0, 0.
    handed.InterfaceReference(handed.Context);
    EXPECT_EQ(Main().interfaceReferenceCount, 2);
    // A surplus release leaves the count at zero, never below.
    for (int i = 0; i < 3; ++i) {
        handed.InterfaceDereference(handed.Context);
    }
    EXPECT_EQ(Main().interfaceReferenceCount, 0);
}

TEST_F(ChildTest, DirectCallQueriesThatFailTakeNoReference) {
    // statusSoFar is the status the request already carries. A wrong version keeps that status as
    // it is (NOT_SUPPORTED stays, SUCCESS stays). A 48-byte size, a missing buffer or a stopped
    // device each replace it with its own error.
    const struct {
        const char* what;
        USHORT size;
        USHORT version;
        bool buffer;
        bool started;
        NTSTATUS statusSoFar;
        NTSTATUS expected;
    } cases[] = {
        {"size 48", 48, 1, true, true, STATUS_NOT_SUPPORTED, STATUS_INVALID_PARAMETER},
        {"size 48, version 0", 48, 0, true, true, STATUS_NOT_SUPPORTED, STATUS_INVALID_PARAMETER},
        {"version 0", 56, 0, true, true, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {"version 0 after an earlier answer", 56, 0, true, true, STATUS_SUCCESS, STATUS_SUCCESS},
        {"no buffer", 56, 1, false, true, STATUS_NOT_SUPPORTED, STATUS_INVALID_PARAMETER},
        {"device not started", 56, 1, true, false, STATUS_NOT_SUPPORTED, STATUS_DEVICE_NOT_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null engineState stands for a device that has not started; each case sets it afresh.
        Main().engineState = c.started ? state_.get() : nullptr;
        UCHAR buffer[56];
        std::memset(buffer, 0xAB, sizeof buffer);
        const QueryAnswer answer =
            Query(&kDirectCallInterfaceType, c.size, c.version, c.buffer ? buffer : nullptr, c.statusSoFar);
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, c.expected);
        EXPECT_EQ(Main().interfaceReferenceCount, 0);
        // This holds in the no-buffer case too, where the local buffer is never passed.
        EXPECT_EQ(buffer[0], 0xAB) << "nothing written";
    }
}

TEST_F(ChildTest, BusInterfaceHandsOutTheStaticDmaAdapter) {
    BUS_INTERFACE_STANDARD bus;
    std::memset(&bus, 0xAB, sizeof bus);
    QueryAnswer answer = Query(&GUID_BUS_INTERFACE_STANDARD, sizeof bus, 1, &bus);
    EXPECT_TRUE(answer.answered);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, 64);
    EXPECT_EQ(bus.Version, 1);
    EXPECT_EQ(bus.Context, child_);
    // The bus callbacks this child does not serve are left null.
    EXPECT_EQ(bus.TranslateBusAddress, nullptr);
    EXPECT_EQ(bus.SetBusData, nullptr);
    EXPECT_EQ(bus.GetBusData, nullptr);
    // The pair leaves interfaceReferenceCount untouched, unlike the direct-call interface.
    bus.InterfaceReference(bus.Context);
    bus.InterfaceDereference(bus.Context);
    EXPECT_EQ(Main().interfaceReferenceCount, 0) << "the bus interface is not counted";

    ULONG mapRegisters = 0;
    // Asked with a null device description, it still returns the one static adapter.
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, nullptr, &mapRegisters);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Version, 1);
    EXPECT_EQ(adapter->Size, 16);
    ASSERT_NE(adapter->DmaOperations, nullptr);
    EXPECT_EQ(adapter->DmaOperations->Size, 232u);
    EXPECT_EQ(DmaAdapter(), adapter) << "one adapter for every request";

    // A null buffer is still answered with STATUS_SUCCESS here, where the direct-call type returns
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Query(&GUID_BUS_INTERFACE_STANDARD, sizeof bus, 1, nullptr).status, STATUS_SUCCESS);
    std::memset(&bus, 0xAB, sizeof bus);
    // Eight bytes short: rejected, and the 0xABAB check shows the Size field was not written.
    answer = Query(&GUID_BUS_INTERFACE_STANDARD, sizeof bus - 8, 1, &bus);
    EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus.Size, 0xABAB) << "a short buffer is not written";
}

TEST_F(ChildTest, OtherInterfaceTypesAreLeftToTheParentsStack) {
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    UCHAR buffer[64] = {};
    // An unknown GUID is not answered at all, so the request passes down the parent's stack and
    // takes no reference.
    const QueryAnswer answer = Query(&other, sizeof buffer, 1, buffer);
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(Main().interfaceReferenceCount, 0);

    // A null interface type is answered with STATUS_INVALID_PARAMETER rather than passed down.
    EXPECT_EQ(Query(nullptr, sizeof buffer, 1, buffer).status, STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace kalix::child_test
