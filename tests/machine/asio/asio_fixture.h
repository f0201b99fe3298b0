// A booted machine (stepped pacing, virtual clock) with Kalix16Drv on its simulated
// Kalix16s and Kalix16Asio installed as an installer would, the embedded transport for
// this test program, and the stepping that plays the device for a streaming host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/stream/stream_engine.h"
#include "host/embedded_transport.h"
#include "host/machine.h"
#include "tests/machine/asio/asio_test_host.h"

namespace kalix::asio_test {

class AsioMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual int DeviceCount() const { return 1; }

    ENGINE_CONTEXT* Engine(int device = 0);
    sim::Kalix16Device& Device(int device = 0) { return machine_->Device(device).Device(); }
    // Plays the device as it would run: IN transfers one by one, OUT transfers as far as
    // the IN side has come, waiting after each input period for the host's buffer
    // switch (so that its outputReady is in before the device plays on), until the host
    // has made `count` switches. False when a step fails or a switch does not come.
    bool RunSwitches(AsioTestHost& host, size_t count);
    // Steps IN and OUT transfers without a host (the engine runs on by itself).
    bool Step(int transfers);

    std::string folder_;
    std::string programs_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
    uint64_t inFrames_ = 0;
    uint64_t outFrames_ = 0;
};

} // namespace kalix::asio_test
