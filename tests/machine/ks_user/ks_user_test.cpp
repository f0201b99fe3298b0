// Kernel streaming from a user-mode program, in both worlds (embedded transport, and a
// client of kalix16d's server): filters found through SetupAPI, property requests, a pin
// created with its connection and format carried by the create, overlapped stream
// requests pending together over locked buffers, and pins closed by the process's end.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/daemon/daemon_server.h"
#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/process.h"
#include "platform/win32/daemon_transport.h"
#include "platform/win32/ks_user.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "sim/converters.h"
#include "tests/machine/support/machine_test_setup.h"
#include "tests/support/ks_client.h"

namespace kalix::test {
namespace {

// The two ways a test's Win32 calls reach the booted machine: through a transport scope inside
// this process, or as a client of a DaemonServer over a socket in the state folder.
enum class World { Embedded, Daemon };

// Worked number: 16-bit stereo is 4 bytes a frame, so 80 × 4 × 4 = 1280 bytes, or 320 frames in
// each stream request.
constexpr ULONG kRequestBytes = 80 * 4 * 4; // four engine periods of 16-bit stereo
// EndProgram sleeps 1 ms between checks, so this bounds its wait to about a minute before the
// expectation fails instead of hanging.
constexpr int kEndGuardTries = 60'000;
constexpr int kSteps = 40; // transfers enough to play or fill several requests and flush them

// Each TEST_P below runs once for each World value given in INSTANTIATE_TEST_SUITE_P.
class KsUserTest : public ::testing::TestWithParam<World> {
protected:
    void SetUp() override {
        folder_ = machine_test::MakeStateFolder("ks-user");
        ASSERT_FALSE(folder_.empty());
        std::string error;
        // Transfers on this machine advance when a test calls Step, so every test decides how much
        // audio moves.
        machine_ = host::Machine::Boot(machine_test::SteppedMachineConfig(folder_), error);
        ASSERT_NE(machine_, nullptr) << error;
        if (GetParam() == World::Embedded) {
            // The embedded world needs no server; the scope stays alive until TearDown resets it.
            embedded_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "ks-user-test");
            return;
        }
        // Daemon world: the server listens on a socket, runs on runner_ until stop_ is signalled,
        // and the connected client becomes the kernel transport, so the test's Win32 calls go
        // through the daemon.
        server_ = std::make_unique<host::daemon::DaemonServer>(*machine_);
        const std::string socket = folder_ + "/kalix16d.sock";
        ASSERT_TRUE(server_->Listen(socket, &error)) << error;
        runner_ = std::thread([this] { server_->Run(stop_.Get()); });
        client_ = win32::DaemonTransport::Connect(socket);
        ASSERT_NE(client_, nullptr);
        KxSetKernelTransport(client_);
    }

    void TearDown() override {
        // Events are closed first, while the transport that created them is still installed.
        for (HANDLE event : events_) {
            CloseHandle(event);
        }
        embedded_.reset();
        if (server_ != nullptr) {
            // The transport is removed and the client dropped before the server is stopped, so no
            // call is sent to a server that is going away; RequestStop must come before the join
            // or Run would not return.
            KxSetKernelTransport(nullptr);
            client_.reset();
            server_->RequestStop();
            if (runner_.joinable()) {
                runner_.join();
            }
            server_->Stop();
            server_.reset();
        }
        if (machine_ != nullptr) {
            // Shutdown's result is counted as pool blocks still allocated, so every test must
            // leave nothing behind.
            EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
        }
        machine_test::RemoveStateFolder(folder_);
    }

