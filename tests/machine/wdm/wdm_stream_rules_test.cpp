// Kalix16Wdm's stream rules: the slots, the formats a stream takes (and every format the
// intersection proposes among them), SetFormat and the engine's rate, positions and
// framing, D3 and D0, and cancelled requests.
#include <cstring>

#include "host/standard_drivers.h"
#include "platform/nt/kernel.h"
#include "platform/nt/verifier.h"
#include "tests/machine/wdm/wdm_stream_fixture.h"

namespace kalix::wdm_test {
namespace {

using ks_client::KsFile;
using ks_client::StreamRequest;

EngineFigures Figures(host::Machine& machine) {
    EngineFigures figures;
    // Uses EXPECT so a failed read does not stop the test; it then returns a default-constructed
    // value.
    EXPECT_TRUE(host::ReadEngineFigures(machine.Device(0).Pdo(), &figures));
    return figures;
}

// The client accepts 16 to maxBits bits, 8000 to 48000 Hz, and up to `channels` channels.
KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG maxBits) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 48000;
    return range;
}

// The intersection the filter proposes on `pinId` for a client range; status and format.
NTSTATUS Intersect(KsFile& filter, ULONG pinId, const KSDATARANGE_AUDIO& range,
                   KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format) {
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE_AUDIO range;
    } request{ks_client::GetPin(KSPROPERTY_PIN_DATAINTERSECTION, pinId), {8 + sizeof range, 1}, range};
    // The answer buffer is sized for an extensible format, the largest the filter proposes here.
    return filter.Property(&request, sizeof request, format, sizeof *format);
}

TEST_F(WdmStreamTest, OneRenderAndOneCaptureStreamPerFilter) {
    const auto format = WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100);
    KsFile render;
    ASSERT_EQ(OpenPin(2, 0, format, render), STATUS_SUCCESS);
    KsFile second;
    // A second render stream on the same filter finds its one render slot taken.
    EXPECT_EQ(OpenPin(2, 0, format, second), STATUS_INSUFFICIENT_RESOURCES);
    KsFile capture;
    EXPECT_EQ(OpenPin(2, 2, format, capture), STATUS_SUCCESS) << "the capture slot is its own";
    KsFile elsewhere;
    EXPECT_EQ(OpenPin(3, 0, format, elsewhere), STATUS_SUCCESS) << "another filter's slot";
    render.Close();
    // Reusing `second` after closing `render` shows the freed slot is taken at once.
    EXPECT_EQ(OpenPin(2, 0, format, second), STATUS_SUCCESS) << "a closed stream frees its slot";
}

