/*
 * Builds the world each engine core test runs in: a booted host machine in a fresh temporary state
 * folder with a virtual, stepped clock, and an engine context over two test-owned output banks and
 * a status block. The streaming operations are a table of lambdas that log each call into a
 * StreamOpsDouble and return its configured status instead of driving a device; the double is
 * reached through the context's streamEngine pointer, which CreateEngine sets to ops_. Helpers run
 * the core's periods as the completions would: the output period at DISPATCH_LEVEL with a
 * collector standing in for the packer, and the input periods under the input lock. TearDown
 * destroys the engine before shutting the machine down, so the shutdown can report pool blocks
 * left behind.
 */
#include "tests/unit/engine_core/engine_fixture.h"

#include <filesystem>
#include <random>

#include "shared/shared_access.h"

namespace kalix::engine_test {

namespace {

// The double stands where the streaming engine would: the core only hands the pointer
// back to the double's operations.
StreamOpsDouble* Double(ENGINE_CONTEXT* engine) {
    // This cast holds only for engines whose setup passed &ops_ as streamEngine, as CreateEngine
    // does.
    return reinterpret_cast<StreamOpsDouble*>(engine->streamEngine);
}

// One static int gives a stable, non-null address that stands for both streams.
ENGINE_STREAM* FakeStream() {
    static int stream;
    return reinterpret_cast<ENGINE_STREAM*>(&stream);
}

// The initializer is positional, so the lambdas must appear in the field order of
// ENGINE_STREAM_OPS.
const ENGINE_STREAM_OPS kOps = {
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("StartStreams");
        // Running and the streams are set only when the configured status succeeds, so a failed
        // start leaves running FALSE.
        if (NT_SUCCESS(Double(engine)->startStatus)) {
            engine->running = TRUE;
            engine->outStream = FakeStream();
            engine->inStream = FakeStream();
        }
        return Double(engine)->startStatus;
    },
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("StopStreams");
        // Stopping always succeeds and clears running and both stream pointers.
        engine->running = FALSE;
        engine->outStream = nullptr;
        engine->inStream = nullptr;
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("ResetBuffers");
        // Forwarding to the core reset is what makes the counters the tests check actually return
        // to zero.
        EngineCoreResetMixState(engine);
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("ResetStreamState");
        EngineCoreResetStreamState(engine);
    },
    [](ENGINE_CONTEXT* engine, ULONG rate) {
        Double(engine)->calls.push_back("SetSampleRate " + std::to_string(rate));
        // The new rate is stored only on success, but the configured status is returned either
        // way; SetIrpBuffers follows the same rule.
        if (NT_SUCCESS(Double(engine)->setRateStatus)) {
            engine->settings.sampleRate = rate;
        }
        return Double(engine)->setRateStatus;
    },
    [](ENGINE_CONTEXT* engine, ULONG count) {
        Double(engine)->calls.push_back("SetIrpBuffers " + std::to_string(count));
        if (NT_SUCCESS(Double(engine)->setIrpBuffersStatus)) {
            engine->settings.irpBuffers = count;
        }
        return Double(engine)->setIrpBuffersStatus;
    },
    [](ENGINE_CONTEXT* engine, ULONG rate) {
        // This call and the two after it only log and succeed.
        Double(engine)->calls.push_back("SendRateToDevice " + std::to_string(rate));
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("ReapplyDeviceMode");
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](ENGINE_CONTEXT* engine) {
        Double(engine)->calls.push_back("SelectStreamingAlternates");
        return NTSTATUS{STATUS_SUCCESS};
    },
};

} // namespace

const ENGINE_STREAM_OPS kRecordingStreamOps = kOps;

void EngineTest::SetUp() {
    std::random_device random;
    // A random suffix keeps each test's state folder apart from others in the temporary directory.
    folder_ =
        (std::filesystem::temp_directory_path() / ("kx-engine-core-" + std::to_string(random()))).string();
    host::MachineConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    config.pacing = host::Pacing::Stepped;
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    // Both banks are filled with 0x1234 words so the tests can tell words the engine wrote from
    // words it left alone.
    banks_[0].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0x1234);
    banks_[1].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0x1234);
    CreateEngine();
}