    // Ends the program's process as its death would, and waits until the kernel did.
    void EndProgram() {
        if (server_ == nullptr) {
            // In the embedded world the transport ends the process itself.
            embedded_->Transport().EndProcess();
            return;
        }
        // In the daemon world the client only drops its connection; the daemon must notice and end
        // the process, which is why KxActiveProcessCount is polled.
        KxSetKernelTransport(nullptr);
        client_.reset();
        for (int i = 0; i < kEndGuardTries && KxActiveProcessCount() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(KxActiveProcessCount(), 0u) << "the daemon did not end the client's process";
    }

    // The device paths SetupAPI lists for a category.
    static std::vector<std::u16string> Paths(const GUID& category) {
        std::vector<std::u16string> paths;
        // Two calls per interface: the first, with no buffer, only reports the size the detail
        // needs; cbSize is set to the fixed struct size, not the buffer size. The loop ends when
        // enumeration fails past the last index.
        HDEVINFO set =
            SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
            DWORD size = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
            std::vector<unsigned char> bytes(size);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr));
            paths.emplace_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    static HANDLE OpenFilter(const GUID& category, const std::u16string& name) {
        for (const std::u16string& path : Paths(category)) {
            // A filter is picked by the reference string after the last backslash of its path;
            // FILE_FLAG_OVERLAPPED lets stream requests on its pins pend.
            if (path.ends_with(u"\\" + name)) {
                return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            }
        }
        return INVALID_HANDLE_VALUE;
    }

    // Worked number: 2 channels of 16 bits give nBlockAlign 4 and nAvgBytesPerSec 48000 × 4 =
    // 192000; SampleSize follows the block alignment.
    static KSDATAFORMAT_WAVEFORMATEX Format(ULONG channels, ULONG bits) {
        KSDATAFORMAT_WAVEFORMATEX format{};
        KSDATAFORMAT& data = format.DataFormat;
        data.FormatSize = sizeof format;
        data.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        data.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        data.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX& wave = format.WaveFormatEx;
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = static_cast<USHORT>(channels);
        wave.nSamplesPerSec = 48000;
        wave.wBitsPerSample = static_cast<USHORT>(bits);
        wave.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
        wave.nAvgBytesPerSec = 48000 * wave.nBlockAlign;
        data.SampleSize = wave.nBlockAlign;
        return format;
    }

    static DWORD CreatePin(HANDLE filter, ULONG pinId, ULONG channels, ULONG bits, HANDLE* pin) {
        // KsCreatePin reads the data format right after KSPIN_CONNECT, which this struct lays out;
        // zero-initialising it leaves every other connect field zero.
        struct {
            KSPIN_CONNECT connect;
            KSDATAFORMAT_WAVEFORMATEX format;
        } create{};
        create.connect.PinId = pinId;
        create.format = Format(channels, bits);
        return KsCreatePin(filter, &create.connect, GENERIC_READ | GENERIC_WRITE, pin);
    }

    static BOOL SetState(HANDLE pin, KSSTATE state) {
        // The state travels as a ULONG value in the output buffer of a set request.
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG value = state;
        DWORD returned = 0;
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value,
                               &returned, nullptr);
    }

    OVERLAPPED NewOverlapped() {
        OVERLAPPED overlapped{};
        // Manual-reset and unsignalled; events_ keeps it so TearDown closes it.
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(overlapped.hEvent, nullptr);
        events_.push_back(overlapped.hEvent);
        return overlapped;
    }

    // Whether the render slot of QEL_Wave<wave> is free: a kernel client can open its
    // render pin (a pin left open holds it).
    static bool RenderSlotFree(int wave) {
        // Builds a single-digit name: wave 1 gives "QEL_Wave1", so only waves 0 to 9 can be named.
        const std::u16string name = u"QEL_Wave" + std::u16string(1, static_cast<char16_t>(u'0' + wave));
        for (const std::u16string& link : KxEnumerateDeviceInterfaces(KSCATEGORY_RENDER)) {
            if (ks_client::ReferenceOf(link) == name) {
                KSDATAFORMAT_WAVEFORMATEX format = Format(2, 16);
                ks_client::KsFile pin;
                // The slot counts as free only if this open succeeds.
                return NT_SUCCESS(pin.Open(link, ks_client::PinConnect(0, &format.DataFormat)));
            }
        }
        ADD_FAILURE() << "no render filter of wave " << wave;
        return false;
    }

