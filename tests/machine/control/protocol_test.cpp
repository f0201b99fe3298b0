// The request itself: identity answers, commands a group does not serve, the block's
// size and code, 32-bit and 64-bit callers, and requests to a device that is not
// started or has gone.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/nt/pnp_manager.h"
#include "tests/machine/control/control_fixture.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::control_test {
namespace {

// A zeroed block with only the group and command set. It reaches numbers that have no named
// command.
ControlRequestBlock Raw(uint32_t group, uint32_t command) {
    ControlRequestBlock block{};
    block.Set(cr::kGroup, group);
    block.Set(cr::kCommand, command);
    return block;
}

// A recognisable pattern in every byte past the group and command.
void Fill(ControlRequestBlock& block) {
    // Example: byte 12 gets 0xAC, and byte 100 gets 160 + 100 = 260, which is stored as 4.
    for (size_t i = 12; i < ControlRequestBlock::kSize; ++i) {
        block.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
}

// Each case lists the u32 results it may write. Every other filled byte must come back unchanged.
// Cases with no results are served but may change nothing.
TEST_F(ControlTest, IdentityAnswersReplaceWhatTheCallerSentAndTouchNothingElse) {
    struct Case {
        const char* name;
        ControlRequestBlock block;
        std::vector<std::pair<size_t, uint32_t>> results; // offset, u32
    };
    // The latency is read from the status block before the request, as the value GetLatency must
    // report.
    const uint32_t latency = State()->statusBlock->latency;
    const Case cases[] = {
        {"QueryInterfaceVersion",
         NewControlRequest(DeviceCommand::QueryInterfaceVersion),
         {{12, 1}, {16, 0}}},
        {"QueryDriverVersion", NewControlRequest(DeviceCommand::QueryDriverVersion), {{12, 1}, {16, 6}}},
        {"QueryChannelCounts", NewControlRequest(DeviceCommand::QueryChannelCounts), {{44, 16}, {48, 8}}},
        {"ReadErrorFlag", NewControlRequest(StreamingCommand::ReadErrorFlag), {{64, 0}}},
        {"QueryAsioBusy", NewControlRequest(StreamingCommand::QueryAsioBusy), {{64, 0}}},
        {"QueryActiveClientKind", NewControlRequest(SettingsCommand::QueryActiveClientKind), {{80, 0}}},
        {"GetLatency", NewControlRequest(SettingsCommand::GetLatency), {{40, latency}}},
        {"group 1 command 4", Raw(1, 4), {}},
        {"group 1 command 5", Raw(1, 5), {}},
        {"group 3 command 6", Raw(3, 6), {}},
        {"group 3 command 17", Raw(3, 17), {}},
        {"group 3 command 20", Raw(3, 20), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlRequestBlock block = c.block;
        Fill(block);
        ControlRequestBlock expected = block;
        // Each result overwrites four bytes at its offset. For example, {44, 16} stores 16 in
        // bytes 44 to 47.
        for (const auto& [offset, value] : c.results) {
            std::memcpy(expected.bytes + offset, &value, sizeof(value));
        }
        const Reply reply = Send(block);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        // The information is the full 128-byte output length.
        EXPECT_EQ(reply.information, 128u);
        EXPECT_EQ(std::memcmp(block.bytes, expected.bytes, sizeof(block.bytes)), 0);
    }
}

// Unknown groups (0, 4 and 0xFFFFFFFF) and unserved commands within groups 1 to 3 must all return
// STATUS_INVALID_PARAMETER with the block untouched.
TEST_F(ControlTest, CommandsAGroupDoesNotServeFailAndLeaveTheBlockUnchanged) {
    const std::pair<uint32_t, uint32_t> unserved[] = {
        {1, 0},  {1, 2},  {1, 3}, {1, 8},  {1, 15}, {1, 0xFFFFFFFF}, {2, 0}, {2, 6}, {2, 12},
        {2, 13}, {2, 15}, {3, 0}, {3, 11}, {3, 15}, {3, 22},         {0, 1}, {4, 1}, {0xFFFFFFFF, 1},
    };
    for (const auto& [group, command] : unserved) {
        SCOPED_TRACE(testing::Message() << group << "/" << command);
        ControlRequestBlock block = Raw(group, command);
        Fill(block);
        const ControlRequestBlock sent = block;
        const Reply reply = Send(block);
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(reply.information, 128u) << "the output length, success or failure";
        EXPECT_EQ(std::memcmp(block.bytes, sent.bytes, sizeof(block.bytes)), 0);
    }
}

// Both lengths must be exactly 128: shorter, longer, zero and unequal lengths are refused. Any
// other control code is refused as an invalid device request. In every case the preset 255 must
// survive.
TEST_F(ControlTest, OnlyWholeBlocksWithTheControlCodeAreServed) {
    struct Case {
        ULONG input;
        ULONG output;
        ULONG code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {127, 128, kControlRequestCode, STATUS_INVALID_PARAMETER},
        {128, 127, kControlRequestCode, STATUS_INVALID_PARAMETER},
        {129, 129, kControlRequestCode, STATUS_INVALID_PARAMETER},
        {0, 0, kControlRequestCode, STATUS_INVALID_PARAMETER},
        {128, 256, kControlRequestCode, STATUS_INVALID_PARAMETER},
        {128, 128, kControlRequestCode + 4, STATUS_INVALID_DEVICE_REQUEST},
        {128, 128, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << "/" << c.output << " code " << c.code);
        ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
        block.Set(cr::kVersionMajor, 255);
        EXPECT_EQ(Send(block, nullptr, c.input, c.output, c.code).status, c.status);
        EXPECT_EQ(block.Get(cr::kVersionMajor), 255u);
    }
}

// A 32-bit caller writes a handle or key into the low half of its slot: the driver
// reads the whole slot, so the same value names the same object for both callers.
TEST_F(ControlTest, ThirtyTwoBitAndSixtyFourBitBlocksHaveTheSameEffect) {
    // The buffer registered under key 0x1234 is what both blocks must resolve to.
    ULONGLONG mapped = 0;
    ASSERT_EQ(CreateSharedBuffer(4096, 0x1234, &mapped), STATUS_SUCCESS);

    ControlRequestBlock narrow = NewControlRequest(StreamingCommand::SetChannelBuffer);
    narrow.Set(cr::kChannelBufferAddress, mapped);
    narrow.Set(cr::kSampleStride, 1);
    const uint32_t key32 = 0x1234;
    // Offset 104 is the low half of the key slot, where a 32-bit caller writes its key.
    std::memcpy(narrow.bytes + 104, &key32, sizeof(key32)); // high half stays zero
    ControlRequestBlock wide = narrow;
    wide.Set(cr::kSharedBufferKey, 0x1234);
    // Each block sets a different half, so both results are visible side by side in `halves`.
    wide.Set(cr::kHalf, 1);
    narrow.Set(cr::kHalf, 0);
    ASSERT_EQ(Status(narrow), STATUS_SUCCESS);
    ASSERT_EQ(Status(wide), STATUS_SUCCESS);
    const auto& halves = Engine()->channelBuffers[KIND_ASIO][0][0];
    EXPECT_NE(halves[0].address, nullptr);
    EXPECT_EQ(halves[0].address, halves[1].address);
    // Releasing the buffer with size 0 must also clear the channel that points into it.
    EXPECT_EQ(CreateSharedBuffer(0, 0x1234, &mapped), STATUS_SUCCESS);
    EXPECT_EQ(halves[0].address, nullptr) << "a released buffer leaves no channel pointing into it";
}

TEST_F(ControlTest, ARequestToAStoppedDeviceIsRefusedUntilItStartsAgain) {
    // Each started test child releases its interface before the stop is requested.
    for (PDEVICE_OBJECT child : test_child::StartedTestChildren()) {
        test_child::ReleaseTestChildInterface(child);
    }
    ASSERT_EQ(KxPnpQueryStopAndStop(Pdo()), STATUS_SUCCESS);
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    block.Set(cr::kVersionMajor, 255);
    EXPECT_EQ(Status(block), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(block.Get(cr::kVersionMajor), 255u);

    ASSERT_EQ(KxPnpRestartAfterStop(Pdo()), STATUS_SUCCESS);
    // The same block, still holding 255, is served after the restart and answers major version 1.
    EXPECT_EQ(Status(block), STATUS_SUCCESS);
    EXPECT_EQ(block.Get(cr::kVersionMajor), 1u);
}

// No lock is held across a request: requests of two programs keep coming while the
// device stops and starts again. Each is served or cleanly refused, a stop waits for
// the requests inside its engine, and what they mapped goes with the stop.
TEST_F(ControlTest, RequestsOfTwoProgramsMeetStopsAndRestarts) {
    // Each sender has its own record in its own process, so GetSettings never writes across
    // processes.
    Client* other = NewClient("other");
    Client* senders[] = {client_, other};
    UCHAR* records[] = {Allocate(sizeof(SettingsRecord)),
                        Allocate(sizeof(SettingsRecord), PAGE_READWRITE, other)};
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    // Each sender cycles through four commands by `i % 4`, one of them a mapping. Only
    // STATUS_INVALID_DEVICE_REQUEST counts as a clean refusal; any other failure is counted as
    // wrong.
    const auto send = [&](int which) {
        for (ULONG i = 0; !done.load(); ++i) {
            ControlRequestBlock block;
            switch (i % 4) {
            case 0:
                block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
                break;
            case 1:
                block = NewControlRequest(SettingsCommand::GetLatency);
                break;
            case 2:
                block = NewControlRequest(SettingsCommand::MapStatusBlockB);
                block.Set(cr::kMapSwitch, 1);
                break;
            default:
                block = NewControlRequest(SettingsCommand::GetSettings);
                block.Set(cr::kSettingsAddress, Address(records[which]));
                break;
            }
            const NTSTATUS status = Status(block, senders[which]);
            if (NT_SUCCESS(status)) {
                ++served;
            } else if (status != STATUS_INVALID_DEVICE_REQUEST) {
                ++wrong;
            }
        }
    };
    std::thread first(send, 0);
    std::thread second(send, 1);
    // Every failure ends the rounds early (the senders are joined either way).
    bool stalled = false;
    // Each round waits for 20 more served requests, then stops the device, checks that no mapping
    // is left in either process, and restarts. Once `stalled` is set, the short-circuits skip any
    // further stop or restart.
    for (int round = 0; round < 3 && !stalled; ++round) {
        const int before = served.load();
        // Guards a wait for requests that are never served; it fails instead of hanging.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (served.load() < before + 20 && !stalled) {
            stalled = std::chrono::steady_clock::now() > guard;
            std::this_thread::yield();
        }
        for (PDEVICE_OBJECT child : test_child::StartedTestChildren()) {
            test_child::ReleaseTestChildInterface(child);
        }
        stalled = stalled || KxPnpQueryStopAndStop(Pdo()) != STATUS_SUCCESS;
        EXPECT_EQ(KxProcessMappingCount(client_->process), 0u) << "round " << round;
        EXPECT_EQ(KxProcessMappingCount(other->process), 0u) << "round " << round;
        stalled = stalled || KxPnpRestartAfterStop(Pdo()) != STATUS_SUCCESS;
    }
    // `done` is set before joining, so both sender loops end after their current request.
    done = true;
    first.join();
    second.join();
    EXPECT_FALSE(stalled) << "requests stopped being served, or a stop or restart failed";
    EXPECT_EQ(wrong.load(), 0);
    // After the rounds the device must still serve the first client.
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    EXPECT_EQ(Status(block), STATUS_SUCCESS);
}

TEST_F(ControlTest, AfterUnplugTheOpenHandleGetsNoService) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    ASSERT_EQ(Status(block), STATUS_SUCCESS);
    machine_->UnplugDevice(0);
    block.Set(cr::kVersionMajor, 255);
    const NTSTATUS status = Status(block);
    // Either refusal status is accepted. In both cases the preset 255 must survive, so nothing was
    // written.
    EXPECT_TRUE(status == STATUS_DELETE_PENDING || status == STATUS_INVALID_DEVICE_REQUEST)
        << KxStatusName(status);
    EXPECT_EQ(block.Get(cr::kVersionMajor), 255u);
}

} // namespace
} // namespace kalix::control_test
