// Group 2 as the ASIO client uses it: shared buffers, channel buffers inside them,
// channel activation with its idle check, and what an enabled channel forbids.
#include <cstring>

#include "tests/machine/control/control_fixture.h"

namespace kalix::control_test {
namespace {

// The key names a shared buffer within the creating process. Any nonzero value serves, since a
// zero key is refused.
constexpr ULONGLONG kKey = 0x5150;
// 196608 bytes is 48 pages of 4096. Eight of these, 1572864 bytes, is the largest size accepted.
constexpr ULONG kBufferBytes = 196608;

// Builds an unsent SetChannelBuffer request. It places one half of one channel in one direction at
// an address inside the shared buffer named by key, with the given sample stride.
ControlRequestBlock ChannelBuffer(ULONG direction, ULONG channel, ULONG half, ULONGLONG address, ULONG stride,
                                  ULONGLONG key) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelBuffer);
    block.Set(cr::kDirection, direction);
    block.Set(cr::kChannel, channel);
    block.Set(cr::kHalf, half);
    block.Set(cr::kChannelBufferAddress, address);
    block.Set(cr::kSampleStride, stride);
    block.Set(cr::kSharedBufferKey, key);
    return block;
}

// Creates a shared buffer and checks that it reads as zeros, then points a channel half into it
// and shows that writes through the caller's address reach the engine's entry. Finally it replaces
// and releases the buffer under the same key while counting pool allocations.
TEST_F(ControlTest, ASharedBufferIsZeroedMappedIntoItsCreatorAndReplacedUnderItsKey) {
    ULONGLONG mapped = 0;
    ASSERT_EQ(CreateSharedBuffer(kBufferBytes, kKey, &mapped), STATUS_SUCCESS);
    ASSERT_NE(mapped, 0u);
    const auto* bytes = reinterpret_cast<const UCHAR*>(mapped);
    EXPECT_TRUE(std::all_of(bytes, bytes + kBufferBytes, [](UCHAR b) { return b == 0; }));

    // The caller's writes land in the engine's kernel copy behind the channel entry.
    ControlRequestBlock block = ChannelBuffer(0, 3, 1, mapped + 4096, 2, kKey);
    ASSERT_EQ(Status(block), STATUS_SUCCESS);
    // The entry is indexed by client kind, direction, channel and half; here that is direction 0,
    // channel 3, half 1.
    const ENGINE_CHANNEL_BUFFER& entry = Engine()->channelBuffers[KIND_ASIO][0][3][1];
    ASSERT_NE(entry.address, nullptr);
    EXPECT_EQ(entry.stride, 2);
    // A write through the caller's address at offset 4096 shows up as the entry's first sample, so
    // both name the same memory.
    reinterpret_cast<SampleWord*>(mapped + 4096)[0] = 0x12345600;
    EXPECT_EQ(entry.address[0], 0x12345600);

    ULONGLONG replaced = 0;
    // Creating under the same key with twice the size replaces the buffer and clears the channel
    // entries that pointed into the old one.
    ASSERT_EQ(CreateSharedBuffer(2 * kBufferBytes, kKey, &replaced), STATUS_SUCCESS);
    EXPECT_NE(replaced, 0u);
    EXPECT_EQ(entry.address, nullptr) << "the old buffer is gone, and so is the entry into it";
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 2u) << "one buffer and its record";

    ULONGLONG none = 0;
    EXPECT_EQ(CreateSharedBuffer(0, 0x9999, &none), STATUS_SUCCESS) << "size 0, unknown key: nothing to do";
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 2u);
    // Size 0 under a known key releases that buffer and its record, bringing the count from 2 to
    // 0.
    EXPECT_EQ(CreateSharedBuffer(0, kKey, &none), STATUS_SUCCESS);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u);
}

// Each refused request must leave no allocation behind, and the last create shows the limit itself
// is allowed.
TEST_F(ControlTest, SharedBufferRequestsOutsideTheLimitsCreateNothing) {
    struct Case {
        const char* name;
        ULONG size;
        ULONGLONG key;
        NTSTATUS status;
    };
    // 8 * 196608 + 1 is one byte past the limit and 0xFFFFFFFF is far past it. A zero key is
    // refused whatever the size.
    const Case cases[] = {
        {"above eight times 196608 bytes", 8 * kBufferBytes + 1, kKey, STATUS_INVALID_PARAMETER},
        {"size 0xFFFFFFFF", 0xFFFFFFFF, kKey, STATUS_INVALID_PARAMETER},
        {"zero key", 4096, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONGLONG mapped = 77;
        EXPECT_EQ(CreateSharedBuffer(c.size, c.key, &mapped), c.status);
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u);
    }
    ULONGLONG mapped = 0;
    EXPECT_EQ(CreateSharedBuffer(8 * kBufferBytes, kKey, &mapped), STATUS_SUCCESS) << "the largest one fits";
}