TEST_F(WdmStreamTest, EveryProposedFormatOpensAStream) {
    struct Case {
        int wave;
        ULONG pin;
        ULONG channels;
    };
    // The cases cover render and capture pins of stereo filters and wave 6 with 2, 6 and 8
    // channels.
    const Case cases[] = {{1, 0, 2}, {1, 2, 2}, {4, 0, 2}, {5, 2, 2}, {6, 0, 2}, {6, 0, 6}, {6, 0, 8}};
    for (const Case& c : cases) {
        // Sizes 20 and 31 match no container directly, so the filter must still propose a format
        // that opens.
        for (ULONG bits : {16u, 20u, 24u, 31u}) {
            SCOPED_TRACE("QEL_Wave" + std::to_string(c.wave) + " pin " + std::to_string(c.pin) + ", " +
                         std::to_string(c.channels) + " channels, " + std::to_string(bits) + " bits");
            KsFile filter;
            OpenFilter("QEL_Wave" + std::to_string(c.wave), filter);
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposal{};
            ASSERT_EQ(Intersect(filter, c.pin, ClientRange(c.channels, bits), &proposal), STATUS_SUCCESS);
            // A 32-bit proposal must be extensible, because plain PCM with a 32-bit container is
            // refused in the next test.
            if (proposal.WaveFormatExt.Format.wBitsPerSample == 32) {
                EXPECT_EQ(proposal.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            }
            KsFile pin;
            EXPECT_EQ(OpenPin(c.wave, c.pin, proposal, pin), STATUS_SUCCESS);
        }
    }
}

TEST_F(WdmStreamTest, FormatsAStreamRefuses) {
    // Only FormatSize changes; the bytes after the cut stay in the copy.
    auto withSize = [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE format, ULONG size) {
        format.DataFormat.FormatSize = size;
        return format;
    };
    // `change` edits a copy of the wave format, leaving the original format untouched.
    auto edit = [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE format, auto change) {
        change(format.WaveFormatExt.Format);
        return format;
    };
    const auto pcm = WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100);
    const auto extensible = WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 24, 48000);
    struct Case {
        const char* name;
        int wave;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"four channels on a stereo pair", 1, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 4, 16, 44100),
         STATUS_INVALID_PARAMETER},
        {"four channels on the multichannel stream", 6, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 4, 16, 44100),
         STATUS_SUCCESS},
        {"PCM with a 32-bit container", 1, WaveFormat(WAVE_FORMAT_PCM, 2, 32, 44100),
         STATUS_INVALID_PARAMETER},
        {"a rate outside the table", 1, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 32000), STATUS_INVALID_PARAMETER},
        {"a container of 20 bits", 1, WaveFormat(WAVE_FORMAT_PCM, 2, 20, 44100), STATUS_INVALID_PARAMETER},
        {"a block alignment that does not match", 1, edit(pcm, [](WAVEFORMATEX& w) { w.nBlockAlign = 6; }),
         STATUS_INVALID_PARAMETER},
        {"a format cut inside the wave format", 1, withSize(pcm, sizeof(KSDATAFORMAT) + 10),
         STATUS_INVALID_PARAMETER},
        {"an extensible format cut before its tail", 1,
         withSize(extensible, sizeof(KSDATAFORMAT_WAVEFORMATEX)), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KsFile pin;
        // Every case opens the render pin (pin 0) of its filter.
        EXPECT_EQ(OpenPin(c.wave, 0, c.format, pin), c.status);
    }

    // The DirectSound layout carries two flag words before the wave format.
    KSDATAFORMAT head = pcm.DataFormat;
    // The header is followed by two ULONG flag words (8 bytes), then a WAVEFORMATEX with no tail.
    head.FormatSize = sizeof(KSDATAFORMAT) + 8 + sizeof(WAVEFORMATEX);
    head.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    WAVEFORMATEX wave = pcm.WaveFormatExt.Format;
    wave.cbSize = 0;
    // The buffer is zero-filled, so both flag words are zero.
    std::vector<UCHAR> dsound(head.FormatSize, 0);
    std::memcpy(dsound.data(), &head, sizeof head);
    // The wave format sits 8 bytes past the header, after the flag words.
    std::memcpy(dsound.data() + sizeof head + 8, &wave, sizeof wave);
    KsFile pin;
    // The pin is opened with plain PCM, so only SetFormat sees the DirectSound layout.
    ASSERT_EQ(OpenPin(1, 0, pcm, pin), STATUS_SUCCESS);
    EXPECT_EQ(pin.SetFormat(reinterpret_cast<const KSDATAFORMAT*>(dsound.data())), STATUS_SUCCESS);
    // Read at the offset of the plain layout, the same bytes would be a malformed format.
    head.FormatSize -= 8;
    std::memcpy(dsound.data(), &head, sizeof head);
    // SetFormat refuses with STATUS_INVALID_DEVICE_REQUEST, where a refused open returns
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(pin.SetFormat(reinterpret_cast<const KSDATAFORMAT*>(dsound.data())),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WdmStreamTest, SetFormatChangesTheRateOnlyWhileNothingElseStreams) {
    KsFile render;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), render), STATUS_SUCCESS);
    auto format48 = WaveFormat(WAVE_FORMAT_PCM, 2, 24, 48000);
    // The only stream here is stopped, so changing both bits and rate (44100 to 48000) is accepted
    // and the engine follows.
    ASSERT_EQ(render.SetFormat(&format48.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Figures(*machine_).sampleRate, 48000u) << "the engine switched";

    auto bad = WaveFormat(WAVE_FORMAT_PCM, 2, 16, 12345);
    // A rate outside the table fails and leaves the ValidateFormat line in the kernel log.
    EXPECT_EQ(render.SetFormat(&bad.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(KxKernelLogContains("[SetFormat] ValidateFormat Fail *************"));

    // Another wave stream runs: the rate stays.
    KsFile other;
    ASSERT_EQ(OpenPin(2, 0, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 48000), other), STATUS_SUCCESS);
    ASSERT_EQ(other.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto format96 = WaveFormat(WAVE_FORMAT_PCM, 2, 16, 96000);
    // While another stream runs, a rate change from 48000 to 96000 fails with STATUS_UNSUCCESSFUL,
    // and the engine keeps 48000.
    EXPECT_EQ(render.SetFormat(&format96.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Figures(*machine_).sampleRate, 48000u);
    // A running pin cannot change its own format at all.
    EXPECT_EQ(other.SetFormat(&format96.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "while running";
    auto same = WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 32, 48000);
    // A new container at the engine's current rate needs no engine change, so it is accepted.
    EXPECT_EQ(render.SetFormat(&same.DataFormat), STATUS_SUCCESS) << "the engine's own rate";
    ASSERT_EQ(other.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Once the other stream stops, the same 96000 request goes through.
    EXPECT_EQ(render.SetFormat(&format96.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Figures(*machine_).sampleRate, 96000u);
}

TEST_F(WdmStreamTest, PositionsAndFraming) {
    KsFile pin;
    ASSERT_EQ(OpenPin(6, 0, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 6, 24, 44100), pin), STATUS_SUCCESS);
    KSPROPERTY framingRequest =
        ks_client::Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(pin.Property(&framingRequest, sizeof framingRequest, &framing, sizeof framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.OptionsFlags, 0x80000002u);
    EXPECT_EQ(framing.Frames, 1u);
    // Six channels of 3-byte samples per frame; with a latency of 80 frames, this is 80 × 18 =
    // 1440 bytes.
    EXPECT_EQ(framing.FrameSize, Figures(*machine_).latency * 6 * 3) << "one period of client frames";
    EXPECT_EQ(framing.FileAlignment, 3u);

    // 4000 silent frames of 18 bytes each.
    std::vector<UCHAR> data(6 * 3 * 4000);
    StreamRequest write(pin, true, data.data(), static_cast<ULONG>(data.size()));
    KSAUDIO_POSITION position{};
    ASSERT_EQ(pin.Position(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u) << "not running";
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Step(5);
    ASSERT_EQ(pin.Position(&position), STATUS_SUCCESS);
    EXPECT_GT(position.PlayOffset, 0u);
    // The position advances only in whole 18-byte frames.
    EXPECT_EQ(position.PlayOffset % (6 * 3), 0u) << "whole frames";
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin.Position(&position), STATUS_SUCCESS);
    // STOP resets the play offset to zero.
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(write.Status(), STATUS_CANCELLED) << "STOP ends what was not played";
}

TEST_F(WdmStreamTest, D3StopsStreamingAndD0ResumesARunningStream) {
    KsFile pin;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), pin), STATUS_SUCCESS);
    CaptureOutput(0);
    // The 16-bit value 0x1234 is expected on the output as 0x1234 << 8.
    std::vector<int16_t> data(2 * 40000, 0x1234);
    StreamRequest write(pin, true, data.data(), static_cast<ULONG>(data.size() * 2));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Step(10);
    ASSERT_TRUE(Figures(*machine_).streaming);

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_FALSE(Figures(*machine_).streaming) << "D3 stopped the engine";
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_TRUE(Figures(*machine_).streaming) << "D0 enabled the running stream's channels again";
    {
        auto access = machine_->Device(0).Device().Lock();
        // Samples captured before the wake are cleared, so the run found next comes from the
        // resumed stream.
        access.converters.ClearCapturedSamples(0);
    }
    // 80 consecutive resumed samples on output 0 show that playback continues.
    ASSERT_TRUE(StepUntil([&] { return FindRun(Captured(0), std::vector<int32_t>(80, 0x1234 << 8)) >= 0; }));
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(WdmStreamTest, CancelledRequestsCompleteAndTheStreamGoesOn) {
    // A read that waits on a stopped pin.
    KsFile capture;
    ASSERT_EQ(OpenPin(1, 2, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), capture), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(4096);
    // Nothing completes a read on a stopped capture pin, so it stays pending until cancelled.
    StreamRequest read(capture, false, buffer.data(), static_cast<ULONG>(buffer.size()));
    EXPECT_EQ(read.Status(), STATUS_PENDING);
    read.Cancel();
    EXPECT_EQ(read.Status(), STATUS_CANCELLED);
    EXPECT_EQ(read.Information(), 0u);

    // A write larger than the ring: the stream holds one of its mappings when it goes.
    KsFile render;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 32, 44100), render), STATUS_SUCCESS);
    CaptureOutput(1);
    // The 40000 frames exceed the ring, so `first` is still partly unplayed when it is cancelled.
    std::vector<int32_t> big(2 * 40000, 0x01000000);
    std::vector<int32_t> next(2 * 800);
    for (size_t i = 0; i < next.size(); ++i) {
        // Values (i+1)<<8 are distinct and keep their upper 24 bits, so playback order can be
        // checked.
        next[i] = static_cast<int32_t>((i + 1) << 8);
    }
    // `first` is queued before RUN and `second` after it, so `second` sits behind `first`.
    StreamRequest first(render, true, big.data(), static_cast<ULONG>(big.size() * 4));
    ASSERT_EQ(render.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    StreamRequest second(render, true, next.data(), static_cast<ULONG>(next.size() * 4));
    Step(3);
    EXPECT_EQ(first.Status(), STATUS_PENDING);
    first.Cancel();
    EXPECT_EQ(first.Status(), STATUS_CANCELLED);
    EXPECT_GT(first.Information(), 0u) << "what was taken before";
    EXPECT_LT(first.Information(), big.size() * 4);
    // After the cancel, exactly one "PcSr" block remains outstanding.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcSr")), 1u) << "the second request stays";

    // The next request still plays: its right channel reaches output 1 in order.
    ASSERT_TRUE(StepUntil([&] { return second.Completed(); }, 800));
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
    std::vector<int32_t> right;
    for (size_t i = 1; i < next.size(); i += 2) {
        // The shift by 8 undoes the shift at creation, giving the 24-bit value expected on the
        // output.
        right.push_back(next[i] >> 8);
    }
    // The engine plays whole periods: the last one, left partly filled by the cancelled
    // request's share, may end as silence.
    right.resize(right.size() / 2);
    ASSERT_TRUE(StepUntil([&] { return FindRun(Captured(1), right) >= 0; }, 800));

    // Closing a pin with requests queued completes them.
    StreamRequest queued(render, true, big.data(), static_cast<ULONG>(big.size() * 4));
    render.Close();
    EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
    // After the close, no "PcSr" blocks remain.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcSr")), 0u);
}

} // namespace
} // namespace kalix::wdm_test

