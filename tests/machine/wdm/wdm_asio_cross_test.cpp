// Wave streams beside the ASIO client in the engine: an embedded process drives the
// engine's streaming requests as the ASIO driver does (shared buffer, channel buffers,
// channels active, output halves), a kernel client plays through QEL_Wave1.
#include <cstring>

#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/process.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/channel_model.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/settings_record.h"
#include "tests/machine/wdm/wdm_stream_fixture.h"

namespace kalix::wdm_test {
namespace {

namespace cr = kalix::control_request;
using ks_client::KsFile;
using ks_client::StreamRequest;

// Runs an embedded process that issues the engine's control requests the way an ASIO client does,
// beside a kernel-streaming wave pin opened through the stream fixture, and checks how the two
// share the engine. AsioSide owns the process and its device handle. Every request is built as a
// ControlRequestBlock, copied into a page of the process's memory and sent from inside the
// process, so any address a request carries must be process memory from Allocate. The tests keep
// the order: settings, shared buffer, channel buffers, channels on, output halves, then channels
// off before AsioSide is destroyed.
constexpr SIZE_T kPage = 4096;
constexpr ULONGLONG kKey = 0x4153;
// Size asked for the shared buffer. LinkWeave puts its second capture half 2048 sample words in,
// well inside this size for 4-byte words.
constexpr ULONG kSharedBytes = 65536;
// The upper 24 bits of this word, 0x600000, are what a captured output shows for one client. Two
// such clients sum to 0xC00000, beyond 0x7FFFFF, so the sum clips.
constexpr SampleWord kLoud = 0x60000000;

// An ASIO-like client: its process, the engine's device open, a page for request blocks.
class AsioSide {
public:
    // Uses EXPECT rather than ASSERT, since a constructor cannot return a failure. When the
    // process or the single device interface is missing, it returns early and leaves file_ and
    // block_ unset.
    AsioSide() {
        EXPECT_EQ(KxCreateEmbeddedProcess("asio", &process_), STATUS_SUCCESS);
        // The test machine must expose exactly one interface of the engine's class; the first link
        // names the device to open.
        const std::vector<std::u16string> links = KxEnumerateDeviceInterfaces(kDeviceInterfaceClass);
        EXPECT_EQ(links.size(), 1u);
        if (process_ == nullptr || links.empty()) {
            return;
        }
        UNICODE_STRING path;
        path.Buffer = const_cast<WCHAR*>(links[0].c_str());
        // UNICODE_STRING lengths are in bytes and exclude the terminator, so a 40-character link
        // gives Length 80.
        path.Length = static_cast<USHORT>(links[0].size() * sizeof(WCHAR));
        path.MaximumLength = path.Length;
        EXPECT_EQ(KxProcessOpenDevice(process_, &path, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &file_),
                  STATUS_SUCCESS);
        // One page holds each request block and is reused by every Send.
        block_ = static_cast<UCHAR*>(Allocate(kPage));
    }
    ~AsioSide() {
        if (process_ != nullptr) {
            EXPECT_EQ(KxTerminateProcess(process_, STATUS_SUCCESS), STATUS_SUCCESS);
            // Drops the reference held on process_ after ending the process.
            ObDereferenceObject(process_);
        }
    }

    void* Allocate(SIZE_T bytes) {
        PVOID address = nullptr;
        // Failures are only reported through EXPECT, leaving address nullptr.
        EXPECT_EQ(KxProcessAllocateUserMemory(process_, bytes, PAGE_READWRITE, &address), STATUS_SUCCESS);
        return address;
    }

    NTSTATUS Send(ControlRequestBlock& block) {
        // Zeroing the whole page first keeps bytes of an earlier request out of this one.
        std::memset(block_, 0, kPage);
        std::memcpy(block_, block.bytes, sizeof block.bytes);
        IO_STATUS_BLOCK io{};
        const NTSTATUS status =
            KxProcessDeviceControl(process_, file_, kControlRequestCode, block_, 128, block_, 128, &io);
        // The reply is copied back even on failure, so callers can read fields the engine filled
        // in.
        std::memcpy(block.bytes, block_, sizeof block.bytes);
        return status;
    }

