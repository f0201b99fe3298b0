// Control requests that stop, reset, restart and re-time the streams while transfers
// complete on the bus's threads as fast as the engine submits them (fast pacing). Under
// ThreadSanitizer this shows every access the control path shares with the completions;
// in any build the engine must come out of each stop with its state between periods:
// silent banks, silent OUT buffers with filler control bytes, paired halves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver/engine_binding.h"
#include "engine/packing/packet_layout.h"
#include "engine/stream/stream_engine.h"
#include "host/machine.h"
#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/process.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace kalix::engine_races_test {

namespace {

namespace cr = kalix::control_request;

constexpr SIZE_T kPage = 4096;
constexpr ULONG kChannels = 0x3;
// Transfers of each direction that must complete between two requests, so that the
// requests meet completions in flight.
constexpr ULONGLONG kTransfersBetween = 6;
// Guards a wait for completions that never come; it fails the test instead of hanging.
constexpr auto kCompletionGuard = std::chrono::seconds(60);
constexpr int kCodecFramesPerClient = 40;

class EngineRacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kalix16-races-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = host::Pacing::Fast;
        config.drivers = host::StandardDrivers();
        std::string error;
        machine_ = host::Machine::Boot(config, error);
        ASSERT_NE(machine_, nullptr) << error;
        Open("races", &client_);
        ASSERT_NE(Stream(), nullptr);
    }

    void TearDown() override {
        Close(&client_);
        if (machine_) {
            EXPECT_EQ(machine_->Shutdown(), 0u);
        }
        std::filesystem::remove_all(folder_);
    }

    STREAM_ENGINE* Stream() { return EngineBindingFindEngine(machine_->Device(0).Pdo()); }
    ENGINE_CONTEXT* Engine() { return Stream()->engine; }

    // A client process with the device open and a page of its memory for the block.
    struct Client {
        PEPROCESS process = nullptr;
        HANDLE file = nullptr;
        UCHAR* page = nullptr;
    };

    static void Open(const char* name, Client* client) {
        ASSERT_EQ(KxCreateEmbeddedProcess(name, &client->process), STATUS_SUCCESS);
        const std::vector<std::u16string> links = KxEnumerateDeviceInterfaces(kDeviceInterfaceClass);
        ASSERT_EQ(links.size(), 1u);
        UNICODE_STRING path;
        path.Buffer = const_cast<WCHAR*>(links[0].c_str());
        path.Length = static_cast<USHORT>(links[0].size() * sizeof(WCHAR));
        path.MaximumLength = path.Length;
        ASSERT_EQ(KxProcessOpenDevice(client->process, &path, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &client->file),
                  STATUS_SUCCESS);
        PVOID page = nullptr;
        ASSERT_EQ(KxProcessAllocateUserMemory(client->process, kPage, PAGE_READWRITE, &page), STATUS_SUCCESS);
        client->page = static_cast<UCHAR*>(page);
    }

    static void Close(Client* client) {
        if (client->process != nullptr) {
            EXPECT_EQ(KxTerminateProcess(client->process, STATUS_SUCCESS), STATUS_SUCCESS);
            ObDereferenceObject(client->process);
            client->process = nullptr;
        }
    }

    static NTSTATUS Send(const Client& client, ControlRequestBlock& block) {
        std::memcpy(client.page, block.bytes, sizeof(block.bytes));
        IO_STATUS_BLOCK io{};
        const NTSTATUS status =
            KxProcessDeviceControl(client.process, client.file, kControlRequestCode, client.page,
                                   sizeof(block.bytes), client.page, sizeof(block.bytes), &io);
        std::memcpy(block.bytes, client.page, sizeof(block.bytes));
        return status;
    }
    NTSTATUS Send(ControlRequestBlock& block) { return Send(client_, block); }

    // The line states of one gain frame: select low, 16 bits each sent as clock low then
    // clock high (start pattern 1 0 1, register, data byte 0x80 | gain), select high.
    static std::vector<UCHAR> GainFrame(ULONG reg, ULONG gain) {
        const ULONG bits = 0b101u << 13 | (reg & 0x1F) << 8 | 0x80 | (gain & 0x7F);
        std::vector<UCHAR> states;
        for (int bit = 15; bit >= 0; --bit) {
            const UCHAR data = static_cast<UCHAR>(((bits >> bit) & 1u) << 6);
            states.push_back(static_cast<UCHAR>(0x1F | data));
            states.push_back(static_cast<UCHAR>(0x1F | data | 0x20));
        }
        states.push_back(0xFF);
        return states;
    }

    // One codec frame from the client's memory (after the block).
    static NTSTATUS SendCodec(const Client& client, const std::vector<UCHAR>& frame) {
        UCHAR* bytes = client.page + sizeof(ControlRequestBlock);
        std::memcpy(bytes, frame.data(), frame.size());
        ControlRequestBlock block = NewControlRequest(DeviceCommand::SendCodecBytes);
        block.Set(cr::kByteCount, static_cast<uint32_t>(frame.size()));
        block.Set(cr::kDataAddress, reinterpret_cast<ULONG_PTR>(bytes));
        return Send(client, block);
    }

    // The mask form: switching off ends with the idle check, which stops the streams.
    NTSTATUS SetChannelsActive(ULONG on) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActiveMask);
        block.Set(cr::kChannelMask, kChannels | kChannels << 16);
        block.Set(cr::kSwitch, on);
        return Send(block);
    }

    NTSTATUS ResetStreams(ULONG flag) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::ResetStreams);
        block.Set(cr::kSwitch, flag);
        return Send(block);
    }

    NTSTATUS SubmitOutputHalf(ULONG half) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SubmitOutputHalf);
        block.Set(cr::kHalfIndex, half);
        block.Set(cr::kHandOverSwitch, 1);
        return Send(block);
    }

    NTSTATUS SetLatency(ULONG frames) {
        ControlRequestBlock block = NewControlRequest(SettingsCommand::SetLatency);
        block.Set(cr::kLatency, frames);
        block.Set(cr::kForce, 1);
        return Send(block);
    }

    NTSTATUS SetRate(ULONG rate) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SetStreamSampleRate);
        block.Set(cr::kSampleRate, rate);
        return Send(block);
    }

    NTSTATUS ResyncRate() {
        ControlRequestBlock block = NewControlRequest(SettingsCommand::ResyncSampleRate);
        return Send(block);
    }

    // Lets kTransfersBetween more transfers of each audio stream complete.
    void LetTransfersComplete() {
        STREAM_COMPLETION_STATISTICS start;
        StreamCompletionStatistics(Stream(), &start);
        const auto deadline = std::chrono::steady_clock::now() + kCompletionGuard;
        for (;;) {
            STREAM_COMPLETION_STATISTICS now;
            StreamCompletionStatistics(Stream(), &now);
            if (now.outCompletions >= start.outCompletions + kTransfersBetween &&
                now.inCompletions >= start.inCompletions + kTransfersBetween) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "transfers stopped completing";
            std::this_thread::yield();
        }
    }

    // The state every stop must leave behind.
    void ExpectStoppedBetweenPeriods() {
        STREAM_ENGINE* se = Stream();
        ENGINE_CONTEXT* engine = se->engine;
        EXPECT_FALSE(StreamObjectsExist(se));
        for (const SampleWord* bank : engine->outputBanks) {
            for (ULONG i = 0; i < OUTPUT_BANK_BYTES / sizeof(SampleWord); ++i) {
                ASSERT_EQ(bank[i], 0) << "bank sample " << i;
            }
        }
        const ULONG length = engine->settings.irpBuffers * STREAM_OUT_PACKET_BYTES;
        for (ULONG r = 0; r < engine->settings.irpBuffers; ++r) {
            for (ULONG offset = 0; offset < length; offset += STREAM_OUT_PACKET_BYTES) {
                const UCHAR* packet = se->outBuffers[r] + offset;
                for (ULONG i = 0; i < STREAM_OUT_PACKET_BYTES; ++i) {
                    const bool midi = i == OUT_MIDI_SLOT_FIRST || i == OUT_MIDI_SLOT_SECOND;
                    const bool codec = i == OUT_CODEC_SLOT_FIRST || i == OUT_CODEC_SLOT_SECOND;
                    const UCHAR expected = midi ? MIDI_FILLER : codec ? CODEC_FILLER : 0;
                    ASSERT_EQ(packet[i], expected) << "request " << r << " byte " << offset + i;
                }
            }
        }
        EXPECT_EQ(engine->inputHalf, engine->statusHalf);
        EXPECT_EQ(engine->bankConsumed, 0);
    }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    Client client_;
};