// Eight keys take every place, so a ninth key is refused with STATUS_INSUFFICIENT_RESOURCES and
// its address set to 0 over the preset 77. Recreating key 8 at a new size reuses its place.
TEST_F(ControlTest, ANinthSharedBufferIsRefusedWithAZeroAddress) {
    for (ULONGLONG key = 1; key <= 8; ++key) {
        ULONGLONG mapped = 0;
        ASSERT_EQ(CreateSharedBuffer(4096, key, &mapped), STATUS_SUCCESS);
    }
    ULONGLONG mapped = 77;
    EXPECT_EQ(CreateSharedBuffer(4096, 9, &mapped), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(mapped, 0u);
    EXPECT_EQ(CreateSharedBuffer(8192, 8, &mapped), STATUS_SUCCESS) << "replacing needs no new place";
}

// A channel is enabled through SetChannelsActive while the client's liveness counter is counting.
// A create under the same key is then refused with STATUS_UNSUCCESSFUL and address 0; once the
// counter is seen as stopped, the replace goes through.
TEST_F(ControlTest, ABufferInUseByALiveAsioClientIsNotReplaced) {
    ULONGLONG mapped = 0;
    ASSERT_EQ(CreateSharedBuffer(kBufferBytes, kKey, &mapped), STATUS_SUCCESS);
    ASSERT_EQ(SetChannelsActive(1, 0, 1), STATUS_SUCCESS);
    ULONGLONG again = 77;
    EXPECT_EQ(CreateSharedBuffer(kBufferBytes, kKey, &again), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(again, 0u);
    // The client stopped counting: no longer live.
    State()->statusBlock->asioLiveness = 10;
    EXPECT_EQ(CreateSharedBuffer(kBufferBytes, kKey, &again), STATUS_SUCCESS);
    EXPECT_NE(again, 0u);
}

TEST_F(ControlTest, AChannelBufferLiesWhollyInsideTheCallersOwnSharedBuffer) {
    ULONGLONG mapped = 0;
    ASSERT_EQ(CreateSharedBuffer(kBufferBytes, kKey, &mapped), STATUS_SUCCESS);
    const ULONGLONG lastHalf = mapped + kBufferBytes - 4096; // room for exactly 1024 samples
    struct Case {
        const char* name;
        ControlRequestBlock block;
        NTSTATUS status;
        bool set;
    };
    // Worked from lastHalf with 4-byte samples: starting at lastHalf + 4 runs 4 bytes past the
    // end, and stride 2 spaces the same samples twice as far apart, so they reach past the end
    // too. mapped + 2 does not fall on a 4-byte sample. Direction, channel and half are valid only
    // below 2, 16 and 2.
    const Case cases[] = {
        {"inside", ChannelBuffer(1, 15, 1, lastHalf, 1, kKey), STATUS_SUCCESS, true},
        {"address 0 clears", ChannelBuffer(1, 15, 1, 0, 1, kKey), STATUS_SUCCESS, false},
        {"unknown key clears", ChannelBuffer(1, 15, 1, lastHalf, 1, kKey + 1), STATUS_SUCCESS, false},
        {"one sample short", ChannelBuffer(1, 15, 1, lastHalf + 4, 1, kKey), STATUS_INVALID_PARAMETER, false},
        {"stride past the end", ChannelBuffer(1, 15, 1, lastHalf, 2, kKey), STATUS_INVALID_PARAMETER, false},
        {"stride 0", ChannelBuffer(1, 15, 1, mapped, 0, kKey), STATUS_INVALID_PARAMETER, false},
        {"negative stride", ChannelBuffer(1, 15, 1, mapped + 8192, 0xFFFFFFFF, kKey),
         STATUS_INVALID_PARAMETER, false},
        {"below the buffer", ChannelBuffer(1, 15, 1, mapped - 4, 1, kKey), STATUS_INVALID_PARAMETER, false},
        {"not on a sample", ChannelBuffer(1, 15, 1, mapped + 2, 1, kKey), STATUS_INVALID_PARAMETER, false},
        {"direction 2", ChannelBuffer(2, 0, 0, mapped, 1, kKey), STATUS_INVALID_PARAMETER, false},
        {"channel 16", ChannelBuffer(0, 16, 0, mapped, 1, kKey), STATUS_INVALID_PARAMETER, false},
        {"half 2", ChannelBuffer(0, 0, 2, mapped, 1, kKey), STATUS_INVALID_PARAMETER, false},
    };
    // A refused request leaves the entry that cases[0] set, while an accepted one leaves it set
    // only when c.set. So "address 0 clears" expects null and "inside" expects non-null.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a set entry, so a refusal visibly changes nothing.
        ControlRequestBlock set = cases[0].block;
        ASSERT_EQ(Status(set), STATUS_SUCCESS);
        ControlRequestBlock block = c.block;
        EXPECT_EQ(Status(block), c.status);
        const bool refused = c.status != STATUS_SUCCESS;
        EXPECT_EQ(Engine()->channelBuffers[KIND_ASIO][1][15][1].address != nullptr, c.set || refused);
    }

    // Another process's key names nothing in this one.
    Client* other = NewClient("other");
    ControlRequestBlock foreign = ChannelBuffer(1, 15, 1, lastHalf, 1, kKey);
    // Sent from the other process, the same key names no buffer there. The request is accepted and
    // clears the entry, as an unknown key does.
    EXPECT_EQ(Status(foreign, other), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->channelBuffers[KIND_ASIO][1][15][1].address, nullptr);
    ULONGLONG ignored = 0;
    // A size-0 release of the same key from the other process reports success and frees neither
    // the owner's buffer nor its record.
    EXPECT_EQ(CreateSharedBuffer(0, kKey, &ignored, other), STATUS_SUCCESS);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 2u) << "a release from another process frees nothing";
}

