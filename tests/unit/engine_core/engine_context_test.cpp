// Engine start and teardown of the core: the rings it owns, the port rings carved from
// one block, and every allocation failure failing the start cleanly.
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

// The fixture adds nothing; EngineTest::SetUp has already built an engine through EngineCoreCreate
// with the recording operations.
class EngineContextTest : public EngineTest {};

TEST_F(EngineContextTest, OwnRingsAndPortRingsHaveTheirShapes) {
    // Each row holds the expected element size, size, channel count and bytes per sample of one
    // ring that the context owns.
    const struct {
        const char* name;
        const RingBuffer* ring;
        int32_t elementSize, size, channels, bytesPerSample;
    } rings[] = {
        {"asio", &engine_->m_AsioRingBuffer, 4, 262144, 8, 4},
        {"midi out", &engine_->m_MidiOutRingBuffer, 1, 2048, 1, 1},
        {"codec", &engine_->m_CodecRingBuffer, 1, 1024, 1, 1},
        {"midi in", &engine_->m_MidiInRingBuffer, 1, 512, 1, 1},
        {"in audio", &engine_->m_InAudioRingBuffer, 1, 262144, 1, 4},
        {"out audio", &engine_->m_OutAudioRingBuffer, 1, 262144, 8, 4},
    };
    for (const auto& r : rings) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.ring->elementSize, r.elementSize);
        EXPECT_EQ(r.ring->size, r.size);
        EXPECT_EQ(r.ring->channelCount, r.channels);
        EXPECT_EQ(r.ring->bytesPerSample, r.bytesPerSample);
        // KxPoolQuery must find a pool block behind each ring's storage, tagged ENGINE_BUFFER_TAG
        // and of the pool type the fixture passed in the setup.
        KxPoolBlockInfo info{};
        ASSERT_TRUE(KxPoolQuery(r.ring->storage, &info));
        EXPECT_EQ(info.tag, ENGINE_BUFFER_TAG);
        EXPECT_EQ(info.type, NonPagedPoolNx);
    }
    KxPoolBlockInfo info{};
    // The context itself is a separate block with its own tag.
    ASSERT_TRUE(KxPoolQuery(engine_, &info));
    EXPECT_EQ(info.tag, ENGINE_CONTEXT_TAG);

    // MME port 0's storage is taken as the start of the shared block; MME ports fill slots 0 to 15
    // and the other kind with rings fills slots 16 to 31, so its port 3 sits at block + 19 *
    // LINK_PORT_RING_BYTES.
    const uint8_t* block = engine_->linkPortRings[KIND_MME][0]->storage;
    for (ULONG kind = 0; kind < 4; ++kind) {
        for (ULONG port = 0; port < 16; ++port) {
            const RingBuffer* ring = engine_->linkPortRings[kind][port];
            if (kind == KIND_DOLBY || kind == KIND_INPUT) {
                EXPECT_EQ(ring, nullptr);
                continue;
            }
            ASSERT_NE(ring, nullptr);
            const ULONG order = (kind == KIND_MME ? 0 : 16) + port;
            EXPECT_EQ(ring->storage, block + order * LINK_PORT_RING_BYTES) << kind << "/" << port;
            EXPECT_EQ(ring->size, LINK_PORT_RING_SAMPLES);
        }
    }
}

TEST_F(EngineContextTest, EveryFailedAllocationFailsTheStartAndLeavesNothing) {
    // The fixture's engine is destroyed first so the outstanding-block counts only see engines
    // built in this loop.
    DestroyEngine();
    ENGINE_CORE_SETUP setup{};
    setup.poolType = NonPagedPoolNx;
    setup.streamOps = &kRecordingStreamOps;
    setup.streamEngine = reinterpret_cast<STREAM_ENGINE*>(&ops_);
    setup.statusBlock = &status_;
    setup.outputBanks[0] = banks_[0].data();
    setup.outputBanks[1] = banks_[1].data();
    // Allocation n fails for n = 1, 2 and so on; the first try in which nothing was injected made
    // fewer than n allocations, must succeed, and ends the loop.
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE(n);
        const ULONG injectedBefore = KxVerifierInjectedFailures();
        KxVerifierFailNthAllocation(n);
        // The out pointer starts non-null so the test can see a failed create write nullptr into
        // it.
        ENGINE_CONTEXT* engine = reinterpret_cast<ENGINE_CONTEXT*>(1);
        const NTSTATUS status = EngineCoreCreate(&setup, &engine);
        // Injection is disarmed at once so the destroy and later allocations are not made to fail.
        KxVerifierFailNthAllocation(0);
        if (KxVerifierInjectedFailures() == injectedBefore) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EngineCoreDestroy(engine);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(KxPoolOutstanding(ENGINE_CONTEXT_TAG), 0u);
        EXPECT_EQ(KxPoolOutstanding(ENGINE_BUFFER_TAG), 0u);
    }
    // Across all the failed tries, these two messages must each have been logged at least once.
    EXPECT_TRUE(KxKernelLogContains("m_OutAudioRingBuffer buffer empty"));
    EXPECT_TRUE(KxKernelLogContains("ASIO buffer empty"));
}

TEST_F(EngineContextTest, MissingPiecesOfTheSetupAreRefused) {
    ENGINE_CORE_SETUP setup{};
    setup.poolType = NonPagedPoolNx;
    setup.streamOps = &kRecordingStreamOps;
    setup.statusBlock = &status_;
    setup.outputBanks[0] = banks_[0].data();
    ENGINE_CONTEXT* engine = nullptr;
    // The setup lacks its second output bank, so it must be refused and the out pointer left null;
    // a null setup or a null out pointer is refused too.
    EXPECT_EQ(EngineCoreCreate(&setup, &engine), STATUS_INVALID_PARAMETER) << "second bank missing";
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(EngineCoreCreate(nullptr, &engine), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EngineCoreCreate(&setup, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace kalix::engine_test