TEST_F(EngineRacesTest, ActivationResetAndStopMeetCompletionsInFlight) {
    for (ULONG round = 0; round < 8; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Idle streaming (as from device start): the reset lands between idle periods.
        ASSERT_EQ(ResyncRate(), STATUS_SUCCESS);
        LetTransfersComplete();
        ASSERT_EQ(ResetStreams(1), STATUS_SUCCESS);
        LetTransfersComplete();
        // The first channel stops and restarts streaming; the ASIO client feeds it.
        ASSERT_EQ(SetChannelsActive(1), STATUS_SUCCESS);
        LetTransfersComplete();
        ASSERT_EQ(SubmitOutputHalf(round % 2), STATUS_SUCCESS);
        ASSERT_EQ(ResetStreams(1), STATUS_SUCCESS);
        LetTransfersComplete();
        // The last channel resets the buffers with the streams running, then stops them.
        ASSERT_EQ(SetChannelsActive(0), STATUS_SUCCESS);
        ExpectStoppedBetweenPeriods();
    }
}

TEST_F(EngineRacesTest, LatencyAndRateChangesRestartUnderCompletions) {
    ASSERT_EQ(SetChannelsActive(1), STATUS_SUCCESS);
    const ULONG latencies[] = {64, 256, 32, 1024};
    const ULONG rates[] = {48000, 96000, 88200, 44100};
    for (ULONG round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        LetTransfersComplete();
        ASSERT_EQ(SetLatency(latencies[round]), STATUS_SUCCESS);
        LetTransfersComplete();
        ASSERT_EQ(SetRate(rates[round]), STATUS_SUCCESS);
        EXPECT_EQ(Engine()->settings.sampleRate, rates[round]);
    }
    LetTransfersComplete();
    ASSERT_EQ(ResetStreams(0), STATUS_SUCCESS);
    ExpectStoppedBetweenPeriods();
    ASSERT_EQ(SetChannelsActive(0), STATUS_SUCCESS);
}