namespace kalix::wdm_test {
namespace {

TEST_F(WdmStreamTest, UnplugWhileStreamingEndsTheStreamAndItsRequests) {
    KsFile pin;
    ASSERT_EQ(OpenPin(1, 0, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), pin), STATUS_SUCCESS);
    std::vector<int16_t> data(2 * 40000, 0x0101);
    StreamRequest write(pin, true, data.data(), static_cast<ULONG>(data.size() * 2));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Step(3);
    machine_->UnplugDevice(0);
    // The pending write is cancelled by the unplug itself, not by a close.
    EXPECT_EQ(write.Status(), STATUS_CANCELLED);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcCr")), 0u) << "streams and miniports gone with the device";
    // The device is gone, so the pin is abandoned rather than closed.
    pin.Abandon();
}

} // namespace
} // namespace kalix::wdm_test

namespace kalix::wdm_test {
namespace {

TEST_F(WdmStreamTest, ARunWithoutMemoryLeavesTheStreamStoppedUntilMemoryIsBack) {
    for (ULONG pinId : {0u, 2u}) {
        SCOPED_TRACE(pinId == 0 ? "render" : "capture");
        KsFile pin;
        ASSERT_EQ(OpenPin(1, pinId, WaveFormat(WAVE_FORMAT_PCM, 2, 16, 44100), pin), STATUS_SUCCESS);
        // This is the "PcCr" count before any run, used as the baseline.
        const SIZE_T blocks = KxPoolOutstanding(KX_TAG("PcCr"));
        KxVerifierFailTag(KX_TAG("PcCr"), true);
        // With "PcCr" allocations failing, RUN returns STATUS_INSUFFICIENT_RESOURCES.
        EXPECT_EQ(pin.SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
        KxVerifierFailTag(KX_TAG("PcCr"), false);
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcCr")), blocks) << "nothing half made";
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // A running render pin holds one extra block and a capture pin two, as the message says.
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcCr")), blocks + (pinId == 0 ? 1 : 2))
            << "the ring (and staging)";
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("PcCr")), blocks) << "STOP frees them";
    }
}

} // namespace
} // namespace kalix::wdm_test
