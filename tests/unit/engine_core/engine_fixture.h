// Fixtures of the engine core tests: a booted machine (kernel with the virtual clock and
// a registry store) per test, an engine context over test-owned banks and status block,
// a recording double of the streaming operations, and a test packer that takes the
// staged output frames out of m_OutAudioRingBuffer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_context.h"
#include "engine/core/engine_periods.h"
#include "engine/core/mix_kernels.h"
#include "host/machine.h"

namespace kalix::engine_test {

// Records every streaming call; each operation returns its configured status.
struct StreamOpsDouble {
    std::vector<std::string> calls;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS setRateStatus = STATUS_SUCCESS;
    NTSTATUS setIrpBuffersStatus = STATUS_SUCCESS;
};

extern const ENGINE_STREAM_OPS kRecordingStreamOps;

// One output period as the packer sees it: frames of the 8 output ports.
struct StagedPeriod {
    std::vector<SampleWord> frames; // frame-major, 8 words a frame
    SampleWord At(ULONG frame, ULONG port) const { return frames[frame * 8 + port]; }
    ULONG FrameCount() const { return static_cast<ULONG>(frames.size() / 8); }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the engine by one using the given kernels (null: the selected ones).
    void CreateEngine(const MIX_KERNELS* kernels = nullptr, PDEVICE_OBJECT pdo = nullptr);
    void DestroyEngine();

    // The OUT completion's output period (RunOutputCompletion) with the staged slots taken
    // in place of the packer.
    StagedPeriod OutputPeriod();
    // As the IN completion does: appends `frames` input frames of 16 words (a whole
    // number of 16-frame packets), then RunInputPeriods under the input lock.
    void FeedInput(const std::vector<SampleWord>& frames);
    void RunInputs();

    // Pretends the streaming engine has its streams, so meters run.
    void SetStreaming(bool on);
    // Sets a mask bit directly (no activation sequence).
    void SetActive(ULONG kind, ULONG direction, ULONG channel, bool on = true);

    std::unique_ptr<host::Machine> machine_;
    std::string folder_;
    StreamOpsDouble ops_;
    std::vector<SampleWord> banks_[2];
    StatusBlock status_{};
    ENGINE_CONTEXT* engine_ = nullptr;
};

// A stream ring with its own storage, as the WDM driver would own it.
struct TestRing {
    TestRing(LONG samples, LONG channels);
    RingBuffer ring{};
    std::vector<SampleWord> storage;
    // Appends interleaved samples; returns the count written.
    LONG Write(const std::vector<SampleWord>& samples);
};

// A PDO of a toy bus driver with a driver key in the machine's registry; deleted with
// its driver at the end of the test.
class TestPdo {
public:
    explicit TestPdo(const char* driverKeyPath);
    ~TestPdo();
    PDEVICE_OBJECT get() const { return pdo_; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

} // namespace kalix::engine_test