// Two programs send gain frames at once while the OUT completions take the bytes out:
// each frame is taken whole (a sender retries while the ring is full) and reaches the
// device whole, never cut or interleaved with the other program's.
TEST_F(EngineRacesTest, CodecFramesFromTwoProgramsAtOnce) {
    Client second;
    Open("second", &second);
    const uint32_t appliedBefore = machine_->Device(0).Device().Lock().codec.FramesApplied();
    const auto send = [](const Client* client, std::vector<UCHAR> frame, int* accepted, int* other) {
        const auto deadline = std::chrono::steady_clock::now() + kCompletionGuard;
        while (*accepted < kCodecFramesPerClient && std::chrono::steady_clock::now() < deadline) {
            const NTSTATUS status = SendCodec(*client, frame);
            if (status == STATUS_SUCCESS) {
                ++*accepted;
            } else if (status == STATUS_INVALID_PARAMETER) {
                std::this_thread::yield(); // the ring is full for now
            } else {
                ++*other;
            }
        }
    };
    int accepted[2] = {};
    int other[2] = {};
    std::thread a(send, &client_, GainFrame(4, 100), &accepted[0], &other[0]);
    std::thread b(send, &second, GainFrame(5, 50), &accepted[1], &other[1]);
    a.join();
    b.join();
    EXPECT_EQ(other[0] + other[1], 0) << "a frame was neither taken nor refused";
    ASSERT_EQ(accepted[0], kCodecFramesPerClient);
    ASSERT_EQ(accepted[1], kCodecFramesPerClient);
    // Once the ring is empty, the transfers then in flight carry the last bytes.
    const auto deadline = std::chrono::steady_clock::now() + kCompletionGuard;
    while (kalix::RingReadAvailable(&Engine()->m_CodecRingBuffer) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the codec ring is not drained";
        std::this_thread::yield();
    }
    LetTransfersComplete();
    auto device = machine_->Device(0).Device().Lock();
    EXPECT_EQ(device.codec.FramesApplied() - appliedBefore, static_cast<uint32_t>(accepted[0] + accepted[1]));
    EXPECT_EQ(device.codec.FramesIgnored(), 0u) << "a frame was cut or interleaved with another";
    EXPECT_EQ(device.registers.OutputGain(0), 100);
    EXPECT_EQ(device.registers.OutputGain(1), 50);
    device.lock.unlock();
    Close(&second);
}

} // namespace

} // namespace kalix::engine_races_test
