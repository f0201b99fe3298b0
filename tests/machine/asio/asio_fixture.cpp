/*
 * Boots a stepped machine with DeviceCount() devices and the ASIO driver module, sets up an empty
 * program folder and the test's state folder, and installs an embedded transport; TearDown undoes
 * these in reverse order and requires that shutdown leave no pool blocks. RunSwitches drives
 * device 0 with IN transfers, and adds OUT transfers only while their frames do not overtake the
 * IN frames. It turns the movement of the input ring's read index into a number of expected buffer
 * switches, then waits until the host reports that many.
 */
#include "tests/machine/asio/asio_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "engine/driver/engine_binding.h"
#include "engine/packing/packet_layout.h"
#include "platform/wire/state_folder.h"
#include "shared/shared_access.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::asio_test {

void AsioMachineTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("asio");
    ASSERT_FALSE(folder_.empty());
    // An empty program folder: the panel program is not there to be started.
    programs_ = folder_ + "/programs";
    // mkdir must succeed, so the program folder must not exist yet; setenv replaces any earlier
    // value.
    ASSERT_EQ(mkdir(programs_.c_str(), 0700), 0);
    setenv("KALIX16_PROGRAMS", programs_.c_str(), 1);
    host::MachineConfig config = machine_test::SteppedMachineConfig(folder_, DeviceCount());
    config.asioModulePath = KX_ASIO_MODULE;
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    KxSetStateFolder(folder_);
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "asio-host");
}

void AsioMachineTest::TearDown() {
    // The transport is released before Shutdown counts leftover pool blocks.
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    KxSetStateFolder("");
    unsetenv("KALIX16_PROGRAMS");
    machine_test::RemoveStateFolder(folder_);
}

ENGINE_CONTEXT* AsioMachineTest::Engine(int device) {
    STREAM_ENGINE* stream = EngineBindingFindEngine(machine_->Device(device).Pdo());
    return stream != nullptr ? stream->engine : nullptr;
}

bool AsioMachineTest::Step(int transfers) {
    for (int i = 0; i < transfers; ++i) {
        if (!NT_SUCCESS(machine_->Device(0).StepIn()) || !NT_SUCCESS(machine_->Device(0).StepOut())) {
            return false;
        }
    }
    return true;
}

bool AsioMachineTest::RunSwitches(AsioTestHost& host, size_t count) {
    ENGINE_CONTEXT* engine = Engine();
    if (engine == nullptr) {
        return false;
    }
    // Frames per transfer: an IN transfer carries packets × frames per block × blocks per packet,
    // and an OUT transfer carries packets × frames per packet. periodBytes is one period of input
    // in ring bytes.
    const uint64_t packets = engine->settings.irpBuffers;
    const uint64_t inPerTransfer = packets * IN_FRAMES_PER_BLOCK * (IN_PACKET_BYTES / IN_BLOCK_BYTES);
    const uint64_t outPerTransfer = packets * OUT_FRAMES_PER_PACKET;
    const auto periodBytes = static_cast<int32_t>(engine->settings.latency * INPUT_FRAME_BYTES);
    RingBuffer* ring = &engine->m_InAudioRingBuffer;
    size_t expected = host.Switches();
    // The limit of 10000 steps makes a stalled engine end in false instead of hanging.
    for (int step = 0; step < 10000 && expected < count; ++step) {
        const int32_t before = LoadShared(ring->readIndex);
        if (!NT_SUCCESS(machine_->Device(0).StepIn())) {
            return false;
        }
        // Masking with bigMask keeps the distance forward when the index wraps. Each whole
        // periodBytes moved is one switch: a move of 2 × periodBytes expects two more switches,
        // and any remainder is dropped.
        const int32_t moved = (LoadShared(ring->readIndex) - before) & ring->bigMask;
        inFrames_ += inPerTransfer;
        if (moved > 0) {
            expected += static_cast<size_t>(moved / periodBytes);
            if (!host.WaitForSwitches(expected)) {
                return false;
            }
        }
        // OUT transfers run only while the OUT total stays at or below the IN total, so output is
        // paced by input.
        while (outFrames_ + outPerTransfer <= inFrames_) {
            if (!NT_SUCCESS(machine_->Device(0).StepOut())) {
                return false;
            }
            outFrames_ += outPerTransfer;
        }
    }
    return host.Switches() >= count;
}

} // namespace kalix::asio_test