    // The shared buffer, mapped into the process; nullptr on failure.
    SampleWord* CreateSharedBuffer() {
        // An 8-byte slot in process memory that kDataAddress points at. The shared buffer's
        // address is read from it after the request.
        auto* variable = static_cast<ULONGLONG*>(Allocate(8));
        ControlRequestBlock block = NewControlRequest(StreamingCommand::CreateSharedBuffer);
        block.Set(cr::kSharedBufferSize, kSharedBytes);
        block.Set(cr::kDataAddress, reinterpret_cast<ULONG_PTR>(variable));
        // The same key goes with each SetChannelBuffer, tying those channel buffers to this shared
        // buffer.
        block.Set(cr::kSharedBufferKey, kKey);
        EXPECT_EQ(Send(block), STATUS_SUCCESS);
        return reinterpret_cast<SampleWord*>(*variable);
    }

    NTSTATUS SetChannelBuffer(ULONG direction, ULONG channel, ULONG half, const SampleWord* address) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelBuffer);
        block.Set(cr::kDirection, direction);
        block.Set(cr::kChannel, channel);
        block.Set(cr::kHalf, half);
        block.Set(cr::kChannelBufferAddress, reinterpret_cast<ULONG_PTR>(address));
        // A stride of one sample word between consecutive samples of this channel.
        block.Set(cr::kSampleStride, 1);
        block.Set(cr::kSharedBufferKey, kKey);
        return Send(block);
    }

    NTSTATUS SetChannelsActive(ULONG playbackMask, ULONG captureMask, ULONG on) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActive);
        block.Set(cr::kPlaybackMask, playbackMask);
        block.Set(cr::kCaptureMask, captureMask);
        // kSwitch 1 turns the masked channels on and 0 turns them off. The tests pass mask 1 for
        // the channel 0 they set up.
        block.Set(cr::kSwitch, on);
        return Send(block);
    }

    NTSTATUS SubmitOutputHalf(ULONG half) {
        ControlRequestBlock block = NewControlRequest(StreamingCommand::SubmitOutputHalf);
        block.Set(cr::kHalfIndex, half);
        block.Set(cr::kHandOverSwitch, 1);
        return Send(block);
    }

    // Reads the settings, lets `change` edit them and applies them.
    template <typename Change> NTSTATUS EditSettings(Change change) {
        // The record sits in process memory because the engine reads and writes it at the address
        // the request carries. GetSettings fills it, change edits it in place, and ApplySettings
        // sends it back.
        auto* record = static_cast<SettingsRecord*>(Allocate(sizeof(SettingsRecord)));
        ControlRequestBlock get = NewControlRequest(SettingsCommand::GetSettings);
        get.Set(cr::kSettingsAddress, reinterpret_cast<ULONG_PTR>(record));
        NTSTATUS status = Send(get);
        // A failed read applies nothing, and change is never called.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        change(*record);
        ControlRequestBlock apply = NewControlRequest(SettingsCommand::ApplySettings);
        apply.Set(cr::kSettingsAddress, reinterpret_cast<ULONG_PTR>(record));
        return Send(apply);
    }

private:
    PEPROCESS process_ = nullptr;
    HANDLE file_ = nullptr;
    UCHAR* block_ = nullptr;
};

// Read from the first device's engine figures. The tests use it as the number of samples in one
// buffer half.
ULONG Latency(host::Machine& machine) {
    EngineFigures figures;
    EXPECT_TRUE(host::ReadEngineFigures(machine.Device(0).Pdo(), &figures));
    return figures.latency;
}

