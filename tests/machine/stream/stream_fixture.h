// Fixture of the streaming engine tests: a booted machine (virtual clock, stepped pacing)
// with one simulated Kalix16, a small test driver whose FDO sits on a filter device over
// the device's PDO, and the streaming engine started on that stack. The filter passes
// everything down unless told to hold the streaming transfers, which then stay with it
// until the test completes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/stream/stream_engine.h"
#include "host/machine.h"

namespace kalix::stream_test {

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::Kalix16OnBus& Device() { return machine_->Device(0); }
    // Completes the next transfer of each endpoint, as the device would.
    void StepOut(ULONG count = 1);
    void StepIn(ULONG count = 1);
    void StepMidiIn(ULONG count = 1);
    // The OUT buffer the last OUT completion filled (completions follow submission order).
    const UCHAR* LastFilledOutBuffer() const;
    ULONG OutPacketsPerTransfer() const { return se_->engine->settings.irpBuffers; }
    // After the streams were started again their requests go out from index 0.
    void StreamsRestarted() { outSteps_ = 0; }

    // Holding: the filter keeps every streaming transfer from now on instead of passing it.
    void HoldTransfers(bool hold);
    // Completes the held transfers with `status`; returns how many there were.
    size_t CompleteHeld(NTSTATUS status);

    std::unique_ptr<host::Machine> machine_;
    std::string folder_;
    STREAM_ENGINE* se_ = nullptr;
    kalix::StatusBlock status_{};
    std::vector<SampleWord> banks_[2];
    std::vector<UCHAR> outBuffers_[STREAM_MAX_REQUESTS];
    std::vector<UCHAR> inBuffers_[STREAM_MAX_REQUESTS];
    ULONGLONG outSteps_ = 0;

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT filterLower_ = nullptr;
};

// The four control bytes of an OUT packet.
struct ControlBytes {
    UCHAR midi1, codec1, midi2, codec2;
};
ControlBytes ControlBytesOf(const UCHAR* packet);

} // namespace kalix::stream_test