    // Steps the device's OUT and IN transfers `count` times (the kernel completes what
    // they consume; a daemon client hears of it on its own threads, so tests then wait).
    void Step(int count) {
        for (int i = 0; i < count; ++i) {
            // Each step moves one OUT and one IN transfer; a failing step stops the loop at once.
            ASSERT_EQ(machine_->Device(0).StepOut(), STATUS_SUCCESS);
            ASSERT_EQ(machine_->Device(0).StepIn(), STATUS_SUCCESS);
        }
    }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> embedded_;
    std::unique_ptr<host::daemon::DaemonServer> server_;
    // The eventfd handed to Run; RequestStop signals it so Run returns.
    wire::UniqueFd stop_{eventfd(0, EFD_CLOEXEC)};
    std::thread runner_;
    std::shared_ptr<win32::DaemonTransport> client_;
    std::vector<HANDLE> events_;
};

TEST_P(KsUserTest, FindsTheFiltersOfEachCategoryAndReadsTheirPins) {
    // Consistent with six wave filters and six topology filters: waves 1 to 4 both render and
    // capture, so each category lists five.
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO).size(), 12u);
    EXPECT_EQ(Paths(KSCATEGORY_RENDER).size(), 5u);  // QEL_Wave5 only captures
    EXPECT_EQ(Paths(KSCATEGORY_CAPTURE).size(), 5u); // QEL_Wave6 only renders
    EXPECT_EQ(Paths(KSCATEGORY_TOPOLOGY).size(), 6u);
    HANDLE filter = OpenFilter(KSCATEGORY_RENDER, u"QEL_Wave1");
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // PIN_CTYPES answers with a single ULONG, the number of pin types of the filter.
    KSPROPERTY types{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &types, sizeof types, &count, sizeof count,
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof count);
    EXPECT_GT(count, 2u);
    // The size query of the data ranges: the driver's overflow comes back as ERROR_MORE_DATA.
    KSP_PIN ranges{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, 0, 0};
    EXPECT_FALSE(
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, &ranges, sizeof ranges, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_GT(returned, sizeof(KSMULTIPLE_ITEM));
    EXPECT_TRUE(CloseHandle(filter));
}

