// A client process that ends without undoing what it registered: its mappings, shared
// buffers, event references and enabled ASIO channels go with it, and the engine goes
// idle; what another process registered stays.
#include "tests/machine/control/control_fixture.h"

namespace kalix::control_test {
namespace {

// Two processes register things: the "asio host" registers buffers, mappings, an event and enabled
// channels, while the first client registers only its own buffer and a removal event. Ending the
// asio host must undo exactly its part.
TEST_F(ControlTest, AProcessThatEndsTakesEverythingItRegisteredWithIt) {
    Client* asio = NewClient("asio host");
    ULONGLONG ownBuffer = 0;
    ASSERT_EQ(CreateSharedBuffer(8192, 0xA, &ownBuffer), STATUS_SUCCESS);
    ULONGLONG shared = 0;
    // One 196608-byte buffer under key 0xB holds both directions' channel buffers.
    ASSERT_EQ(CreateSharedBuffer(196608, 0xB, &shared, asio), STATUS_SUCCESS);
    // Direction 0 points at the buffer's start and direction 1 at 8192 bytes in.
    for (ULONG direction = 0; direction < 2; ++direction) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelBuffer);
        block.Set(cr::kDirection, direction);
        block.Set(cr::kChannelBufferAddress, shared + direction * 8192);
        block.Set(cr::kSampleStride, 1);
        block.Set(cr::kSharedBufferKey, 0xB);
        ASSERT_EQ(Status(block, asio), STATUS_SUCCESS);
    }
    ControlRequestBlock mapA = NewControlRequest(StreamingCommand::MapStatusBlock);
    mapA.Set(cr::kMapSwitch, 1);
    ASSERT_EQ(Status(mapA, asio), STATUS_SUCCESS);
    ControlRequestBlock mapB = NewControlRequest(SettingsCommand::MapStatusBlockB);
    mapB.Set(cr::kMapSwitch, 1);
    ASSERT_EQ(Status(mapB, asio), STATUS_SUCCESS);
    HANDLE period = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(asio->process, FALSE, FALSE, &period), STATUS_SUCCESS);
    ControlRequestBlock setPeriod = NewControlRequest(StreamingCommand::SetPeriodEvent);
    setPeriod.Set(cr::kPeriodEvent, reinterpret_cast<ULONG_PTR>(period));
    ASSERT_EQ(Status(setPeriod, asio), STATUS_SUCCESS);
    HANDLE removal = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_->process, TRUE, FALSE, &removal), STATUS_SUCCESS);
    ControlRequestBlock setRemoval = NewControlRequest(SettingsCommand::SetRemovalEvent);
    setRemoval.Set(cr::kEventHandle, reinterpret_cast<ULONG_PTR>(removal));
    ASSERT_EQ(Status(setRemoval), STATUS_SUCCESS);
    // Enabling these channels from the asio host makes the active client kind 3, which the test
    // expects to fall to 0 once the host is gone.
    ASSERT_EQ(SetChannelsActive(0x1, 0x3, 1, asio), STATUS_SUCCESS);
    ASSERT_EQ(QueryActiveClientKind(), 3u);
    // The engine is stepped until it has delivered a half, so it is running when the process ends.
    ASSERT_TRUE(StepUntil([&] { return State()->statusBlock->deliveredHalf == 1; }));

    // The process is terminated without sending any undo request.
    EndClient(asio);

    EXPECT_EQ(QueryActiveClientKind(), 0u);
    EXPECT_FALSE(Engine()->running) << "idle, as after the client's own disabling";
    EXPECT_EQ(EngineStateMappingCount(State(), EngineMappingSlotA), 0u);
    EXPECT_EQ(EngineStateMappingCount(State(), EngineMappingSlotB), 0u);
    EXPECT_EQ(EngineStateEvent(State(), EngineEventPeriod), nullptr);
    EXPECT_NE(EngineStateEvent(State(), EngineEventRemoval), nullptr)
        << "another process's registration stays";
    for (ULONG direction = 0; direction < 2; ++direction) {
        EXPECT_EQ(Engine()->channelBuffers[KIND_ASIO][direction][0][0].address, nullptr);
    }
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 2u) << "only the other process's buffer and record";
    // A size of 0 with key 0xA releases the first client's buffer, which must bring the tagged
    // pool to zero.
    EXPECT_EQ(CreateSharedBuffer(0, 0xA, &ownBuffer), STATUS_SUCCESS);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u);
}

} // namespace
} // namespace kalix::control_test