// Shows the result word and client kind that activation reports. It also shows where the idle
// check falls relative to the channel changes in the two activation commands.
TEST_F(ControlTest, ActivationRunsTheIdleCheckAndReportsTheOutputBank) {
    // An empty mask with switch 1 only resets the idle engine: the result word is 0.
    ControlRequestBlock empty = NewControlRequest(StreamingCommand::SetChannelsActiveMask);
    empty.Set(cr::kSwitch, 1);
    empty.Set(cr::kResult, 1);
    ASSERT_EQ(Status(empty), STATUS_SUCCESS);
    EXPECT_EQ(empty.Get(cr::kResult), 0u);
    EXPECT_EQ(QueryActiveClientKind(), 0u);
    EXPECT_TRUE(Engine()->running);

    ControlRequestBlock enable = NewControlRequest(StreamingCommand::SetChannelsActiveMask);
    // The low 16 bits are the playback mask and the high 16 bits the capture mask. Here 0x0003
    // sets channels 0 and 1 and 0x0001 sets channel 0; they land in activeMasks index 0 and 1.
    enable.Set(cr::kChannelMask, 0x00010003); // playback 0 and 1, capture 0
    enable.Set(cr::kSwitch, 1);
    ASSERT_EQ(Status(enable), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->activeMasks[KIND_ASIO][0], 3u);
    EXPECT_EQ(Engine()->activeMasks[KIND_ASIO][1], 1u);
    // With channels enabled, the result word reports the engine's current bank instead of 0.
    EXPECT_EQ(enable.Get(cr::kResult), static_cast<ULONG>(Engine()->currentBank));
    EXPECT_EQ(QueryActiveClientKind(), 3u) << "1 + the ASIO kind";
    ControlRequestBlock busy = NewControlRequest(StreamingCommand::QueryAsioBusy);
    ASSERT_EQ(Status(busy), STATUS_SUCCESS);
    // QueryAsioBusy answers 1 while the channels enabled above remain on.
    EXPECT_EQ(busy.Get(cr::kResult), 1u);

    // SetChannelsActive runs the idle check before the channels: it still saw them.
    ASSERT_EQ(SetChannelsActive(3, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(QueryActiveClientKind(), 0u);
    EXPECT_TRUE(Engine()->running);
    // SetChannelsActiveMask runs it after them: disabling the last channel stops the engine.
    ASSERT_EQ(Status(enable), STATUS_SUCCESS);
    // The disable block leaves the switch at zero, which turns the masked channels off.
    ControlRequestBlock disable = NewControlRequest(StreamingCommand::SetChannelsActiveMask);
    disable.Set(cr::kChannelMask, 0x00010003);
    ASSERT_EQ(Status(disable), STATUS_SUCCESS);
    EXPECT_EQ(QueryActiveClientKind(), 0u);
    EXPECT_FALSE(Engine()->running);
}

// Four out-of-range values are refused even when forced. With a channel enabled, an unforced
// change is refused and a forced one goes through; with none enabled, an unforced change is stored
// in settings.
TEST_F(ControlTest, LatencyChangesOnlyWithinRangeAndNotUnderAnEnabledChannelUnlessForced) {
    auto setLatency = [&](ULONG frames, ULONG force) {
        ControlRequestBlock block = NewControlRequest(SettingsCommand::SetLatency);
        block.Set(cr::kLatency, frames);
        block.Set(cr::kForce, force);
        return Status(block);
    };
    auto getLatency = [&]() {
        ControlRequestBlock block = NewControlRequest(SettingsCommand::GetLatency);
        EXPECT_EQ(Status(block), STATUS_SUCCESS);
        return block.Get(cr::kLatency);
    };
    const ULONG before = getLatency();
    // 31 and 1025 lie just outside the accepted values, and 32 is shown accepted below. 0 and
    // 0xFFFFFFFF cover the extremes.
    for (ULONG frames : {0u, 31u, 1025u, 0xFFFFFFFFu}) {
        EXPECT_EQ(setLatency(frames, 1), STATUS_INVALID_PARAMETER) << frames;
    }
    EXPECT_EQ(getLatency(), before);

    ASSERT_EQ(SetChannelsActive(1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(setLatency(256, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(getLatency(), before);
    EXPECT_EQ(setLatency(256, 1), STATUS_SUCCESS);
    EXPECT_EQ(getLatency(), 256u);
    ASSERT_EQ(SetChannelsActive(1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(setLatency(32, 0), STATUS_SUCCESS);
    EXPECT_EQ(getLatency(), 32u);
    EXPECT_EQ(Engine()->settings.latency, 32u);
}

} // namespace
} // namespace kalix::control_test