TEST_P(KsUserTest, PinCreateRefusalsAreClear) {
    HANDLE filter = OpenFilter(KSCATEGORY_RENDER, u"QEL_Wave1");
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE pin = nullptr;
    // A refused create must leave pin untouched; both refusals are checked together by the nullptr
    // test below.
    EXPECT_NE(CreatePin(filter, 0, 3, 16, &pin), static_cast<DWORD>(ERROR_SUCCESS)) << "three channels";
    EXPECT_NE(CreatePin(filter, 99, 2, 16, &pin), static_cast<DWORD>(ERROR_SUCCESS)) << "no such pin";
    EXPECT_EQ(pin, nullptr);
    KSPIN_CONNECT bare{};
    // A null connect structure is refused before any handle check.
    EXPECT_EQ(KsCreatePin(filter, nullptr, GENERIC_WRITE, &pin), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } create{bare, {}};
    create.format.FormatSize = sizeof create.format;
    EXPECT_EQ(KsCreatePin(event, &create.connect, GENERIC_WRITE, &pin),
              static_cast<DWORD>(ERROR_INVALID_HANDLE))
        << "not a filter";
    // A format size of 8 is below the size of KSDATAFORMAT itself, so the create is refused as a
    // bad parameter.
    create.format.FormatSize = 8;
    EXPECT_EQ(KsCreatePin(filter, &create.connect, GENERIC_WRITE, &pin),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(event);
    CloseHandle(filter);
    // Proves none of the refused creates kept QEL_Wave1's render slot.
    EXPECT_TRUE(RenderSlotFree(1)) << "a refused create left a stream behind";
}

TEST_P(KsUserTest, OverlappedWritesPendTogetherAndPlayInOrder) {
    std::string error;
    {
        // Output 0 is captured to memory before playing; the lock is released before any KS call.
        auto access = machine_->Device(0).Device().Lock();
        ASSERT_TRUE(access.converters.CaptureOutputToMemory(0, error)) << error;
    }
    HANDLE filter = OpenFilter(KSCATEGORY_RENDER, u"QEL_Wave1");
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE pin = nullptr;
    ASSERT_EQ(CreatePin(filter, 0, 2, 16, &pin), static_cast<DWORD>(ERROR_SUCCESS));
    // The open pin holds the slot, so a kernel client cannot open it.
    EXPECT_FALSE(RenderSlotFree(1));
    // Three requests of a ramp on the left channel, all pending before the pin runs.
    constexpr int kRequests = 3;
    // Worked number: 3 × 1280 / 2 = 1920 samples, 960 stereo frames; left samples run 1000 to 1959
    // and right ones stay 0.
    std::vector<int16_t> samples(kRequests * kRequestBytes / 2);
    for (size_t i = 0; i < samples.size(); i += 2) {
        samples[i] = static_cast<int16_t>(1000 + i / 2);
    }
    KSSTREAM_HEADER headers[kRequests]{};
    OVERLAPPED overlapped[kRequests];
    for (int r = 0; r < kRequests; ++r) {
        headers[r].Size = sizeof(KSSTREAM_HEADER);
        headers[r].Data = reinterpret_cast<UCHAR*>(samples.data()) + r * kRequestBytes;
        headers[r].FrameExtent = kRequestBytes;
        headers[r].DataUsed = kRequestBytes;
        overlapped[r] = NewOverlapped();
        // Each write must pend: the pin is not running, so nothing can be consumed yet.
        EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, &headers[r], sizeof(KSSTREAM_HEADER),
                                     nullptr, 0, nullptr, &overlapped[r]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
    Step(kSteps);
    for (int r = 0; r < kRequests; ++r) {
        DWORD bytes = 0;
        // Waiting with bWait TRUE blocks until each request completes, which in the daemon world
        // arrives on other threads.
        EXPECT_TRUE(GetOverlappedResult(pin, &overlapped[r], &bytes, TRUE)) << r;
    }
    std::vector<int32_t> played;
    {
        auto access = machine_->Device(0).Device().Lock();
        const auto captured = access.converters.CapturedSamples(0);
        played.assign(captured.begin(), captured.end());
    }
    // The ramp arrives whole and in order (16-bit samples in the upper bits of 24).
    size_t at = 0;
    // Played samples are 24-bit in an int32, so the first ramp value 1000 appears as 256000;
    // everything before it is skipped.
    while (at < played.size() && played[at] != 1000 * 256) {
        ++at;
    }
    ASSERT_LT(at, played.size()) << "the ramp never played";
    const size_t frames = samples.size() / 2;
    ASSERT_GE(played.size() - at, frames);
    // Every one of the 960 frames must follow the previous one, proving all three requests played
    // whole and back to back.
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(played[at + f], static_cast<int32_t>(1000 + f) * 256) << "frame " << f;
    }
    ASSERT_TRUE(SetState(pin, KSSTATE_STOP));
    EXPECT_TRUE(CloseHandle(pin));
    EXPECT_TRUE(CloseHandle(filter));
    EXPECT_TRUE(RenderSlotFree(1));
}

TEST_P(KsUserTest, TheProcessEndClosesItsRunningPins) {
    HANDLE filter = OpenFilter(KSCATEGORY_RENDER, u"QEL_Wave2");
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE pin = nullptr;
    ASSERT_EQ(CreatePin(filter, 0, 2, 16, &pin), static_cast<DWORD>(ERROR_SUCCESS));
    // Two writes stay pending over this buffer when the process ends.
    static std::vector<UCHAR> data(kRequestBytes * 2);
    KSSTREAM_HEADER headers[2]{};
    OVERLAPPED overlapped[2];
    for (int r = 0; r < 2; ++r) {
        headers[r].Size = sizeof(KSSTREAM_HEADER);
        headers[r].Data = data.data() + r * kRequestBytes;
        headers[r].FrameExtent = headers[r].DataUsed = kRequestBytes;
        overlapped[r] = NewOverlapped();
        EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, &headers[r], sizeof(KSSTREAM_HEADER),
                                     nullptr, 0, nullptr, &overlapped[r]));
    }
    ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
    ASSERT_FALSE(RenderSlotFree(2));
    // Clearing without closing keeps TearDown from calling CloseHandle on them.
    events_.clear(); // the process's events end with it
    EndProgram();
    // Only the kernel's cleanup of the ended process can free the slot, since the test never
    // closes the pin.
    EXPECT_TRUE(RenderSlotFree(2)) << "a pin of the ended process still streams";
}

