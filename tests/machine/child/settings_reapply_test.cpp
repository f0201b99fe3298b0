// ReapplySettings on its system thread, and the settings application it runs.
#include <cstring>
#include <thread>

#include "engine/core/settings_persistence.h"
#include "platform/nt/kernel.h"
#include "platform/nt/verifier.h"
#include "sim/kalix16_descriptors.h"
#include "tests/machine/child/child_fixture.h"

namespace kalix::child_test {
namespace {

constexpr ULONG kThreadObjectTag = KX_TAG("Thre"); // the pool tag of the kernel's thread objects

SettingsRecord StoredRecord(PDEVICE_OBJECT pdo) {
    SettingsRecord stored{};
    EXPECT_EQ(LoadSettingsRecord(pdo, &stored, sizeof stored), STATUS_SUCCESS);
    return stored;
}

class ReapplyTest : public ChildTest {
protected:
    void SetUp() override {
        ChildTest::SetUp();
        threadsBefore_ = KxSystemThreadsRunning();
    }
    // System threads besides the kernel's and the bus's own.
    SIZE_T OurThreads() { return KxSystemThreadsRunning() - threadsBefore_; }
    void Reapply() {
        DirectCallParameters parameters = Params({1, 2, 3, 4});
        Call(DirectCallCommand::ReapplySettings, parameters);
    }
    LONG Running() { return InterlockedCompareExchange(&Engine()->reapplyRunning, 0, 0); }
    // The current record changed without being applied: a swapped output pair and hardware
    // input 2 routed to MME port 5.
    void ChangeCurrentRecord() {
        SettingsRecord& current = Engine()->settings;
        current.outputSource[0] = 1;
        current.outputSource[1] = 0;
        LinkWeaveEntry& input2 = current.linkWeave[KIND_INPUT * ENGINE_CHANNEL_COUNT + 2];
        input2.sendEnable = 1;
        input2.targetKind = static_cast<int32_t>(KIND_MME);
        input2.targetPort = 5;
    }
    void ExpectChangeApplied() {
        EXPECT_EQ(Engine()->outputMap[0], 1);
        EXPECT_EQ(Engine()->outputMap[1], 0);
        EXPECT_EQ(Engine()->settings.linkWeave[KIND_MME * ENGINE_CHANNEL_COUNT + 5].hwSourcePort, 2);
        EXPECT_EQ(StoredRecord(Device().Pdo()).outputSource[0], 1) << "saved";
    }

    SIZE_T threadsBefore_ = 0;
};

TEST_F(ReapplyTest, AppliesAndSavesACopyOfTheCurrentRecordOnItsOwnThread) {
    ChangeCurrentRecord();
    ASSERT_EQ(Engine()->outputMap[0], 0);
    Reapply();
    DirectCallWaitForReapply(state_.get());
    ExpectChangeApplied();
    EXPECT_TRUE(Engine()->running) << "streaming runs again";
    EXPECT_EQ(Running(), 0);
    EXPECT_EQ(Engine()->reapplyThread, nullptr) << "the thread object is released";
    EXPECT_EQ(OurThreads(), 0u);

    // Once it has ended a new one starts; the earlier thread object is not kept twice.
    Engine()->settings.outputSource[0] = 0;
    Engine()->settings.outputSource[1] = 1;
    Reapply();
    Reapply();
    DirectCallWaitForReapply(state_.get());
    EXPECT_EQ(Engine()->outputMap[0], 0);
    EXPECT_EQ(StoredRecord(Device().Pdo()).outputSource[0], 0);
}

// The worker is kept inside its stop of the streams by transfers the lower driver holds,
// while the test thread issues the second command and then lets the transfers complete.
TEST_F(ReapplyTest, ASecondReapplyWhileOneRunsDoesNothing) {
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    HoldTransfers(true);
    ASSERT_EQ(StartStreams(se_), STATUS_SUCCESS);
    ChangeCurrentRecord();
    const ULONG before = KxKernelBlockedWaiters();
    Reapply();
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(before + 1));
    PVOID thread = Engine()->reapplyThread;
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(Running(), 1);

    Engine()->settings.outputSource[2] = 3; // not seen: the worker took its copy already
    Reapply();
    EXPECT_EQ(Engine()->reapplyThread, thread);
    EXPECT_EQ(OurThreads(), 1u);

    HoldTransfers(false);
    CompleteHeld(STATUS_SUCCESS);
    DirectCallWaitForReapply(state_.get());
    EXPECT_EQ(Running(), 0);
    ExpectChangeApplied();
    EXPECT_EQ(Engine()->outputMap[2], 2);
    EXPECT_TRUE(Engine()->running);
    EXPECT_EQ(CompleteHeld(STATUS_SUCCESS), 0u);
}

TEST_F(ReapplyTest, AThreadThatCannotStartLeavesLaterReappliesPossible) {
    KxVerifierFailTag(kThreadObjectTag, true);
    Reapply();
    KxVerifierClearAllocationFaults();
    EXPECT_TRUE(KxKernelLogContains("MyThreadStart ERROR PsCreateSystemThread "));
    EXPECT_EQ(Running(), 0);
    EXPECT_EQ(Engine()->reapplyThread, nullptr);
    EXPECT_EQ(OurThreads(), 0u);

    ChangeCurrentRecord();
    Reapply();
    DirectCallWaitForReapply(state_.get());
    ExpectChangeApplied();
}

TEST_F(ReapplyTest, ApplyingARecordSetsRateDepthAndRoutingAndRestartsStreaming) {
    SettingsRecord record = Engine()->settings;
    record.sampleRate = 48000;
    record.irpBuffers = 3;
    record.outputSource[2] = 3;
    record.outputSource[3] = 2;
    const SettingsRecord sent = record;
    ASSERT_EQ(EngineApplySettings(se_, &record), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&record, &sent, sizeof record), 0) << "the caller's record is not changed";
    EXPECT_EQ(Engine()->settings.sampleRate, 48000u);
    EXPECT_EQ(status_.sampleRate, 48000u);
    EXPECT_EQ(Device().Device().Lock().registers.SamplingFrequency(), 48000u);
    EXPECT_EQ(Engine()->settings.irpBuffers, 3u);
    EXPECT_EQ(status_.irpBuffers, 3u);
    EXPECT_EQ(Engine()->outputMap[2], 3);
    EXPECT_TRUE(Engine()->running);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), 3u);
    const SettingsRecord stored = StoredRecord(Device().Pdo());
    EXPECT_EQ(stored.sampleRate, 48000u);
    EXPECT_EQ(stored.irpBuffers, 3u);
    EXPECT_EQ(stored.outputSource[2], 3);

    // Streams a caller had stopped stay stopped when neither rate nor depth changes.
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    record.outputSource[2] = 2;
    record.outputSource[3] = 3;
    ASSERT_EQ(EngineApplySettings(se_, &record), STATUS_SUCCESS);
    EXPECT_FALSE(Engine()->running);
    EXPECT_EQ(Engine()->outputMap[2], 2);
    EXPECT_EQ(StoredRecord(Device().Pdo()).outputSource[2], 2);

    EXPECT_EQ(EngineApplySettings(se_, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EngineApplySettings(nullptr, &record), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace kalix::child_test