TEST_F(WdmStreamTest, SetFormatKeepsTheRateWhileAsioStreams) {
    AsioSide asio;
    KsFile capture;
    // Pin 2 of QEL_Wave1 is its capture pin, opened at 44.1 kHz before ASIO starts.
    ASSERT_EQ(OpenPin(1, 2, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), capture), STATUS_SUCCESS);
    // Capture mask 1 turns on ASIO capture channel 0.
    ASSERT_EQ(asio.SetChannelsActive(0, 1, 1), STATUS_SUCCESS);
    auto format48 = WaveFormat(WAVE_FORMAT_PCM, 2, 16, 48000);
    // While that ASIO channel is on, the 48 kHz format is refused. Once it is switched off, the
    // same request succeeds.
    EXPECT_EQ(capture.SetFormat(&format48.DataFormat), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(asio.SetChannelsActive(0, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(capture.SetFormat(&format48.DataFormat), STATUS_SUCCESS);
}

TEST_F(WdmStreamTest, WaveAndAsioOnOneOutputSaturate) {
    AsioSide asio;
    SampleWord* shared = asio.CreateSharedBuffer();
    ASSERT_NE(shared, nullptr);
    const ULONG latency = Latency(*machine_);
    // Only the first latency words are filled, giving one period of loud playback on channel 0.
    for (ULONG i = 0; i < latency; ++i) {
        shared[i] = kLoud;
    }
    // Direction 0 is playback here, matching the playback mask below: channel 0, half 0 points at
    // the loud words.
    ASSERT_EQ(asio.SetChannelBuffer(0, 0, 0, shared), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetChannelsActive(1, 0, 1), STATUS_SUCCESS);

    // Output 0 gets the wave's left channel plus ASIO. Output 1 gets the wave's right channel
    // only.
    CaptureOutput(0);
    CaptureOutput(1);
    KsFile pin;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 32, 44100), pin), STATUS_SUCCESS);
    // 20000 stereo frames of kLoud at 4 bytes a word make 160000 bytes in one request.
    std::vector<SampleWord> data(2 * 20000, kLoud);
    StreamRequest write(pin, true, data.data(), static_cast<ULONG>(data.size() * 4));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // 80 consecutive 24-bit samples at the clip level, against 80 samples of the wave stream's
    // 0x600000 alone.
    const std::vector<int32_t> saturated(80, 0x7FFFFF);
    const std::vector<int32_t> waveOnly(80, kLoud >> 8);
    ASSERT_TRUE(StepUntil([&] {
        // Each step submits half 0 again, so ASIO keeps playing the loud period until the run
        // shows up in the capture.
        EXPECT_EQ(asio.SubmitOutputHalf(0), STATUS_SUCCESS);
        return FindRun(Captured(0), saturated) >= 0;
    })) << "both clients on output 0: the sum is held at full scale";
    EXPECT_GE(FindRun(Captured(1), waveOnly), 0) << "output 1 has the wave stream alone";
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Channels go off before asio's destructor ends the process.
    ASSERT_EQ(asio.SetChannelsActive(1, 0, 0), STATUS_SUCCESS);
}

TEST_F(WdmStreamTest, LinkWeaveSendsWave1IntoAsioInput1) {
    AsioSide asio;
    // Both ends are enabled: the MME port 0 entry sends to ASIO port 0, and the ASIO port 0 entry
    // receives.
    ASSERT_EQ(asio.EditSettings([](SettingsRecord& record) {
        LinkWeaveEntry& send = record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 0)];
        send.sendEnable = 1;
        send.targetKind = static_cast<int32_t>(ClientKind::ASIO);
        send.targetPort = 0;
        record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 0)].receiveEnable = 1;
    }),
              STATUS_SUCCESS);
    SampleWord* shared = asio.CreateSharedBuffer();
    ASSERT_NE(shared, nullptr);
    const ULONG latency = Latency(*machine_);
    // Two capture halves for channel 0, the second 2048 sample words after the first. The check
    // reads latency words from each.
    SampleWord* halves[2] = {shared, shared + 2048};
    ASSERT_EQ(asio.SetChannelBuffer(1, 0, 0, halves[0]), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetChannelBuffer(1, 0, 1, halves[1]), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetChannelsActive(0, 1, 1), STATUS_SUCCESS);

    // Wave1's left channel: a ramp of sample words.
    KsFile pin;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 32, 44100), pin), STATUS_SUCCESS);
    std::vector<SampleWord> data(2 * 20000);
    for (size_t f = 0; f < data.size() / 2; ++f) {
        // Left samples count up from 0x100 in steps of 0x100, so frame 2 holds 0x300. Right
        // samples stay 0.
        data[2 * f] = static_cast<SampleWord>((f + 1) << 8);
    }
    StreamRequest write(pin, true, data.data(), static_cast<ULONG>(data.size() * 4));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto heard = [&] {
        for (const SampleWord* half : halves) {
            // A half counts as heard when it starts above zero, which rules out an untouched half,
            // and each of its latency words exceeds the one before by 0x100. For latency 4, 0x500
            // 0x600 0x700 0x800 passes; any gap or repeat fails.
            bool ramp = half[0] > 0;
            for (ULONG i = 1; i < latency && ramp; ++i) {
                ramp = half[i] == half[i - 1] + 0x100;
            }
            if (ramp) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(StepUntil(heard)) << "a whole period of the ramp in an ASIO input half";
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetChannelsActive(0, 1, 0), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::wdm_test
