/*
 * Builds KS wave formats and drives the stepped simulated device for the stream tests. OpenPin
 * finds a wave filter's link through LinkOf and connects a pin with a format from WaveFormat. Step
 * and StepUntil advance the device by pairing one OUT transfer with one IN transfer.
 * CaptureOutput, Captured and FeedInput lock the device and work on its converters. FindRun then
 * searches captured output for an expected run of samples.
 */
#include "tests/machine/wdm/wdm_stream_fixture.h"

#include <algorithm>
#include <memory>

namespace kalix::wdm_test {

KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormat(USHORT tag, ULONG channels, ULONG bits, ULONG rate) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    format.DataFormat.FormatSize = sizeof format;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    // An extensible format keeps the PCM subtype in its header, matching the inner SubFormat set
    // below.
    format.DataFormat.SubFormat = KxWaveFormatSubtype(tag == WAVE_FORMAT_EXTENSIBLE ? WAVE_FORMAT_PCM : tag);
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& wave = format.WaveFormatExt.Format;
    wave.wFormatTag = tag;
    wave.nChannels = static_cast<USHORT>(channels);
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = static_cast<USHORT>(bits);
    // One frame of interleaved samples: 2 channels at 16 bits give 4 bytes, and 8 channels at 24
    // bits give 24.
    wave.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // Only an extensible format declares its tail. For PCM, cbSize stays 0 from the zero
        // initialisation.
        wave.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        format.WaveFormatExt.wValidBitsPerSample = static_cast<USHORT>(bits);
        format.WaveFormatExt.dwChannelMask = channels == 8 ? 0x63F : 0x3;
        format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    // SampleSize is one frame, the same as nBlockAlign.
    format.DataFormat.SampleSize = wave.nBlockAlign;
    return format;
}

NTSTATUS WdmStreamTest::OpenPin(int wave, ULONG pinId, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format,
                                ks_client::KsFile& pin) {
    const std::u16string link = LinkOf("QEL_Wave" + std::to_string(wave));
    if (link.empty()) {
        // A missing filter yields a status without opening anything, so tests can compare it like
        // any other open result.
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return pin.Open(link, ks_client::PinConnect(pinId, &format.DataFormat));
}

void WdmStreamTest::Step(int count) {
    for (int i = 0; i < count; ++i) {
        // Inside a void helper, a failed step returns from Step only.
        ASSERT_EQ(machine_->Device(0).StepOut(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Device(0).StepIn(), STATUS_SUCCESS);
    }
}

bool WdmStreamTest::StepUntil(const std::function<bool()>& done, int limit) {
    // `done` is tested before each step, so a condition that is already true costs no steps.
    for (int i = 0; i < limit && !done(); ++i) {
        if (machine_->Device(0).StepOut() != STATUS_SUCCESS ||
            machine_->Device(0).StepIn() != STATUS_SUCCESS) {
            return false;
        }
    }
    // Checked once more, so a step that made `done` true on the last pass still counts.
    return done();
}

void WdmStreamTest::CaptureOutput(unsigned port) {
    std::string error;
    // The device lock is held only for this access, released when `access` goes out of scope.
    auto access = machine_->Device(0).Device().Lock();
    ASSERT_TRUE(access.converters.CaptureOutputToMemory(port, error)) << error;
}

std::vector<int32_t> WdmStreamTest::Captured(unsigned port) {
    auto access = machine_->Device(0).Device().Lock();
    const auto samples = access.converters.CapturedSamples(port);
    return std::vector<int32_t>(samples.begin(), samples.end());
}

void WdmStreamTest::FeedInput(unsigned port, const std::vector<int32_t>& samples) {
    sim::AudioFileSource source;
    source.path = "(test samples)";
    // The converters get a shared const copy of `samples`.
    source.samples = std::make_shared<const std::vector<int32_t>>(samples);
    std::string error;
    auto access = machine_->Device(0).Device().Lock();
    ASSERT_TRUE(access.converters.SetInputSource(port, source, error)) << error;
}

long FindRun(const std::vector<int32_t>& samples, const std::vector<int32_t>& pattern) {
    // An empty pattern gives -1, where std::search would report 0.
    if (pattern.empty() || samples.size() < pattern.size()) {
        return -1;
    }
    const auto at = std::search(samples.begin(), samples.end(), pattern.begin(), pattern.end());
    return at == samples.end() ? -1 : static_cast<long>(at - samples.begin());
}

} // namespace kalix::wdm_test