TEST_P(KsUserTest, OverlappedReadsFillTheCallersBuffersFromTheInputs) {
    // Input 8 (QEL_Wave5's left channel) carries a ramp whose 16-bit client samples count up.
    constexpr ULONG kFrames = 4000;
    auto ramp = std::make_shared<std::vector<int32_t>>(kFrames);
    for (ULONG f = 0; f < kFrames; ++f) {
        (*ramp)[f] = static_cast<int32_t>((f + 1) << 8);
    }
    {
        sim::AudioFileSource source;
        source.path = "(ramp)";
        source.samples = ramp;
        std::string error;
        auto access = machine_->Device(0).Device().Lock();
        // The source is set under the device lock before the pin exists.
        ASSERT_TRUE(access.converters.SetInputSource(8, source, error)) << error;
    }
    HANDLE filter = OpenFilter(KSCATEGORY_CAPTURE, u"QEL_Wave5");
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE pin = nullptr;
    // Pin 2 of QEL_Wave5 is the capture pin this test streams from.
    ASSERT_EQ(CreatePin(filter, 2, 2, 16, &pin), static_cast<DWORD>(ERROR_SUCCESS));
    constexpr int kRequests = 2;
    // Prefilled so that the count-up check below only passes if the reads overwrote every left
    // sample after the ramp begins.
    std::vector<int16_t> received(kRequests * kRequestBytes / 2, 0x5A5A);
    KSSTREAM_HEADER headers[kRequests]{};
    OVERLAPPED overlapped[kRequests];
    for (int r = 0; r < kRequests; ++r) {
        headers[r].Size = sizeof(KSSTREAM_HEADER);
        headers[r].Data = reinterpret_cast<UCHAR*>(received.data()) + r * kRequestBytes;
        headers[r].FrameExtent = kRequestBytes;
        overlapped[r] = NewOverlapped();
        EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_READ_STREAM, &headers[r], sizeof(KSSTREAM_HEADER), nullptr,
                                     0, nullptr, &overlapped[r]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
    Step(kSteps);
    for (int r = 0; r < kRequests; ++r) {
        DWORD bytes = 0;
        EXPECT_TRUE(GetOverlappedResult(pin, &overlapped[r], &bytes, TRUE)) << r;
        // Each read reports its full 1280 bytes filled.
        EXPECT_EQ(bytes, kRequestBytes) << "the bytes filled, request " << r;
        // The header written back to the caller must still point at the caller's buffer, not at
        // any other mapping of it.
        EXPECT_EQ(headers[r].Data, reinterpret_cast<UCHAR*>(received.data()) + r * kRequestBytes)
            << "the caller's header keeps its own address";
    }
    ASSERT_TRUE(SetState(pin, KSSTATE_STOP));
    // Left samples count up by one across both requests once the ramp has begun.
    size_t at = 0;
    // Steps by 2 to stay on left samples; the ramp begins at the first positive one.
    while (at < received.size() && received[at] <= 0) {
        at += 2;
    }
    ASSERT_LT(at, received.size()) << "the ramp never arrived";
    // The check crosses the boundary between the two requests at sample 640, so both must be
    // filled in order with no gap.
    for (size_t i = at + 2; i < received.size(); i += 2) {
        ASSERT_EQ(received[i], received[i - 2] + 1) << "frame " << i / 2;
    }
    EXPECT_TRUE(CloseHandle(pin));
    EXPECT_TRUE(CloseHandle(filter));
}

INSTANTIATE_TEST_SUITE_P(Worlds, KsUserTest, ::testing::Values(World::Embedded, World::Daemon),
                         [](const auto& info) {
                             return info.param == World::Embedded ? "Embedded" : "Daemon";
                         });

} // namespace
} // namespace kalix::test