void EngineTest::TearDown() {
    DestroyEngine();
    if (machine_ != nullptr) {
        // A non-zero result from Shutdown is taken as pool blocks left behind.
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left behind";
        machine_.reset();
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(folder_, ec);
}

void EngineTest::CreateEngine(const MIX_KERNELS* kernels, PDEVICE_OBJECT pdo) {
    // Any earlier engine is destroyed first, so replacing it with other kernels or another PDO
    // does not leave its blocks behind.
    DestroyEngine();
    ENGINE_CORE_SETUP setup{};
    setup.poolType = NonPagedPoolNx;
    setup.streamOps = &kRecordingStreamOps;
    setup.streamEngine = reinterpret_cast<STREAM_ENGINE*>(&ops_);
    setup.physicalDeviceObject = pdo;
    setup.statusBlock = &status_;
    setup.outputBanks[0] = banks_[0].data();
    setup.outputBanks[1] = banks_[1].data();
    setup.kernels = kernels;
    ASSERT_EQ(EngineCoreCreate(&setup, &engine_), STATUS_SUCCESS);
    // The stream state is reset right after creation so each test starts from the counters
    // EngineCoreResetStreamState sets.
    EngineCoreResetStreamState(engine_);
}

void EngineTest::DestroyEngine() {
    EngineCoreDestroy(engine_);
    engine_ = nullptr;
}

namespace {

// In place of the OUT transfer: takes every staged slot, as the packer would.
void CollectStagedSlots(ENGINE_CONTEXT* engine, PVOID context) {
    auto* staged = static_cast<StagedPeriod*>(context);
    RingBuffer* out = &engine->m_OutAudioRingBuffer;
    // Only whole AUDIO_SLOT_BYTES slots are taken, and of each only its first
    // OUTPUT_PACKET_STAGE_BYTES are copied; a partial slot stays in the ring.
    while (RingReadAvailable(out) >= static_cast<int32_t>(AUDIO_SLOT_BYTES)) {
        RingRegions slot;
        RingGetReadRegions(out, AUDIO_SLOT_BYTES, &slot);
        const auto* words = static_cast<const SampleWord*>(slot.first);
        staged->frames.insert(staged->frames.end(), words,
                              words + OUTPUT_PACKET_STAGE_BYTES / sizeof(SampleWord));
        RingAdvanceRead(out, AUDIO_SLOT_BYTES);
    }
}

} // namespace

StagedPeriod EngineTest::OutputPeriod() {
    StagedPeriod staged;
    KIRQL passive;
    // The OUT completion path is run at DISPATCH_LEVEL, and the earlier IRQL is restored
    // afterwards.
    KeRaiseIrql(DISPATCH_LEVEL, &passive);
    RunOutputCompletion(engine_, CollectStagedSlots, &staged);
    KeLowerIrql(passive);
    return staged;
}

void EngineTest::FeedInput(const std::vector<SampleWord>& frames) {
    RingBuffer* in = &engine_->m_InAudioRingBuffer;
    // Frames are 16 words each and must come in whole 16-frame packets, so 32 frames (512 words)
    // pass; the ring must also accept every byte.
    ASSERT_EQ(frames.size() % (16 * INPUT_FRAME_WORDS), 0u) << "whole packets only";
    const auto bytes = static_cast<int32_t>(frames.size() * sizeof(SampleWord));
    ASSERT_EQ(RingWrite(in, frames.data(), bytes), bytes);
    RunInputs();
}

void EngineTest::RunInputs() {
    KIRQL oldIrql;
    // The input periods run under the input lock, as the IN completion runs them.
    KeAcquireSpinLock(&engine_->inputLock, &oldIrql);
    RunInputPeriods(engine_);
    KeReleaseSpinLock(&engine_->inputLock, oldIrql);
}

void EngineTest::SetStreaming(bool on) {
    static int stream;
    // Only the pointers' being non-null matters; the static int gives them an address.
    engine_->outStream = on ? reinterpret_cast<ENGINE_STREAM*>(&stream) : nullptr;
    engine_->inStream = on ? reinterpret_cast<ENGINE_STREAM*>(&stream) : nullptr;
}

void EngineTest::SetActive(ULONG kind, ULONG direction, ULONG channel, bool on) {
    ULONG& mask = engine_->activeMasks[kind][direction];
    // For channel 3, on sets bit 8 and off clears it, and every other bit is kept.
    mask = on ? (mask | (1u << channel)) : (mask & ~(1u << channel));
}

TestRing::TestRing(LONG samples, LONG channels) : storage(static_cast<size_t>(samples)) {
    // The ring uses the vector's `samples` words as storage with element size sizeof(SampleWord),
    // and RingInit must return 0.
    EXPECT_EQ(RingInit(&ring, sizeof(SampleWord), samples, storage.data(), channels, sizeof(SampleWord)), 0);
}

LONG TestRing::Write(const std::vector<SampleWord>& samples) {
    return RingWrite(&ring, samples.data(), static_cast<int32_t>(samples.size()));
}

TestPdo::TestPdo(const char* driverKeyPath) {
    // The toy bus driver's entry only installs an empty unload routine; the module is static, so
    // every TestPdo loads the same one.
    static const KxDriverModule bus{"TestBus", "TESTBUS", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                                        driver->DriverUnload = [](PDRIVER_OBJECT) {};
                                        return NTSTATUS{STATUS_SUCCESS};
                                    }};
    EXPECT_EQ(KxLoadDriver(&bus, &driver_), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    EXPECT_EQ(KxSetDeviceRegistryPaths(pdo_, driverKeyPath, nullptr), STATUS_SUCCESS);
}

TestPdo::~TestPdo() {
    // The device is deleted before its driver is unloaded, and the null checks skip whichever step
    // the constructor failed to reach.
    if (pdo_ != nullptr) {
        IoDeleteDevice(pdo_);
    }
    if (driver_ != nullptr) {
        KxUnloadDriver(driver_, nullptr);
    }
}

} // namespace kalix::engine_test
